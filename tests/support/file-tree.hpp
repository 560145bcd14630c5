// Folder trees for fixtures: writing files with their folders, copying a
// built zone's folders into a repository and listing what a folder holds.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/lzma.hpp"
#include "support/temp-dir.hpp"

namespace test_support {

// Copies the file, creating the folders above the destination.
inline void copy_into(const boost::filesystem::path& from, const boost::filesystem::path& to) {
  boost::filesystem::create_directories(to.parent_path());
  boost::filesystem::copy_file(from, to, boost::filesystem::copy_option::overwrite_if_exists);
}

// Writes the text, creating the folders above the file.
inline void write_in(const boost::filesystem::path& path, const std::string& text) {
  boost::filesystem::create_directories(path.parent_path());
  write_file(path, text);
}

// Writes the text LZMA-packed, creating the folders above the file.
inline void write_packed(const boost::filesystem::path& path, const std::string& text) {
  boost::filesystem::create_directories(path.parent_path());
  common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(text.data()), text.size(), path.string().c_str());
}

// Copies everything below `from` to the same places below `to`.
inline void copy_tree(const boost::filesystem::path& from, const boost::filesystem::path& to) {
  namespace fs = boost::filesystem;
  fs::create_directories(to);
  for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
    const fs::path dest = to / fs::relative(it->path(), from);
    if (fs::is_directory(it->path()))
      fs::create_directories(dest);
    else
      copy_into(it->path(), dest);
  }
}

// Everything below the folder, relative to it; folders end in "/".
inline std::set<std::string> tree(const boost::filesystem::path& folder) {
  namespace fs = boost::filesystem;
  std::set<std::string> out;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    out.insert(fs::relative(it->path(), folder).generic_string() + (fs::is_directory(it->path()) ? "/" : ""));
  return out;
}

// Every file below the folder that a download left under its temporary
// name (NAME.cache;HASH), relative to it; none when the folder is missing.
inline std::vector<std::string> temporary_files(const boost::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!boost::filesystem::exists(folder)) return out;
  for (const std::string& name : tree(folder)) {
    if (name.find(".cache;") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace test_support
