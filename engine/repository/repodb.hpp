// The repository database: which stored file of the repository holds which
// content, read from and written to repodb.xml at the repository root.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/file-io.hpp"
#include "common/own-files.hpp"
#include "engine/repository/file-info.hpp"

// The repository database: the stored files of the repository, indexed by
// the SHA-256 of their plain content, so that a file needed again is reused
// instead of fetched. Saved as {root}/repodb.xml:
//
//   <files>
//     <file hash="PLAIN" current_hash="STORED" path="/10/core/12/lib/x.so.lzma"/>
//   </files>
//
// entries in ascending order of hash. Nothing read from the file is trusted.
// A hash text as the database keeps it: its 32 bytes when it has the usual
// form (64 lower-case hexadecimal digits), else the text as it was given.
// Keys compare as their texts do, byte by byte.
class hash_key_t {
 public:
  hash_key_t() = default;
  hash_key_t(const std::string& text);  // NOLINT: a key stands for its text
  hash_key_t(const char* text) : hash_key_t(std::string(text)) {}  // NOLINT
  explicit hash_key_t(const std::array<uint8_t, 32>& bytes) : bytes_(bytes), other_(nullptr) {}
  hash_key_t(const hash_key_t& other);
  hash_key_t(hash_key_t&& other) noexcept : bytes_(other.bytes_), other_(other.other_) { other.other_ = none(); }
  hash_key_t& operator=(const hash_key_t& other);
  hash_key_t& operator=(hash_key_t&& other) noexcept;
  ~hash_key_t() { release(); }

  std::string str() const;
  bool empty() const { return other_ && other_->empty(); }
  operator std::string() const { return str(); }  // NOLINT
  // The text, in the buffer when it is kept as bytes.
  std::string_view as_text(char (&buffer)[64]) const;
  // Whether both are one text without regard to case.
  bool same_ignoring_case(const hash_key_t& other) const;
  int compare(const hash_key_t& other) const;

  friend bool operator==(const hash_key_t& a, const hash_key_t& b) { return a.compare(b) == 0; }
  friend bool operator!=(const hash_key_t& a, const hash_key_t& b) { return a.compare(b) != 0; }
  friend bool operator<(const hash_key_t& a, const hash_key_t& b) { return a.compare(b) < 0; }
  friend std::ostream& operator<<(std::ostream& out, const hash_key_t& key);

 private:
  // The one empty text that every key without a text of its own shares.
  static const std::string* none();
  void release() {
    if (other_ != none()) delete other_;
  }

  std::array<uint8_t, 32> bytes_{};
  // Owned: any other text. nullptr while the bytes hold the text; none()
  // for the empty text, which needs no allocation.
  const std::string* other_ = none();
};

// The key of a record's content hash, and of its stored form (the packed
// file's own hash when it is packed), made from the bytes a record keeps
// without going through the text.
hash_key_t content_key(const file_info_t& entry);
hash_key_t stored_key(const file_info_t& entry);

struct repodb_record_t {
  // Relative to the repository root, each element after a "/".
  std::string path;
  // Hash of the stored file itself: of the packed file when is_lzma.
  hash_key_t current_hash;
  bool is_lzma = false;
  // The stored file's hash was verified when the entry was made.
  bool trusted = false;
};

class repodb_t {
 public:
  typedef std::map<hash_key_t, repodb_record_t> by_hash_t;

  // The reverse index, path to key, kept in step by the operations but not
  // exact: a path may name a key whose entry has another path or is gone.
  // The usual pair, an entry's own path and key, is held as the entry
  // itself; only the others keep a copy of the path.
  class path_index_t {
   public:
    typedef std::pair<std::string, hash_key_t> value_type;

    // The key of the path, nullptr when there is none.
    const hash_key_t* key_for(const std::string& path) const;
    // The key of the path; std::out_of_range when there is none.
    const hash_key_t& key_of(const std::string& path) const;
    size_t size() const { return own_.size() + other_.size(); }
    bool empty() const { return size() == 0; }
    // Every pair in order of path.
    std::vector<value_type> pairs() const;

   private:
    friend class repodb_t;
    typedef by_hash_t::value_type entry_t;
    struct path_less {
      typedef void is_transparent;
      bool operator()(const entry_t* a, const entry_t* b) const { return a->second.path < b->second.path; }
      bool operator()(const entry_t* a, const std::string& b) const { return a->second.path < b; }
      bool operator()(const std::string& a, const entry_t* b) const { return a < b->second.path; }
    };
    void erase(const std::string& path);
    void drop_all() {
      own_.clear();
      other_.clear();
    }
    std::set<const entry_t*, path_less> own_;
    std::map<std::string, hash_key_t> other_;
  };

  repodb_t() = default;
  // The index holds the addresses of the entries: a move keeps them, a copy
  // would not.
  repodb_t(const repodb_t&) = delete;
  repodb_t& operator=(const repodb_t&) = delete;
  repodb_t(repodb_t&&) = default;
  repodb_t& operator=(repodb_t&&) = default;

  void add_entry(const std::string& hash, const repodb_record_t& record);
  // packed: the stored file is a packed variant of the content.
  void register_file(const hash_key_t& hash, const std::string& path, const hash_key_t& current_hash,
                     bool packed, bool trusted);
  void erase_by_path(const std::string& path);
  by_hash_t::iterator erase_by_hash(const hash_key_t& hash);
  // Drops every entry.
  void erase_all();
  // The record of the content with the hash, nullptr when none names a
  // stored file.
  const repodb_record_t* find_record(const hash_key_t& hash) const;
  // Registers, not trusted, the stored form of the entry found at path when
  // the path lies below root; the database holds nothing outside the
  // repository.
  void register_stored(const file_info_t& entry, const std::string& path, const std::string& root);
  // Registers, not trusted, what a zone has just put at destination below
  // root: the entry's stored form, or a patch under its own hash, as the
  // file it is.
  void register_fetched(const file_info_t& entry, const boost::filesystem::path& destination, const std::string& root);
  void register_fetched(const patch_info_t& patch, const boost::filesystem::path& destination, const std::string& root);
  // The reuse of stored copies before a download. root is the repository
  // directory, fast picks the hash routine; missing files and records are
  // answers (false), file-system errors pass to the caller.
  //
  // The record of the entry's hash: record is the entry with the stored
  // form of the recorded file, stored_path relative to the root.
  bool lookup_stored_file(const file_info_t& entry, file_info_t& record, std::string& stored_path,
                          bool& trusted) const;
  // Puts a valid copy of the entry under its own stored name in the target
  // folder (the source folder when empty), from the database, from an entry
  // of the installed list with the same content, or from what is already
  // there; registers the copy it used. The entry keeps its own record; only
  // its stored form follows what was put in place.
  bool reuse_stored_file(file_info_t& entry, const file_list_t& list, const std::string& source_folder,
                         const std::string& target_folder, const std::string& root, bool fast);
  // What the entries of one list share: the installed revision's folder, the
  // folder their copies go to (the source when empty), the folders made
  // there and whether the two folders are one. Both texts must outlive it.
  class reuse_scope_t {
   public:
    reuse_scope_t(const std::string& source, const std::string& target);
    // Whether the stored form of `from` is valid in the source folder; when
    // it is, it is copied to the stored name of `to` in the target folder
    // (nothing is copied when the two are one file); with `share` the copy
    // may be a second name of the same file.
    bool place_checked(const file_info_t& from, const file_info_t& to, bool fast, bool share);
    bool target_is_source();
    // Whether both folders lie below the repository root: only there may a
    // stored file take a second name instead of a copy.
    bool within(const std::string& root);

    const std::string& source;
    const std::string& target;
    // Set when the source folder is known to be missing: none of its files
    // is looked for. Only folders in the target are made here, so it stays
    // missing unless the target is the source.
    bool source_missing = false;
    common::folders_made_t folders;
    // The paths copies were placed at.
    std::unordered_set<std::string> placed;

    // The hashes taken of stored files while the scope lasts, by path, each
    // with the identity of the file it was taken of: a file that one list
    // asks for twice (the installed copy of a changed file, checked against
    // the new content and then as the base of its patch) is read once.
    struct hashed_t {
      common::file_identity_t identity;
      std::string hash;
    };
    std::unordered_map<std::string, hashed_t> hashed;

   private:
    int same_ = -1;
    int within_ = -1;
  };
  // reuse_stored_file for one entry of a list whose entries share the scope.
  bool reuse_stored_file(file_info_t& entry, const file_list_t& list, reuse_scope_t& scope, const std::string& root,
                         bool fast);
  // reuse_stored_file for the base of a patch: the installed revision's own
  // file (the entry's stored name in the source folder), when it is valid,
  // is only checked and stays where it is; found_at is where the valid
  // stored form is.
  bool find_patch_base(file_info_t& entry, const file_list_t& list, reuse_scope_t& scope, const std::string& root,
                       bool fast, std::string& found_at);
  // reuse_stored_file for every entry of the list: each becomes present or
  // to_download, and the ones to download are appended to pending.
  void build_download_list(file_list_t& list, const file_list_t& local_list, std::vector<file_info_t*>& pending,
                           const std::string& folder, const std::string& subfolder, const std::string& root,
                           bool fast);
  // Drops the record of the stored file at path under key, also when the
  // reverse index lacks it.
  void drop_record(const hash_key_t& key, const std::string& path);
  // Drops every entry whose path contains the text.
  void erase_matching(const std::string& text);
  // Drops every entry whose path is the folder (in the form of the stored
  // paths, such as /12/core/3) or lies below it; /12/core/30 stays.
  void erase_below(const std::string& folder);

  // Reads {directory}/repodb.xml, or rebuilds the entries with both checks
  // when it is missing. Entries whose path would leave the repository are
  // skipped. False, after an error line, on any failure; what was read
  // before it stays.
  bool load(const std::string& directory);
  // load, and when repodb.xml is not as a save leaves it (it fails to load,
  // is cut short or damaged), the entries also rebuilt from the signed XML
  // files below the directory with both checks, as for a missing file, so
  // that the next save writes a whole database again.
  void load_or_rebuild(const std::string& directory);
  // For a run that never needed the entries: when {directory}/repodb.xml is
  // not as a save leaves it (missing, empty, cut short, not a regular file,
  // or its first or last lines not those a save writes), load_or_rebuild
  // and save. Otherwise it reads only those lines and leaves the file as it
  // is; damage between them waits for the next run that loads the entries.
  // True when the entries were loaded (and saved).
  bool mend_file(const std::string& directory);
  // Writes {directory}/repodb.xml through a temporary file beside it, so a
  // stopped process leaves the old file or the new one. Failures are logged,
  // not raised. When the file there holds exactly the entries as they are
  // (read by load or written by save, and unchanged since), it is left as
  // it is.
  void save(const std::string& directory);
  // Registers in this database the stored files
  // that the signed XML files below the directory list and that pass the
  // check: their hash, or with unpack_check the hash of their unpacked
  // content. Signature and file-system errors pass to the caller.
  void make(const std::string& directory, bool check, bool unpack_check);

  // The entries by the hash of their content, changed only through the
  // operations above.
  const by_hash_t& by_hash() const { return by_hash_; }
  const path_index_t& by_path() const { return by_path_; }

  // The repository the entries belong to. A load or rebuild for another
  // directory drops them first: one repository never trusts another's files.
  std::string repository_dir;

 private:
  // Maps the path to the key in the reverse index, replacing what it held.
  void index_path(const std::string& path, const hash_key_t& key);
  // Drops the entry of the key; a pair of the index that named it stays.
  void erase_entry(const hash_key_t& key);
  template <class Pred>
  void erase_paths_if(Pred matches);

  by_hash_t by_hash_;
  path_index_t by_path_;

  // The SHA-256 of the entries as repodb.xml in synced_dir_ holds them, in
  // save's order, and that file's identity (device, inode, size, change
  // time) when it was read or written; synced_dir_ is empty when no file is
  // known to match.
  std::string entries_digest() const;
  static std::string file_identity(const boost::filesystem::path& file);
  std::string synced_dir_;
  std::string synced_entries_;
  std::string synced_file_;
};

// The SHA-256 text of the file at path, that of the empty input for an
// empty file; "" when nothing exists there.
std::string stored_file_hash(const std::string& path, bool fast);
// Whether a file exists at path with the hash, compared without regard to case.
bool stored_file_has_hash(const std::string& path, const std::string& hash, bool fast);
// Whether the stored form of the entry is valid in the folder. When only
// the plain file is, the entry's packed variant is cleared.
bool stored_form_is_valid(file_info_t& entry, const std::string& folder, bool fast);

// Whether the recorded file is a packed variant. A plain file's own hash is
// the key; a packed file's is not. Only a record without its own hash
// falls back to the mark the database was given.
bool record_is_packed(const hash_key_t& key, const repodb_record_t& record);

// Writes the entries as repodb.xml at file, line by line as the simple XML
// writer lays the tree out (the declaration, <files>, one <file/> per entry
// in key order), through a temporary file beside it that is flushed to disk
// and renamed over it. A value holding a double quote cannot be written: an
// xml_parse_error, and the file stays as it was.
void write_repodb_file(const boost::filesystem::path& file, const repodb_t::by_hash_t& entries);
