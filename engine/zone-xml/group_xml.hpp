// A group file ({group}-revision.xml): the group's timestamp and the hashes
// of its components' XML files.
#pragma once

#include <map>
#include <string>

#include "engine/zone-xml/zone-xml.hpp"

class group_xml_t : public zone_xml_t {
 public:
  group_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {}

  // The first timestamp value anywhere below the root, outside the sign
  // element; "" when there is none.
  std::string get_timestamp();
  // Adds the "xml" entries (file name to hash); an entry overwrites an
  // existing one, other entries stay. None raises xml_empty_node_error.
  void get_xml_hashes(std::map<std::string, std::string>& hashes);
};
