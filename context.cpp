// The update context: settings dump, small lookups, the start of an
// operation, progress reports, log forwarding and the zone loop's parts
// that are not templates.
#include "context.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "zone-loop.hpp"

namespace {

const char k_settings[] = "[Settings] ";
const char k_loader[] = "[ Loader ] ";

}  // namespace

void common_log_redirector_t::operator()(common::level::log_level_t level, const std::string& text) const {
  if (callbacks && callbacks->log) callbacks->log(callbacks->user_data, static_cast<int>(level), text.data(), text.size());
}

log_forwarding_t::log_forwarding_t(const upd_callbacks_t& callbacks) {
  if (!callbacks.log) return;
  // Not restored at the end: the log file keeps short-debug lines too.
  g_logger.threshold = common::level::debug_short;
  connection_ = g_logger.signal.connect(common_log_redirector_t(&callbacks), boost::signals2::at_back);
}

operation_scope_t::operation_scope_t(upd_context_t& context, bool resolve_system) : forwarding_(context.callbacks) {
  if (resolve_system) context.resolve_default_system();
}

void upd_context_t::print_settings() const {
  std::string flags;
  if (only_download_files) flags += " only download files;";
  if (disable_check_repo) flags += " disable check repo;";
  if (interactive) flags += " interactive;";
  if (use_custom_xml) flags += " use custom.xml;";
  if (synchronization) flags += " synchronization;";
  if (ignore_zone_ts) flags += " ignore zone ts;";

  if (!system_hash.empty()) VTLOG(info) << k_settings << "System hash   : " << system_hash;
  if (!proxy_address.empty()) VTLOG(info) << k_settings << "Proxy address : " << common::address_for_log(proxy_address);
  // The password and the authentication method stay out of the log.
  if (!proxy_user.empty()) VTLOG(info) << k_settings << "Proxy username: " << proxy_user;
  if (scripts_dir != repository_dir) {
    VTLOG(info) << k_settings << "Scripts dir   : " << scripts_dir << " (free space = "
                << common::get_free_space(scripts_dir) << " bytes)";
  }
  if (!products.empty() && !components_given) VTLOG(info) << k_settings << "Modify product: allowed";
  VTLOG(info) << k_settings << "Repository    : " << repository_dir << " (free space = "
              << common::get_free_space(repository_dir) << " bytes)";
  VTLOG(info) << k_settings << "Platform      : " << platform;
  VTLOG(info) << k_settings << "Architecture  : " << architecture;
  VTLOG(info) << k_settings << "Flags         :" << flags;
}

void upd_context_t::add_group(const char* name) {
  if (name && *name) groups.insert(name);
}

upd_comp_t* upd_context_t::find_component(const std::string& name) {
  for (upd_comp_t& c : components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool upd_context_t::find_entry_by_hash(const file_info_t& entry, const file_list_t& list, file_info_t& out) const {
  for (const file_info_t& f : list) {
    if (f.hash == entry.hash) {
      out = f;
      return true;
    }
  }
  return false;
}

void upd_context_t::resolve_default_system() {
  if (architecture == "default") architecture = common::get_system_arch();
  if (platform == "default") platform = common::get_os_name();
}

void upd_context_t::report_progress(int code, const void* info) const {
  if (callbacks.progress) callbacks.progress(callbacks.user_data, code, info);
}

void upd_context_t::start_zone_loop(upd_zonelist_t& zones) {
  if (zones.empty()) {
    common::write_out_error(7);
    BOOST_THROW_EXCEPTION(zone_list_error("zones list is empty!"));
  }
  print_settings();
  VTLOG(debug_short) << k_settings << "Use http zone : ";
  for (if_zone_t& zone : zones) zone.print_settings();
  boost::filesystem::create_directories(repository_dir);
}

void upd_context_t::report_zone(if_zone_t& zone) const {
  if (!callbacks.progress) return;
  const std::string name = zone.get_name();
  const char* text = name.c_str();
  report_progress(UPD_PROGRESS_ZONE, &text);
}

namespace {

// "Update from zone skipped. Error: " and what(), then a bare tag line.
void log_skipped(const std::exception& e) {
  VTLOG(debug_short) << k_loader << "Update from zone skipped. Error: " << e.what();
  VTLOG(debug_short) << k_loader;
}

// The verdict line, then the diagnostic text as a line of its own.
void log_failed(const char* verdict, const boost::exception& e) {
  VTLOG(debug_short) << k_loader << "Update from server failed(" << verdict << ")";
  VTLOG(debug_short) << common::diagnostic_text(e);
}

}  // namespace

void dispatch_zone_error(bool last_zone) {
  // First match wins; the signature error is an XML error and is treated as one.
  try {
    throw;
  } catch (const http_error& e) {
    log_skipped(e);
  } catch (const wrong_hash_error& e) {
    log_failed("uncritical", e);
  } catch (const xml_wrong_sign_error& e) {
    log_failed("uncritical", e);
  } catch (const no_new_updates_error& e) {
    log_skipped(e);
  } catch (const old_zone_error& e) {
    log_skipped(e);
  } catch (const common::lzma_error& e) {
    log_failed("uncritical", e);
  } catch (const common::xml_parse_error& e) {
    log_failed("uncritical", e);
  } catch (const patch_file_error& e) {
    log_failed("uncritical", e);
  } catch (const zone_product_error& e) {
    log_failed("critical", e);
    throw;
  }
  // Every other kind, no_support_error among them, has already left the try
  // block above, unlogged and unchanged.
  if (last_zone) throw;
}

zone_attempt_snapshot_t::zone_attempt_snapshot_t(const upd_context_t& context)
    : products_(context.products),
      groups_(context.groups),
      removed_components_(context.removed_components),
      component_set_changed_(context.component_set_changed) {}

void zone_attempt_snapshot_t::restore(upd_context_t& context) {
  // Copies of component records re-point their pending entries into their
  // own lists, so the restored records stand on their own.
  context.products = products_;
  context.groups = groups_;
  context.removed_components = removed_components_;
  context.component_set_changed = component_set_changed_;
}
