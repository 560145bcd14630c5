// Small query helpers shared by the zone document readers. Each creates an
// XPath context for the call.
#pragma once

#include <string>
#include <vector>

#include <libxml/tree.h>

namespace zone_queries {

int eval_int(xmlDocPtr doc, const std::string& query);
std::string eval_string(xmlDocPtr doc, const std::string& query);
// The name attribute of every node of a node-set query, in document order;
// an empty set raises xml_empty_node_error "empty result".
std::vector<std::string> names(xmlDocPtr doc, const std::string& query);
// The nodes of a node-set query; an empty set raises as above. The nodes
// belong to the document.
std::vector<xmlNodePtr> nodes(xmlDocPtr doc, const std::string& query);

}  // namespace zone_queries
