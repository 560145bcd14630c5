// products.xml: the components of a version with their priorities and
// groups, the components each product uses, and the version files.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/zone-xml/zone-xml.hpp"

// A component as products.xml declares it; the engine makes its component
// records from these.
struct zone_component_t {
  std::string name;
  int priority = 0;
  // Empty when the component belongs to no group.
  std::string group;
};

class products_xml_t : public zone_xml_t {
 public:
  products_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {}

  // Names each followed by ";". Component names that would leave their
  // folder fail the read, as do such group names in the readers below.
  std::string get_components_str();
  std::string get_product_components_str(const std::string& product);
  // INT_MIN when the component or its priority is missing or not a number.
  int get_priority(const std::string& component);
  // Every component with its priority (default 0) and group (default "").
  std::vector<zone_component_t> get_components();
  // The non-empty groups of get_components().
  std::set<std::string> get_groups();
  std::string get_group(const std::string& component);
  std::vector<zone_component_t> get_group_components(const std::string& group);
  // The product's components that are not in `known`, each with its priority
  // (required) and group.
  std::vector<zone_component_t> get_product_components(const std::string& product, const std::set<std::string>& known);
};
