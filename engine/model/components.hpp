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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/zone-xml/zone-names.hpp"
#include "upd-loader.h"

class repodb_t;
struct component_run_t;
struct run_options_t;
struct if_zone_t;

// Every file list of a component, in one table: RECORDS(name) for a list
// that holds the records read from a revision list, REFS(name) for one that
// lists records of those (a file_refs_t).
//   common_files        common files searched for an install script
//   all_files           every file of the target revision
//   new_files, changed_files, removed_files, exist_files, miss_files
//                       the comparison's categories; removed_files lists
//                       records of local_files, the others of zone_files
//   scripts             the revision's install scripts
//   new_scripts, changed_scripts
//   local_common_files, local_files
//                       common files of the installed revisions.xml and files
//                       of the installed revision.xml
//   zone_common_files, zone_files
//                       the same of the zone's files
#define UPD_COMP_FILE_LISTS(RECORDS, REFS)                                                          \
  RECORDS(common_files)                                                                            \
  REFS(all_files) REFS(new_files) REFS(changed_files) REFS(removed_files) REFS(scripts)            \
  REFS(exist_files) REFS(miss_files) REFS(new_scripts) REFS(changed_scripts)                       \
  RECORDS(local_common_files) RECORDS(local_files) RECORDS(zone_common_files) RECORDS(zone_files)

#define UPD_COMP_RECORDS_ID(name) name,
#define UPD_COMP_NO_ID(name)
// The lists of a component that hold records.
enum class record_list_id_t : uint8_t { UPD_COMP_FILE_LISTS(UPD_COMP_RECORDS_ID, UPD_COMP_NO_ID) };
#undef UPD_COMP_RECORDS_ID
#undef UPD_COMP_NO_ID

// A record of one of its component's own record lists, by the list and the
// position in it. It means the same in a copy of the component, after a
// move, and while its list grows; the component drops the references into
// a list that it replaces (replace_records).
struct file_ref_t {
  record_list_id_t list;
  uint32_t index;
  bool operator==(const file_ref_t& other) const { return list == other.list && index == other.index; }
  bool operator!=(const file_ref_t& other) const { return !(*this == other); }
};

// References to records of a component's lists, in an order of their own.
// The component resolves them (upd_comp_t::record, records_of).
class file_refs_t {
 public:
  typedef std::vector<file_ref_t> refs_t;
  typedef refs_t::const_iterator const_iterator;

  file_refs_t() = default;
  file_refs_t(std::initializer_list<file_ref_t> refs) : refs_(refs) {}

  const_iterator begin() const { return refs_.begin(); }
  const_iterator end() const { return refs_.end(); }
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  file_ref_t operator[](size_t i) const { return refs_[i]; }
  void push_back(file_ref_t ref) { refs_.push_back(ref); }
  void push_back(record_list_id_t list, size_t index) { refs_.push_back({list, static_cast<uint32_t>(index)}); }
  // Every record of the list, `count` of them, in their order, and nothing
  // else.
  void assign(record_list_id_t list, size_t count);
  void append(const file_refs_t& other) { refs_.insert(refs_.end(), other.refs_.begin(), other.refs_.end()); }
  // Drops the references into the list.
  void drop(record_list_id_t list);
  void clear() { refs_.clear(); }
  void swap(file_refs_t& other) noexcept { refs_.swap(other.refs_); }

 private:
  refs_t refs_;
};

// The records that references name, resolved through their component while
// it is iterated: File is file_info_t or const file_info_t, Comp the
// component of the same constness.
template <class Comp, class File>
class resolved_refs_t {
 public:
  class iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef file_info_t value_type;
    typedef std::ptrdiff_t difference_type;
    typedef File* pointer;
    typedef File& reference;
    iterator(Comp& comp, file_refs_t::const_iterator at) : comp_(&comp), at_(at) {}
    File& operator*() const { return comp_->record(*at_); }
    File* operator->() const { return &comp_->record(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    Comp* comp_;
    file_refs_t::const_iterator at_;
  };

  resolved_refs_t(Comp& comp, const file_refs_t& refs) : comp_(comp), refs_(refs) {}
  iterator begin() const { return iterator(comp_, refs_.begin()); }
  iterator end() const { return iterator(comp_, refs_.end()); }
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  File& operator[](size_t i) const { return comp_.record(refs_[i]); }
  File& front() const { return comp_.record(refs_[0]); }

 private:
  Comp& comp_;
  const file_refs_t& refs_;
};

// A file list as the loader hands it out: the component and which of its
// lists. Each component keeps those it handed out (loader_lists_t).
struct loader_list_t {
  const upd_comp_t* component = nullptr;
  file_refs_t upd_comp_t::*refs = nullptr;
};

// The lists a component handed out to the host, which name that component:
// a copy or a move of the component starts with none and hands out its own,
// and an assignment keeps those of the record assigned to, which name it.
// Made when the first is handed out: most records never are.
class loader_lists_t {
 public:
  enum slot_t : size_t { all, added, changed, removed, count };
  loader_lists_t() = default;
  loader_lists_t(const loader_lists_t&) {}
  loader_lists_t(loader_lists_t&&) noexcept {}
  loader_lists_t& operator=(const loader_lists_t&) { return *this; }
  loader_lists_t& operator=(loader_lists_t&&) noexcept { return *this; }
  ~loader_lists_t() = default;

  const loader_list_t* hand_out(slot_t slot, const upd_comp_t& component, file_refs_t upd_comp_t::*refs) {
    if (!lists_) lists_ = std::make_unique<loader_list_t[]>(count);
    lists_[slot] = {&component, refs};
    return &lists_[slot];
  }

 private:
  std::unique_ptr<loader_list_t[]> lists_;
};

// A component: what the host asked for, what the zone offers and how far
// the run has got with it. The lists refer to one another by position, so
// the compiler's copy and move are right.
struct upd_comp_t {
  typedef std::vector<uint64_t> revlist_t;

  // The context that holds the component, for the host's calls on it
  // (placing a file, fixing the revision, the script), which name nothing
  // else; the engine passes a component what it reaches instead. Expired
  // once that context is gone.
  std::weak_ptr<upd_context_t> owner;
  // The merged install script last produced.
  std::string script;
#define UPD_COMP_RECORDS_MEMBER(name) file_list_t name;
#define UPD_COMP_REFS_MEMBER(name) file_refs_t name;
  UPD_COMP_FILE_LISTS(UPD_COMP_RECORDS_MEMBER, UPD_COMP_REFS_MEMBER)
#undef UPD_COMP_RECORDS_MEMBER
#undef UPD_COMP_REFS_MEMBER
  // Patch files to fetch.
  patch_list_t patch_files;
  // Revision numbers of the revisions.xml read last, in document order.
  revlist_t revisions;
  // Entries still to fetch or to patch, records of the lists above.
  file_refs_t pending_files;
  file_refs_t pending_common_files;
  // Paths where files were placed for the host. A list: the text handed out
  // for one placement stays where it is while later ones are added, and a
  // component that places nothing allocates nothing for it.
  std::list<std::string> placed_files;
  // The bases that patches read where the installed revision stores them,
  // by the name of the file to patch: patch_base_path names the place in
  // the target folder that a copy of the base would take, and no copy is
  // made of these.
  std::map<std::string, std::string> patch_bases_in_place;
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
  // Whether the meta download found current_rev_dir missing: the comparison
  // then looks for no installed file in it.
  bool current_rev_dir_missing = false;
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

  // What the host asked for and what the last preparation left, so that a
  // preparation for the next zone starts from the host's request again.
  struct prepare_request_t {
    bool valid = false;
    uint64_t target_rev = 0, left_target_rev = 0;
    int32_t force = 0, left_force = 0;
    int32_t changed = 0, left_changed = 0;
  };
  prepare_request_t prepare_request;
  // The lists handed out to the host (upd_comp_get_info).
  loader_lists_t loader_lists;

  // The records of one of the lists; record() of a reference outside its
  // list raises assert_error.
  file_list_t& records(record_list_id_t list);
  const file_list_t& records(record_list_id_t list) const;
  file_info_t& record(file_ref_t ref);
  const file_info_t& record(file_ref_t ref) const;
  resolved_refs_t<upd_comp_t, file_info_t> records_of(const file_refs_t& refs) { return {*this, refs}; }
  resolved_refs_t<const upd_comp_t, const file_info_t> records_of(const file_refs_t& refs) const {
    return {*this, refs};
  }
  // The records that the references name, for a transfer that runs while
  // this component neither replaces its lists nor moves.
  std::vector<file_info_t*> entries_of(const file_refs_t& refs);
  // Bytes still to fetch for the referenced entries.
  uint64_t download_size(const file_refs_t& refs) const;

  // Empties every file list, the pending entries with them.
  void clear_file_lists();
  // Replaces the records of `list` with `records`, dropping the references
  // into it first; a list that is none of this component's is only
  // replaced.
  void replace_records(file_list_t& list, file_list_t&& records);

  // File-list comparison (components-compare.cpp). Compares zone_files, the
  // target revision, with local_files, the installed one: fills the
  // categorised lists and patch_files, puts in place what is stored already,
  // selects patches, sets changed when something changed, and returns the
  // entries still to fetch or to patch, records of zone_files.
  file_refs_t compare_file_lists(const component_run_t& run);

  // Preparation for one zone (components-prepare.cpp): the revision list,
  // the revision to reach, the meta files of that revision, the file lists,
  // the files the target no longer lists and the bytes still to fetch. A
  // zone's revisions.xml or revision.xml that cannot be read raises
  // zone_meta_error, so the zone loop tries the next zone.
  uint64_t prepare(if_zone_t& zone, const component_run_t& run, uint64_t group_ts);
  void get_revisions(if_zone_t& zone, const component_run_t& run);
  // True when the fetched file was read.
  bool download_revisions_xml(if_zone_t& zone, const component_run_t& run, const std::string& zone_name);
  // Read a signed revisions.xml / revision.xml into the lists; a missing
  // file gives false and leaves them. An installed file that cannot be read
  // gives false after an error line (bad_repo_error with strict_repository);
  // a fetched one (from_zone) raises zone_meta_error.
  bool parse_revisions_xml(const component_run_t& run, const std::string& path, file_list_t& list, revlist_t& revs,
                           bool from_zone = false);
  bool parse_revision_xml(const component_run_t& run, const std::string& path, file_list_t& list, bool all,
                          bool from_zone = false);
  void determine_revision();
  void check_common_files(const component_run_t& run);
  // True when the target revision's folder was made here.
  bool download_meta_info(if_zone_t& zone, const component_run_t& run);
  // The fetched {ts}.xml files take their final names; failures are logged.
  // The revisions.xml rename then deletes the revision folders it no longer
  // lists (delete_old_revisions, one kept).
  void rename_revision_xml(const component_run_t& run);
  void rename_revisions_xml(const component_run_t& run);
  void delete_removed_files();
  void print_status(const component_run_t& run);
  void print_file_lists();

  // File operations after the preparation (component-files.cpp).

  // A list of files that download_files fetches, with the zone prefix and
  // the local folder of its names: the records, made for one phase.
  struct list_download_t {
    std::vector<file_info_t*> entries;
    std::string remote_prefix;
    boost::filesystem::path local_dir;
  };
  // The pending common files, then the pending revision files.
  std::vector<list_download_t> list_downloads(const run_options_t& options);
  // Fetches the lists of list_downloads in their order, then the patch
  // files flagged for download from the zone.
  void download_files(if_zone_t& zone, const component_run_t& run);
  // Produces every pending file that has a selected patch from its base.
  // A patch that fails (or gives another hash) is logged and the file goes
  // back to the whole-file download; nothing of the attempt is left.
  // The patches are worked out on a few threads; the log lines, the
  // database, the renames into place and the entries change here, in the
  // order of the pending files.
  void apply_patches(const component_run_t& run);
  // Removes the work folders of patch attempts that a stopped run left in
  // the target revision's folder.
  void remove_stale_work_dirs();
  // Places the plain content of the entry's file of the target revision as
  // {alternate}/{last name element} and returns that path, kept in
  // placed_files for the component's life.
  const std::string& unpack_file(const run_options_t& options, const file_info_t& entry);
  // Merges the signed script pieces of the global, version, common and
  // revision files into `script`; the text stays valid until the next call.
  // Nothing to merge raises empty_script_error.
  void get_script(const component_run_t& run, const char*& text, uint64_t& size);
  // Appends all_files to removed_files (flag not 0) or new_files.
  void mark_revision_files(int flag);
  // Deletes the revision folders (decimal names) of `folder` that the list
  // does not name, when there are more than `kept`, with the database
  // records of the files below them.
  static void delete_old_revisions(repodb_t& db, const std::string& folder, const std::string& root,
                                   const revlist_t& revisions, size_t kept);

  // The installed state (component-revisions.cpp).

  // Reads the installed revision from {scripts}/{version}/{c}: its meta
  // files, the revision (the current one, else the newest listed), and
  // all_files and scripts anew from its files. A missing folder or an
  // unlisted current revision raises bad_repo_error.
  void get_local_info(const component_run_t& run);
  // Records that the target revision is installed: the new timestamp becomes
  // the old one (and the out value) and the fetched meta files take their
  // final names. Never raises; a failure is logged, among them a record that
  // no context holds (run null).
  void fix_revision(const component_run_t* run, uint64_t& timestamp);
  // Makes the installed revision the target again from the repository's
  // copy; raises bad_repo_error when its files are not all in the
  // repository.
  void prepare_for_downgrade(const component_run_t& run, uint64_t timestamp);
};

// The loader hands a component's lists out as opaque handles.
inline const upd_flist_t* to_handle(const loader_list_t* l) { return reinterpret_cast<const upd_flist_t*>(l); }
inline const loader_list_t* from_handle(const upd_flist_t* h) { return reinterpret_cast<const loader_list_t*>(h); }

// Install-script pieces are recognised by their name alone (zone-names.hpp).
inline bool is_script(const file_info_t& f) { return is_script_name(f.name); }

// Checks the signature trailer of one script piece and appends the piece
// without it, followed by two line feeds; an empty piece is skipped. A
// piece without a valid signature raises bad_repo_error.
struct script_appender_t {
  void operator()(const std::vector<char>& piece, std::string& merged) const;
  // Appends the stored file in folder of the first script piece of the
  // list (unpacked when packed); nothing when there is none. A missing file
  // raises bad_repo_error.
  void append_first(const file_list_t& list, const boost::filesystem::path& folder, std::string& merged) const;
};

struct zone_component_t;

// New component records for the components products.xml declared, in their
// order: name, priority and group, the rest as a new record has it.
std::vector<upd_comp_t> make_components(std::vector<zone_component_t>&& declared);

// A zone's revisions.xml or revision.xml that cannot be read: a bad zone
// file, after which the next zone is tried. "Error revisions.xml" or
// "Error revision.xml" (tag_error_desc_c), the path (tag_path) and what
// the reader found (tag_meta_reason).
struct zone_meta_error : virtual common::xml_parse_error {};
typedef boost::error_info<struct tag_meta_reason_, std::string> tag_meta_reason;

// apply_patches of every component of the list, in its order, the patches
// of the next component started while those of the last are still at work.
void apply_patches(std::vector<upd_comp_t>& list, const component_run_t& run);

// Deletes the files named "<digits>.xml" directly in the folder, other than
// keep_name: meta files fetched by a run whose revision was never fixed.
void remove_stale_xml_files(const std::string& folder, const std::string& keep_name);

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

// Removes what the path names (a link itself, not its target), if anything.
void remove_if_present(const boost::filesystem::path& path);
