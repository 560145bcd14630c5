// Small query helpers shared by the zone document readers. Each creates an
// XPath context for the call.
#pragma once

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <libxml/tree.h>

#include "common/exceptions.hpp"

namespace zone_queries {

// A number read from a zone document: decimal digits after an optional '+'
// (or '-' for a signed T), within T's range. Anything else, a negative size
// among it, makes the document a bad XML file: xml_parse_error "malformed
// number in zone document", with the attribute name and the text.
template <class T>
T to_number(const std::string& text, const char* attribute) {
  T value{};
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool plus = begin != end && *begin == '+';
  if (plus) ++begin;
  // from_chars takes a '-' for signed types only.
  const auto r = std::from_chars(begin, end, value);
  if (begin == end || (plus && *begin == '-') || r.ec != std::errc() || r.ptr != end) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_error_desc_c("malformed number in zone document")
                                                    << common::tag_xml_attr(attribute)
                                                    << common::tag_xml_desc(text));
  }
  return value;
}

int eval_int(xmlDocPtr doc, const std::string& query);
std::string eval_string(xmlDocPtr doc, const std::string& query);
// The name attribute of every node of a node-set query, in document order;
// an empty set raises xml_empty_node_error "empty result".
std::vector<std::string> names(xmlDocPtr doc, const std::string& query);
// The nodes of a node-set query; an empty set raises as above. The nodes
// belong to the document.
std::vector<xmlNodePtr> nodes(xmlDocPtr doc, const std::string& query);

}  // namespace zone_queries
