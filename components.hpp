// The component record and the layout of the local repository.
//
// Repository layout, all paths joined with "/" ({root} the repository folder,
// {version} the product version, {c} the component, {r} a revision number,
// {ts} the component's new group timestamp, numbers in decimal):
//
//   {root}/versions.xml                  version and product meta files
//   {root}/{version}/...
//   {root}/{version}/{c}/revisions.xml   installed revision list, common files
//   {root}/{version}/{c}/{name}          common files, stored form
//   {root}/{version}/{c}/{r}/revision.xml  file list of revision {r}
//   {root}/{version}/{c}/{r}/{name}      files of revision {r}, patch files
//   {root}/{version}/{c}/{ts}.xml        newly fetched revisions.xml
//   {root}/{version}/{c}/{r}/{ts}.xml    newly fetched revision.xml
//
// A zone offers the same files under the same names without {root}; those
// names are also the keys of the expected meta-file hashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file-info.hpp"
#include "upd-loader.h"

// The fields of a component, copied member by member; upd_comp_t adds the
// copy that keeps its pending entries inside its own lists.
struct upd_comp_fields_t {
  typedef std::vector<uint64_t> revlist_t;

  // The context that prepared the component (not owned).
  upd_context_t* context = nullptr;
  // The merged install script last produced.
  std::string script;
  file_list_t common_files;
  // Every file of the target revision.
  file_list_t all_files;
  file_list_t new_files;
  file_list_t changed_files;
  file_list_t removed_files;
  // The revision's install-script pieces.
  file_list_t scripts;
  file_list_t exist_files;
  file_list_t miss_files;
  file_list_t new_scripts;
  file_list_t changed_scripts;
  // Patch files to fetch.
  patch_list_t patch_files;
  // Common files of the installed revisions.xml and files of the installed
  // revision.xml.
  file_list_t local_common_files;
  file_list_t local_files;
  // Revision numbers of the revisions.xml read last, in document order.
  revlist_t revisions;
  file_list_t zone_common_files;
  file_list_t zone_files;
  // Entries still to fetch or to patch, pointing into the lists above. A move
  // keeps them valid; a copy of upd_comp_t re-points them into its own lists.
  std::vector<file_info_t*> pending_files;
  std::vector<file_info_t*> pending_common_files;
  // Paths where files were placed for the host.
  std::vector<std::string> placed_files;
  std::string name;
  std::string group;
  // 0: none installed.
  uint64_t current_rev = 0;
  // 0: the newest.
  uint64_t target_rev = 0;
  std::string component_dir;
  std::string download_dir;
  std::string current_rev_dir;
  std::string target_rev_dir;
  uint64_t old_ts = 0;
  uint64_t new_ts = 0;
  int32_t priority = 0;
  bool up_to_date = false;
  uint64_t bytes = 0;
  int32_t force = 0;
  int32_t changed = 0;
  // The host's own value; the engine never uses it.
  int32_t host_value = 0;
  // Only the repository files of this component are checked in this run.
  bool check_repo = false;
};

struct upd_comp_t : upd_comp_fields_t {
  upd_comp_t() = default;
  // A pending entry of the copy leads to the same position of the copy's own
  // list; one that leads into no list of the source is left out.
  upd_comp_t(const upd_comp_t& other);
  upd_comp_t& operator=(const upd_comp_t& other);
  // Moving transfers every list with its entries, so pending entries stay
  // valid; being noexcept, it is what a growing component list uses.
  upd_comp_t(upd_comp_t&&) noexcept = default;
  upd_comp_t& operator=(upd_comp_t&&) noexcept = default;
  ~upd_comp_t() = default;

  // File-list comparison (components-compare.cpp). Compares zone_files, the
  // target revision, with local_files, the installed one: fills the
  // categorised lists and patch_files, puts in place what is stored already,
  // selects patches, sets changed when something changed, and returns the
  // entries still to fetch or to patch, pointing into this component's lists.
  std::vector<file_info_t*> compare_file_lists();
};

// Paths of the repository layout. With an empty root they are the names
// under which a zone offers the files.
namespace repo_layout {

// a + "/" + b; b alone when a is empty.
std::string join(const std::string& a, const std::string& b);

std::string versions_xml(const std::string& root);
std::string version_dir(const std::string& root, const std::string& version);
std::string component_dir(const std::string& root, const std::string& version, const std::string& c);
std::string revisions_xml(const std::string& root, const std::string& version, const std::string& c);
std::string revision_dir(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r);
std::string revision_xml(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r);
// {root}/{version}/{c}/{ts}.xml
std::string new_revisions_xml(const std::string& root, const std::string& version,
                              const std::string& c, uint64_t ts);
// {root}/{version}/{c}/{r}/{ts}.xml
std::string new_revision_xml(const std::string& root, const std::string& version, const std::string& c,
                             uint64_t r, uint64_t ts);

}  // namespace repo_layout
