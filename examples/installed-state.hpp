// What the example host has installed into its target directory, kept in a
// small text file between runs: one line per component,
//
//   NAME REVISION GROUP-TIMESTAMP [GROUP]
//
// The engine learns the installed state only from the host, so this file is
// what makes a second sync find "no new updates".
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/own-files.hpp"

struct installed_component_t {
  std::string name;
  uint64_t revision = 0;
  uint64_t timestamp = 0;
  std::string group;
};

// The components in the order they were recorded, each name once; found by
// name at once, however many there are.
class installed_list_t {
 public:
  typedef std::vector<installed_component_t>::const_iterator const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  friend void set_installed(installed_list_t& list, installed_component_t component);
  friend void erase_installed(installed_list_t& list, const std::string& name);

  std::vector<installed_component_t> entries_;
  // Name to position in entries_.
  std::unordered_map<std::string, size_t> by_name_;
};

// The state file is named on the command line, in a folder others may
// share: it is read and written only by the rule for named files (no link,
// no FIFO or device, no file of another user), and the refusal is the
// error's text.
//
// An empty list when the file does not exist; throws std::runtime_error for
// a file that cannot be read or is refused, or a malformed line.
installed_list_t read_installed(const std::string& path);

// Writes the list to a temporary file beside the path and renames it into
// place, so a failed write leaves the old file. Throws std::runtime_error.
void write_installed(const std::string& path, const installed_list_t& list);
// The temporary file of write_installed, opened empty.
common::named_file_t open_state_temp(const std::string& path);

// Replaces the entry of that name, or appends it.
void set_installed(installed_list_t& list, installed_component_t component);
void erase_installed(installed_list_t& list, const std::string& name);
