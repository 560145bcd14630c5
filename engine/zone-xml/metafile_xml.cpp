/*
 * Turns the product elements of a metainfo document into plain records while the object is being
 * built, so later readers use the map and not the XML. The constructor runs the query,
 * read_product fills one record per node, and child elements that are absent leave the record's
 * defaults in place.
 */
#include "engine/zone-xml/metafile_xml.hpp"


#include "engine/zone-xml/zone-queries.hpp"

namespace {

metafile_product_t read_product(xmlNodePtr node) {
  typedef common::xml_doc_t doc;
  metafile_product_t p;
  p.name = doc::get_attribute_value_as_string(node, "name");
  if (xmlNodePtr links = doc::get_child(node, "links")) {
    p.default_language = doc::get_attribute_value(links, "def_lanq", "en");
    const std::string distribution = doc::get_attribute_value(links, "distribution", "");
    // The pair on the links element goes in before the link children, and emplace keeps what is
    // there: a child with lanq "en", or with no lanq, cannot replace it.
    const std::string news = doc::get_attribute_value(links, "news", "");
    // The key is "en" whatever def_lanq says.
    if (!distribution.empty() && !news.empty()) p.links.emplace("en", std::make_pair(distribution, news));
    for (xmlNodePtr link : doc::get_children(links, "link")) {
      p.links.emplace(doc::get_attribute_value(link, "lanq", "en"),
                      std::make_pair(doc::get_attribute_value(link, "distribution", ""),
                                     doc::get_attribute_value(link, "news", "")));
    }
  }
  if (xmlNodePtr time = doc::get_child(node, "time_x")) {
    p.timestamp = doc::get_attribute_value_as_string(time, "timestamp");
    const std::string disable = doc::get_attribute_value_as_string(time, "disable_updates_after_x");
    // The match is exact and case-sensitive: "yes" turns the flag on, while "Yes", "true" or an
    // absent attribute leave it off.
    p.disable_updates_after_x = disable == "on" || disable == "yes" || disable == "y";
  }
  if (xmlNodePtr exclude = doc::get_child(node, "exclude")) {
    for (xmlNodePtr os : doc::get_children(exclude, "OS")) {
      p.excluded_systems.emplace_back(doc::get_attribute_value_as_string(os, "platform"),
                                      doc::get_attribute_value_as_string(os, "arch"));
    }
    for (xmlNodePtr locale : doc::get_children(exclude, "locale")) {
      p.excluded_locales.push_back(zone_queries::to_number<int>(doc::get_attribute_value_as_string(locale, "LCID"), "LCID"));
    }
  }
  return p;
}

}  // namespace

metafile_xml_t::metafile_xml_t(const boost::filesystem::path& path, bool verify) : zone_xml_t(path, verify) {
  for (xmlNodePtr node : zone_queries::nodes(doc_.get(), "/metainfo/product[@name]")) {
    metafile_product_t p = read_product(node);
    // The map's pair builds its key before its value, so the name is copied before the record is
    // moved from.
    products.emplace(p.name, std::move(p));
  }
}
