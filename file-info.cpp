#include "file-info.hpp"

repodb_t g_repodb;

void repodb_t::add_entry(const std::string& hash, const repodb_record_t& record) {
  // Both inserts are tried on their own: a second path for a known hash
  // still reaches the reverse index, so dropping that path later drops the
  // hash's entry.
  by_hash.emplace(hash, record);
  by_path.emplace(record.path, hash);
}

void repodb_t::register_file(const std::string& hash, const std::string& path, const std::string& current_hash,
                             bool trusted) {
  repodb_record_t record;
  record.path = path;
  record.current_hash = current_hash;
  record.is_lzma = path.find(".lzma") != std::string::npos;
  record.trusted = trusted;
  erase_by_path(path);
  add_entry(hash, record);
}

void repodb_t::erase_by_path(const std::string& path) {
  const auto it = by_path.find(path);
  if (it == by_path.end()) return;
  by_hash.erase(it->second);
  by_path.erase(it);
}

repodb_t::by_hash_t::iterator repodb_t::erase_by_hash(const std::string& hash) {
  const auto it = by_hash.find(hash);
  if (it == by_hash.end()) return by_hash.end();
  by_path.erase(it->second.path);
  return by_hash.erase(it);
}

void repodb_t::erase_matching(const std::string& text) {
  for (auto it = by_hash.begin(); it != by_hash.end();) {
    if (it->second.path.find(text) != std::string::npos)
      it = by_hash.erase(it);
    else
      ++it;
  }
  by_path.clear();
  for (const auto& entry : by_hash) by_path.emplace(entry.second.path, entry.first);
}
