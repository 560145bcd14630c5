// The update context: settings dump, small lookups, the start of an
// operation, progress reports and log forwarding.
#include "engine/model/context.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/utilities.hpp"

namespace {

const char k_settings[] = "[Settings] ";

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

void installed_set_t::add_group(const char* name) {
  if (name && *name) groups.insert(name);
}

upd_comp_t* installed_set_t::find_component(const std::string& name) {
  // A host adds its components one by one (each add looks the name up
  // first), so the index takes only the entries added since the last
  // lookup; a list that moved or shrank is indexed anew.
  if (components.data() != indexed_data_ || components.size() < indexed_count_) forget_component_index();
  for (; indexed_count_ < components.size(); ++indexed_count_) {
    component_index_.emplace(components[indexed_count_].name, indexed_count_);
  }
  const auto it = component_index_.find(name);
  if (it == component_index_.end()) return nullptr;
  upd_comp_t& found = components[it->second];
  if (found.name == name) return &found;
  // Renamed in place behind the index: look again over the list as it is.
  forget_component_index();
  return find_component(name);
}

bool installed_set_t::add_component(upd_comp_t&& component) {
  if (find_component(component.name)) return false;
  // The lookup left every entry indexed; growing the buffer keeps each
  // entry at its position, so the index stays valid for the moved list.
  components.push_back(std::move(component));
  indexed_data_ = components.data();
  component_index_.emplace(components.back().name, indexed_count_);
  ++indexed_count_;
  return true;
}

void installed_set_t::forget_component_index() {
  component_index_.clear();
  indexed_data_ = components.data();
  indexed_count_ = 0;
}

std::vector<file_info_t*> zone_documents_t::records_at(file_list_t& list, const std::vector<uint32_t>& positions) {
  std::vector<file_info_t*> records;
  records.reserve(positions.size());
  for (uint32_t at : positions) {
    if (at >= list.size()) {
      BOOST_THROW_EXCEPTION(common::assert_error()
                            << common::tag_error_desc("a pending file's position lies outside its list"));
    }
    records.push_back(&list[at]);
  }
  return records;
}

std::vector<uint32_t> zone_documents_t::positions_of(const file_list_t& list, const std::vector<file_info_t*>& records) {
  std::vector<uint32_t> positions;
  positions.reserve(records.size());
  for (const file_info_t* r : records) positions.push_back(static_cast<uint32_t>(r - list.data()));
  return positions;
}

zone_attempt_state_t::zone_attempt_state_t(const zone_documents_t& from_documents, const installed_set_t& from)
    : documents(from_documents) {
  // An attempt finds out for itself what is pending.
  documents.global_to_download.clear();
  documents.version_to_download.clear();
  installed.products = from.products;
  installed.groups = from.groups;
  installed.removed_components = from.removed_components;
  installed.newest_local_ts = from.newest_local_ts;
  installed.oldest_local_ts = from.oldest_local_ts;
}

void zone_attempt_state_t::set_prepared(std::vector<upd_comp_t>&& list) {
  installed.components = std::move(list);
  installed.forget_component_index();
  prepared = true;
}

const upd_comp_t* zone_attempt_state_t::find_known(installed_set_t& committed, const std::string& name) {
  return prepared ? installed.find_component(name) : committed.find_component(name);
}

void zone_attempt_state_t::commit(zone_documents_t& into_documents, installed_set_t& into_installed) {
  // Moved vectors keep their buffers: the pending lists and the component
  // records' pending entries go on pointing into the lists they were built
  // over.
  into_documents = std::move(documents);
  into_installed.products = std::move(installed.products);
  into_installed.groups = std::move(installed.groups);
  into_installed.removed_components = std::move(installed.removed_components);
  if (prepared) {
    into_installed.components = std::move(installed.components);
    into_installed.forget_component_index();
  }
}

bool upd_context_t::find_entry_by_hash(const file_info_t& entry, const file_list_t& list, file_info_t& out) const {
  for (const file_info_t& f : list) {
    if (f.same_hash(entry)) {
      out = f;
      return true;
    }
  }
  return false;
}

void run_options_t::resolve_default_system() {
  if (architecture == "default") architecture = common::get_system_arch();
  if (platform == "default") platform = common::get_os_name();
}

void run_options_t::report_progress(int code, const void* info) const {
  if (callbacks.progress) callbacks.progress(callbacks.user_data, code, info);
}
