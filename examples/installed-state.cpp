#include "installed-state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Names come from the zone: only what keeps a line of this file one line of
// four fields.
bool is_plain_word(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

installed_list_t read_installed(const std::string& path) {
  installed_list_t list;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return list;
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string line;
  // One stream for every line: making a stream costs more than reading one.
  std::istringstream fields;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    fields.clear();
    fields.str(line);
    installed_component_t c;
    if (!(fields >> c.name >> c.revision >> c.timestamp)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected NAME REVISION TIMESTAMP [GROUP]");
    }
    fields >> c.group;
    set_installed(list, c);
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path);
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

void set_installed(installed_list_t& list, const installed_component_t& component) {
  const auto found = list.by_name_.emplace(component.name, list.entries_.size());
  if (found.second) {
    list.entries_.push_back(component);
  } else {
    list.entries_[found.first->second] = component;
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
