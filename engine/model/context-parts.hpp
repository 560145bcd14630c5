// The parts of the update context, each with one owner:
//
//   run_options_t     the host's settings, written by the loader's setters
//                     between operations and read while one runs (only a
//                     synchronising sync also sets only_download_files)
//   repository_t      the repository's stored-file database and what the
//                     repository check will use; written by sync and the check
//   installed_set_t   the host's products, components and groups, and the
//                     bounds of their timestamps; written by the loader's
//                     entries and by the zone loop's commit of an attempt
//   zone_documents_t  what a zone attempt read from the zone; the committed
//                     attempt's stays for the next operation (the revision
//                     names need its hashes)
//   zone_attempt_state_t  one zone attempt's own documents and working copy
//                     of the installed set, made for each attempt and
//                     committed or dropped by the zone loop (zone-loop.hpp)
//   loader_texts_t    the texts the loader hands back, valid until the same
//                     text is asked for again
//
// A function that needs one part takes that part, not the context; a
// component's operations take a component_run_t over the parts they reach.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file-io.hpp"
#include "engine/model/components.hpp"
#include "engine/model/handles.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "upd-loader.h"

class download_ahead_t;
class installed_meta_ahead_t;
class meta_prefetch_t;
class products_xml_t;
struct if_zone_t;

// The operation a context runs: each sets it at its start, and it keeps its
// last value. 2 is not used.
enum class run_mode_t : int32_t {
  update = 0,            // sync
  repository_check = 1,  // check_repository
  update_info = 3,       // get_info_update
  local_components = 4,  // get_local_components
};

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

struct zone_documents_t {
  // Zone-relative metadata name (such as "1.0/products.xml") to the expected
  // SHA-256 text.
  std::map<std::string, std::string> xml_hashes;
  // File tags at the root of versions.xml, and the positions of the pending
  // ones among them.
  file_list_t global_files;
  std::vector<uint32_t> global_to_download;
  std::shared_ptr<products_xml_t> products_xml;
  // File tags of products.xml, and the positions of the pending ones among
  // them.
  file_list_t version_files;
  std::vector<uint32_t> version_to_download;
  bool component_set_changed = false;
  // The zone's timestamps: of its versions.xml for the version, and of the
  // group files this attempt fetched, by group.
  uint64_t zone_ts = 0;
  std::map<std::string, uint64_t> group_timestamps;

  // The records at the positions, in their order, for a transfer made now.
  static std::vector<file_info_t*> records_at(file_list_t& list, const std::vector<uint32_t>& positions);
  // The positions of the records, all of them in list.
  static std::vector<uint32_t> positions_of(const file_list_t& list, const std::vector<file_info_t*>& records);
};

// One zone attempt's own state: the zone's documents and a working copy of
// what the attempt changes in the installed set (the products' marks and
// zone names, the groups, the removed components) and, once the preparation
// built it, the new component list. It is made from the context's parts as
// the attempt starts, so that nothing a failed attempt did reaches the next
// zone's; the zone loop commits it when the attempt completes, and also
// when the last zone's attempt fails: the operation then leaves what that
// attempt got to, for the host and the next operation.
struct zone_attempt_state_t {
  // Copies of the parts; the pending lists start empty, since every attempt
  // builds them before it reads them.
  zone_attempt_state_t(const zone_documents_t& documents, const installed_set_t& installed);
  zone_attempt_state_t(const zone_attempt_state_t&) = delete;
  zone_attempt_state_t& operator=(const zone_attempt_state_t&) = delete;

  zone_documents_t documents;
  // products, groups, removed_components and the timestamp bounds are the
  // working copy; components is the prepared list once `prepared` is set,
  // and the committed list is the one the attempt reads until then.
  installed_set_t installed;
  bool prepared = false;

  // The preparation's list becomes the attempt's components.
  void set_prepared(std::vector<upd_comp_t>&& list);
  // The first component of that name in the list the attempt reads: the
  // prepared one, else the committed one.
  const upd_comp_t* find_known(installed_set_t& committed, const std::string& name);
  // Moves the state into the context's parts; the attempt is spent.
  void commit(zone_documents_t& into_documents, installed_set_t& into_installed);
};

struct loader_texts_t {
  // Results of the three name lists.
  std::string version_names;
  std::string component_names;
  std::string revision_names;
  // The merged global script.
  std::string merged_script;
  // The global and version pieces as the last merge read and checked them,
  // and the files read for them (component-files.cpp).
  struct global_script_memo_t {
    struct piece_t {
      std::string path;
      common::file_identity_t identity;
      bool operator==(const piece_t& o) const { return path == o.path && identity == o.identity; }
    };
    std::vector<piece_t> pieces;
    std::string merged;
    bool valid = false;
  };
  global_script_memo_t global_script_memo;
};

// What a component's preparation and file operations reach, handed to them
// by the operation that runs them: the options, the repository, the zone
// attempt's hashes and files and, while a preparation loop or a download
// phase runs, the meta files or the files fetched ahead of it and the
// installed meta documents read ahead of it. The local file checks (local-files.cpp) work
// over the same parts: every file hash follows options.interactive; missing
// files and records are answers (false), file-system errors pass to the
// caller.
struct component_run_t {
  const run_options_t& options;
  repository_t& repository;
  const zone_documents_t& attempt;
  // The global script's merge keeps what it read there.
  loader_texts_t& texts;
  run_mode_t mode;
  meta_prefetch_t* meta_prefetch = nullptr;
  download_ahead_t* download_ahead = nullptr;
  installed_meta_ahead_t* installed_ahead = nullptr;
  // The folder below which the update information puts what it fetches;
  // set by its run, which the update_info mode is alone.
  const std::string* info_root = nullptr;

  // The expected hash of a meta file, "" when the attempt lacks the name.
  std::string get_hash(const std::string& name) const;
  // Whether the local copy at path has exactly the expected hash of the meta
  // file; a missing copy never has. Unless quiet, a copy that differs
  // raises wrong_hash_error.
  bool check_xml_hash(const std::string& name, const std::string& path, bool quiet) const;
  // check_xml_hash, quiet, for the file at path whose bytes were found to
  // have the hash text actual.
  bool xml_hash_matches(const std::string& name, const std::string& path, const std::string& actual) const;
  // check_xml_hash, quiet, of the bytes read from the copy at path.
  bool check_xml_hash(const std::string& name, const std::string& path, const std::vector<char>& bytes) const;
  // Whether a file exists at path with the hash, compared without regard to case.
  bool check_file_hash(const std::string& path, const std::string& hash) const;
  // Whether the stored form of the entry is valid in the folder. When only
  // the plain file is, the entry's packed variant is cleared.
  bool check_file(file_info_t& entry, const std::string& folder) const;
  // The database record of the entry's hash: record is the entry with the
  // stored form of the recorded file, stored_path relative to the root.
  bool lookup_stored_file(const file_info_t& entry, file_info_t& record, std::string& stored_path,
                          bool& trusted) const;
  // Puts a valid copy of the entry under its own stored name in the target
  // folder (the source folder when empty), from the database, from an entry
  // of the installed list with the same content, or from what is already
  // there; registers the copy it used. The entry keeps its own record; only
  // its stored form follows what was put in place.
  bool reuse_stored_file(file_info_t& entry, const file_list_t& list, const std::string& source_folder,
                         const std::string& target_folder) const;
  // Sets every entry's status to present or to_download and appends the
  // ones to download to pending.
  void build_download_list(file_list_t& list, const file_list_t& local_list, std::vector<file_info_t*>& pending,
                           const std::string& folder, const std::string& subfolder) const;
};

// Appends the first global and the first version script piece (by name,
// read from the scripts folder and its {version} folder) of the attempt's
// files through the script appender (component-files.cpp). Every
// component's merge appends them: they are read and checked once, and again
// when a file read for them shows another device, inode, size, modification
// or change time, or was changed so recently that a change within the file
// system's clock tick could not show.
void append_global_script(const run_options_t& options, const zone_documents_t& attempt, loader_texts_t& texts,
                          std::string& merged);
