#include "common/xml-doc.hpp"

#include <strings.h>

#include <cstdint>
#include <exception>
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

// Hands libxml2 a file's bytes as they are (its own file reader would
// inflate gzip and xz), no more than `left` of them. Nothing may be thrown
// through libxml2: a failure is kept and the read fails.
struct capped_reader_t {
  const char* path;
  input_file_t* file;
  uint64_t left;
  std::exception_ptr error;
};

int read_capped(void* context, char* buffer, int size) {
  capped_reader_t& reader = *static_cast<capped_reader_t*>(context);
  if (reader.error || size < 0) return -1;
  try {
    const size_t n = reader.file->read(buffer, static_cast<size_t>(size));
    // The file may have grown since its size was checked.
    if (n > reader.left) throw_file_too_large(reader.path);
    reader.left -= n;
    return static_cast<int>(n);
  } catch (...) {
    reader.error = std::current_exception();
    return -1;
  }
}

// Shuts libxml2 down at exit, after every document made since it started.
struct xml_library_guard_t {
  xml_library_guard_t() { xmlInitParser(); }
  ~xml_library_guard_t() { xmlCleanupParser(); }
};

}  // namespace

void start_xml_library() { static const xml_library_guard_t started; }

xml_doc_t::xml_doc_t() { start_xml_library(); }

xml_doc_t::~xml_doc_t() {}

void xml_doc_t::reset_doc(xmlDocPtr doc) {
  if (doc) {
    doc_.reset(doc, &xmlFreeDoc);
  } else {
    doc_.reset();
  }
}

void xml_doc_t::load_buf(const char* data, size_t size) {
  doc_.reset();
  xmlResetLastError();
  // Buffers beyond int range cannot be handed to libxml2 at all.
  xmlDocPtr doc = size > static_cast<size_t>(INT32_MAX)
                      ? nullptr
                      : xmlReadMemory(data, static_cast<int>(size), nullptr, "UTF-8", k_parse_options);
  if (!doc) {
    xml_parse_error e;
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  reset_doc(doc);
}

void xml_doc_t::load_buf(const std::string& text) { load_buf(text.data(), text.size()); }

void xml_doc_t::load_file(const char* path) {
  VTLOG(debug) << "[  XML   ] " << "Parse file " << path_to_string(path);
  doc_.reset();
  // As libxml2's own reader would have it: a file that cannot be read is a
  // bad document.
  const auto refuse = [path](const std::exception& read_error) {
    xml_parse_error e;
    e << tag_error_desc(error_description(read_error)) << tag_path(path_to_string(path));
    if (const int* err = get_tag<tag_errno_code>(read_error)) e << tag_errno_code(*err);
    BOOST_THROW_EXCEPTION(e);
  };
  std::unique_ptr<input_file_t> file;
  try {
    file = std::make_unique<input_file_t>(path, true);
    if (file->size() > k_max_xml_file_size) throw_file_too_large(path);
  } catch (const std::exception& e) {
    refuse(e);
  }
  capped_reader_t reader{path, file.get(), k_max_xml_file_size, nullptr};
  xmlResetLastError();
  // The path only names the document; nothing is loaded from it.
  xmlDocPtr doc = xmlReadIO(read_capped, nullptr, &reader, path, "UTF-8", k_parse_options);
  if (reader.error) {
    if (doc) xmlFreeDoc(doc);
    try {
      std::rethrow_exception(reader.error);
    } catch (const std::exception& e) {
      refuse(e);
    }
  }
  if (!doc) {
    xml_parse_error e;
    e << tag_path(path_to_string(path));
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  reset_doc(doc);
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
