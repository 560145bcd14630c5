// Local file checks of the update context and the reuse of stored files:
// before anything is fetched, a copy the repository already holds is looked
// for in the repository database, then among the installed revision's files,
// then in the target folder itself.
#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/file-remover.hpp"
#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "context.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";

// The hash routine gives "" for an empty file; its content still has a hash.
const char k_empty_hash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The SHA-256 text of the file at path; "" when nothing exists there.
std::string hash_of(const std::string& path, bool fast) {
  const fs::path p(path);
  if (!fs::exists(p)) return std::string();
  std::string hash = common::get_file_hash(path, fast);
  if (hash.empty() && fs::is_regular_file(p) && fs::file_size(p) == 0) hash = k_empty_hash;
  return hash;
}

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

fs::path normal_absolute(const std::string& path) { return fs::absolute(path).lexically_normal(); }

bool same_folder(const std::string& a, const std::string& b) { return normal_absolute(a) == normal_absolute(b); }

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
  common::file_remover_t temp(destination + ".cache;" + (hex ? hash : std::string()));
  common::copy_file(source, temp.path(), true);
  fs::rename(temp.path(), destination);
  temp.release();
}

// Copies folder/stored name of `from` to target/stored name of `to`.
void place(const std::string& from_folder, const file_info_t& from, const std::string& target,
           const file_info_t& to) {
  const std::string destination = target + "/" + to.stored_name();
  fs::create_directories(fs::path(destination).parent_path());
  copy_into_place(destination, from_folder + "/" + from.stored_name(), to.stored_hash());
}

}  // namespace

std::string upd_context_t::get_hash(const std::string& name) const {
  const auto it = xml_hashes.find(name);
  return it == xml_hashes.end() ? std::string() : it->second;
}

bool upd_context_t::check_xml_hash(const std::string& name, const std::string& path, bool quiet) const {
  const auto it = xml_hashes.find(name);
  if (it == xml_hashes.end()) return false;
  const std::string& expected = it->second;
  const bool exists = fs::exists(path);
  const std::string actual = hash_of(path, interactive);
  // Meta-file hashes are compared exactly; a missing copy never matches,
  // not even an expected text that is empty.
  if (exists && actual == expected) {
    VTLOG(debug_short) << k_loader << "File " << path << " Already downloaded!";
    return true;
  }
  if (quiet) return false;
  VTLOG(error) << k_loader << "file " << path << " downloaded but has wrong hash!";
  VTLOG(debug_short) << k_loader << "Hash in XML = " << expected << ". file hash = " << actual;
  BOOST_THROW_EXCEPTION(wrong_hash_error()
                        << common::tag_error_desc_c("Check XML Hash from versions.xml; invalid hash. Invalid zone build?")
                        << common::tag_path(path));
}

bool upd_context_t::check_file_hash(const std::string& path, const std::string& hash) const {
  if (!fs::exists(path)) return false;
  return boost::iequals(hash_of(path, interactive), hash);
}

bool upd_context_t::check_file(file_info_t& entry, const std::string& folder) const {
  if (check_file_hash(folder + "/" + entry.stored_name(), entry.stored_hash())) return true;
  if (!entry.is_packed() || entry.lzma_name() == entry.name) return false;
  if (!check_file_hash(folder + "/" + entry.name, entry.hash())) return false;
  // The plain file is what is in place.
  clear_packed(entry);
  return true;
}

bool upd_context_t::lookup_stored_file(const file_info_t& entry, file_info_t& record, std::string& stored_path,
                                       bool& trusted) const {
  trusted = false;
  const repodb_record_t* found = repodb.find_record(entry.hash());
  if (!found) return false;
  stored_path = found->path;
  record = entry;
  if (record_is_packed(entry.hash(), *found)) {
    record.set_lzma_hash(found->current_hash);
  } else {
    record.set_hash(entry.hash());
    clear_packed(record);
  }
  trusted = found->trusted;
  return true;
}

bool upd_context_t::reuse_stored_file(file_info_t& entry, const file_list_t& list, const std::string& source_folder,
                                      const std::string& target_folder) {
  const std::string& target = target_folder.empty() ? source_folder : target_folder;
  fs::create_directories(fs::path(target + "/" + entry.name).parent_path());

  file_info_t stored;
  std::string stored_path;
  bool trusted = false;
  if (lookup_stored_file(entry, stored, stored_path, trusted)) {
    const std::string absolute = repository_dir + (stored_path[0] == '/' ? "" : "/") + stored_path;
    const bool packed = record_is_packed(entry.hash(), repodb.by_hash.at(entry.hash()));
    // A packed stored file cannot stand for an entry listed only plain; the
    // record stays for the entries that list a packed variant.
    if (!packed || stored.is_packed()) {
      const bool valid = trusted ? fs::is_regular_file(absolute) : check_file_hash(absolute, stored.stored_hash());
      if (valid) {
        if (stored.is_packed()) stored.set_lzma_size(fs::file_size(absolute));
        const std::string destination = target + "/" + stored.stored_name();
        fs::create_directories(fs::path(destination).parent_path());
        copy_into_place(destination, absolute, stored.stored_hash());
        entry = stored;
        return true;
      }
      // Edited, replaced or gone: the record goes, and so does its trust.
      repodb.drop_record(entry.hash(), stored_path);
    }
  }

  // A file of the installed revision with the same content, under the
  // entry's name or another one; what is placed takes the entry's own name.
  file_info_t installed;
  if (!find_entry_by_hash(entry, list, installed)) installed = entry;
  if (check_file(installed, source_folder)) {
    file_info_t placed = entry;
    if (adopt_stored_form(placed, installed)) {
      place(source_folder, installed, target, placed);
      repodb.register_stored(installed, source_folder + "/" + installed.stored_name(), repository_dir);
      entry = placed;
      return true;
    }
  }

  if (same_folder(target, source_folder)) return false;
  file_info_t here = entry;
  if (!check_file(here, target)) return false;
  repodb.register_stored(here, target + "/" + here.stored_name(), repository_dir);
  entry = here;
  return true;
}

void upd_context_t::build_download_list(file_list_t& list, const file_list_t& local_list,
                                        std::vector<file_info_t*>& pending, const std::string& folder,
                                        const std::string& subfolder) {
  for (file_info_t& entry : list) {
    if (reuse_stored_file(entry, local_list, folder, subfolder)) {
      VTLOG(debug_short) << k_loader << "  File " << entry.name << " already downloaded";
      entry.status = file_status_t::present;
    } else {
      VTLOG(debug_short) << k_loader << "  File " << entry.name << " is invalid or missing";
      entry.status = file_status_t::to_download;
      pending.push_back(&entry);
    }
  }
}
