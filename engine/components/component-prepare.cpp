// Preparation of a component for one zone: the revision list and the choice
// of the revision to reach, the meta files of that revision, the file lists,
// the files the target no longer lists and the bytes still to fetch.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "engine/components/installed-meta-ahead.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/metadata-prefetch.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";
const char k_fix[] = "[FixRevsn] ";

std::string xml_name(uint64_t ts) { return std::to_string(ts) + ".xml"; }

// "<digits>.xml": the name a run gives a meta file it fetched.
bool is_fetched_meta_name(const std::string& name) {
  const size_t n = name.size();
  if (n <= 4 || name.compare(n - 4, 4, ".xml") != 0) return false;
  return std::all_of(name.begin(), name.end() - 4, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool is_listed(const upd_comp_t::revlist_t& revisions, uint64_t r) {
  return std::find(revisions.begin(), revisions.end(), r) != revisions.end();
}

// Removes a fetched meta file that is not to be used, quietly: the failure
// that makes it unusable is the one to report.
void discard_fetched(const std::string& path) {
  boost::system::error_code ec;
  fs::remove(path, ec);
}

// Handles the failure in flight of reading a meta file. A zone's file that
// cannot be read fails the zone and is removed, so that no later fix of the
// revision puts it in place; an installed one is logged and skipped, or
// fails the repository when it must be sound.
bool meta_read_failed(bool strict_repository, const std::string& path, const char* desc, bool from_zone) {
  const bool bad_document = current_error_policy().bad_document;
  if (from_zone) discard_fetched(path);
  std::string reason;
  try {
    throw;
  } catch (const boost::bad_lexical_cast& e) {
    reason = e.what();
  } catch (const std::exception& e) {
    reason = common::error_description(e);
  }
  // Only a fault of the document itself makes the zone bad; a local
  // file-system failure is the caller's.
  if (from_zone && !bad_document) throw;
  VTLOG(error) << k_loader << "Unable to get information from " << path;
  VTLOG(debug_short) << k_loader << reason;
  if (from_zone) {
    BOOST_THROW_EXCEPTION(zone_meta_error() << common::tag_error_desc_c(desc) << common::tag_path(path)
                                            << tag_meta_reason(reason));
  }
  if (strict_repository) {
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc_c(desc));
  }
  return false;
}

// The bytes of an installed meta file, read once for both its document and
// its hash. False when it cannot be read so (missing, empty, too large, not
// a regular file, a read error): the readers of the path then meet it as
// they meet every installed file.
bool read_installed_meta(const std::string& path, std::vector<char>& bytes) {
  bytes.clear();
  try {
    common::regular_file2vector(path.c_str(), bytes, common::k_max_xml_file_size);
  } catch (...) {
    bytes.clear();
    return false;
  }
  return !bytes.empty();
}

// What became of the bytes of an installed meta file.
enum class bytes_parse_t {
  parsed,
  // Read but not a good document: reported as the reader of the path
  // reports it, with the same lines.
  failed,
  // Nothing read: the reader of the path meets the file itself.
  not_read,
};

// The signed document from the bytes of the installed file at path.
template <class Doc, class Take>
bytes_parse_t parse_installed_bytes(bool strict_repository, const std::string& path, const std::vector<char>& bytes,
                                    const char* desc, Take take) {
  if (bytes.empty()) return bytes_parse_t::not_read;
  try {
    // The line a document read from its path gives.
    VTLOG(debug) << "[  XML   ] " << "Parse file " << path;
    Doc doc(bytes.data(), static_cast<unsigned int>(bytes.size()), true);
    take(doc);
  } catch (...) {
    meta_read_failed(strict_repository, path, desc, false);
    return bytes_parse_t::failed;
  }
  return bytes_parse_t::parsed;
}

// A meta file a zone should have given and did not.
[[noreturn]] void missing_zone_meta(const std::string& path, const char* desc) {
  VTLOG(error) << k_loader << "Unable to get information from " << path;
  BOOST_THROW_EXCEPTION(zone_meta_error() << common::tag_error_desc_c(desc) << common::tag_path(path)
                                          << tag_meta_reason("file is missing"));
}

// A revisions.xml or revision.xml that no hash of the zone's signed files
// names may be an older signed copy from any zone. It may refresh or update
// what is installed within the timestamp the repository has, but it never
// takes a component back to a lower revision and never stands for a newer
// group timestamp, which the host would record and after which the zone
// that has the true revisions would have "no new updates". The zone is
// inconsistent, and the next one is tried.
void refuse_unpinned_change(const upd_comp_t& c, const component_run_t& run, const std::string& zone_name,
                            const std::string& fetched, const char* desc) {
  if (!run.get_hash(zone_name).empty()) return;
  // Synchronisation takes the hashes from the group files alone: nothing
  // can name those of a component without a group there.
  if (run.options.synchronization && c.group.empty()) return;
  const bool lowers = c.current_rev != 0 && c.target_rev < c.current_rev;
  if (!lowers && c.new_ts <= c.old_ts) return;
  if (!fetched.empty()) discard_fetched(fetched);
  VTLOG(error) << k_loader << "No signed file of the zone lists the hash of " << zone_name;
  BOOST_THROW_EXCEPTION(zone_meta_error() << common::tag_error_desc_c(desc) << common::tag_path(zone_name)
                                          << tag_meta_reason(lowers ? "unlisted hash, lower revision"
                                                                    : "unlisted hash, newer timestamp"));
}

void rename_meta_file(const std::string& source, const std::string& destination) {
  boost::system::error_code ec;
  if (!fs::exists(source, ec)) return;
  // rename replaces the destination in one step, so it is never absent.
  fs::rename(source, destination, ec);
  if (ec) {
    VTLOG(error) << k_fix << "fail to rename " << source << " to " << destination;
    return;
  }
  VTLOG(debug_short) << k_fix << "Rename " << source << " to " << destination << " success!";
}

// Keeps the host's target and force for every zone of one operation: a
// preparation that finds them as the last one left them starts again from
// what the host asked for; one that finds other values takes them as the
// host's new request. What it leaves is noted on every way out.
class request_scope_t {
 public:
  explicit request_scope_t(upd_comp_t& c) : c_(c) {
    upd_comp_t::prepare_request_t& r = c_.prepare_request;
    if (r.valid && c_.target_rev == r.left_target_rev && c_.force == r.left_force && c_.changed == r.left_changed) {
      c_.target_rev = r.target_rev;
      c_.force = r.force;
      c_.changed = r.changed;
    } else {
      r.target_rev = c_.target_rev;
      r.force = c_.force;
      r.changed = c_.changed;
      r.valid = true;
    }
  }
  ~request_scope_t() {
    c_.prepare_request.left_target_rev = c_.target_rev;
    c_.prepare_request.left_force = c_.force;
    c_.prepare_request.left_changed = c_.changed;
  }
  request_scope_t(const request_scope_t&) = delete;
  request_scope_t& operator=(const request_scope_t&) = delete;

 private:
  upd_comp_t& c_;
};

}  // namespace

namespace {

// remove_stale_xml_files in a folder known to be there.
void remove_stale_in(const std::string& folder, const std::string& keep_name) {
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name == keep_name || !is_fetched_meta_name(name)) continue;
    if (fs::is_regular_file(it->symlink_status())) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p);
}

}  // namespace

void remove_stale_xml_files(const std::string& folder, const std::string& keep_name) {
  boost::system::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  remove_stale_in(folder, keep_name);
}

uint64_t upd_comp_t::prepare(if_zone_t& zone, const component_run_t& run, uint64_t group_ts) {
  request_scope_t request(*this);
  // Nothing of an earlier zone's preparation carries over.
  clear_file_lists();
  patch_files.clear();
  revisions.clear();
  current_rev_dir.clear();
  target_rev_dir.clear();
  current_rev_dir_missing = false;
  up_to_date = false;
  bytes = 0;

  new_ts = group_ts;
  if (run.mode == run_mode_t::repository_check || check_repo) force = 1;
  component_dir = repo_layout::component_dir(run.options.repository_dir, run.options.version, name);
  download_dir = run.mode == run_mode_t::update_info
                     ? repo_layout::component_dir(*run.info_root, run.options.version, name)
                     : component_dir;
  // A folder made just now holds nothing stale.
  const bool made = common::make_own_folders(run.options.repository_dir, component_dir);
  if (download_dir != component_dir) common::make_own_folders(run.options.repository_dir, download_dir);
  // One found was checked as a folder of this user just now.
  if (!made) remove_stale_in(component_dir, xml_name(new_ts));

  get_revisions(zone, run);
  determine_revision();
  refuse_unpinned_change(*this, run, repo_layout::revisions_xml("", run.options.version, name),
                         repo_layout::join(download_dir, xml_name(new_ts)), "Error revisions.xml");
  if (force == 0 && current_rev == target_rev) {
    up_to_date = true;
    print_status(run);
    return 0;
  }
  if (up_to_date) {
    print_status(run);
    return 0;
  }
  check_common_files(run);
  const bool target_made = download_meta_info(zone, run);
  pending_files = compare_file_lists(run);
  all_files.assign(record_list_id_t::zone_files, zone_files.size());
  // Work files are left only by an earlier run, in a folder it made.
  if (!made && !(target_made && download_dir == component_dir)) remove_stale_work_dirs();
  if (old_ts == new_ts) changed = 0;
  if (current_rev == 0) {
    rename_revision_xml(run);
    rename_revisions_xml(run);
  }
  delete_removed_files();
  bytes = download_size(pending_files) + download_size(pending_common_files) + get_patches_size(patch_files);
  print_status(run);
  return bytes;
}

void upd_comp_t::get_revisions(if_zone_t& zone, const component_run_t& run) {
  const std::string zone_name = repo_layout::revisions_xml("", run.options.version, name);
  const std::string local_path = repo_layout::join(component_dir, "revisions.xml");
  // An installed copy that cannot be read is no copy of the zone's, whatever
  // its hash says. The bytes read, on the reader ahead or here, are those
  // parsed and hashed.
  installed_meta_ahead_t* read_ahead = run.installed_ahead;
  std::string read_hash;
  const bool taken =
      read_ahead && read_ahead->take_revisions(*this, local_path, local_common_files, revisions, read_hash);
  std::vector<char> bytes;
  bytes_parse_t got = bytes_parse_t::not_read;
  if (!taken) {
    read_installed_meta(local_path, bytes);
    got = parse_installed_bytes<revisions_xml_t>(run.options.strict_repository, local_path, bytes,
                                                 "Error revisions.xml", [&](revisions_xml_t& doc) {
      file_list_t files = make_file_list(doc.get_files());
      revlist_t numbers = doc.get_revisions_list();
      replace_records(local_common_files, std::move(files));
      revisions.swap(numbers);
    });
  }
  const bool from_bytes = got == bytes_parse_t::parsed;
  const bool local_read =
      taken || from_bytes ||
      (got == bytes_parse_t::not_read && parse_revisions_xml(run, local_path, local_common_files, revisions));
  const bool same = local_read && (taken        ? run.xml_hash_matches(zone_name, local_path, read_hash)
                                   : from_bytes ? run.check_xml_hash(zone_name, local_path, bytes)
                                                : run.check_xml_hash(zone_name, local_path, true));
  if (same) {
    // The revision fix would put a copy an earlier zone left in its place.
    discard_fetched(repo_layout::join(download_dir, xml_name(new_ts)));
    replace_records(zone_common_files, file_list_t(local_common_files));
    if (run.options.synchronization) up_to_date = true;
    return;
  }
  download_revisions_xml(zone, run, zone_name);
}

bool upd_comp_t::download_revisions_xml(if_zone_t& zone, const component_run_t& run, const std::string& zone_name) {
  const std::string path = repo_layout::join(download_dir, xml_name(new_ts));
  const std::string hash = run.get_hash(zone_name);
  meta_prefetch_t* ahead = run.meta_prefetch;
  file_list_t taken;
  if (ahead && ahead->take_revisions(zone, name, zone_name, hash, path, taken, revisions)) {
    replace_records(zone_common_files, std::move(taken));
    return true;
  }
  zone.download_file(zone_name, path, hash, 0);
  return parse_revisions_xml(run, path, zone_common_files, revisions, true);
}

bool upd_comp_t::parse_revisions_xml(const component_run_t& run, const std::string& path, file_list_t& list,
                                     revlist_t& revs, bool from_zone) {
  const char* const desc = "Error revisions.xml";
  boost::system::error_code ec;
  if (!fs::exists(path, ec)) {
    if (from_zone) missing_zone_meta(path, desc);
    return false;
  }
  try {
    revisions_xml_t doc(fs::path(path), true);
    file_list_t files = make_file_list(doc.get_files());
    revlist_t numbers = doc.get_revisions_list();
    replace_records(list, std::move(files));
    revs.swap(numbers);
  } catch (...) {
    return meta_read_failed(run.options.strict_repository, path, desc, from_zone);
  }
  return true;
}

bool upd_comp_t::parse_revision_xml(const component_run_t& run, const std::string& path, file_list_t& list, bool all,
                                    bool from_zone) {
  const char* const desc = "Error revision.xml";
  boost::system::error_code ec;
  if (!fs::exists(path, ec)) {
    if (from_zone) missing_zone_meta(path, desc);
    return false;
  }
  try {
    revision_xml_t doc(fs::path(path), true);
    file_list_t files =
        make_file_list(all ? doc.get_files() : doc.get_files(run.options.architecture, run.options.platform));
    replace_records(list, std::move(files));
  } catch (...) {
    return meta_read_failed(run.options.strict_repository, path, desc, from_zone);
  }
  return true;
}

void upd_comp_t::determine_revision() {
  // Only an installed revisions.xml read with an unreadable copy's hash
  // could leave this empty; the zone's reader refuses an empty list.
  if (revisions.empty()) {
    BOOST_THROW_EXCEPTION(zone_meta_error() << common::tag_error_desc_c("Error revisions.xml")
                                            << tag_meta_reason("no revision listed"));
  }
  const uint64_t newest = *std::max_element(revisions.begin(), revisions.end());
  if (force == 0) {
    if (target_rev != 0) {
      if (!is_listed(revisions, target_rev)) {
        BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc("Target revision " +
                                                                              std::to_string(target_rev) +
                                                                              " was not found!"));
      }
      return;
    }
    target_rev = newest;
    if (target_rev != current_rev) return;
    VTLOG(warning) << k_loader << "NO NEW REVISION IN ZONE! UPDATE CURRENT REVISION!";
    force = 1;
  }
  if (current_rev == 0) {
    target_rev = newest;
    force = 0;
  } else if (is_listed(revisions, current_rev)) {
    target_rev = current_rev;
  } else {
    VTLOG(warning) << k_loader << "Current revision " << current_rev << " was not found!"
                   << "Download new revision!";
    force = 0;
    target_rev = newest;
  }
}

void upd_comp_t::check_common_files(const component_run_t& run) {
  std::vector<file_info_t*> pending;
  run.build_download_list(zone_common_files, local_common_files, pending, component_dir, "");
  pending_common_files.clear();
  for (const file_info_t* f : pending) {
    pending_common_files.push_back(record_list_id_t::zone_common_files,
                                   static_cast<size_t>(f - zone_common_files.data()));
  }
  if (run.options.strict_repository && !pending_common_files.empty()) {
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc_c("Repository is bad!"));
  }
}

bool upd_comp_t::download_meta_info(if_zone_t& zone, const component_run_t& run) {
  current_rev_dir = repo_layout::join(component_dir, std::to_string(current_rev));
  target_rev_dir = repo_layout::join(download_dir, std::to_string(target_rev));
  const std::string zone_name = repo_layout::revision_xml("", run.options.version, name, target_rev);
  const std::string local_path = repo_layout::join(current_rev_dir, "revision.xml");
  const std::string new_path = repo_layout::join(target_rev_dir, xml_name(new_ts));
  // The folder it lies in was made sure of by the preparation just now.
  std::unordered_set<std::string> checked{download_dir};
  const bool made = common::make_own_folders(download_dir, target_rev_dir, &checked);
  // Read and cleaned here: a link or another user's folder in its place is
  // refused like every folder the run enters.
  const bool current_there = common::check_own_folder(current_rev_dir, true);
  current_rev_dir_missing = !current_there;
  // The installed revision.xml is read once, on the reader ahead or here:
  // the bytes parsed are those hashed.
  installed_meta_ahead_t* read_ahead = run.installed_ahead;
  std::string read_hash;
  const bool taken =
      current_rev != 0 && read_ahead && read_ahead->take_revision(*this, local_path, local_files, read_hash);
  std::vector<char> bytes;
  bool read = false;
  bytes_parse_t got = bytes_parse_t::not_read;
  if (!taken) {
    // A folder found missing just now holds no file to read.
    read = current_there && read_installed_meta(local_path, bytes);
    if (current_rev != 0) {
      got = parse_installed_bytes<revision_xml_t>(run.options.strict_repository, local_path, bytes,
                                                  "Error revision.xml", [&](revision_xml_t& doc) {
                                                    file_list_t files = make_file_list(
                                                        doc.get_files(run.options.architecture, run.options.platform));
                                                    replace_records(local_files, std::move(files));
                                                  });
      if (got == bytes_parse_t::not_read) parse_revision_xml(run, local_path, local_files, false);
    }
  }
  const bool from_bytes = got == bytes_parse_t::parsed;
  VTLOG(debug_short) << k_loader << "Download component " << name << " meta information.";
  if (current_there) remove_stale_in(current_rev_dir, xml_name(new_ts));

  // Bytes that failed to parse, or were not parsed, are not taken for the
  // file: it is hashed as it is now.
  const bool same = taken ? run.xml_hash_matches(zone_name, local_path, read_hash)
                    : read && (current_rev == 0 || from_bytes)
                        ? run.check_xml_hash(zone_name, local_path, bytes)
                        : current_there && run.check_xml_hash(zone_name, local_path, true);
  if (!same) {
    refuse_unpinned_change(*this, run, zone_name, "", "Error revision.xml");
    const std::string hash = run.get_hash(zone_name);
    meta_prefetch_t* ahead = run.meta_prefetch;
    file_list_t taken;
    if (ahead && ahead->take_revision(zone, name, zone_name, hash, new_path, taken)) {
      replace_records(zone_files, std::move(taken));
      return made;
    }
    zone.download_file(zone_name, new_path, hash, 0);
  }
  if (force != 0 && current_rev != 0 && same) {
    // The revision fix would put a copy an earlier zone left in its place.
    discard_fetched(new_path);
    replace_records(zone_files, file_list_t(local_files));
    return made;
  }
  // The installed revision.xml is the zone's file of the target revision:
  // the target gets its own copy, which takes its final name with the rest.
  if (same) common::copy_file(local_path, new_path, true);
  parse_revision_xml(run, new_path, zone_files, run.options.full_mirror, true);
  return made;
}

void upd_comp_t::rename_revision_xml(const component_run_t& run) {
  const std::string& root = run.options.repository_dir;
  rename_meta_file(repo_layout::new_revision_xml(root, run.options.version, name, target_rev, new_ts),
                   repo_layout::revision_xml(root, run.options.version, name, target_rev));
}

void upd_comp_t::rename_revisions_xml(const component_run_t& run) {
  const std::string& root = run.options.repository_dir;
  rename_meta_file(repo_layout::new_revisions_xml(root, run.options.version, name, new_ts),
                   repo_layout::revisions_xml(root, run.options.version, name));
  // The revisions the new list no longer names go. No list read (a record
  // fixed without a preparation) names nothing as old.
  if (!revisions.empty()) delete_old_revisions(run.repository.repodb, component_dir, root, revisions, 1);
}

void upd_comp_t::delete_removed_files() {
  const std::string folder = repo_layout::join(download_dir, std::to_string(target_rev));
  for (const file_info_t& f : records_of(removed_files)) {
    const std::string path = repo_layout::join(folder, f.stored_name());
    boost::system::error_code ec;
    if (!fs::exists(path, ec)) continue;
    VTLOG(info) << k_loader << "Delete removed file " << path;
    fs::remove(path, ec);
    if (ec) VTLOG(warning) << k_loader << "Unable delete file " << path << ". Error: " << ec.message();
  }
}
