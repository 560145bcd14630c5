// The repository check, the update information and the local components'
// state: three operations that reuse the metadata stages and the component
// preparation of an update step without being one.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/temp-names.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "engine/repository/repo-lock.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"
#include "engine/zone-xml/zone-queries.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_updater[] = "[Updater ] ";
const char k_check[] = "[ChckRepo] ";
const char k_info[] = "[Upd-Info] ";

[[noreturn]] void invalid_param(const char* text) {
  BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c(text));
}

// The folder that takes the update information's metadata. Without one of
// the host's, the documents would land in the working directory: they go to
// a private folder below the system's temporary directory instead, removed
// with everything in it when the call ends.
class info_root_t {
 public:
  explicit info_root_t(const std::string& alternate_root) : root_(alternate_root) {
    if (!root_.empty()) return;
    made_ = common::make_private_folder(fs::temp_directory_path() / "vtupd-info-XXXXXX").string();
    root_ = made_;
  }
  ~info_root_t() {
    if (made_.empty()) return;
    boost::system::error_code ec;
    fs::remove_all(made_, ec);
  }
  info_root_t(const info_root_t&) = delete;
  info_root_t& operator=(const info_root_t&) = delete;

  const std::string& path() const { return root_; }

 private:
  std::string root_;
  std::string made_;
};

}  // namespace

int upd_context_t::check_repository() {
  mode = run_mode_t::repository_check;
  if (!repository_check_enabled) return 1;
  if (no_update_zones.empty()) {
    VTLOG(warning) << k_check << "Skip checking repository! Zone list for checking repository is empty";
    return 1;
  }
  VTLOG(info) << k_updater << "Checking repository...";
  const repository_lock_t lock(repository_dir);
  // The zones the update run found without new updates, on what that run
  // loaded: no settings dump and no progress report of a zone. A run that
  // found no work left the database unread: the check reads it when a zone
  // gets that far, and saves it as a run does, whatever the outcome.
  if (repodb.repository_dir != repository_dir) repodb_load_pending = true;
  int result = 0;
  try {
    result = try_zones(
        *this, no_update_zones.size(),
        [this](std::size_t i, zone_attempt_state_t& attempt) {
          if_zone_t& zone = *no_update_zones[i];
          VTLOG(info) << k_check << "Checking files of repository from " << zone.name_for_log();
          // The zone may have been bound to another context by a later run
          // of its list: it works for this one.
          zone.bind(zone_settings());
          return update_from_zone(zone, attempt);
        },
        [](bool last) {
          if (last) VTLOG(error) << k_check << "Error checking repository!" << common::current_diagnostic_text();
        });
  } catch (...) {
    settle_repodb();
    throw;
  }
  settle_repodb();
  VTLOG(debug_short) << k_check << "Repository check is completed!";
  return result;
}

int upd_context_t::get_info_update(upd_zonelist_t& zones) {
  operation_scope_t scope(*this, false);
  mode = run_mode_t::update_info;
  resolve_default_system();
  if (version.empty()) invalid_param("version not specified");
  const repository_lock_t lock(repository_dir);
  repodb.load(repository_dir);
  const info_root_t root(alternate_root);
  return for_each_zone(zones, [this, &root](if_zone_t& zone, zone_attempt_state_t& attempt) {
    return update_info(zone, attempt, root.path());
  });
}

int upd_context_t::update_info(if_zone_t& zone, zone_attempt_state_t& attempt, const std::string& root) {
  std::vector<upd_comp_t> list;
  uint64_t total = read_zone_metadata(zone, root, attempt, list);
  component_run_t run = component_run(attempt.documents);
  run.info_root = &root;

  const int64_t n = static_cast<int64_t>(list.size());
  int64_t c = 0;
  for (upd_comp_t& component : list) {
    bool skip = false;
    const uint64_t ts = get_component_zone_ts(attempt.documents, component, skip);
    if (skip) continue;
    const uint64_t bytes = component.prepare(zone, run, ts);
    total += bytes;
    ++c;
    const upd_info_stage_t info{"update_info", component.name.c_str(), n, c, bytes};
    report_progress(UPD_PROGRESS_INFO, &info);
  }
  VTLOG(info) << "";
  VTLOG(info) << k_info << "DATA ORDER FOR UPLOAD: " << total << " BYTES";
  return 0;
}

void upd_context_t::get_local_components() {
  VTLOG(info) << k_updater << "Preparing components...";
  operation_scope_t scope(*this, false);
  mode = run_mode_t::local_components;
  if (version.empty()) invalid_param("version not specified");
  if (components.empty()) invalid_param("components not specified");
  resolve_default_system();

  versions_xml_t versions(fs::path(scripts_dir) / "versions.xml", true);
  global_files = make_file_list(versions.get_files());
  const std::string ts_text = versions.get_timestamp(version);
  const uint64_t version_ts = ts_text.empty() ? 1 : zone_queries::to_number<uint64_t>(ts_text, "value");

  std::map<std::string, uint64_t> group_ts;
  const std::string version_dir = repo_layout::version_dir(repository_dir, version);
  for (const std::string& group : groups) {
    group_ts[group] = read_group_timestamp((fs::path(version_dir) / (group + "-revision.xml")).string(), *this);
  }

  products_xml_t products_doc(fs::path(scripts_dir) / version / "products.xml", true);
  version_files = make_file_list(products_doc.get_files());
  for (upd_comp_t& component : components) {
    component.priority = products_doc.get_priority(component.name);
    if (component.group.empty()) {
      component.new_ts = version_ts;
    } else {
      const auto it = group_ts.find(component.group);
      component.new_ts = it == group_ts.end() ? 0 : it->second;
    }
    component.get_local_info(component_run());
  }
}
