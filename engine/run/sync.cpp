// The update run: the repository database around the zone loop, and the
// per-zone step that reads the zone's metadata, prepares every component and
// downloads what is pending.
#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "engine/components/installed-meta-ahead.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/download-ahead.hpp"
#include "engine/transfers/http-zone.hpp"
#include "engine/transfers/metadata-prefetch.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "engine/repository/repo-lock.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";
const char k_updater[] = "[Updater ] ";
const char k_updater_name[] = "updater";

void throw_invalid_param(const char* text) {
  BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c(text));
}

// Whether the zone lacks the file that the failure in flight names: a 404
// reply, or a directory zone without it (a missing source outside the
// repository).
bool zone_lacks_file(const std::string& repository_dir) {
  try {
    throw;
  } catch (const http_error& e) {
    // A directory zone's missing file carries the errno of its open.
    const int* err = common::get_tag<common::tag_errno_code>(e);
    return (err != nullptr && *err == ENOENT) || std::string(e.what()).compare(0, 4, "404-") == 0;
  } catch (const fs::filesystem_error& e) {
    if (e.code().value() != ENOENT) return false;
    const std::string source = e.path1().string();
    const std::string root = fs::path(repository_dir).string();
    return !root.empty() && source.compare(0, root.size(), root) != 0;
  } catch (...) {
    return false;
  }
}

// Whether the preparation failure in flight may skip the component in
// synchronisation mode: the zone lacks one of its files, or what the zone
// gave is unsound. Transport and local file-system failures stay with the
// zone loop.
bool skippable_preparation_error(const std::string& repository_dir) {
  switch (current_error_policy().component) {
    case component_action_t::skip:
      return true;
    case component_action_t::skip_if_missing:
      return zone_lacks_file(repository_dir);
    case component_action_t::fail_zone:
      break;
  }
  return false;
}

// Whether a file waits for its patch. A patch that an earlier run fetched
// counts no bytes, so a total of 0 does not mean that nothing is left to do.
bool waits_for_patch(const std::vector<upd_comp_t>& components) {
  return std::any_of(components.begin(), components.end(), [](const upd_comp_t& c) {
    const auto pending = c.records_of(c.pending_files);
    return std::any_of(pending.begin(), pending.end(), [](const file_info_t& f) {
      return f.status == file_status_t::to_patch && !f.selected_patch().name.empty();
    });
  });
}

}  // namespace

int upd_context_t::sync(upd_zonelist_t& zones) {
  VTLOG(info) << k_updater << "Preparing components...";
  operation_scope_t scope(*this, true);
  mode = run_mode_t::update;
  if (version.empty()) throw_invalid_param("version not specified");
  if (components_given) {
    if (components.empty() && !only_download_files) throw_invalid_param("components not specified");
  } else if (products.empty()) {
    throw_invalid_param("product not specified");
  }
  // Held until the database is saved, whatever ends the run.
  const repository_lock_t lock(repository_dir);

  // Loading a large repodb.xml costs more than the rest of a run that finds
  // no new updates, so the load waits until a zone has work.
  repodb_load_pending = true;
  int result = 0;
  try {
    result = for_each_zone(
        zones, [this](if_zone_t& zone, zone_attempt_state_t& attempt) { return update_from_zone(zone, attempt); });
  } catch (...) {
    settle_repodb();
    throw;
  }
  settle_repodb();
  return result;
}

void upd_context_t::settle_repodb() {
  if (!repodb_load_pending) {
    repodb.save(repository_dir);
    return;
  }
  // Unread, the entries are as the file holds them; only a file that is
  // not whole is read (or rebuilt) and written.
  if (repodb.mend_file(repository_dir)) repodb_load_pending = false;
}

int upd_context_t::update_from_zone(if_zone_t& zone, zone_attempt_state_t& attempt) {
  // One more connection for the step: the meta files, and the files of
  // the download phase, are fetched ahead on it. The files fetched ahead
  // and not taken go when the step ends, however it ends.
  second_connection_t connection;
  download_ahead_t files_ahead(connection);
  const uint64_t bytes = prepare_download(zone, attempt, connection, files_ahead);
  // The prepared list, which the attempt commits when it completes.
  std::vector<upd_comp_t>& components = attempt.installed.components;

  uint64_t sync_bytes = 0;
  std::vector<upd_comp_t> synchronised;
  // An empty list has nothing to synchronise and takes the result rules below.
  if (components.size() > 1 && components.front().name != k_updater_name && synchronization) {
    sync_bytes = synchronize(zone, attempt, synchronised);
  }
  VTLOG(info) << k_loader << "TOTAL SIZE TO DOWNLOAD IS " << (bytes + sync_bytes) << " BYTES";

  bool downloaded_more = false;
  if (bytes > 0 || waits_for_patch(components)) {
    if (bytes > 0) download_all(zone, attempt.documents, components, bytes, &connection, &files_ahead);
    files_ahead.stop();
    apply_patches(components, component_run(attempt.documents));
    uint64_t left = 0;
    for (const upd_comp_t& c : components) {
      left += c.download_size(c.pending_files) + c.download_size(c.pending_common_files);
    }
    if (left > 0) {
      VTLOG(info) << k_loader << "Downloading files that are not patched";
      download_all(zone, attempt.documents, components, left, &connection);
      downloaded_more = true;
    }
  }
  if (sync_bytes > 0) {
    const component_run_t run = component_run(attempt.documents);
    for (upd_comp_t& c : synchronised) c.download_files(zone, run);
    downloaded_more = true;
  }
  if (downloaded_more) VTLOG(info) << k_loader << "DOWNLOADING FILES IS COMPLETED!";
  repository_check_enabled = false;

  const bool any_changed = std::any_of(components.begin(), components.end(), [](const upd_comp_t& c) {
    return c.target_rev != c.current_rev || c.changed != 0;
  });
  if (any_changed) return 3;
  return attempt.documents.component_set_changed ? 5 : 1;
}

uint64_t upd_context_t::prepare_download(if_zone_t& zone, zone_attempt_state_t& attempt,
                                         second_connection_t& connection, download_ahead_t& files_ahead) {
  std::vector<upd_comp_t> list;
  const uint64_t metadata_bytes = read_zone_metadata(zone, repository_dir, attempt, list);

  std::stable_partition(list.begin(), list.end(), [](const upd_comp_t& c) { return c.name == k_updater_name; });
  const size_t n = list.size();
  const bool checking = mode != run_mode_t::update;
  uint64_t total = metadata_bytes;
  meta_prefetch_run_t run;
  run.update_run = mode == run_mode_t::update;
  run.repository_dir = repository_dir;
  run.version = version;
  run.architecture = architecture;
  run.platform = platform;
  run.full_mirror = full_mirror;
  run.xml_hashes = &attempt.documents.xml_hashes;
  run.local_copy_good = [this, &attempt](const std::string& name, const std::string& path) {
    return component_run(attempt.documents).check_xml_hash(name, path, true);
  };
  meta_prefetch_t ahead(std::move(run), zone, list, connection);
  // The files share the second connection with the meta files, after
  // them: the global and version files first, then each component's files
  // and patch files once it is prepared. What a file needs is copied as its list is appended.
  zone_documents_t& documents = attempt.documents;
  files_ahead.fetch_for(zone);
  const std::vector<file_info_t*> global_to_download =
      zone_documents_t::records_at(documents.global_files, documents.global_to_download);
  const std::vector<file_info_t*> version_to_download =
      zone_documents_t::records_at(documents.version_files, documents.version_to_download);
  files_ahead.append({&global_to_download, "", repository_dir});
  files_ahead.append({&version_to_download, version + "/", fs::path(repository_dir) / version});
  installed_meta_ahead_t read_ahead({mode == run_mode_t::update, repository_dir, version, architecture, platform},
                                     list);
  // The components' preparations take the files fetched and read ahead from
  // these two.
  component_run_t prepare_run = component_run(attempt.documents, &ahead);
  prepare_run.installed_ahead = &read_ahead;
  for (size_t i = 0; i < n; ++i) {
    upd_comp_t& c = list[i];
    ahead.reach(i);
    read_ahead.reach(i);
    VTLOG(debug_short) << k_loader << "-------------------" << "[" << (i + 1) << " / " << n << "]"
                       << "-------------------";
    if (callbacks.progress) {
      const upd_stage_info_t info = {checking ? "check_repository" : "prepare_download", c.name.c_str(),
                                     static_cast<int64_t>(n), static_cast<int64_t>(i + 1)};
      report_progress(UPD_PROGRESS_STAGE, &info);
    }
    VTLOG(debug_short) << k_loader << (checking ? "Checking repository files" : "Preparing downloads files")
                       << " of the component " << c.name;
    bool skip = false;
    const uint64_t group_ts = get_component_zone_ts(attempt.documents, c, skip);
    if (skip) continue;
    try {
      total += c.prepare(zone, prepare_run, group_ts);
    } catch (...) {
      if (!synchronization || !skippable_preparation_error(repository_dir)) throw;
      VTLOG(info) << k_loader << "Repository is not full! Skip component!";
      continue;
    }
    // Its lists, then its patch files beside the revision's files, as its
    // download fetches them.
    const std::vector<upd_comp_t::list_download_t> lists = c.list_downloads(*this);
    for (const upd_comp_t::list_download_t& l : lists) files_ahead.append({&l.entries, l.remote_prefix, l.local_dir});
    files_ahead.append({nullptr, lists.back().remote_prefix, lists.back().local_dir, &c.patch_files});
    if (c.name == k_updater_name && c.changed != 0 && !only_download_files) {
      VTLOG(info) << k_loader << "Updater will update self!";
      ahead.stop();
      read_ahead.stop();
      list.resize(i + 1);
      attempt.installed.products.clear();
      attempt.installed.removed_components.clear();
      break;
    }
  }
  ahead.stop();
  read_ahead.stop();
  attempt.set_prepared(std::move(list));
  VTLOG(debug_short) << k_loader;
  return total;
}

uint64_t upd_context_t::synchronize(if_zone_t& zone, zone_attempt_state_t& attempt, std::vector<upd_comp_t>& list) {
  VTLOG(info) << k_loader << "SYNCHRONIZATION REPOSITORY WITH " << zone.name_for_log();
  only_download_files = true;
  // The names already in the list or among the host's components; a group
  // member joins the list once.
  std::unordered_set<std::string> known;
  for (const upd_comp_t& c : list) known.insert(c.name);
  for (const upd_comp_t& c : attempt.installed.components) known.insert(c.name);
  for (const std::string& group : attempt.installed.groups) {
    for (upd_comp_t& c : make_components(attempt.documents.products_xml->get_group_components(group))) {
      if (known.insert(c.name).second) list.push_back(std::move(c));
    }
  }
  merge_component_list(list, attempt);
  uint64_t total = 0;
  const component_run_t run = component_run(attempt.documents);
  for (upd_comp_t& c : list) {
    VTLOG(debug_short) << k_loader << "Synchronization of the component " << c.name;
    // Synchronising prepares every component: the group timestamp still
    // marks what to check, but whether an update would skip it counts not.
    bool skip_in_update = false;
    const uint64_t ts = get_component_zone_ts(attempt.documents, c, skip_in_update);
    total += c.prepare(zone, run, ts);
  }
  return total;
}
