/*
 * Answers questions about versions and their products by running XPath queries on doc_ through
 * zone_queries. Text from the caller goes through xpath_literal, so that a quote in it cannot end
 * the literal and change the query. The list queries raise when nothing matches, while the count()
 * and string() queries give 0 or "" instead.
 */
#include "engine/zone-xml/versions_xml.hpp"

#include "common/logger.hpp"
#include "engine/zone-xml/zone-queries.hpp"

std::string versions_xml_t::get_versions_str() {
  std::string names;
  for (const auto& name : zone_queries::names(doc_.get(), "/versions/version[@name]")) {
    // This check refuses "/" and ";" in a name, so the ";" added below can only be a separator.
    check_zone_folder_name(name);
    names += name + ";";
  }
  return names;
}

std::string versions_xml_t::get_products_str(const std::string& version) {
  std::string names;
  const std::string query = "/versions/version[@name=" + xpath_literal(version) + "]/product[@name]";
  for (const auto& name : zone_queries::names(doc_.get(), query)) names += name + ";";
  return names;
}

bool versions_xml_t::has_version(const std::string& version) {
  // count() of an empty set is 0, so an unknown version gives false rather than an exception.
  return zone_queries::eval_int(doc_.get(), "count(/versions/version[@name=" + xpath_literal(version) + "])") != 0;
}

bool versions_xml_t::has_product(const std::string& version, const std::string& product) {
  return zone_queries::eval_int(doc_.get(), "count(/versions/version[@name=" + xpath_literal(version) +
                                                "]/product[@name=" + xpath_literal(product) + "])") != 0;
}

std::string versions_xml_t::get_timestamp(const std::string& version) {
  return zone_queries::eval_string(
      doc_.get(), "string(/versions/version[@name=" + xpath_literal(version) + "]/timestamp/@value)");
}

std::vector<versions_xml_t::version_t> versions_xml_t::get_versions() {
  std::vector<version_t> versions;
  for (const auto& name : zone_queries::names(doc_.get(), "/versions/version[@name]")) {
    check_zone_folder_name(name);
    version_t v;
    v.name = name;
    const std::string query = "/versions/version[@name=" + xpath_literal(name) + "]/product[@name]";
    // A version without a named product raises here, which ends the whole listing.
    v.products = zone_queries::names(doc_.get(), query);
    versions.push_back(std::move(v));
  }
  return versions;
}

void versions_xml_t::get_xml_hashes(const std::string& version, std::map<std::string, std::string>& hashes) {
  hashes.clear();
  try {
    const std::string query = "/versions/version[@name=" + xpath_literal(version) + "]/xml[@name]";
    for (xmlNodePtr node : zone_queries::nodes(doc_.get(), query)) {
      // emplace leaves an existing key alone, so the first entry of a name stays. Entries stored
      // before an error remain in the map.
      hashes.emplace(get_attribute_value_as_string(node, "name"), get_attribute_value_as_string(node, "hash"));
    }
  } catch (const common::exception_base&) {
    VTLOG(debug_short) << "[ Loader ] " << "Xml's hashes are not present in versions.xml!";
  }
}
