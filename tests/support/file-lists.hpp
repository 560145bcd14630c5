// Small views of engine state for assertions: the names of a file list or
// of pending entries in order, a bare file record, and an empty repository
// database.
#pragma once

#include <string>
#include <vector>

#include "engine/model/components.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"

namespace test_support {

// A record of that name, with a packed variant when lzma_name is given.
inline file_info_t file_entry(const std::string& name, const std::string& lzma_name = "") {
  file_info_t f;
  f.name = name;
  f.set_lzma_name(lzma_name);
  return f;
}

// Every record of the list as a pending entry, in order.
inline std::vector<file_info_t*> entries_of(file_list_t& list) {
  std::vector<file_info_t*> out;
  for (file_info_t& f : list) out.push_back(&f);
  return out;
}

inline std::vector<std::string> names(const file_list_t& list) {
  std::vector<std::string> out;
  for (const file_info_t& f : list) out.push_back(f.name);
  return out;
}

// The records of the component that the references name.
inline std::vector<std::string> names(const upd_comp_t& comp, const file_refs_t& list) {
  std::vector<std::string> out;
  for (const file_info_t& f : comp.records_of(list)) out.push_back(f.name);
  return out;
}

inline std::vector<std::string> names(const std::vector<file_info_t*>& list) {
  std::vector<std::string> out;
  for (const file_info_t* f : list) out.push_back(f->name);
  return out;
}

// A context's database as the context starts: no entries and no repository.
inline void reset_repodb(repodb_t& db) {
  db.erase_all();
  db.repository_dir.clear();
}

}  // namespace test_support
