// The zone loop's parts that are not templates: its start, the zone
// report, the dispatch of a zone's failure and the snapshot of what an
// attempt may change.
#include "zone-loop.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"

namespace {

const char k_settings[] = "[Settings] ";
const char k_loader[] = "[ Loader ] ";

}  // namespace

void upd_context_t::start_zone_loop(upd_zonelist_t& zones) {
  if (zones.empty()) {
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
