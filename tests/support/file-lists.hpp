// Small views of engine state for assertions: the names of a file list or
// of pending entries in order, and an empty repository database.
#pragma once

#include <string>
#include <vector>

#include "file-info.hpp"

namespace test_support {

inline std::vector<std::string> names(const file_list_t& list) {
  std::vector<std::string> out;
  for (const file_info_t& f : list) out.push_back(f.name);
  return out;
}

inline std::vector<std::string> names(const std::vector<file_info_t*>& list) {
  std::vector<std::string> out;
  for (const file_info_t* f : list) out.push_back(f->name);
  return out;
}

// g_repodb as at program start: no entries and no repository.
inline void reset_repodb() {
  g_repodb.by_hash.clear();
  g_repodb.by_path.clear();
  g_repodb.repository_dir.clear();
}

}  // namespace test_support
