/*
 * Answers questions about components, groups and products by querying the loaded document anew on
 * each call; nothing is cached. Components are declared directly under the root with priority and
 * group, while a product's own component elements are used only for their names, so
 * get_product_components joins the two by name. The group readers all filter the result of
 * get_components, so a bad name anywhere in the declarations fails them too. Names are checked as
 * folder names before they are returned.
 */
#include "engine/zone-xml/products_xml.hpp"

#include <iomanip>
#include <map>
#include <sstream>

#include "common/logger.hpp"
#include "engine/zone-xml/zone-queries.hpp"

namespace {

// An empty group means the component has none, so it skips the folder name check.
void check_group_name(const std::string& group) {
  if (!group.empty()) check_zone_folder_name(group);
}

}  // namespace

std::string products_xml_t::get_components_str() {
  std::string names;
  for (const auto& name : zone_queries::names(doc_.get(), "/products/component[@name]")) {
    check_zone_folder_name(name);
    names += name + ";";
  }
  return names;
}

std::string products_xml_t::get_product_components_str(const std::string& product) {
  std::string names;
  // The product name becomes part of the query text, so it goes through xpath_literal: a raw quote
  // in it would end the string early.
  const std::string query = "/products/product[@name=" + xpath_literal(product) + "]/component[@name]";
  for (const auto& name : zone_queries::names(doc_.get(), query)) {
    check_zone_folder_name(name);
    names += name + ";";
  }
  return names;
}

// XPath number() takes the first matching node, so the first declaration of a repeated name
// decides. A missing priority is not 0 here, unlike in get_components.
int products_xml_t::get_priority(const std::string& component) {
  return zone_queries::eval_int(doc_.get(),
                                "number(/products/component[@name=" + xpath_literal(component) + "]/@priority)");
}

std::vector<zone_component_t> products_xml_t::get_components() {
  std::vector<zone_component_t> list;
  for (xmlNodePtr node : zone_queries::nodes(doc_.get(), "/products/component[@name]")) {
    zone_component_t c;
    c.name = get_attribute_value_as_string(node, "name");
    check_zone_folder_name(c.name);
    c.priority = zone_queries::to_number<int>(get_attribute_value(node, "priority", "0"), "priority");
    c.group = get_attribute_value(node, "group", "");
    check_group_name(c.group);
    list.push_back(std::move(c));
  }
  return list;
}

std::set<std::string> products_xml_t::get_groups() {
  std::set<std::string> groups;
  for (const auto& c : get_components())
    if (!c.group.empty()) groups.insert(c.group);
  return groups;
}

// "" can mean either an undeclared component or one without a group.
std::string products_xml_t::get_group(const std::string& component) {
  for (const auto& c : get_components())
    if (c.name == component) return c.group;
  return std::string();
}

// An empty group name selects the components that belong to no group.
std::vector<zone_component_t> products_xml_t::get_group_components(const std::string& group) {
  std::vector<zone_component_t> list;
  for (auto& c : get_components())
    if (c.group == group) list.push_back(std::move(c));
  return list;
}

std::vector<zone_component_t> products_xml_t::get_product_components(const std::string& product,
                                                                     const std::set<std::string>& known) {
  const std::string query = "/products/product[@name=" + xpath_literal(product) + "]/component[@name]";
  const std::vector<std::string> names = zone_queries::names(doc_.get(), query);
  VTLOG(debug) << "[  XML   ] " << "File contains information on " << names.size() << " components of product "
               << product;
  // The declared components by name, read in one pass: the first of a
  // name, as a query for that name finds it. A name declared nowhere is
  // asked for on its own, which fails as such a query does.
  std::map<std::string, xmlNodePtr> declared;
  if (!names.empty()) {
    // Finding no declarations is not an error yet: the lookup below raises it, and only for a name
    // that is not in known.
    try {
      for (xmlNodePtr node : zone_queries::nodes(doc_.get(), "/products/component[@name]")) {
        declared.emplace(get_attribute_value_as_string(node, "name"), node);
      }
    } catch (const common::xml_empty_node_error&) {
    }
  }
  std::vector<zone_component_t> list;
  for (const auto& name : names) {
    check_zone_folder_name(name);
    // Skipped after the name check, so a bad name fails the read even when it is known.
    if (known.count(name)) continue;
    const auto found = declared.find(name);
    // Taking front() is sound because a query without a match raises instead of returning an empty
    // list.
    xmlNodePtr node =
        found != declared.end()
            ? found->second
            : zone_queries::nodes(doc_.get(), "/products/component[@name=" + xpath_literal(name) + "]").front();
    zone_component_t c;
    c.name = name;
    c.priority = zone_queries::to_number<int>(get_attribute_value_as_string(node, "priority"), "priority");
    c.group = get_attribute_value(node, "group", "");
    check_group_name(c.group);
    std::ostringstream line;
    // setw pads the " [ priority = " text, not the name, so that text ends at column 35: a
    // 10-character name gives width 25. Beyond 21 characters the 14-character text no longer fits
    // and the column shifts right.
    const int width = 35 - static_cast<int>(name.size());
    line << name << std::setw(width > 0 ? width : 0) << " [ priority = " << std::setw(3) << c.priority;
    if (!c.group.empty()) line << "; group = " << c.group;
    line << " ]";
    VTLOG(debug_short) << "[  XML   ] " << line.str();
    list.push_back(std::move(c));
  }
  return list;
}
