// The hashes of a component's meta files as a zone's signed files list them.
#pragma once

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "tools/zone-builder/zone-builder.hpp"

namespace test_support {

// Every revisions.xml and revision.xml below zone/folder (such as "12/core"),
// by its name in the zone, hashed as the file is now: right for a fixture
// that signs a listing anew after the zone was built.
inline std::map<std::string, std::string> meta_file_hashes(const boost::filesystem::path& zone,
                                                           const std::string& folder) {
  std::map<std::string, std::string> out;
  for (boost::filesystem::recursive_directory_iterator it(zone / folder), end; it != end; ++it) {
    const std::string n = it->path().filename().string();
    if (n == "revisions.xml" || n == "revision.xml") {
      out[it->path().lexically_relative(zone).generic_string()] = zone_builder::file_hash(it->path());
    }
  }
  return out;
}

}  // namespace test_support
