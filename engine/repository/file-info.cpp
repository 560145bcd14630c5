/*
 * Turns zone file tags into file records, stores their hashes compactly and adds up the bytes left
 * to fetch. make_file_list moves names and patches out of the tags and passes each hash through
 * set_hash, which picks the form that hash and hash_text read back. The size functions and
 * find_patch_candidate work on such records later.
 */
#include "engine/repository/file-info.hpp"

#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/sha2.hpp"
#include "common/utilities.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace fs = boost::filesystem;

namespace {

// Upper-case digits give -1, so a hash written with them is kept as text, its case unchanged.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string file_info_t::hash() const {
  if (!hash_is_bytes_) return rare_ ? rare_->hash_text : std::string();
  std::string text(hash_bytes_.size() * 2, '0');
  hash_bytes_to_text(hash_bytes_, &text[0]);
  return text;
}

const std::string& file_info_t::hash_text() const {
  if (!hash_is_bytes_) return rare_ ? rare_->hash_text : empty().hash_text;
  rare_t& r = rare();
  if (r.hash_text.empty()) r.hash_text = hash();
  return r.hash_text;
}

void file_info_t::set_hash(const std::string& text) {
  if (hash_text_to_bytes(text, hash_bytes_)) {
    hash_is_bytes_ = true;
    // Text cached by hash_text() belongs to the previous hash and would otherwise be returned for
    // the new one.
    if (rare_) rare_->hash_text.clear();
    return;
  }
  hash_is_bytes_ = false;
  hash_bytes_.fill(0);
  // Empty text makes no separate part, but an existing part is overwritten, or it would keep the
  // old text.
  if (rare_ || !text.empty()) rare().hash_text = text;
}

bool hash_text_to_bytes(const std::string& text, std::array<uint8_t, 32>& bytes) {
  if (text.size() != bytes.size() * 2) return false;
  // Checking every character before the first write is what keeps bytes unchanged on failure.
  for (char c : text) {
    if (hex_digit(c) < 0) return false;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // For "a3" the digits are 10 and 3, giving 10 * 16 + 3 = 163.
    bytes[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
  }
  return true;
}

void hash_bytes_to_text(const std::array<uint8_t, 32>& bytes, char* out) {
  common::write_lower_hex(bytes.data(), bytes.size(), out);
}

file_list_t make_file_list(std::vector<zone_file_t>&& tags) {
  file_list_t list;
  list.reserve(tags.size());
  for (zone_file_t& t : tags) {
    file_info_t f;
    f.name = std::move(t.name);
    f.size = t.size;
    f.set_hash(t.hash);
    f.optional = t.optional;
    f.set_lzma_name(std::move(t.lzma_name));
    f.set_lzma_size(t.lzma_size);
    f.set_lzma_hash(std::move(t.lzma_hash));
    if (!t.patches.empty()) {
      patch_list_t& patches = f.mutable_patches();
      patches.reserve(t.patches.size());
      for (zone_patch_t& tp : t.patches) {
        patch_info_t p;
        p.name = std::move(tp.name);
        p.size = tp.size;
        p.hash = std::move(tp.hash);
        p.hash_for_patch = std::move(tp.hash_for_patch);
        patches.push_back(std::move(p));
      }
    }
    list.push_back(std::move(f));
  }
  return list;
}

uint64_t download_bytes(const file_info_t& f) {
  // A file to be patched counts 0 because its patch is summed by get_patches_size instead.
  if (f.status == file_status_t::present || f.status == file_status_t::downloaded ||
      f.status == file_status_t::to_patch || !f.patch_base_path().empty() || f.skipped)
    return 0;
  return f.stored_size();
}

uint64_t get_download_size(const std::vector<file_info_t*>& list) {
  uint64_t total = 0;
  for (const file_info_t* f : list) total += download_bytes(*f);
  return total;
}

uint64_t get_patches_size(const patch_list_t& list) {
  uint64_t total = 0;
  for (const patch_info_t& p : list)
    if (p.need_download) total += p.size;
  return total;
}

bool find_patch_candidate(file_info_t& file, const std::string& base_hash, patch_info_t& out) {
  for (const patch_info_t& p : file.patches()) {
    // An earlier selection ends the search with true and leaves out untouched.
    if (!file.selected_patch().name.empty()) break;
    if (common::ascii_iequals(p.hash_for_patch, base_hash)) {
      file.set_selected_patch(p);
      out = p;
      break;
    }
  }
  return !file.selected_patch().name.empty();
}

