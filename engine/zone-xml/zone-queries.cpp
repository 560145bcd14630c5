/*
 * Runs one XPath query per call and turns the result into a plain number, text or vector, so that
 * callers need not manage XPath objects.
 */
#include "engine/zone-xml/zone-queries.hpp"

#include "common/xml-doc.hpp"
#include "common/xml-xpath.hpp"

namespace zone_queries {

int eval_int(xmlDocPtr doc, const std::string& query) {
  common::xpath_t xpath(doc);
  auto result = xpath.eval_xpath_raw(query.c_str());
  return common::detail::convert_xpath_obj<int>(result.get());
}

std::string eval_string(xmlDocPtr doc, const std::string& query) {
  common::xpath_t xpath(doc);
  auto result = xpath.eval_xpath_raw(query.c_str());
  return common::detail::convert_xpath_obj<std::string>(result.get());
}

std::vector<xmlNodePtr> nodes(xmlDocPtr doc, const std::string& query) {
  common::xpath_t xpath(doc);
  boost::shared_ptr<_xmlXPathObject> holder;
  xmlNodeSet* set = xpath.eval_xpath(query.c_str(), holder);
  // Copies the node pointers out, because the set goes away with the holder on return. The nodes
  // stay valid only as long as the document keeps them.
  return std::vector<xmlNodePtr>(set->nodeTab, set->nodeTab + set->nodeNr);
}

std::vector<std::string> names(xmlDocPtr doc, const std::string& query) {
  std::vector<std::string> out;
  for (xmlNodePtr node : nodes(doc, query)) {
    out.push_back(common::xml_doc_t::get_attribute_value_as_string(node, "name"));
  }
  return out;
}

}  // namespace zone_queries
