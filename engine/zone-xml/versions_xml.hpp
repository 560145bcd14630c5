// versions.xml: the product versions a zone carries, their timestamps and
// products, the hashes of each version's other XML files, and the global
// files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/zone-xml/zone-xml.hpp"

class versions_xml_t : public zone_xml_t {
 public:
  struct version_t {
    std::string name;
    std::vector<std::string> products;
  };

  versions_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {}

  // Names each followed by ";". Version names that would leave their folder
  // fail the read.
  std::string get_versions_str();
  std::string get_products_str(const std::string& version);
  bool has_version(const std::string& version);
  bool has_product(const std::string& version, const std::string& product);
  // The version's timestamp text, "" when there is none.
  std::string get_timestamp(const std::string& version);
  std::vector<version_t> get_versions();
  // Replaces the map by the version's "xml" entries (file name to hash); the
  // first entry of a name wins. An XML error is logged and ends the reading.
  void get_xml_hashes(const std::string& version, std::map<std::string, std::string>& hashes);
};
