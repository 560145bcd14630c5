#include "installed-state.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace {

// Names come from the zone: only what keeps a line of this file one line of
// four fields.
bool is_plain_word(const std::string& text) {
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
  const std::from_chars_result got = std::from_chars(first, at, number);
  return got.ec == std::errc() && got.ptr == at;
}

}  // namespace

installed_list_t read_installed(const std::string& path) {
  installed_list_t list;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return list;
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const char* at = text.data() + start;
    const char* const line_end = text.data() + end;
    start = end + 1;
    if (at == line_end) continue;
    installed_component_t c;
    if (!next_field(at, line_end, c.name) || !next_number(at, line_end, c.revision) ||
        !next_number(at, line_end, c.timestamp)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected NAME REVISION TIMESTAMP [GROUP]");
    }
    next_field(at, line_end, c.group);
    set_installed(list, std::move(c));
  }
  return list;
}

void write_installed(const std::string& path, const installed_list_t& list) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const installed_component_t& c : list) {
      if (!is_plain_word(c.name) || c.name.empty() || !is_plain_word(c.group)) {
        throw std::runtime_error("component name or group not storable: \"" + c.name + "\"");
      }
      out << c.name << ' ' << c.revision << ' ' << c.timestamp;
      if (!c.group.empty()) out << ' ' << c.group;
      out << '\n';
    }
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      throw std::runtime_error("cannot write " + temp);
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(temp.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + reason);
  }
}

void set_installed(installed_list_t& list, installed_component_t component) {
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
  for (auto& entry : list.by_name_) {
    if (entry.second > position) --entry.second;
  }
}
