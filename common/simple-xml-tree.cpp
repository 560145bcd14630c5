#include "common/simple-xml-tree.hpp"

#include "common/exceptions.hpp"

simple_xml_attr_t::simple_xml_attr_t(const std::string& attr_name, const std::string& attr_value)
    : name(attr_name), value(attr_value), text(" " + attr_name + "=\"" + attr_value + "\"") {}

simple_xml_tree_t::simple_xml_tree_t(const std::string& text, int node_kind)
    : name(text), kind(node_kind), indent_width(2) {}
simple_xml_tree_t::~simple_xml_tree_t() {}
simple_xml_node_ptr simple_xml_tree_t::create_element(const std::string& n) {
  return simple_xml_node_ptr(new simple_xml_tree_t(n, kind_element));
}
std::list<simple_xml_node_ptr> simple_xml_tree_t::get_children(const std::string&) const { return {}; }
std::string simple_xml_tree_t::open_tag(int) const { return {}; }
std::string simple_xml_tree_t::close_tag(int) const { return {}; }
std::string simple_xml_tree_t::to_string(int) const { return {}; }

namespace common {
xml_doc2_t::xml_doc2_t() : encoding("UTF-8"), version("1.0") {}
xml_doc2_t::~xml_doc2_t() {}
simple_xml_node_ptr xml_doc2_t::get_root() const { return simple_xml_node_ptr(); }
std::string xml_doc2_t::get_root_name() const { return {}; }
simple_xml_node_ptr xml_doc2_t::create_root(const std::string&) { return simple_xml_node_ptr(); }
void xml_doc2_t::load_buf(const char*, size_t) {}
void xml_doc2_t::load_buf(const std::string&) {}
void xml_doc2_t::load_file(const char*) {}
void xml_doc2_t::load_file(const std::string&) {}
std::string xml_doc2_t::str() const { BOOST_THROW_EXCEPTION(xml_parse_error()); }
void xml_doc2_t::save_to_file(const char*) const { BOOST_THROW_EXCEPTION(xml_parse_error()); }
void xml_doc2_t::save_to_file(const std::string&) const { BOOST_THROW_EXCEPTION(xml_parse_error()); }
std::string xml_doc2_t::get_sign_buffer() const { return {}; }
}  // namespace common
