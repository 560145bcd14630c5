// The parts of the update context, each with one owner:
//
//   run_options_t    the host's settings, written by the loader's setters
//                    between operations and only read while one runs
//   repository_t     the repository's stored-file database and what the
//                    repository check will use; written by sync and the check
//   installed_set_t  the host's products, components and groups, and the
//                    bounds of their timestamps; written by the loader's
//                    entries and by the end of an update step
//   zone_attempt_t   what one zone's attempt read from the zone; made anew
//                    for each attempt, kept from the attempt that completed
//   loader_texts_t   the texts the loader hands back, valid until the same
//                    text is asked for again
//
// A function that needs one part takes that part, not the context.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/model/components.hpp"
#include "engine/model/handles.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "upd-loader.h"

class products_xml_t;
struct if_zone_t;

struct run_options_t {
  // Flags of upd_context_set_flags, by bit.
  bool interactive = false;          // 0x1: hash files with the fast routine
  bool use_custom_xml = false;       // 0x2
  bool only_download_files = false;  // 0x4
  bool strict_repository = false;    // 0x20
  bool disable_check_repo = false;   // 0x80
  bool full_mirror = false;          // 0x10
  bool components_given = false;     // 0x8
  bool synchronization = false;      // 0x40
  bool ignore_zone_ts = false;       // 0x100

  upd_callbacks_t callbacks = {nullptr, nullptr, nullptr};
  std::string proxy_address;
  std::string proxy_auth_method;
  std::string proxy_user;
  // Never logged.
  std::string proxy_password;
  std::string version;
  // "default" is replaced by the system's values when an operation starts.
  std::string architecture = "default";
  std::string platform = "default";
  std::string system_hash;
  std::string repository_dir;
  std::string alternate_root;
  std::string scripts_dir;
  // The names download_named_files fetches.
  std::vector<std::string> file_names;

  // Replaces an architecture or platform of exactly "default" by the
  // system's values; they stay replaced.
  void resolve_default_system();
  // Calls the progress callback, when one is set, with the host's user data.
  void report_progress(int code, const void* info) const;
};

struct repository_t {
  // The stored files of the repository folder. Each context has its own:
  // entries from another context's repository are never seen here.
  repodb_t repodb;
  // The database of the repository folder is still to be read.
  bool repodb_load_pending = false;
  // Zones that reported no new updates, for the repository check. Shared
  // with the host's list, which the host may free before the check.
  std::vector<std::shared_ptr<if_zone_t>> no_update_zones;
  // Cleared by a completed update step: the repository check has nothing
  // left to repair then.
  bool repository_check_enabled = true;
};

struct installed_set_t {
  std::vector<upd_product_t> products;
  std::vector<upd_comp_t> components;
  std::vector<upd_comp_t> removed_components;
  std::set<std::string> groups;
  uint64_t newest_local_ts = 0;
  uint64_t oldest_local_ts = std::numeric_limits<uint64_t>::max();

  // Inserts a non-empty name into groups.
  void add_group(const char* name);
  // The first component of that name, or null. Looked up in an index by
  // name that follows components as it grows; code that renames entries in
  // place or refills the list within its own buffer calls
  // forget_component_index first.
  upd_comp_t* find_component(const std::string& name);
  void forget_component_index();
  // Appends the component unless one of its name is in the list (false
  // then), keeping the index current as the list grows.
  bool add_component(upd_comp_t&& component);

 private:
  // find_component's index: each name to its first position among the
  // first indexed_count_ entries of components, as they stood in the buffer
  // at indexed_data_.
  std::unordered_map<std::string, size_t> component_index_;
  const upd_comp_t* indexed_data_ = nullptr;
  size_t indexed_count_ = 0;
};

struct zone_attempt_t {
  // Zone-relative metadata name (such as "1.0/products.xml") to the expected
  // SHA-256 text.
  std::map<std::string, std::string> xml_hashes;
  // File tags at the root of versions.xml, and the pending ones among them.
  file_list_t global_files;
  std::vector<file_info_t*> global_to_download;
  std::shared_ptr<products_xml_t> products_xml;
  // File tags of products.xml, and the pending ones among them.
  file_list_t version_files;
  std::vector<file_info_t*> version_to_download;
  bool component_set_changed = false;
};

struct loader_texts_t {
  // Results of the three name lists.
  std::string version_names;
  std::string component_names;
  std::string revision_names;
  // The merged global script.
  std::string merged_script;
};
