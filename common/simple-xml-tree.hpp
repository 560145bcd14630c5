// The small XML layer of our own: shared nodes, a writer with a fixed layout
// and the document that saves and loads them (repodb.xml is kept this way).
//
// Nothing is escaped on writing and nothing is decoded on reading, so the
// writer refuses a tree that would read back as something else (a double
// quote in a value, "<" in a text, a name the reader would cut short).
#pragma once

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/shared_ptr.hpp>

namespace common {
class xml_doc2_t;
}

template <class CharT>
class simple_xml_t;

// One attribute: its name, its value and the text the writer puts out,
// ` name="value"`, made when the attribute is created.
struct simple_xml_attr_t {
  simple_xml_attr_t(const std::string& attr_name, const std::string& attr_value);

  std::string name;
  std::string value;
  std::string text;
};

class simple_xml_tree_t;
typedef boost::shared_ptr<simple_xml_tree_t> simple_xml_node_ptr;

class simple_xml_tree_t {
 public:
  enum kind_t { kind_element = 0, kind_text = 1, kind_comment = 2, kind_declaration = 3, kind_none = 255 };

  // The text is trimmed of " \r\t\n" at both ends unless it is made of
  // nothing else.
  simple_xml_tree_t(const std::string& text, int node_kind);
  virtual ~simple_xml_tree_t();

  static simple_xml_node_ptr create_element(const std::string& name);

  // Children named exactly `child_name`, in order.
  std::list<simple_xml_node_ptr> get_children(const std::string& child_name) const;

  // The first attribute named exactly `attr_name`, converted to T;
  // default_value when there is none or it does not convert.
  template <class T>
  T get_attribute(const std::string& attr_name, const T& default_value) const {
    for (const auto& a : attributes) {
      if (a.name != attr_name) continue;
      try {
        return boost::lexical_cast<T>(a.value);
      } catch (const boost::bad_lexical_cast&) {
        return default_value;
      }
    }
    return default_value;
  }

  // Appends an attribute; one of the same name is not replaced.
  template <class T>
  void add_attribute(const std::string& attr_name, const T& value) {
    std::ostringstream s;
    s << value;
    attributes.emplace_back(attr_name, s.str());
  }

  // Appends a text (kind_text) or comment (kind_comment) child.
  template <class T>
  void add_child(const T& text, int child_kind) {
    std::ostringstream s;
    s << text;
    children.push_back(simple_xml_node_ptr(new simple_xml_tree_t(s.str(), child_kind)));
  }

  // The writer's pieces at a nesting depth.
  std::string open_tag(int depth) const;
  std::string close_tag(int depth) const;
  std::string to_string(int depth) const;

  // Child elements may be appended here directly.
  std::vector<simple_xml_node_ptr> children;
  // Element name, or the text of a text or comment node.
  std::string name;
  int kind;
  // Spaces per nesting level.
  int indent_width;
  std::vector<simple_xml_attr_t> attributes;
};

namespace common {

class xml_doc2_t : boost::noncopyable {
 public:
  xml_doc2_t();
  virtual ~xml_doc2_t();

  // The first top-level node whatever its kind; for an empty document a new
  // kind_none node that is not added.
  simple_xml_node_ptr get_root() const;
  // The first node's name when it is an element, else "".
  std::string get_root_name() const;
  // Replaces every node by one element of that name.
  simple_xml_node_ptr create_root(const std::string& name);

  // Replace the nodes by those parsed from the bytes (a null `data` does
  // nothing). Parse errors are simple_xml_t<char>::xml_common_exception; after
  // one the document holds the top-level nodes completed before it.
  void load_buf(const char* data, size_t size);
  void load_buf(const std::string& text);
  void load_file(const char* path);
  void load_file(const std::string& path);

  // The document's text: declaration line, then every node. An empty document
  // or a tree that would not read back the same raises xml_parse_error.
  std::string str() const;
  // Writes str() to a temporary file beside the path and renames it into
  // place, so the previous file survives any failure.
  void save_to_file(const char* path) const;
  void save_to_file(const std::string& path) const;

  // Canonical text of the first node's subtree, "sign" elements left out.
  std::string get_sign_buffer() const;

  // The parse entry of the loads: nodes replaced, a leading declaration taken
  // as encoding and version and removed.
  static void parse(xml_doc2_t& document, simple_xml_t<char>& parser);

  std::list<simple_xml_node_ptr> nodes;
  std::string encoding;
  std::string version;
};

}  // namespace common
