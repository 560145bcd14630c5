/*
 * Builds XML node trees, writes them as indented text, and loads or saves whole documents. str
 * checks the tree with writable_check_t and then joins the to_string of the nodes, which puts an
 * element together from open_tag, its children and close_tag. Loading goes the other way, through
 * a simple_xml_t parser whose buffer is filled before xml_doc2_t::parse runs. save_to_file
 * replaces the target only after the complete text has been flushed, and get_sign_buffer gives a
 * separate, unindented text of the first node's subtree.
 */
#include "common/simple-xml-tree.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/simple-xml-parser.hpp"
#include "common/temp-names.hpp"

namespace {

const char* const blank_chars = " \r\t\n";

// Trimmed of blanks at both ends, unless made of nothing else.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(blank_chars);
  if (first == std::string::npos) return text;
  const size_t last = text.find_last_not_of(blank_chars);
  return text.substr(first, last - first + 1);
}

// For `<a x="1"><b>t</b><sign>z</sign></a>` the text is "a [x=1;](b (t ))". Attributes and
// children keep their order, so reordering them changes the result. A node of any kind named
// "sign" gives "", which leaves its whole subtree out.
std::string sign_text(const simple_xml_tree_t& node) {
  if (node.name == "sign") return std::string();
  std::string s = node.name + " ";
  if (!node.attributes.empty()) {
    s += "[";
    for (const auto& a : node.attributes) s += a.name + "=" + a.value + ";";
    s += "]";
  }
  for (const auto& child : node.children) {
    const std::string c = sign_text(*child);
    if (!c.empty()) s += "(" + c + ")";
  }
  return s;
}

// The writer escapes nothing and the reader decodes nothing, so a tree is
// written only when reading its text gives the same tree again.
class writable_check_t {
 public:
  // parse_document needs "<" at the start of a top-level node, which rules out text, and str puts
  // in the declaration itself.
  void top_level(const simple_xml_tree_t& node) {
    if (node.kind == simple_xml_tree_t::kind_element) {
      element(node, 0);
    } else if (node.kind == simple_xml_tree_t::kind_comment) {
      comment(node);
    } else {
      fail("cannot write this kind of node at the top level", node);
    }
  }

  // Only the double quote matters: read_value takes everything else up to the closing quote, "<"
  // and line breaks included.
  static void value(const std::string& text) {
    if (text.find('"') != std::string::npos) {
      BOOST_THROW_EXCEPTION(common::xml_parse_error()
                            << common::tag_xml_desc("cannot write attribute value with a double quote")
                            << common::tag_xml_node(text));
    }
  }

 private:
  [[noreturn]] static void fail(const char* why, const simple_xml_tree_t& node) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_xml_desc(why) << common::tag_xml_node(node.name));
  }

  // What the reader takes for a whole name: no terminator inside, not empty,
  // and for an element nothing that starts another token after "<".
  static bool good_name(const std::string& name, bool element) {
    if (name.empty() || name.find_first_of(" \r\n\t,\"'><=/?") != std::string::npos) return false;
    return !(element && name[0] == '!');
  }

  // The last test is for a text of blanks alone, which trimmed returns unchanged and the reader
  // would skip.
  static bool trimmed_text(const std::string& text) {
    return !text.empty() && trimmed(text) == text && text.find_first_not_of(blank_chars) != std::string::npos;
  }

  // Calls itself for child elements. The depth test comes first and uses the parser's own limit,
  // so the reader accepts whatever nesting passes here, and the recursion ends even in a tree that
  // contains itself.
  void element(const simple_xml_tree_t& node, int depth) {
    if (depth > simple_xml_t<char>::max_depth) fail("cannot write elements nested this deep", node);
    if (!good_name(node.name, true)) fail("cannot write element name", node);
    for (const auto& a : node.attributes) {
      if (!good_name(a.name, false)) fail("cannot write attribute name", node);
      value(a.value);
      // The writer puts out the text made with the attribute; a value changed
      // since would be checked here but not written.
      if (a.text != " " + a.name + "=\"" + a.value + "\"") fail("cannot write attribute changed after creation", node);
    }
    for (size_t i = 0; i < node.children.size(); ++i) {
      const simple_xml_tree_t& child = *node.children[i];
      switch (child.kind) {
        case simple_xml_tree_t::kind_element:
          element(child, depth + 1);
          break;
        case simple_xml_tree_t::kind_text:
          text(child, i == 0 ? nullptr : node.children[i - 1].get());
          break;
        case simple_xml_tree_t::kind_comment:
          comment(child);
          break;
        default:
          fail("cannot write this kind of node inside an element", child);
      }
    }
  }

  static void text(const simple_xml_tree_t& node, const simple_xml_tree_t* previous) {
    // to_string writes no children for a text, so they would be lost without notice.
    if (!node.children.empty()) fail("cannot write children of a text", node);
    if (!trimmed_text(node.name) || node.name.find('<') != std::string::npos) fail("cannot write text", node);
    if (previous) {
      // Two texts in a row read back as one.
      if (previous->kind == simple_xml_tree_t::kind_text) fail("cannot write adjacent texts", node);
      // After a child, these would be read as the end of a tag.
      const std::string& t = node.name;
      // As first child the same text is accepted, because read_text takes it straight after the
      // start tag's ">" without looking for tokens.
      if (t[0] == '>' || t.compare(0, 2, "/>") == 0 || t.compare(0, 2, "?>") == 0) fail("cannot write text", node);
    }
  }

  // An inner "-->" would end the comment early. The name must be trimmed because the blanks round
  // it are the writer's own and are dropped on reading.
  static void comment(const simple_xml_tree_t& node) {
    if (!node.children.empty()) fail("cannot write children of a comment", node);
    if (!trimmed_text(node.name) || node.name.find("-->") != std::string::npos) fail("cannot write comment", node);
  }
};

std::string describe(const std::exception& e) {
  const std::string d = common::error_description(e);
  return d.empty() ? std::string(e.what()) : d;
}

}  // namespace

simple_xml_attr_t::simple_xml_attr_t(const std::string& attr_name, const std::string& attr_value)
    : name(attr_name), value(attr_value), text(" " + attr_name + "=\"" + attr_value + "\"") {}

simple_xml_tree_t::simple_xml_tree_t(const std::string& text, int node_kind)
    : name(trimmed(text)), kind(node_kind), indent_width(2) {}

simple_xml_tree_t::~simple_xml_tree_t() {}

simple_xml_node_ptr simple_xml_tree_t::create_element(const std::string& element_name) {
  return simple_xml_node_ptr(new simple_xml_tree_t(element_name, kind_element));
}

// Compares names whatever the kind, so a text child that reads exactly `child_name` is returned
// too. The list shares its nodes with the tree, so changes made through it show there.
std::list<simple_xml_node_ptr> simple_xml_tree_t::get_children(const std::string& child_name) const {
  std::list<simple_xml_node_ptr> result;
  for (const auto& c : children) {
    if (c->name == child_name) result.push_back(c);
  }
  return result;
}

std::string simple_xml_tree_t::open_tag(int depth) const {
  std::string s(static_cast<size_t>(depth * indent_width), ' ');
  switch (kind) {
    case kind_text:
      s += name;
      break;
    case kind_comment:
      s += "<!-- " + name;
      break;
    case kind_declaration:
      s += "<?xml";
      for (const auto& a : attributes) s += a.text;
      break;
    case kind_element:
      s += "<" + name;
      for (const auto& a : attributes) s += a.text;
      // With no children this is the whole element, as in "<a/>", and close_tag tests the same
      // condition to add nothing.
      if (children.empty()) s += "/";
      s += ">";
      break;
    default:
      break;
  }
  return s;
}

std::string simple_xml_tree_t::close_tag(int depth) const {
  switch (kind) {
    case kind_comment:
      return " -->";
    case kind_declaration:
      return "?>";
    case kind_element:
      if (!children.empty()) return std::string(static_cast<size_t>(depth * indent_width), ' ') + "</" + name + ">";
      return std::string();
    default:
      return std::string();
  }
}

std::string simple_xml_tree_t::to_string(int depth) const {
  if (kind == kind_none) return close_tag(depth);
  if (kind != kind_element) return open_tag(depth) + close_tag(depth);

  bool one_line = false;
  if (children.size() == 1 && children[0]->kind == kind_text) {
    size_t sum = 0;
    for (const auto& a : attributes) sum += a.text.size() + 2;
    // The text counts double: with the name "a" and no attributes, 38 characters give 2 * 38 + 1 +
    // 2 = 79 and stay on one line, while 39 give 81 and get a line of their own.
    sum += 2 * children[0]->name.size() + name.size() + 2;
    one_line = sum <= 80;
  }
  const std::string open = open_tag(depth);
  std::string s = open;
  if (!one_line && !open.empty()) s += "\n";
  for (const auto& child : children) {
    // On one line the indentation is already in `open`, so the child and the end tag are asked for
    // at depth 0.
    s += child->to_string(one_line ? 0 : depth + 1);
    // A childless element has already ended its line, with the "\n" added after its tag; another
    // one here would leave an empty line.
    if (!one_line && (!child->children.empty() || child->kind != kind_element)) s += "\n";
  }
  s += close_tag(one_line ? 0 : depth);
  return s;
}

namespace common {

xml_doc2_t::xml_doc2_t() : encoding("UTF-8"), version("1.0") {}

xml_doc2_t::~xml_doc2_t() {}

simple_xml_node_ptr xml_doc2_t::get_root() const {
  if (nodes.empty()) return simple_xml_node_ptr(new simple_xml_tree_t("", simple_xml_tree_t::kind_none));
  return nodes.front();
}

std::string xml_doc2_t::get_root_name() const {
  if (!nodes.empty() && nodes.front()->kind == simple_xml_tree_t::kind_element) return nodes.front()->name;
  return std::string();
}

// encoding and version are left alone. Nodes that a caller still holds live on through their
// shared pointers.
simple_xml_node_ptr xml_doc2_t::create_root(const std::string& name) {
  nodes.clear();
  nodes.push_back(simple_xml_tree_t::create_element(name));
  return nodes.front();
}

void xml_doc2_t::load_buf(const char* data, size_t size) {
  if (!data) return;
  simple_xml_t<char> parser;
  parser.buffer.assign(data, data + size);
  parse(*this, parser);
}

void xml_doc2_t::load_buf(const std::string& text) { load_buf(text.data(), text.size()); }

// If reading the file throws, parse has not run and the old nodes are still there.
void xml_doc2_t::load_file(const char* path) {
  simple_xml_t<char> parser;
  file2vector(path, parser.buffer);
  parse(*this, parser);
}

void xml_doc2_t::load_file(const std::string& path) { load_file(path.c_str()); }

std::string xml_doc2_t::str() const {
  if (nodes.empty()) BOOST_THROW_EXCEPTION(xml_parse_error() << tag_xml_desc("null document"));
  writable_check_t check;
  writable_check_t::value(version);
  writable_check_t::value(encoding);
  for (const auto& node : nodes) check.top_level(*node);

  simple_xml_node_ptr declaration(new simple_xml_tree_t("", simple_xml_tree_t::kind_declaration));
  declaration->add_attribute("version", version);
  declaration->add_attribute("encoding", encoding);
  // The list is a copy, so the declaration does not enter the document's own nodes; the nodes
  // themselves are shared.
  std::list<simple_xml_node_ptr> all = nodes;
  all.push_front(declaration);
  std::string s;
  for (const auto& node : all) s += node->to_string(0) + "\n";
  return s;
}

void xml_doc2_t::save_to_file(const char* path) const {
  // Made first: a tree that cannot be written fails before any folder or file is touched.
  const std::string text = str();
  const boost::filesystem::path target(path);
  try {
    // A bare file name such as "a.xml" is refused, "./a.xml" is not. The error thrown here is
    // caught just below and becomes the xml_parse_error.
    if (target.parent_path().empty()) throw std::runtime_error("no directory part");
    boost::filesystem::create_directories(target.parent_path());
  } catch (const std::exception&) {
    BOOST_THROW_EXCEPTION(xml_parse_error() << tag_xml_desc("Error create parent directories!")
                                            << tag_xml_path(path));
  }
  // Written beside the target and renamed over it: a crash or a full disk
  // leaves the previous file as it was.
  const boost::filesystem::path temp = name_beside(target, save_temp_suffix);
  try {
    vector2file(temp.string().c_str(), text.data(), text.size());
    // Opened again only to flush it: the data must be on disk before the rename, or a crash could
    // leave the target's name on an incomplete file.
    const int fd = ::open(temp.string().c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) {
      // Kept before close, which may change errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc("fsync failed") << tag_errno_code(err));
    }
    ::close(fd);
    // Both names are in one folder, so the rename replaces the target in a single step instead of
    // copying.
    boost::filesystem::rename(temp, target);
  } catch (const std::exception& e) {
    // The error_code form does not throw, so a failed removal cannot hide the error being
    // reported.
    boost::system::error_code ignored;
    boost::filesystem::remove(temp, ignored);
    BOOST_THROW_EXCEPTION(xml_parse_error() << tag_error_desc(describe(e)) << tag_path(path));
  }
}

void xml_doc2_t::save_to_file(const std::string& path) const { save_to_file(path.c_str()); }

// For an empty document get_root gives a node with an empty name, and the result is a single
// blank, not an empty string.
std::string xml_doc2_t::get_sign_buffer() const { return sign_text(*get_root()); }

}  // namespace common
