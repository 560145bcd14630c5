#include "engine/repository/repodb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/file-remover.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "common/sha2.hpp"
#include "common/simple-xml-tree.hpp"
#include "common/utilities.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace fs = boost::filesystem;

namespace {

// Two spellings of one directory ("repo", "repo/", "./repo") name the same
// repository; anything else is another one.
fs::path normal_directory(const std::string& directory) {
  fs::path p = common::absolute_path(directory).lexically_normal();
  if (p.filename() == ".") p = p.parent_path();
  return p;
}

// Entries belong to the repository they were made in: before the database
// takes on another directory it forgets what it held, so that no file of
// one repository is ever trusted in another.
void bind_to_directory(repodb_t& db, const std::string& directory) {
  if (db.repository_dir.empty() || normal_directory(db.repository_dir) != normal_directory(directory)) {
    db.erase_all();
  }
  db.repository_dir = directory;
}

// A stored path is "/" followed by the elements below the repository root,
// which are those of a zone's names. repodb.xml is not signed, so a path that
// a zone could not name (one that would leave the root, end early at a NUL
// byte or name the repository's own files) is not taken from it. The empty
// path is kept: lookups treat it as absent.
bool is_repository_path(const std::string& path) {
  if (path.empty()) return true;
  return path[0] == '/' && zone_name_fault(path.substr(1)) == nullptr;
}

// The first attribute of the name, "" when there is none.
const std::string& attribute_text(const simple_xml_tree_t& node, const char* name) {
  static const std::string none;
  for (const auto& a : node.attributes) {
    if (a.name == name) return a.value;
  }
  return none;
}

std::string hash_of_buffer(const std::vector<char>& data) {
  common::sha256_hash_t h;
  h.init();
  h.update(data.data(), data.size());
  h.final();
  return h.str();
}

// The path in the database's form when it lies below the root; the database
// holds nothing outside the repository.
bool path_in_repository(const std::string& path, const std::string& root, std::string& relative) {
  if (root.empty()) return false;
  const fs::path p = common::absolute_path(path).lexically_normal();
  const fs::path base = common::absolute_path(root).lexically_normal();
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->filename_is_dot()) continue;  // a root given with a trailing "/"
    if (pi == p.end() || *pi != *bi) return false;
  }
  relative = common::get_relative_path(p, base);
  return !relative.empty();
}

}  // namespace

hash_key_t content_key(const file_info_t& entry) {
  const std::array<uint8_t, 32>* bytes = entry.hash_bytes();
  return bytes ? hash_key_t(*bytes) : hash_key_t(entry.hash());
}

hash_key_t stored_key(const file_info_t& entry) {
  return entry.is_packed() ? hash_key_t(entry.lzma_hash()) : content_key(entry);
}

const std::string* hash_key_t::none() {
  static const std::string empty;
  return &empty;
}

hash_key_t::hash_key_t(const std::string& text) {
  if (hash_text_to_bytes(text, bytes_))
    other_ = nullptr;
  else if (!text.empty())
    other_ = new std::string(text);
}

hash_key_t::hash_key_t(const hash_key_t& other)
    : bytes_(other.bytes_), other_(other.other_ == nullptr || other.other_ == none() ? other.other_
                                                                                    : new std::string(*other.other_)) {}

hash_key_t& hash_key_t::operator=(const hash_key_t& other) {
  if (this != &other) *this = hash_key_t(other);
  return *this;
}

hash_key_t& hash_key_t::operator=(hash_key_t&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    other_ = other.other_;
    other.other_ = none();
  }
  return *this;
}

std::string hash_key_t::str() const {
  char buffer[64];
  return std::string(as_text(buffer));
}

std::string_view hash_key_t::as_text(char (&buffer)[64]) const {
  if (!other_) {
    hash_bytes_to_text(bytes_, buffer);
    return std::string_view(buffer, sizeof buffer);
  }
  return *other_;
}

bool hash_key_t::same_ignoring_case(const hash_key_t& other) const {
  if (!other_ && !other.other_) return bytes_ == other.bytes_;
  char a[64];
  char b[64];
  return boost::iequals(as_text(a), other.as_text(b));
}

int hash_key_t::compare(const hash_key_t& other) const {
  // Lower-case hexadecimal digits sort as the bytes they stand for.
  if (!other_ && !other.other_) return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size());
  char a[64];
  char b[64];
  return as_text(a).compare(other.as_text(b));
}

std::ostream& operator<<(std::ostream& out, const hash_key_t& key) {
  char buffer[64];
  return out << key.as_text(buffer);
}

const hash_key_t* repodb_t::path_index_t::key_for(const std::string& path) const {
  const auto own = own_.find(path);
  if (own != own_.end()) return &(*own)->first;
  const auto other = other_.find(path);
  return other == other_.end() ? nullptr : &other->second;
}

const hash_key_t& repodb_t::path_index_t::key_of(const std::string& path) const {
  const hash_key_t* key = key_for(path);
  if (!key) throw std::out_of_range("no key for the path " + path);
  return *key;
}

std::vector<repodb_t::path_index_t::value_type> repodb_t::path_index_t::pairs() const {
  std::vector<value_type> out;
  out.reserve(size());
  for (const entry_t* e : own_) out.emplace_back(e->second.path, e->first);
  for (const auto& e : other_) out.emplace_back(e.first, e.second);
  std::sort(out.begin(), out.end(),
            [](const value_type& a, const value_type& b) { return a.first < b.first; });
  return out;
}

void repodb_t::path_index_t::erase(const std::string& path) {
  const auto own = own_.find(path);
  if (own != own_.end()) own_.erase(own);
  other_.erase(path);
}

void repodb_t::index_path(const std::string& path, const hash_key_t& key) {
  by_path_.erase(path);
  const auto entry = by_hash_.find(key);
  if (entry != by_hash_.end() && entry->second.path == path)
    by_path_.own_.insert(&*entry);
  else
    by_path_.other_.emplace(path, key);
}

void repodb_t::erase_entry(const hash_key_t& key) {
  const auto it = by_hash_.find(key);
  if (it == by_hash_.end()) return;
  // A pair that the entry itself held outlives it as a copy.
  const auto own = by_path_.own_.find(it->second.path);
  if (own != by_path_.own_.end() && *own == &*it) {
    by_path_.own_.erase(own);
    by_path_.other_.emplace(it->second.path, it->first);
  }
  by_hash_.erase(it);
}

void repodb_t::erase_all() {
  by_path_.drop_all();
  by_hash_.clear();
}

void repodb_t::add_entry(const std::string& hash, const repodb_record_t& record) {
  // Both inserts are tried on their own: a second path for a known hash
  // still reaches the reverse index, so dropping that path later drops the
  // hash's entry. (repodb.xml lists the hashes in order, so the end is
  // where a loaded entry goes.)
  const hash_key_t key(hash);
  by_hash_.emplace_hint(by_hash_.end(), key, record);
  if (!by_path_.key_for(record.path)) index_path(record.path, key);
}

void repodb_t::register_file(const hash_key_t& key, const std::string& path, const hash_key_t& current_hash,
                             bool packed, bool trusted) {
  // The path's earlier entry goes, as erase_by_path would drop it.
  if (const hash_key_t* known = by_path_.key_for(path)) {
    const hash_key_t old = *known;
    by_path_.erase(path);
    erase_entry(old);
  }
  // Kept when the hash is known. (repodb.xml lists the hashes in order, so
  // the end is where a loaded entry goes.)
  const size_t before = by_hash_.size();
  const auto placed = by_hash_.try_emplace(by_hash_.end(), key);
  if (by_hash_.size() != before) {
    repodb_record_t& record = placed->second;
    record.path = path;
    record.current_hash = current_hash;
    record.is_lzma = packed;
    record.trusted = trusted;
  }
  // The index holds nothing for the path now.
  if (placed->second.path == path)
    by_path_.own_.insert(&*placed);
  else
    by_path_.other_.emplace(path, key);
}

void repodb_t::erase_by_path(const std::string& path) {
  const hash_key_t* known = by_path_.key_for(path);
  if (!known) return;
  const hash_key_t key = *known;
  by_path_.erase(path);
  erase_entry(key);
}

repodb_t::by_hash_t::iterator repodb_t::erase_by_hash(const hash_key_t& hash) {
  const auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return by_hash_.end();
  // Whatever the path maps to goes; the index held no other pair of this
  // entry.
  by_path_.erase(it->second.path);
  return by_hash_.erase(it);
}

// Drops the entries whose path matches, then rebuilds the reverse index from
// what is kept (of two entries with one path, the smaller key wins).
template <class Pred>
void repodb_t::erase_paths_if(Pred matches) {
  by_path_.drop_all();
  for (auto it = by_hash_.begin(); it != by_hash_.end();) {
    if (matches(it->second.path))
      it = by_hash_.erase(it);
    else
      ++it;
  }
  for (const auto& entry : by_hash_) by_path_.own_.insert(&entry);
}

void repodb_t::erase_matching(const std::string& text) {
  erase_paths_if([&](const std::string& path) { return path.find(text) != std::string::npos; });
}

void repodb_t::erase_below(const std::string& folder) {
  if (folder.empty()) return;
  erase_paths_if([&](const std::string& path) {
    return boost::starts_with(path, folder) && (path.size() == folder.size() || path[folder.size()] == '/');
  });
}

bool repodb_t::load(const std::string& directory) {
  try {
    bind_to_directory(*this, directory);
    const fs::path file = fs::path(directory) / repository_names::database;
    if (!fs::exists(file)) {
      make(directory, true, true);
      return true;
    }
    synced_dir_.clear();
    common::xml_doc2_t doc;
    doc.load_file(file.string());
    size_t read = 0;
    bool dropped = false;
    // Held here: for a document without nodes get_root() makes a node that
    // nothing else keeps, and a loop over its children would outlive it.
    const simple_xml_node_ptr root = doc.get_root();
    for (const simple_xml_node_ptr& node : root->children) {
      if (node->kind != simple_xml_tree_t::kind_element || node->name != "file") continue;
      ++read;
      const std::string& hash = attribute_text(*node, "hash");
      const std::string& current_hash = attribute_text(*node, "current_hash");
      const std::string& path = attribute_text(*node, "path");
      if (!is_repository_path(path)) {
        common::log_line_t(g_logger, common::level::warning)
            << "[ Repodb ] " << "Entry with a path outside the repository dropped: " << printable_name(path);
        dropped = true;
        continue;
      }
      // repodb.xml holds no mark: a packed file is named so.
      register_file(hash, path, current_hash, path.find(".lzma") != std::string::npos, false);
    }
    // Only a file that the entries give back as it is counts as in step
    // with them: nothing dropped, merged or held before the load.
    if (!dropped && read == by_hash_.size() && read == by_path_.size()) {
      synced_entries_ = entries_digest();
      synced_file_ = file_identity(file);
      synced_dir_ = directory;
    }
  } catch (...) {
    common::log_line_t(g_logger, common::level::error) << "Unable load data bases files of repo!";
    common::log_line_t(g_logger, common::level::none) << " " << common::current_error_reason();
    return false;
  }
  return true;
}

namespace {

// The temporary file of a save, which only a save stopped between writing
// and renaming leaves.
bool is_stale_save_file(const std::string& name) {
  return repository_names::made_by(name, repository_names::database_temp);
}

// What stopped saves left beside the database; failures are ignored, a
// leftover only takes space.
void remove_stale_save_files(const fs::path& directory) {
  boost::system::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_stale_save_file(it->path().filename().string()) && fs::is_regular_file(it->symlink_status(ec)))
      stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

}  // namespace

void write_repodb_file(const fs::path& file, const repodb_t::by_hash_t& entries) {
  try {
    if (file.parent_path().empty()) throw std::runtime_error("no directory part");
    fs::create_directories(file.parent_path());
  } catch (const std::exception&) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_xml_desc("Error create parent directories!")
                                                    << common::tag_xml_path(file.string()));
  }
  const fs::path temp = file.parent_path() / fs::unique_path(file.filename().string() + ".%%%%%%%%.tmp");
  try {
    {
      // The buffer outlives the stream: a throw below closes the stream,
      // which flushes through it.
      std::vector<char> buffer(1 << 16);
      std::ofstream out;
      out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.exceptions(std::ios::badbit | std::ios::failbit);
      out.open(temp.string(), std::ios::binary | std::ios::trunc);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
      if (entries.empty()) {
        out << "<files/>\n\n";
      } else {
        out << "<files>\n";
        for (const auto& entry : entries) {
          char key_buffer[64];
          char current_buffer[64];
          const std::string_view values[] = {entry.first.as_text(key_buffer),
                                             entry.second.current_hash.as_text(current_buffer), entry.second.path};
          // The reader decodes nothing: a quote would end the value early.
          for (const std::string_view v : values) {
            if (v.find('"') != std::string_view::npos) {
              BOOST_THROW_EXCEPTION(common::xml_parse_error()
                                    << common::tag_xml_desc("cannot write attribute value with a double quote")
                                    << common::tag_xml_node(std::string(v)));
            }
          }
          out << "  <file hash=\"" << values[0] << "\" current_hash=\"" << values[1] << "\" path=\"" << values[2]
              << "\"/>\n";
        }
        out << "</files>\n";
      }
      out.close();
    }
    const int fd = ::open(temp.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc("fsync failed")
                                                    << common::tag_errno_code(err));
    }
    ::close(fd);
    fs::rename(temp, file);
  } catch (...) {
    boost::system::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

std::string repodb_t::file_identity(const fs::path& file) {
  struct stat st = {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string repodb_t::entries_digest() const {
  // Each field with its end marked, so no two lists of entries give one
  // stream of bytes.
  common::sha256_hash_t h;
  h.init();
  const char end = '\0';
  for (const auto& entry : by_hash_) {
    char key_buffer[64];
    char current_buffer[64];
    const std::string_view fields[] = {entry.first.as_text(key_buffer), entry.second.current_hash.as_text(current_buffer),
                                       entry.second.path};
    for (const std::string_view field : fields) {
      h.update(field.data(), field.size());
      h.update(&end, 1);
    }
  }
  h.final();
  return h.str();
}

void repodb_t::save(const std::string& directory) {
  common::log_line_t(g_logger, common::level::info) << "[ Repodb ] " << "Saving file repodb.xml";
  try {
    remove_stale_save_files(directory);
    const fs::path file = fs::path(directory) / repository_names::database;
    std::string entries = entries_digest();
    if (!synced_dir_.empty() && synced_dir_ == directory && entries == synced_entries_ && !synced_file_.empty() &&
        file_identity(file) == synced_file_) {
      return;
    }
    synced_dir_.clear();
    // Written beside the old file and renamed over it: a run stopped at any
    // moment leaves the old database or the new one, never a torn file.
    write_repodb_file(file, by_hash_);
    synced_entries_.swap(entries);
    synced_file_ = file_identity(file);
    synced_dir_ = directory;
  } catch (...) {
    common::log_line_t(g_logger, common::level::error) << "Unable save data bases files of repo!";
    common::log_line_t(g_logger, common::level::none) << " " << common::current_error_reason();
  }
}

namespace {

// The unpacked size in the header of a packed file (which the file form of
// the unpacking finds after an optional 0x00 byte).
uint64_t announced_size(const fs::path& packed) {
  std::ifstream in(packed.string(), std::ios::binary);
  unsigned char head[common::lzma::header_size + 1] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const size_t length = static_cast<size_t>(in.gcount());
  const size_t skip = length > 0 && head[0] == 0x00 ? 1 : 0;
  if (length - skip < common::lzma::header_size)
    BOOST_THROW_EXCEPTION(common::lzma_error() << common::tag_error_desc_c("header is too small"));
  return common::lzma::get_unpacked_size(head + skip, length - skip);
}

// Whether the stored file of the record holds what the record lists; a
// packed file that differs from the listed packed hash but unpacks to the
// listed content is taken under its actual hash and size.
bool check_stored_file(file_info_t& record, const fs::path& stored, bool unpack_check) {
  // The file hash leaves an empty file without a hash; its content has one.
  const std::string stored_hash = fs::is_regular_file(stored) && fs::file_size(stored) == 0
                                      ? hash_of_buffer({})
                                      : common::get_file_hash(stored.string(), true);
  if (boost::iequals(stored_hash, record.stored_hash())) return true;
  if (!unpack_check || !record.is_packed()) return false;
  std::string content_hash;
  try {
    // Unpacked in memory, never next to the packed file, where the plain
    // twin may be stored. The listed size is signed: a header announcing
    // another one cannot match and is not unpacked.
    if (announced_size(stored) != record.size) return false;
    std::vector<char> content;
    common::lzma::unpack(stored.string().c_str(), content);
    content_hash = hash_of_buffer(content);
  } catch (...) {
    return false;
  }
  if (!boost::iequals(content_hash, record.hash())) return false;
  record.set_lzma_hash(stored_hash);
  record.set_lzma_size(fs::file_size(stored));
  return true;
}

file_list_t read_file_list(const fs::path& xml) {
  const std::string name = xml.filename().string();
  if (name == "revision.xml") return make_file_list(revision_xml_t(xml, true).get_files());
  if (name == "revisions.xml") return make_file_list(revisions_xml_t(xml, true).get_files());
  if (name == "versions.xml") return make_file_list(versions_xml_t(xml, true).get_files());
  return make_file_list(products_xml_t(xml, true).get_files());
}

}  // namespace

void repodb_t::make(const std::string& directory, bool check, bool unpack_check) {
  repodb_t& db = *this;
  common::log_line_t(g_logger, common::level::info) << "[ Repodb ] "
                                                    << "Repodb.xml don't exists! Make repodb.xml";
  bind_to_directory(db, directory);
  std::vector<fs::path> found;
  for (const char* name : {"revision.xml", "revisions.xml", "versions.xml", "products.xml"}) {
    const std::vector<fs::path> some = common::find_files({fs::path(directory)}, name);
    found.insert(found.end(), some.begin(), some.end());
  }
  common::log_line_t(g_logger, common::level::info)
      << "[ Repodb ] " << "Found " << found.size() << ".xml files with information about the files stored";

  for (const fs::path& xml : found) {
    const fs::path folder = xml.parent_path();
    file_list_t kept;
    for (file_info_t& record : read_file_list(xml)) {
      const fs::path stored = folder / record.stored_name();
      if (!fs::exists(stored)) continue;
      if (!check && !unpack_check) continue;
      if (check_stored_file(record, stored, unpack_check)) kept.push_back(record);
    }
    for (const file_info_t& record : kept) {
      db.register_file(record.hash(), common::get_relative_path(folder / record.stored_name(), directory),
                       record.stored_hash(), record.is_packed(), unpack_check);
    }
  }
  common::log_line_t(g_logger, common::level::debug_short)
      << "[ Repodb ] " << "Total found " << db.by_hash().size() << " files";
}

bool record_is_packed(const hash_key_t& key, const repodb_record_t& record) {
  if (record.current_hash.empty()) return record.is_lzma;
  return !record.current_hash.same_ignoring_case(key);
}

const repodb_record_t* repodb_t::find_record(const hash_key_t& hash) const {
  const auto it = by_hash_.find(hash);
  if (it == by_hash_.end() || it->second.path.empty()) return nullptr;
  return &it->second;
}

// Registers the stored form of the entry found at path, not trusted.
void repodb_t::register_stored(const file_info_t& entry, const std::string& path, const std::string& root) {
  std::string relative;
  if (!path_in_repository(path, root, relative)) return;
  register_file(content_key(entry), relative, stored_key(entry), entry.is_packed(), false);
}

void repodb_t::register_fetched(const file_info_t& entry, const fs::path& destination, const std::string& root) {
  register_file(content_key(entry), common::get_relative_path(destination, root), stored_key(entry),
                entry.is_packed(), false);
}

void repodb_t::register_fetched(const patch_info_t& patch, const fs::path& destination, const std::string& root) {
  register_file(patch.hash, common::get_relative_path(destination, root), patch.hash, false, false);
}

// Drops the record of the stored file, also when the reverse index lacks it.
void repodb_t::drop_record(const hash_key_t& key, const std::string& path) {
  erase_by_path(path);
  const auto it = by_hash_.find(key);
  if (it != by_hash_.end() && it->second.path == path) erase_by_hash(key);
}

// The reuse of stored files before a download, and the download lists.

namespace {

const char k_loader[] = "[ Loader ] ";

void clear_packed(file_info_t& entry) {
  entry.clear_packed();
}

// Gives the entry the stored form of `found`, a record of the same content
// whose stored form is in place. Packed bytes never go under a plain name:
// a packed `found` serves a plain-only entry only when both are one file.
bool adopt_stored_form(file_info_t& entry, const file_info_t& found) {
  if (!found.is_packed()) {
    clear_packed(entry);
  } else if (entry.is_packed()) {
    entry.set_lzma_hash(found.lzma_hash());
    entry.set_lzma_size(found.lzma_size());
  } else if (found.name == entry.name) {
    entry.set_lzma_name(found.lzma_name());
    entry.set_lzma_hash(found.lzma_hash());
    entry.set_lzma_size(found.lzma_size());
  } else {
    return false;
  }
  return true;
}

fs::path normal_absolute(const std::string& path) { return common::absolute_path(path).lexically_normal(); }

// Copies a stored file with the given hash to the destination whole. The
// bytes go to the name a download of the destination takes (".cache;" and
// the hash), which is then renamed over it: a run stopped during the copy
// leaves the destination as it was, and the next fetch of the file
// replaces or continues what it left.
void copy_into_place(const std::string& destination, const std::string& source, const std::string& hash) {
  if (destination == source) return;
  // Two names of one file: nothing to copy.
  boost::system::error_code ec;
  if (fs::exists(destination, ec) && fs::equivalent(destination, source, ec)) return;
  const bool hex = std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  common::file_remover_t temp(destination + repository_names::download_mark + (hex ? hash : std::string()));
  common::copy_file(source, temp.path(), true);
  fs::rename(temp.path(), destination);
  temp.release();
}

// stored_form_is_valid without changing the entry: plain_only tells that
// only the plain file is valid.
bool valid_stored_form(const file_info_t& entry, const std::string& folder, bool fast, bool& plain_only) {
  plain_only = false;
  if (stored_file_has_hash(folder + "/" + entry.stored_name(), entry.stored_hash(), fast)) return true;
  if (!entry.is_packed() || entry.lzma_name() == entry.name) return false;
  if (!stored_file_has_hash(folder + "/" + entry.name, entry.hash(), fast)) return false;
  plain_only = true;
  return true;
}

// lookup_stored_file for the key of the entry's hash; packed tells whether
// the record is of a packed file.
const repodb_record_t* lookup_record(const repodb_t& db, const hash_key_t& key, const file_info_t& entry,
                                     file_info_t& record, bool& packed) {
  const repodb_record_t* found = db.find_record(key);
  if (!found) return nullptr;
  record = entry;
  packed = record_is_packed(key, *found);
  if (packed) {
    record.set_lzma_hash(found->current_hash.str());
  } else {
    clear_packed(record);
  }
  return found;
}

bool reuse_in_scope(repodb_t& db, file_info_t& entry, const file_list_t& list, repodb_t::reuse_scope_t& scope,
                    const std::string& root, bool fast) {
  const std::string& target = scope.target;
  scope.folders.ensure(fs::path(target + "/" + entry.name).parent_path());

  file_info_t stored;
  bool packed = false;
  const hash_key_t key = content_key(entry);
  if (const repodb_record_t* found = lookup_record(db, key, entry, stored, packed)) {
    // Copied: dropping the record below frees the entry that holds it.
    const std::string stored_path = found->path;
    const std::string absolute = root + (stored_path[0] == '/' ? "" : "/") + stored_path;
    // A packed stored file cannot stand for an entry listed only plain; the
    // record stays for the entries that list a packed variant.
    if (!packed || stored.is_packed()) {
      const bool valid =
          found->trusted ? fs::is_regular_file(absolute) : stored_file_has_hash(absolute, stored.stored_hash(), fast);
      if (valid) {
        if (stored.is_packed()) stored.set_lzma_size(fs::file_size(absolute));
        const std::string destination = target + "/" + stored.stored_name();
        scope.folders.ensure(fs::path(destination).parent_path());
        copy_into_place(destination, absolute, stored.stored_hash());
        entry = stored;
        return true;
      }
      // Edited, replaced or gone: the record goes, and so does its trust.
      db.drop_record(key, stored_path);
    }
  }

  // A file of the installed revision with the same content, under the
  // entry's name or another one; what is placed takes the entry's own name.
  const auto same_content =
      std::find_if(list.begin(), list.end(), [&entry](const file_info_t& f) { return f.same_hash(entry); });
  const file_info_t& candidate = same_content != list.end() ? *same_content : entry;
  bool plain_only = false;
  if (valid_stored_form(candidate, scope.source, fast, plain_only)) {
    file_info_t installed = candidate;
    if (plain_only) clear_packed(installed);
    file_info_t placed = entry;
    if (adopt_stored_form(placed, installed)) {
      scope.place(installed, placed);
      db.register_stored(installed, scope.source + "/" + installed.stored_name(), root);
      entry = placed;
      return true;
    }
  }

  if (scope.target_is_source()) return false;
  if (!valid_stored_form(entry, target, fast, plain_only)) return false;
  if (plain_only) clear_packed(entry);
  db.register_stored(entry, target + "/" + entry.stored_name(), root);
  return true;
}

}  // namespace

std::string stored_file_hash(const std::string& path, bool fast) {
  const fs::path p(path);
  if (!fs::exists(p)) return std::string();
  std::string hash = common::get_file_hash(path, fast);
  if (hash.empty() && fs::is_regular_file(p) && fs::file_size(p) == 0) hash = k_sha256_of_empty_input;
  return hash;
}

bool stored_file_has_hash(const std::string& path, const std::string& hash, bool fast) {
  if (!fs::exists(path)) return false;
  return boost::iequals(stored_file_hash(path, fast), hash);
}

bool stored_form_is_valid(file_info_t& entry, const std::string& folder, bool fast) {
  bool plain_only = false;
  if (!valid_stored_form(entry, folder, fast, plain_only)) return false;
  // The plain file is what is in place.
  if (plain_only) clear_packed(entry);
  return true;
}

repodb_t::reuse_scope_t::reuse_scope_t(const std::string& source, const std::string& target)
    : source(source), target(target.empty() ? source : target) {}

void repodb_t::reuse_scope_t::place(const file_info_t& from, const file_info_t& to) {
  const std::string destination = target + "/" + to.stored_name();
  folders.ensure(fs::path(destination).parent_path());
  copy_into_place(destination, source + "/" + from.stored_name(), to.stored_hash());
}

bool repodb_t::reuse_scope_t::target_is_source() {
  if (same_ < 0) same_ = normal_absolute(target) == normal_absolute(source) ? 1 : 0;
  return same_ == 1;
}

bool repodb_t::lookup_stored_file(const file_info_t& entry, file_info_t& record, std::string& stored_path,
                                  bool& trusted) const {
  trusted = false;
  bool packed = false;
  const repodb_record_t* found = lookup_record(*this, content_key(entry), entry, record, packed);
  if (!found) return false;
  stored_path = found->path;
  trusted = found->trusted;
  return true;
}

bool repodb_t::reuse_stored_file(file_info_t& entry, const file_list_t& list, const std::string& source_folder,
                                 const std::string& target_folder, const std::string& root, bool fast) {
  reuse_scope_t scope(source_folder, target_folder);
  return reuse_in_scope(*this, entry, list, scope, root, fast);
}

bool repodb_t::reuse_stored_file(file_info_t& entry, const file_list_t& list, reuse_scope_t& scope,
                                 const std::string& root, bool fast) {
  return reuse_in_scope(*this, entry, list, scope, root, fast);
}

void repodb_t::build_download_list(file_list_t& list, const file_list_t& local_list,
                                   std::vector<file_info_t*>& pending, const std::string& folder,
                                   const std::string& subfolder, const std::string& root, bool fast) {
  reuse_scope_t scope(folder, subfolder);
  for (file_info_t& entry : list) {
    if (reuse_in_scope(*this, entry, local_list, scope, root, fast)) {
      VTLOG(debug_short) << k_loader << "  File " << entry.name << " already downloaded";
      entry.status = file_status_t::present;
    } else {
      VTLOG(debug_short) << k_loader << "  File " << entry.name << " is invalid or missing";
      entry.status = file_status_t::to_download;
      pending.push_back(&entry);
    }
  }
}
