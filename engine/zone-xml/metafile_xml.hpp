// metafile.xml: per product its links, end-of-support time and exclusions.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/zone-xml/zone-xml.hpp"

struct metafile_product_t {
  std::string name;
  std::string default_language = "en";
  // Language to (distribution link, news link).
  std::map<std::string, std::pair<std::string, std::string>> links;
  // End-of-support time as text, "" when absent.
  std::string timestamp;
  bool disable_updates_after_x = false;
  // (platform, architecture) pairs.
  std::vector<std::pair<std::string, std::string>> excluded_systems;
  std::vector<int> excluded_locales;
};

class metafile_xml_t : public zone_xml_t {
 public:
  // Loads the document and reads every product; a document without
  // products raises xml_empty_node_error.
  metafile_xml_t(const boost::filesystem::path& path, bool verify);

  // Product name to its record; the first record of a name wins.
  std::map<std::string, metafile_product_t> products;
};
