/*
 * Turns the state file's text into an installed_list_t and back. Reading loads the whole file,
 * cuts it into lines and fields, and passes each parsed component through set_installed, so the
 * name index is built along with the entries. Writing checks and formats the list in memory before
 * it touches the disk. set_installed and erase_installed keep by_name_ and entries_ in step: a
 * name's index value must be its entry's position.
 */
#include "installed-state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// Names come from the zone: only what keeps a line of this file one line of
// four fields.
bool is_plain_word(const std::string& text) {
  // The bytes refused here include all that is_separator splits on, so a stored field reads back
  // whole. As unsigned char, UTF-8 bytes from 0x80 up pass. Empty text passes too, which suits the
  // optional group; a name needs its own check.
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Fields are separated as by a stream's >>: by any run of white space.
bool is_separator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next field of [at, end) as [first, at); false when only white space
// is left.
bool next_field(const char*& at, const char* end, const char*& first) {
  while (at != end && is_separator(*at)) ++at;
  first = at;
  while (at != end && !is_separator(*at)) ++at;
  return at != first;
}

bool next_field(const char*& at, const char* end, std::string& field) {
  const char* first = nullptr;
  const bool found = next_field(at, end, first);
  field.assign(first, at);
  return found;
}

// A field of decimal digits only, within 64 bits.
bool next_number(const char*& at, const char* end, uint64_t& number) {
  const char* first = nullptr;
  if (!next_field(at, end, first)) return false;
  // from_chars stops at the first non-digit and reports overflow, so both checks are needed: "12x"
  // parses as 12 but stops before the end of the field. A minus sign fails, as the type is
  // unsigned.
  const std::from_chars_result got = std::from_chars(first, at, number);
  return got.ec == std::errc() && got.ptr == at;
}

}  // namespace

common::named_file_t open_state_temp(const std::string& path) {
  return common::open_named_file("the state file", path + ".new", O_WRONLY | O_CREAT | O_TRUNC);
}

installed_list_t read_installed(const std::string& path) {
  installed_list_t list;
  const common::named_file_t file = common::open_named_file("the state file", path, O_RDONLY);
  if (file.fd < 0) {
    if (file.error == ENOENT) return list;
    throw std::runtime_error(file.failure);
  }
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may change it; zero stands for the end of the file.
      const int err = n < 0 ? errno : 0;
      ::close(file.fd);
      if (err != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const char* at = text.data() + start;
    const char* const line_end = text.data() + end;
    // Moved on before the blank-line skip, so that the loop advances and blank lines still count
    // in the line number of an error.
    start = end + 1;
    if (at == line_end) continue;
    installed_component_t c;
    if (!next_field(at, line_end, c.name) || !next_number(at, line_end, c.revision) ||
        !next_number(at, line_end, c.timestamp)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected NAME REVISION TIMESTAMP [GROUP]");
    }
    // The result is ignored because the group is optional: without one it stays empty.
    next_field(at, line_end, c.group);
    // If a name occurs twice, the later line's values win, at the first one's position.
    set_installed(list, std::move(c));
  }
  return list;
}

void write_installed(const std::string& path, const installed_list_t& list) {
  const std::string temp = path + ".new";
  std::string text;
  for (const installed_component_t& c : list) {
    // Runs before the temporary file is opened, so a refused component leaves the disk untouched.
    if (!is_plain_word(c.name) || c.name.empty() || !is_plain_word(c.group)) {
      throw std::runtime_error("component name or group not storable: \"" + c.name + "\"");
    }
    text += c.name + ' ' + std::to_string(c.revision) + ' ' + std::to_string(c.timestamp);
    if (!c.group.empty()) text += ' ' + c.group;
    text += '\n';
  }
  const common::named_file_t file = open_state_temp(path);
  if (file.fd < 0) throw std::runtime_error(file.failure);
  bool written = true;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write; its own failure counts as well.
  written = ::close(file.fd) == 0 && written;
  if (!written) {
    std::remove(temp.c_str());
    throw std::runtime_error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // Taken before remove, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    std::remove(temp.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + reason);
  }
}

void set_installed(installed_list_t& list, installed_component_t component) {
  // emplace leaves an existing name's position alone and returns it; a new name gets the current
  // size, the index push_back is about to fill.
  const auto found = list.by_name_.emplace(component.name, list.entries_.size());
  if (found.second) {
    list.entries_.push_back(std::move(component));
  } else {
    list.entries_[found.first->second] = std::move(component);
  }
}

void erase_installed(installed_list_t& list, const std::string& name) {
  const auto found = list.by_name_.find(name);
  if (found == list.by_name_.end()) return;
  const size_t position = found->second;
  list.by_name_.erase(found);
  list.entries_.erase(list.entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // Entries behind the gap moved down by one: erasing b from a=0, b=1, c=2 must leave a=0, c=1.
  for (auto& entry : list.by_name_) {
    if (entry.second > position) --entry.second;
  }
}
