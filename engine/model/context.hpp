// The update context: everything one host keeps while it drives the engine.
//
// The host creates a context, fills its settings through the loader's
// setters and runs operations on it over a zone list. Every operation that
// talks to zones runs its per-zone step inside for_each_zone, which tries the
// zones in list order until one step completes.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <type_traits>
#include <unordered_map>

#include <boost/signals2/connection.hpp>

#include "common/logger.hpp"
#include "engine/errors.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context-parts.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "upd-loader.h"
#include "engine/model/handles.hpp"

class download_ahead_t;
class group_xml_t;
class meta_prefetch_t;
class products_xml_t;
class second_connection_t;
class versions_xml_t;
struct if_zone_t;
struct zone_settings_t;

// Forwards one log line to the host's log callback, read from the callback
// block at each line, with the block's user data.
struct common_log_redirector_t {
  explicit common_log_redirector_t(const upd_callbacks_t* callbacks) : callbacks(callbacks) {}
  void operator()(common::level::log_level_t level, const std::string& text) const;

  const upd_callbacks_t* callbacks;
};

// While it lives, the global logger's lines also reach the host's log
// callback. With a callback set it raises the logger's threshold to 5 (short
// debug) for good and connects after the sinks already there; without one
// it changes nothing. The end of the scope disconnects, also on failure.
class log_forwarding_t {
 public:
  explicit log_forwarding_t(const upd_callbacks_t& callbacks);
  log_forwarding_t(const log_forwarding_t&) = delete;
  log_forwarding_t& operator=(const log_forwarding_t&) = delete;

 private:
  boost::signals2::scoped_connection connection_;
};

// The context owns one of each part (context-parts.hpp) and runs the
// operations over them; `mode` is the operation running or run last.
struct upd_context_t : run_options_t, repository_t, installed_set_t, zone_documents_t, loader_texts_t {
  run_mode_t mode = run_mode_t::update;

  upd_context_t() = default;
  upd_context_t(const upd_context_t&) = delete;
  upd_context_t& operator=(const upd_context_t&) = delete;

  // The parts a component's operations reach, with the meta files fetched
  // ahead when a preparation loop passes them.
  component_run_t component_run(meta_prefetch_t* ahead = nullptr) { return component_run(*this, ahead); }
  // The same over a zone attempt's documents.
  component_run_t component_run(const zone_documents_t& documents, meta_prefetch_t* ahead = nullptr) {
    return component_run_t{*this, *this, documents, *this, mode, ahead};
  }
  // What the components it holds name as their owner (upd_comp_t::owner):
  // it expires with the context.
  std::weak_ptr<upd_context_t> owner_link() const { return link_; }

  // Writes the settings into the log.
  void print_settings() const;
  // Copies the first entry of the list whose hash equals entry's exactly.
  bool find_entry_by_hash(const file_info_t& entry, const file_list_t& list, file_info_t& out) const;
  // What a zone bound to this context works with. Defined in zone-loop.cpp.
  zone_settings_t zone_settings() const;

  // Tries the zones in list order until one step completes and returns that
  // step's result; a failure's kind decides whether the next zone is tried
  // (dispatch_zone_error). Defined in zone-loop.hpp.
  // A step that takes a zone_attempt_state_t& as well works on an attempt
  // of its own, committed when it completes (run_zone_attempt).
  template <class Step>
  auto for_each_zone(upd_zonelist_t& zones, Step step);

 private:
  // The part of for_each_zone before the first zone: the settings, the
  // zones' settings lines and the repository root.
  void start_zone_loop(upd_zonelist_t& zones);
  // Progress code 0 with the zone's name.
  void report_zone(if_zone_t& zone) const;

  // Owns nothing: its control block only tells the components' owner links
  // whether the context is still there.
  const std::shared_ptr<upd_context_t> link_{this, [](upd_context_t*) {}};

 public:
  // The local file checks of component_run_t, over this context's parts.
  std::string get_hash(const std::string& name) const { return run_view().get_hash(name); }
  bool check_xml_hash(const std::string& name, const std::string& path, bool quiet) const {
    return run_view().check_xml_hash(name, path, quiet);
  }
  bool xml_hash_matches(const std::string& name, const std::string& path, const std::string& actual) const {
    return run_view().xml_hash_matches(name, path, actual);
  }
  bool check_xml_hash(const std::string& name, const std::string& path, const std::vector<char>& bytes) const {
    return run_view().check_xml_hash(name, path, bytes);
  }
  bool check_file_hash(const std::string& path, const std::string& hash) const {
    return run_view().check_file_hash(path, hash);
  }
  bool check_file(file_info_t& entry, const std::string& folder) const { return run_view().check_file(entry, folder); }
  void build_download_list(file_list_t& list, const file_list_t& local_list, std::vector<file_info_t*>& pending,
                           const std::string& folder, const std::string& subfolder) {
    component_run().build_download_list(list, local_list, pending, folder, subfolder);
  }

 private:
  // The checks that only read: the repository is not written through it.
  component_run_t run_view() const { return const_cast<upd_context_t*>(this)->component_run(); }

 public:
  // The download phase (download-phase.cpp).

  // Rebuilds the documents' global_to_download from global_files, looked
  // for in the repository root, and returns the bytes still to fetch.
  uint64_t build_global_download_list(zone_documents_t& documents);
  // Rebuilds version_to_download from version_files, looked for in
  // {root}/{version}, where they are fetched to and read from, and returns
  // the bytes still to fetch.
  uint64_t build_version_download_list(zone_documents_t& documents);
  // Fetches from the zone, in this order, the pending global files, the
  // pending version files of the documents and the pending files of every
  // component of the list. The zone's
  // progress total is raised by `total`: its done counter keeps growing over
  // the zone's life, so the total must stay ahead of it. Files are fetched
  // ahead on the connection beside an HTTP zone (one of the phase's own
  // when none is given), by `prepared` where that runs for the zone (the
  // preparation's, which has fetched ahead since), else by one of the
  // phase's own; either is stopped at the end.
  void download_all(if_zone_t& zone, zone_documents_t& documents, std::vector<upd_comp_t>& components, uint64_t total,
                    second_connection_t* connection = nullptr, download_ahead_t* prepared = nullptr);
  // The merged global script: kept in merged_script, valid until the next
  // call or the context's end. A failure keeps the earlier text; nothing to
  // merge raises empty_script_error.
  void get_global_script(const char*& text, uint64_t& size);

  // Metadata stages of an update step (metadata-stages.cpp), in the order a
  // step runs them: versions.xml, metafile.xml, products.xml, the group
  // revision files. Each fetches its file from the zone into the given
  // destination and reads it as a signed document. They read and write the
  // attempt's state, not the context's parts.

  // versions.xml: the version's meta-file hashes, the version and timestamp
  // checks, the global files. Returns the bytes of the global files to fetch.
  uint64_t process_versions_xml(const std::string& destination, if_zone_t& zone, zone_attempt_state_t& attempt);
  // metafile.xml, when versions.xml lists one: marks the products whose
  // support has ended and reports each described product (progress code 5).
  void process_metafile_xml(const std::string& destination, if_zone_t& zone, zone_attempt_state_t& attempt);
  // products.xml: the version files, the groups and the new component list.
  // Returns the bytes of the version files to fetch.
  uint64_t process_products_xml(const std::string& destination, if_zone_t& zone, zone_attempt_state_t& attempt,
                                std::vector<upd_comp_t>& list);
  // zone_product_error when the zone lacks `version`; else marks the
  // products the version no longer lists and drops their groups.
  void verification_product_in_zone(versions_xml_t& versions, installed_set_t& installed);
  // The version's timestamp (1 when it has none) into zone_ts, then checked.
  void check_zone_timestamp(versions_xml_t& versions, if_zone_t& zone, zone_documents_t& documents);
  // no_new_updates_error or old_zone_error when the zone cannot update the
  // local state.
  void require_zone_can_update(uint64_t ts, if_zone_t& zone);
  // Fetches each group's revision file into {root}/{version} and stores its
  // timestamp in the attempt's group_timestamps, which holds only this
  // attempt's groups.
  void get_group_timestamps(if_zone_t& zone, const std::string& root, zone_attempt_state_t& attempt);
  // old_zone_error when the zone's group files lag behind the local
  // components of the list, or behind its versions.xml while the zone
  // offers nothing more (offers_more: files to fetch, a changed component
  // set; see the definition).
  void verification_group_timestamps(if_zone_t& zone, const zone_documents_t& documents,
                                     const std::vector<upd_comp_t>& list, bool offers_more);
  // The stages above in their order: versions.xml in root, the others in
  // the folder root/version, which is created; the new component list into
  // list. Returns the bytes of the global and the version files to fetch.
  uint64_t read_zone_metadata(if_zone_t& zone, const std::string& root, zone_attempt_state_t& attempt,
                              std::vector<upd_comp_t>& list);
  // The group file's timestamp (1 when it has none, k_unreadable_group_ts
  // when the file cannot be read); adds its meta-file hashes to the
  // documents' xml_hashes.
  uint64_t read_group_timestamp(const std::string& path, zone_documents_t& documents);
  // The signed group file at path, or null after the warning that names the
  // file as shown.
  std::unique_ptr<group_xml_t> load_group_file(const std::string& path, const std::string& shown);
  // Adds the loaded group file's meta-file hashes to the documents'
  // xml_hashes and returns its timestamp; k_unreadable_group_ts for none or
  // an unreadable one.
  uint64_t group_file_timestamp(group_xml_t* group, const std::string& shown, zone_documents_t& documents);
  static constexpr uint64_t k_unreadable_group_ts = 10;
  // The component list the products (or the host's components) give in
  // this zone; fills the attempt's removed_components.
  std::vector<upd_comp_t> update_component_list(products_xml_t& products, zone_attempt_state_t& attempt);
  // Names this context the components' owner; one the attempt knows keeps
  // the host's revisions, values and timestamp.
  void merge_component_list(std::vector<upd_comp_t>& list, zone_attempt_state_t& attempt);
  // The zone's timestamp of the component's group, from the attempt's
  // timestamps. skip is set when the component's group timestamp makes
  // preparing it pointless.
  uint64_t get_component_zone_ts(const zone_documents_t& documents, upd_comp_t& component, bool& skip);

  // Name lists and named downloads (name-lists.cpp). Each operation runs
  // with the host's log forwarding and its per-zone step in for_each_zone.
  // A returned text is a sequence of names, each followed by ";", kept in
  // version_names, component_names or revision_names until the same list
  // is asked for again. Metadata that comes without an expected hash is
  // fetched beside its destination and replaces the local copy only once
  // its signature verifies.

  // The versions of the first zone that answers; no version needs to be set.
  const char* get_versions_list(upd_zonelist_t& zones);
  // The components of `version`, of all products or of those in `products`.
  const char* get_components_list(upd_zonelist_t& zones);
  // The revision numbers of one component of `version`. Needs the hash of
  // its revisions.xml in xml_hashes; the installed revisions.xml stays as
  // it is.
  const char* get_revisions_list(upd_zonelist_t& zones, const char* component);
  // Fetches every name of file_names into the repository root under its
  // last element; a name whose last element a zone could not use there
  // ("", "..", "repodb.xml", ...) is refused before anything is fetched.
  void download_named_files(upd_zonelist_t& zones);

  // The per-zone steps of the four.
  void get_zone_versions(if_zone_t& zone);
  void get_zone_components(if_zone_t& zone);
  void get_zone_revisions(if_zone_t& zone, const std::string& component);
  void download_named_files_from_zone(if_zone_t& zone, std::vector<std::string> names);

 public:
  // The update run (sync.cpp).

  // Brings the repository in step with the first zone that can serve it,
  // with the repository database loaded once a zone has work for it and
  // saved after, also when the run fails. 3 when a component changed, 5
  // when only the component set did, else 1.
  int sync(upd_zonelist_t& zones);
  // Loads the repository database that sync (or the repository check) left
  // to load, the first time a zone's timestamp shows work, rebuilding it
  // when repodb.xml fails to load; does nothing otherwise. A run that ends
  // with "no new updates" at every zone never reads the entries.
  void load_repodb_when_pending();
  // The end of a sync or a repository check, whatever its outcome: the
  // database saved when it was loaded (and written only when it changed),
  // else repodb.xml mended when it is not as a save leaves it.
  void settle_repodb();
  // The step of one zone: the metadata stages and the components'
  // preparation, the downloads and the patches; the result as for sync.
  int update_from_zone(if_zone_t& zone, zone_attempt_state_t& attempt);
  // The metadata stages and the preparation of every component, the
  // updater first; a changed updater cuts the list to itself. Returns the
  // bytes to download. The meta files are fetched ahead on the connection
  // beside an HTTP zone, and so are, into files_ahead, the global and
  // version files and each prepared component's files for the download
  // phase. The list becomes the attempt's components.
  uint64_t prepare_download(if_zone_t& zone, zone_attempt_state_t& attempt, second_connection_t& connection,
                            download_ahead_t& files_ahead);
  // With synchronization set: prepares into list the components of the
  // known groups that the component list lacks, and returns their bytes.
  uint64_t synchronize(if_zone_t& zone, zone_attempt_state_t& attempt, std::vector<upd_comp_t>& list);

  // The repository check, the update information and the local components'
  // state (repo-check.cpp).

  // Repairs the repository from the zones of no_update_zones, each bound to
  // this context first: the first that completes gives the result (1, 3 or
  // 5). 1 without contacting a zone when the check is disabled by a
  // completed update step or no zone reported no new updates.
  int check_repository();
  // What an update would download, reported per component (progress code 4)
  // and in the log; nothing but the metadata is fetched, below
  // alternate_root (when it is empty, below a temporary folder removed when
  // the call ends), and `components` stays as it is. Returns 0.
  int get_info_update(upd_zonelist_t& zones);
  // The per-zone step of get_info_update, with the metadata below root.
  int update_info(if_zone_t& zone, zone_attempt_state_t& attempt, const std::string& root);
  // Reads the installed state of every component of `components` from the
  // signed metadata in scripts_dir and the repository.
  void get_local_components();
};

// The context that holds the component, for the host's calls on it;
// bad_repo_error when none does any more.
inline std::shared_ptr<upd_context_t> owner_of(const upd_comp_t& component) {
  std::shared_ptr<upd_context_t> owner = component.owner.lock();
  if (!owner) {
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc("Component " + component.name +
                                                                     " has no context"));
  }
  return owner;
}

// The start of an operation that a loader entry point calls directly: the
// log forwarding for the operation's duration and, with resolve_system set,
// the "default" architecture and platform resolved.
class operation_scope_t {
 public:
  operation_scope_t(upd_context_t& context, bool resolve_system);

 private:
  log_forwarding_t forwarding_;
};
