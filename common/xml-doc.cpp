#include "common/xml-doc.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/utilities.hpp"

namespace common {
namespace {

const xmlChar* to_xml(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* from_xml(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Adds libxml2's last error to an exception; nothing when it holds none.
template <class E>
E& with_last_error(E& e) {
  if (const xmlError* err = xmlGetLastError()) {
    e << tag_xml_code(err->code);
    if (err->message) e << tag_xml_desc(err->message);
  }
  return e;
}

// libxml2 would print every parse error to standard error, quoting the
// document's bytes (a zone's, escape sequences and all); the error goes into
// the exception instead (with_last_error).
const int k_parse_options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool is_named_element(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name && strcasecmp(from_xml(node->name), name) == 0;
}

xmlAttrPtr find_attribute(xmlNodePtr node, const char* name) {
  for (xmlAttrPtr a = node->properties; a; a = a->next) {
    if (a->name && strcasecmp(from_xml(a->name), name) == 0) return a;
  }
  return nullptr;
}

// libxml2 keeps an attribute's value in its first child.
std::string attribute_text(xmlAttrPtr attr) {
  if (attr->children && attr->children->content) return from_xml(attr->children->content);
  return std::string();
}

[[noreturn]] void throw_file_too_large(const char* path) {
  BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path)
                                        << tag_error_desc("File is larger than " +
                                                          std::to_string(k_max_xml_file_size) + " bytes"));
}

// libxml2 asks for about 4000 bytes at a time; no more is handed over at
// once, so that it has little left to read after its first error.
const size_t k_chunk = 4096;

// Hands libxml2 the document's bytes as they are (its own file reader would
// inflate gzip and xz), a file no further than the cap, each chunk only
// after the markup scanner has read it. Nothing may be thrown through
// libxml2: a failure is kept and the read fails.
struct input_t {
  input_t(const char* path_, const xml_limits_t& limits) : path(path_), scanner(limits) {}

  const char* path;
  // A file, or else the buffer.
  input_file_t* file = nullptr;
  uint64_t left = k_max_xml_file_size;
  const char* data = nullptr;
  size_t size = 0;
  xml_markup_scanner_t scanner;
  xmlParserCtxtPtr ctxt = nullptr;
  std::exception_ptr error;
  // libxml2's error when the input stopped: what it reports at the end is
  // the end of input the stop made.
  bool stopped = false;
  int stop_code = 0;
  std::string stop_message;
};

int read_input(void* context, char* buffer, int size) {
  input_t& input = *static_cast<input_t*>(context);
  if (input.error || size < 0) return -1;
  // Past libxml2's first error the document fails whatever follows, and
  // libxml2 may read the rest otherwise than the scanner, which follows
  // well-formed markup only: it gets no more of it.
  if (!input.ctxt->wellFormed) {
    if (!input.stopped) {
      input.stopped = true;
      if (const xmlError* err = xmlCtxtGetLastError(input.ctxt)) {
        input.stop_code = err->code;
        if (err->message) input.stop_message = err->message;
      }
    }
    return 0;
  }
  try {
    const size_t wanted = std::min(static_cast<size_t>(size), k_chunk);
    size_t n = 0;
    if (input.file) {
      n = input.file->read(buffer, wanted);
      // The file may have grown since its size was checked.
      if (n > input.left) throw_file_too_large(input.path);
      input.left -= n;
    } else {
      n = std::min(wanted, input.size);
      std::memcpy(buffer, input.data, n);
      input.data += n;
      input.size -= n;
    }
    input.scanner.scan(buffer, n);
    return static_cast<int>(n);
  } catch (...) {
    input.error = std::current_exception();
    return -1;
  }
}

// A file that cannot be read is a bad document, as it was to libxml2's own
// reader.
[[noreturn]] void refuse_file(const char* path, const std::exception& read_error) {
  xml_parse_error e;
  e << tag_error_desc(error_description(read_error)) << tag_path(path_to_string(path));
  if (const int* err = get_tag<tag_errno_code>(read_error)) e << tag_errno_code(*err);
  BOOST_THROW_EXCEPTION(e);
}

xmlDocPtr parse_input(xmlParserCtxtPtr ctxt, input_t& input) {
  start_xml_library();
  input.ctxt = ctxt;
  xmlResetLastError();
  // The path only names the document; nothing is loaded from it.
  xmlDocPtr doc = xmlCtxtReadIO(ctxt, read_input, nullptr, &input, input.path, "UTF-8", k_parse_options);
  if (input.error) {
    if (doc) xmlFreeDoc(doc);
    try {
      std::rethrow_exception(input.error);
    } catch (xml_limit_error& e) {
      if (input.path) e << tag_path(path_to_string(input.path));
      throw;
    } catch (const std::exception& e) {
      if (!input.path) throw;
      refuse_file(input.path, e);
    }
  }
  if (!doc) {
    xml_parse_error e;
    if (input.path) e << tag_path(path_to_string(input.path));
    if (!input.stopped) BOOST_THROW_EXCEPTION(with_last_error(e));
    e << tag_xml_code(input.stop_code);
    if (!input.stop_message.empty()) e << tag_xml_desc(input.stop_message);
    BOOST_THROW_EXCEPTION(e);
  }
  return doc;
}

// Shuts libxml2 down at exit, after every document made since it started.
struct xml_library_guard_t {
  xml_library_guard_t() { xmlInitParser(); }
  ~xml_library_guard_t() { xmlCleanupParser(); }
};

}  // namespace

void start_xml_library() { static const xml_library_guard_t started; }

void xml_parser_deleter_t::operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }

xml_parser_ptr new_xml_parser() {
  start_xml_library();
  xml_parser_ptr parser(xmlNewParserCtxt());
  if (!parser) BOOST_THROW_EXCEPTION(std::bad_alloc());
  return parser;
}

xml_doc_t::xml_doc_t() { start_xml_library(); }

xml_doc_t::~xml_doc_t() {}

void xml_doc_t::reset_doc(xmlDocPtr doc) {
  if (doc) {
    doc_.reset(doc, &xmlFreeDoc);
  } else {
    doc_.reset();
  }
}

xmlDocPtr parse_xml_buffer(xmlParserCtxtPtr ctxt, const char* data, size_t size, const xml_limits_t& limits) {
  input_t input(nullptr, limits);
  input.data = data;
  input.size = size;
  return parse_input(ctxt, input);
}

xmlDocPtr parse_xml_file(xmlParserCtxtPtr ctxt, const char* path, const xml_limits_t& limits) {
  std::unique_ptr<input_file_t> file;
  try {
    file = std::make_unique<input_file_t>(path, true);
    if (file->size() > k_max_xml_file_size) throw_file_too_large(path);
  } catch (const std::exception& e) {
    refuse_file(path, e);
  }
  input_t input(path, limits);
  input.file = file.get();
  return parse_input(ctxt, input);
}

void xml_doc_t::load_buf(const char* data, size_t size, const xml_limits_t& limits) {
  doc_.reset();
  reset_doc(parse_xml_buffer(new_xml_parser().get(), data, size, limits));
}

void xml_doc_t::load_buf(const std::string& text, const xml_limits_t& limits) {
  load_buf(text.data(), text.size(), limits);
}

void xml_doc_t::load_file(const char* path, const xml_limits_t& limits) {
  VTLOG(debug) << "[  XML   ] " << "Parse file " << path_to_string(path);
  doc_.reset();
  reset_doc(parse_xml_file(new_xml_parser().get(), path, limits));
}

void xml_doc_t::save_to_file(const char* path) const {
  if (!doc_) {
    BOOST_THROW_EXCEPTION(xml_parse_error() << tag_error_desc_c("null document") << tag_path(path_to_string(path)));
  }
  xmlResetLastError();
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc_.get(), &buffer, &size, 1);
  std::unique_ptr<xmlChar, void (*)(void*)> guard(buffer, [](void* p) { xmlFree(p); });
  if (!buffer || size < 0) {
    xml_parse_error e;
    e << tag_error_desc_c("cannot serialise document") << tag_path(path_to_string(path));
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  vector2file(path, reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
}

bool xml_doc_t::has_attribute(xmlNodePtr node, const char* name) { return find_attribute(node, name) != nullptr; }

xmlNodePtr xml_doc_t::get_child(xmlNodePtr node, const char* name) {
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (is_named_element(c, name)) return c;
  }
  return nullptr;
}

std::vector<xmlNodePtr> xml_doc_t::get_children(xmlNodePtr node, const char* name) {
  std::vector<xmlNodePtr> result;
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (is_named_element(c, name)) result.push_back(c);
  }
  return result;
}

std::string xml_doc_t::get_attribute_value(xmlNodePtr node, const char* name, const char* default_value) {
  if (xmlAttrPtr a = find_attribute(node, name)) return attribute_text(a);
  return default_value ? std::string(default_value) : std::string();
}

std::string xml_doc_t::get_attribute_value_as_string(xmlNodePtr node, const char* name) {
  if (xmlAttrPtr a = find_attribute(node, name)) return attribute_text(a);
  BOOST_THROW_EXCEPTION(xml_parse_error() << tag_error_desc_c("cannot find attribute in node")
                                          << tag_xml_attr(name ? name : "")
                                          << tag_xml_node(node->name ? from_xml(node->name) : ""));
}

xml_attr_vec_t xml_doc_t::get_attributes(xmlNodePtr node) {
  xml_attr_vec_t result;
  for (xmlAttrPtr a = node->properties; a; a = a->next) {
    result.emplace_back(a->name ? from_xml(a->name) : "", attribute_text(a));
  }
  return result;
}

bool xml_doc_t::set_attribute(xml_attr_vec_t& attributes, const std::string& name, const std::string& value) {
  for (auto& a : attributes) {
    if (a.first == name) {
      a.second = value;
      return true;
    }
  }
  attributes.emplace_back(name, value);
  return false;
}

xmlNode* xml_doc_t::add_child(xmlNodePtr parent, const char* name) {
  xmlResetLastError();
  xmlNodePtr child = xmlNewChild(parent, nullptr, to_xml(name), nullptr);
  if (!child) {
    xml_parse_error e;
    e << tag_error_desc_c("cannot create child element");
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  return child;
}

xmlNode* xml_doc_t::add_child(xmlNodePtr parent, const char* name, const xml_attr_vec_t& attributes) {
  xmlNodePtr child = add_child(parent, name);
  for (const auto& a : attributes) {
    xmlResetLastError();
    if (!xmlNewProp(child, to_xml(a.first.c_str()), to_xml(a.second.c_str()))) {
      xml_parse_error e;
      e << tag_error_desc_c("cannot create and attributes object");
      BOOST_THROW_EXCEPTION(with_last_error(e));
    }
  }
  xmlNodeAddContent(parent, to_xml("\n"));
  return child;
}

}  // namespace common
