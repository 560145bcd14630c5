#include "engine/repository/repodb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/file-hash.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "common/own-files.hpp"
#include "common/sha2.hpp"
#include "common/simple-xml-tree.hpp"
#include "common/temp-names.hpp"
#include "common/utilities.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace fs = boost::filesystem;

namespace {

// The lines of repodb.xml around the entries, as a save writes them.
const std::string_view k_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string_view k_no_entries = "<files/>\n\n";
const std::string_view k_files_open = "<files>\n";
const std::string_view k_files_close = "</files>\n";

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
  const fs::path temp = common::name_beside(file, common::save_temp_suffix);
  try {
    {
      // The buffer outlives the stream: a throw below closes the stream,
      // which flushes through it.
      std::vector<char> buffer(1 << 16);
      std::ofstream out;
      out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.exceptions(std::ios::badbit | std::ios::failbit);
      out.open(temp.string(), std::ios::binary | std::ios::trunc);
      out << k_declaration;
      if (entries.empty()) {
        out << k_no_entries;
      } else {
        out << k_files_open;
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
        out << k_files_close;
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

// The longest first or last block read to check the lines a save writes
// there; an entry whose line does not fit is read by a load instead.
constexpr size_t k_edge_block = 8192;

// Whether the line, without its line break, is one entry as a save writes
// it: three values in quotes, none holding a quote.
bool is_entry_line(std::string_view line) {
  static const std::string_view parts[] = {"  <file hash=\"", "\" current_hash=\"", "\" path=\"", "\"/>"};
  for (size_t i = 0;; ++i) {
    if (line.substr(0, parts[i].size()) != parts[i]) return false;
    line.remove_prefix(parts[i].size());
    if (i == 3) return line.empty();
    const size_t quote = line.find('"');
    if (quote == std::string_view::npos) return false;
    line.remove_prefix(quote);
  }
}

// Whether the file at path begins and ends as a save leaves it: the
// declaration, <files> and a whole entry line first, a whole entry line and
// </files> last (or the declaration and <files/> alone). Reads at most two
// blocks, whatever the size; a link at the name does not count.
bool looks_as_saved(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct fd_guard_t {
    int fd;
    ~fd_guard_t() { ::close(fd); }
  } guard{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto read_at = [fd](std::string& out, off_t offset, size_t size) {
    out.resize(size);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, &out[done], size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  const size_t size = static_cast<size_t>(st.st_size);
  std::string head, tail;
  if (size == k_declaration.size() + k_no_entries.size()) {
    return read_at(head, 0, size) && head.compare(0, k_declaration.size(), k_declaration) == 0 &&
           head.compare(k_declaration.size(), std::string::npos, k_no_entries) == 0;
  }
  const size_t frame = k_declaration.size() + k_files_open.size() + k_files_close.size();
  if (size < frame + 1) return false;
  if (!read_at(head, 0, std::min(size, k_edge_block))) return false;
  if (head.compare(0, k_declaration.size(), k_declaration) != 0 ||
      head.compare(k_declaration.size(), k_files_open.size(), k_files_open) != 0)
    return false;
  const size_t first = k_declaration.size() + k_files_open.size();
  const size_t first_end = head.find('\n', first);
  if (first_end == std::string::npos || !is_entry_line(std::string_view(head).substr(first, first_end - first)))
    return false;
  const size_t tail_size = std::min(size, k_edge_block);
  if (!read_at(tail, static_cast<off_t>(size - tail_size), tail_size)) return false;
  if (tail.compare(tail.size() - k_files_close.size(), k_files_close.size(), k_files_close) != 0 ||
      tail[tail.size() - k_files_close.size() - 1] != '\n')
    return false;
  // The block holds at least the frame and one entry: the line break
  // before the last entry is in it, unless that line is too long to read
  // here.
  const size_t last_end = tail.size() - k_files_close.size() - 1;
  const size_t last = tail.rfind('\n', last_end - 1);
  return last != std::string::npos && is_entry_line(std::string_view(tail).substr(last + 1, last_end - last - 1));
}

}  // namespace

void repodb_t::load_or_rebuild(const std::string& directory) {
  const fs::path file = fs::path(directory) / "repodb.xml";
  boost::system::error_code ec;
  // A missing file the load itself rebuilds.
  const bool whole = !fs::exists(file, ec) || looks_as_saved(file);
  if (load(directory) && whole) return;
  // What a damaged file held may be incomplete even where it parsed: the
  // stored files that the repository's signed XML files list are found
  // again, and the next save writes every entry.
  synced_dir_.clear();
  try {
    make(directory, true, true);
  } catch (...) {
    common::log_line_t(g_logger, common::level::error) << "Unable load data bases files of repo!";
    common::log_line_t(g_logger, common::level::none) << " " << common::current_error_reason();
  }
}

bool repodb_t::mend_file(const std::string& directory) {
  boost::system::error_code ec;
  // No repository, nothing to mend: a run that failed before making it
  // does not make it here.
  if (directory.empty() || !fs::is_directory(directory, ec)) return false;
  if (looks_as_saved(fs::path(directory) / "repodb.xml")) return false;
  load_or_rebuild(directory);
  save(directory);
  return true;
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

// A file of the repository opened once for its checks and its copy: a
// link at the name is followed, as the stored paths of the database may
// lead through one. Nothing there, or a folder, is no stored file.
class stored_file_t {
 public:
  explicit stored_file_t(const std::string& path) : path_(path) {
    // Non-blocking, so that a FIFO at the name does not hold the open.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      fail(errno);
    }
    if (::fstat(fd_, &st_) != 0) fail(errno);
    if (S_ISDIR(st_.st_mode)) {
      close();
      return;
    }
    if (!S_ISREG(st_.st_mode)) {
      close();
      BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("Not a regular file")
                                                    << common::tag_path(path_));
    }
  }
  ~stored_file_t() { close(); }
  stored_file_t(const stored_file_t&) = delete;
  stored_file_t& operator=(const stored_file_t&) = delete;

  bool found() const { return fd_ >= 0; }
  uint64_t size() const { return static_cast<uint64_t>(st_.st_size); }
  const struct stat& status() const { return st_; }
  int fd() const { return fd_; }
  // The SHA-256 text of the content, that of the empty input for an empty
  // file; "" when nothing is there.
  std::string hash(bool fast) const {
    return found() ? common::get_open_file_hash(fd_, size(), fast, path_.c_str()) : std::string();
  }
  bool has_hash(const std::string& hash_text, bool fast) const {
    return found() && common::ascii_iequals(hash(fast), hash_text);
  }
  // has_hash through the scope's memo: a file of the same identity that
  // the scope hashed before is not read again.
  bool has_hash(const std::string& hash_text, bool fast, repodb_t::reuse_scope_t* scope) const {
    if (!scope || !found()) return has_hash(hash_text, fast);
    auto& known = scope->hashed[path_];
    if (known.hash.empty() || known.identity != common::file_identity_t::of(st_)) {
      known.identity = common::file_identity_t::of(st_);
      known.hash = hash(fast);
    }
    return common::ascii_iequals(known.hash, hash_text);
  }

  // The hash the scope took of the file at path, when what is there now is
  // the file it was taken of (any write changes its change time): the
  // installed copy of a changed file, checked against the new content and
  // then as the base of its patch where it lies, is opened once. nullptr
  // when the file must be opened to tell; st then holds what was found.
  static const repodb_t::reuse_scope_t::hashed_t* known_hash(const std::string& path,
                                                           const repodb_t::reuse_scope_t* scope, struct stat& st) {
    if (!scope) return nullptr;
    const auto known = scope->hashed.find(path);
    if (known == scope->hashed.end() || known->second.hash.empty()) return nullptr;
    // Followed as the open follows it; anything but a regular file is left
    // to the open, which refuses it.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return known->second.identity == common::file_identity_t::of(st) ? &known->second : nullptr;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[noreturn]] void fail(int err) {
    close();
    throw fs::filesystem_error("cannot open a stored file", fs::path(path_),
                               boost::system::error_code(err, boost::system::system_category()));
  }

  std::string path_;
  int fd_ = -1;
  struct stat st_ = {};
};

// Whether the stored file at path holds the hash, where it lies: through
// the scope's memo without an open when it can tell.
bool checked_in_place(const std::string& path, const std::string& hash, bool fast, repodb_t::reuse_scope_t* scope) {
  struct stat st;
  if (const auto* known = stored_file_t::known_hash(path, scope, st)) return common::ascii_iequals(known->hash, hash);
  return stored_file_t(path).has_hash(hash, fast, scope);
}

[[noreturn]] void throw_place_error(const std::string& from, const std::string& to, int err) {
  throw fs::filesystem_error("cannot place a stored file", fs::path(from), fs::path(to),
                             boost::system::error_code(err, boost::system::system_category()));
}

// The last device on which a second name for a file was refused (a file
// system without hard links): its next placings copy at once.
std::atomic<uint64_t> g_link_refused{UINT64_MAX};

// Whether the stored file may take a second name in another folder of the
// repository instead of a copy: a regular file of this user that nobody
// else may write. The repository's folders are written by the engine
// alone, and every write of the engine goes to a new file that a rename
// puts at its name (a download, an unpacking, a patch's result), so no
// write or chmod of the engine reaches the file through either name. What
// the host receives is never such a name: placing for the host copies
// (upd_comp_t::unpack_file), and what an install script moves, writes or
// chmods is that copy.
bool may_share(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == common::own_uid() && (st.st_mode & common::k_unsafe_mode_bits) == 0 &&
         g_link_refused.load(std::memory_order_relaxed) != static_cast<uint64_t>(st.st_dev);
}

// Gives the open stored file the destination as a second name: 0, or the
// errno (EEXIST when something is at the destination). The name is given to
// the file that was opened and checked, through its descriptor; where /proc
// is missing, through its path, and a name that led to another file by then
// is taken back.
int link_stored_file(const stored_file_t& source, const std::string& from, const std::string& destination) {
  const std::string opened = "/proc/self/fd/" + std::to_string(source.fd());
  bool by_path = false;
  int result = ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW);
  if (result != 0 && errno == ENOENT) {
    by_path = true;
    result = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW);
  }
  if (result != 0) {
    const int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)
      g_link_refused.store(static_cast<uint64_t>(source.status().st_dev), std::memory_order_relaxed);
    return err;
  }
  if (!by_path) return 0;
  struct stat made;
  if (::lstat(destination.c_str(), &made) == 0 && made.st_dev == source.status().st_dev &&
      made.st_ino == source.status().st_ino)
    return 0;
  ::unlink(destination.c_str());
  return ESTALE;
}

// Puts the open stored file at destination: as a second name of the same
// file when `share` allows it and may_share holds (see there), else as a
// copy of its own with the bits of a new file, never group or others
// writable. Either goes straight to its name. A copy that a stopped run left
// there half-written fails the one check every file already at the name
// gets (its hash), and is replaced; two names of one file need nothing.
void place_copy(const stored_file_t& source, const std::string& from, const std::string& destination,
                const std::string& hash, bool fast, bool share) {
  const auto already_there = [&] {
    struct stat there;
    if (::lstat(destination.c_str(), &there) != 0) return false;
    if (there.st_dev == source.status().st_dev && there.st_ino == source.status().st_ino) return true;
    return S_ISREG(there.st_mode) && stored_file_t(destination).has_hash(hash, fast);
  };
  const auto clear_destination = [&] {
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) throw_place_error(from, destination, errno);
  };
  if (share && may_share(source.status())) {
    int err = link_stored_file(source, from, destination);
    if (err == EEXIST) {
      if (already_there()) return;
      clear_destination();
      err = link_stored_file(source, from, destination);
    }
    if (err == 0) return;
    // Any other refusal leaves the copy to do it.
  }
  const mode_t mode = static_cast<mode_t>(common::k_new_file_mode & ~common::k_unsafe_mode_bits);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int out = ::open(destination.c_str(), flags, mode);
  if (out < 0 && errno == EEXIST) {
    if (already_there()) return;
    clear_destination();
    out = ::open(destination.c_str(), flags, mode);
  }
  if (out < 0) throw_place_error(from, destination, errno);
  common::copy_method_t used = common::copy_method_t::clone;
  int err = common::copy_file_data(source.fd(), out, source.size(), source.status().st_dev, used);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(destination.c_str());
    throw_place_error(from, destination, err);
  }
}

// Whether the file at source holds the stored form with the hash (any
// content when trusted), and when it does, puts it at destination as well
// (nothing more when both are one path). `size` receives its size. Each
// file is opened once and read at most once; nothing is written unless the
// source passed.
bool place_checked_copy(const std::string& source, const std::string& destination, const std::string& hash,
                        bool trusted, bool fast, bool share, repodb_t::reuse_scope_t* scope, uint64_t* size = nullptr) {
  if (destination == source) {
    struct stat st;
    if (const auto* known = stored_file_t::known_hash(source, scope, st)) {
      if (!trusted && !common::ascii_iequals(known->hash, hash)) return false;
      if (size) *size = static_cast<uint64_t>(st.st_size);
      return true;
    }
  }
  const stored_file_t file(source);
  if (!file.found()) return false;
  if (!trusted && !file.has_hash(hash, fast, scope)) return false;
  if (size) *size = file.size();
  if (destination == source) return true;
  place_copy(file, source, destination, hash, fast, share);
  // A fetch of the file that a stopped run left half done (or a copy of an
  // earlier version, which went through that name) is not needed any more;
  // a folder made by this scope holds none.
  if (scope) {
    scope->placed.insert(destination);
    if (scope->folders.made_here(fs::path(destination).parent_path())) return true;
  }
  const bool hex = std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  ::unlink((destination + repository_names::download_mark + (hex ? hash : std::string())).c_str());
  return true;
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

// found_at, when given, receives the path of the valid stored form; a
// file of the entry's own stored name in the source folder is then only
// checked, not copied.
bool reuse_in_scope(repodb_t& db, file_info_t& entry, const file_list_t& list, repodb_t::reuse_scope_t& scope,
                    const std::string& root, bool fast, std::string* found_at = nullptr) {
  const std::string& target = scope.target;
  scope.folders.ensure(target, fs::path(target + "/" + entry.name).parent_path());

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
      const bool in_place = found_at && absolute == scope.source + "/" + stored.stored_name();
      const std::string destination = in_place ? absolute : target + "/" + stored.stored_name();
      if (!in_place) scope.folders.ensure(target, fs::path(destination).parent_path());
      uint64_t size = 0;
      if (place_checked_copy(absolute, destination, stored.stored_hash(), found->trusted, fast,
                             scope.within(root), &scope, &size)) {
        if (stored.is_packed()) stored.set_lzma_size(size);
        entry = stored;
        if (found_at) *found_at = destination;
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
  // Its stored form, else its plain file when that lies under another name;
  // each is checked as it is placed.
  const bool source_missing = scope.source_missing && !scope.target_is_source();
  for (int form = 0; form < 2 && !source_missing; ++form) {
    file_info_t installed = candidate;
    if (form == 1) {
      if (!candidate.is_packed() || candidate.lzma_name() == candidate.name) break;
      clear_packed(installed);
    }
    const std::string source = scope.source + "/" + installed.stored_name();
    file_info_t placed = entry;
    if (!adopt_stored_form(placed, installed)) {
      // Packed bytes cannot take a plain-only name; the plain file is tried
      // only when the packed one is not valid.
      if (checked_in_place(source, installed.stored_hash(), fast, &scope)) break;
      continue;
    }
    const bool in_place = found_at && installed.stored_name() == placed.stored_name();
    if (in_place ? checked_in_place(source, installed.stored_hash(), fast, &scope)
                 : scope.place_checked(installed, placed, fast, scope.within(root))) {
      db.register_stored(installed, source, root);
      entry = placed;
      if (found_at) *found_at = in_place ? source : scope.target + "/" + placed.stored_name();
      return true;
    }
  }

  bool plain_only = false;
  if (scope.target_is_source()) return false;
  // In a folder this scope made, only what it placed there can be found.
  const std::string own = target + "/" + entry.name;
  if (scope.folders.made_here(fs::path(own).parent_path()) && scope.placed.count(own) == 0 &&
      scope.placed.count(target + "/" + entry.stored_name()) == 0)
    return false;
  if (!valid_stored_form(entry, target, fast, plain_only)) return false;
  if (plain_only) clear_packed(entry);
  db.register_stored(entry, target + "/" + entry.stored_name(), root);
  if (found_at) *found_at = target + "/" + entry.stored_name();
  return true;
}

}  // namespace

std::string stored_file_hash(const std::string& path, bool fast) { return stored_file_t(path).hash(fast); }

bool stored_file_has_hash(const std::string& path, const std::string& hash, bool fast) {
  return stored_file_t(path).has_hash(hash, fast);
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

bool repodb_t::reuse_scope_t::place_checked(const file_info_t& from, const file_info_t& to, bool fast, bool share) {
  const std::string destination = target + "/" + to.stored_name();
  folders.ensure(target, fs::path(destination).parent_path());
  return place_checked_copy(source + "/" + from.stored_name(), destination, from.stored_hash(), false, fast, share,
                            this);
}

bool repodb_t::reuse_scope_t::within(const std::string& root) {
  if (within_ < 0) {
    std::string relative;
    within_ = path_in_repository(source, root, relative) && path_in_repository(target, root, relative) ? 1 : 0;
  }
  return within_ == 1;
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

bool repodb_t::find_patch_base(file_info_t& entry, const file_list_t& list, reuse_scope_t& scope,
                               const std::string& root, bool fast, std::string& found_at) {
  return reuse_in_scope(*this, entry, list, scope, root, fast, &found_at);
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
