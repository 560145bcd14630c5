// The installed state of a component: reading it from the local meta folder,
// recording a finished installation, and going back to the installed
// revision from the repository's copy.
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "engine/errors.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context-parts.hpp"
#include "engine/repository/repo-lock.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";
const char k_updater[] = "[Updater ] ";
const char k_fix[] = "[FixRevsn] ";

// The newest revision of the list; a list without revisions names none to
// take, which is an unusable repository.
uint64_t newest_revision(const upd_comp_t::revlist_t& revisions, const std::string& name) {
  if (revisions.empty()) {
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc("No revision is listed for component " + name));
  }
  return *std::max_element(revisions.begin(), revisions.end());
}

// A meta file fetched under its new name takes its fixed one: rename(2)
// alone, whose ENOENT says that none was fetched, as a look first would.
void fix_meta_file_name(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    if (errno == ENOENT) return;
    VTLOG(error) << k_fix << "fail to rename " << source << " to " << destination;
    return;
  }
  VTLOG(debug_short) << k_fix << "Rename " << source << " to " << destination << " success!";
}

}  // namespace

void upd_comp_t::get_local_info(const component_run_t& run) {
  std::string head = "Component " + name;
  if (name.size() < 22) head.append(22 - name.size(), ' ');
  VTLOG(info) << k_loader << head << "[CurrentRev: " << current_rev << "][Priority: " << std::setw(3) << priority
              << "][Getting local info]  ";

  component_dir = repo_layout::component_dir(run.options.scripts_dir, run.options.version, name);
  if (!fs::is_directory(component_dir)) {
    VTLOG(error) << k_updater << "Component " << name << " don't have folder in repository";
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc_c("Component repository folder don't exist!"));
  }
  parse_revisions_xml(run, repo_layout::join(component_dir, "revisions.xml"), local_common_files, revisions);

  if (current_rev != 0) {
    if (std::find(revisions.begin(), revisions.end(), current_rev) == revisions.end()) {
      VTLOG(error) << k_updater << "Component " << name << " don't have revision " << current_rev;
      BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc("Revision " + std::to_string(current_rev) +
                                                                       " was not found for component " + name));
    }
    target_rev = current_rev;
  } else {
    target_rev = newest_revision(revisions, name);
  }

  current_rev_dir = repo_layout::join(component_dir, std::to_string(target_rev));
  parse_revision_xml(run, repo_layout::join(current_rev_dir, "revision.xml"), local_files, false);

  // The lists describe the installed revision alone, however often this
  // runs and whatever an earlier preparation put there.
  all_files.clear();
  scripts.clear();
  for (size_t i = 0; i < local_files.size(); ++i) {
    const file_info_t& f = local_files[i];
    if (is_script(f)) {
      scripts.push_back(record_list_id_t::local_files, i);
      VTLOG(debug) << k_updater << "File " << component_dir << "/" << f.name << " added to script files list";
    } else {
      all_files.push_back(record_list_id_t::local_files, i);
    }
  }
}

void upd_comp_t::fix_revision(const component_run_t* run, uint64_t& timestamp) {
  // Taken before anything changes; a repository in use is the caller's
  // failure, not one to log and pass over.
  std::optional<repository_lock_t> lock;
  if (run) lock.emplace(run->options.repository_dir, false);
  try {
    VTLOG(debug_short) << k_fix << "Fix revision for " << name << ". "
                       << "OLD TS = " << old_ts << "; NEW TS = " << new_ts;
    old_ts = new_ts;
    timestamp = new_ts;
    if (!run) {
      BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc("Component " + name + " has no context"));
    }
    // Renaming revisions.xml deletes the revision folders it no longer
    // names, and their entries from this repository's database; saved here,
    // or the next run reads the entries of the deleted files back.
    const std::string& root = run->options.repository_dir;
    repodb_t& db = run->repository.repodb;
    if (db.repository_dir != root) db.load(root);
    const size_t entries = db.by_hash().size();
    const std::string& version = run->options.version;
    fix_meta_file_name(repo_layout::new_revision_xml(root, version, name, target_rev, new_ts),
                       repo_layout::revision_xml(root, version, name, target_rev));
    fix_meta_file_name(repo_layout::new_revisions_xml(root, version, name, new_ts),
                       repo_layout::revisions_xml(root, version, name));
    // The revisions the new list no longer names go. No list read (a record
    // fixed without a preparation) names nothing as old.
    if (!revisions.empty()) delete_old_revisions(db, component_dir, root, revisions, 1);
    if (db.by_hash().size() != entries) db.save(root);
  } catch (...) {
    VTLOG(error) << k_fix << "Unable fix revision!";
    VTLOG(none) << " " << common::current_error_reason();
  }
}

void upd_comp_t::prepare_for_downgrade(const component_run_t& run, uint64_t timestamp) {
  download_dir = repo_layout::component_dir(run.options.repository_dir, run.options.version, name);
  // The common files are checked where the repository keeps them.
  component_dir = download_dir;
  parse_revisions_xml(run, repo_layout::join(download_dir, "revisions.xml"), zone_common_files, revisions);
  check_common_files(run);
  target_rev = newest_revision(revisions, name);

  const std::string current = std::to_string(current_rev);
  current_rev_dir = repo_layout::join(repo_layout::component_dir(run.options.scripts_dir, run.options.version, name),
                                     current);
  current_rev_dir_missing = false;
  target_rev_dir = repo_layout::join(download_dir, current);
  parse_revision_xml(run, repo_layout::join(current_rev_dir, "revision.xml"), local_files, false);
  parse_revision_xml(run, repo_layout::join(target_rev_dir, "revision.xml"), zone_files, run.options.full_mirror);
  VTLOG(debug_short) << k_loader << "Downgrade component " << name << " meta information (rev=" << current_rev
                     << ", next_rev=" << target_rev << ")";

  pending_files = compare_file_lists(run);
  print_file_lists();
  if (!pending_files.empty()) {
    VTLOG(error) << k_loader << "Revision files of component " << name << "not found!";
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc_c("Revision files not found"));
  }
  all_files.assign(record_list_id_t::zone_files, zone_files.size());
  new_ts = timestamp;
}
