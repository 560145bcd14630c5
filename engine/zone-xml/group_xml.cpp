#include "engine/zone-xml/group_xml.hpp"

#include "engine/zone-xml/zone-queries.hpp"

std::string group_xml_t::get_timestamp() {
  // The sign element lies outside the signed text: nothing in it may count.
  return zone_queries::eval_string(doc_.get(), "string(/revision//timestamp[not(ancestor::sign)]/@value)");
}

void group_xml_t::get_xml_hashes(std::map<std::string, std::string>& hashes) {
  for (xmlNodePtr node : zone_queries::nodes(doc_.get(), "/revision/xml[@name]")) {
    hashes[get_attribute_value_as_string(node, "name")] = get_attribute_value_as_string(node, "hash");
  }
}
