// XML documents parsed by libxml2 and the node helpers the engine reads and
// builds them with.
//
// libxml2 runs with parser options 0: entities are not substituted and no
// external DTD is loaded. Never add options that load external entities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "common/exceptions.hpp"
#include "common/xml-bounds.hpp"

namespace common {

// Starts libxml2 the first time it is called, in the calling thread; it is
// shut down at exit. Every document and query calls it, so a process that
// reads no XML never starts the library.
void start_xml_library();

// The largest file load_file reads. libxml2 is handed the file's own bytes,
// never its own file reader, which inflates gzip and xz files: a few
// kilobytes there could make gigabytes of tree.
constexpr uint64_t k_max_xml_file_size = uint64_t{64} << 20;

struct xml_parser_deleter_t {
  void operator()(xmlParserCtxtPtr parser) const;
};
typedef std::unique_ptr<xmlParserCtxt, xml_parser_deleter_t> xml_parser_ptr;
// A new parser context; std::bad_alloc when libxml2 cannot make one.
xml_parser_ptr new_xml_parser();

// Parse a document as load_buf and load_file do, with the parser context's
// SAX handler as the caller set it (a new context builds the tree). The
// caller frees the document libxml2 returns; failures as those of the loads.
xmlDocPtr parse_xml_buffer(xmlParserCtxtPtr ctxt, const char* data, size_t size, const xml_limits_t& limits);
xmlDocPtr parse_xml_file(xmlParserCtxtPtr ctxt, const char* path, const xml_limits_t& limits);

// (name, value) pairs in document or creation order.
typedef std::vector<std::pair<std::string, std::string>> xml_attr_vec_t;

class xml_doc_t : boost::noncopyable {
 public:
  xml_doc_t();
  virtual ~xml_doc_t();

  // Each load replaces the held document; a failed load leaves none.
  // Failures: xml_parse_error with tag_xml_desc and tag_xml_code when libxml2
  // holds an error record (and tag_path for a file). A file is a regular file
  // of at most k_max_xml_file_size bytes; one that cannot be read or is
  // larger fails with the reason under tag_error_desc. Markup past the
  // limits fails with xml_limit_error before libxml2 parses it.
  void load_buf(const char* data, size_t size, const xml_limits_t& limits = k_xml_markup_limits);
  void load_buf(const std::string& text, const xml_limits_t& limits = k_xml_markup_limits);
  void load_file(const char* path, const xml_limits_t& limits = k_xml_markup_limits);
  // Indented dump of the document; write errors pass unchanged. Without a
  // document: xml_parse_error "null document" with tag_path.
  void save_to_file(const char* path) const;

  // The held document, null while there is none.
  xmlDocPtr get_doc() const { return doc_.get(); }
  // Takes ownership of a document built elsewhere (freed with xmlFreeDoc);
  // null drops the held one.
  void reset_doc(xmlDocPtr doc);

  // Node helpers. Names are compared without regard to case; the node
  // arguments must not be null.
  static bool has_attribute(xmlNodePtr node, const char* name);
  // First element child of that name, or null.
  static xmlNodePtr get_child(xmlNodePtr node, const char* name);
  // Every element child of that name in document order.
  static std::vector<xmlNodePtr> get_children(xmlNodePtr node, const char* name);
  // "" for an attribute without text; default_value when the attribute is
  // missing.
  static std::string get_attribute_value(xmlNodePtr node, const char* name, const char* default_value);
  // As get_attribute_value; a missing attribute raises xml_parse_error
  // "cannot find attribute in node" with tag_xml_attr and tag_xml_node.
  static std::string get_attribute_value_as_string(xmlNodePtr node, const char* name);
  static xml_attr_vec_t get_attributes(xmlNodePtr node);
  // Case counts here: the first pair named exactly `name` takes the value
  // (true), else the pair is appended (false).
  static bool set_attribute(xml_attr_vec_t& attributes, const std::string& name, const std::string& value);
  // A new last child element.
  static xmlNode* add_child(xmlNodePtr parent, const char* name);
  // A new last child element with these attributes, followed in the parent by
  // a text node holding a line break.
  static xmlNode* add_child(xmlNodePtr parent, const char* name, const xml_attr_vec_t& attributes);

 protected:
  // Derived documents read and replace this directly.
  boost::shared_ptr<xmlDoc> doc_;
};

}  // namespace common
