#include "engine/zone-xml/zone-xml.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "common/logger.hpp"
#include "common/sign.hpp"
#include "common/utilities.hpp"
#include "common/word-text.hpp"
#include "engine/zone-xml/zone-queries.hpp"

std::string xpath_literal(const std::string& text) {
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  // Both quote kinds: join the pieces between double quotes with '"'.
  std::string out = "concat(";
  size_t start = 0;
  for (;;) {
    const size_t quote = text.find('"', start);
    out += "\"" + text.substr(start, quote - start) + "\"";
    if (quote == std::string::npos) break;
    out += ",'\"',";
    start = quote + 1;
  }
  return out + ")";
}

xmlNodePtr zone_xml_root(xmlDocPtr doc) {
  xmlNodePtr node = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!node) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null node"));
  return node;
}

namespace {

const char k_log[] = "[  XML   ] ";

// The elements of a path joined with "/"; "" is one empty element.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> elements;
  boost::split(elements, path, [](char ch) { return ch == '/'; });
  return elements;
}

const char* node_name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string attribute_text(const xmlAttr* attribute) {
  const xmlNode* first = attribute->children;
  return first && first->content ? reinterpret_cast<const char*>(first->content) : "";
}

// Markup whose meaning the canonical text does not capture: namespaces
// (readers match names without them), DTDs (defaults, entities), entity
// references (their replacement text is not what the canonical text holds)
// and attribute values holding ';'. The canonical text does not escape
// values, so with a ';' in one it no longer fixes the tree: the signed text
// of <file name="a" optional="yes"/><file name="b"/> is also that of a
// single file whose optional value swallows the second file.
const char* const k_uncovered_line =
    "File has a namespace, a DTD, an entity reference or a ';' in an attribute value; its sign cannot hold";

// Such markup in an element's own name and attributes.
const char* uncovered_in_element(const xmlNode* node) {
  if (node->ns || node->nsDef) return "a namespace";
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (a->ns) return "a namespace";
    for (const xmlNode* c = a->children; c; c = c->next) {
      if (c->type != XML_TEXT_NODE) return "an entity reference";
      if (c->content && std::strchr(reinterpret_cast<const char*>(c->content), ';')) {
        return "a ';' in an attribute value";
      }
    }
  }
  return nullptr;
}

const char* uncovered_markup(const xmlNode* node) {
  for (; node; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        if (const char* found = uncovered_in_element(node)) return found;
        if (const char* found = uncovered_markup(node->children)) return found;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      case XML_ENTITY_REF_NODE:
        return "an entity reference";
      default:
        return "markup other than elements, attributes, text and comments";
    }
  }
  return nullptr;
}

const char* uncovered_markup(xmlDocPtr doc) {
  if (doc->intSubset || doc->extSubset) return "a DTD";
  for (const xmlNode* n = doc->children; n; n = n->next) {
    if (n->type == XML_DTD_NODE) return "a DTD";
    if (n->type == XML_ENTITY_REF_NODE) return "an entity reference";
  }
  return uncovered_markup(xmlDocGetRootElement(doc));
}

bool is_sign(const xmlNode* node) { return std::strcmp(node_name(node), "sign") == 0; }

// The canonical text of an element without its children: its name, a blank
// and its attributes in brackets.
void append_head(std::string& text, const xmlNode* node) {
  text += node_name(node);
  text += ' ';
  if (!node->properties) return;
  text += '[';
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    text += reinterpret_cast<const char*>(a->name);
    text += '=';
    text += attribute_text(a);
    text += ';';
  }
  text += ']';
}

// Whether the signature text holds for the canonical text under the built-in
// key; logs one that does not.
bool signature_holds(const std::string& canonical, const std::string& value) {
  // A signature text damaged on the way is a bad signature like any other,
  // so that the next zone is tried.
  uint32_t words[8];
  const bool readable = value.size() == 128 && common::detail::parse_word_text(value.data(), 64, words) &&
                        common::detail::parse_word_text(value.data() + 64, 64, words);
  const bool valid = readable && common::check_sign(canonical, value, g_sign_public_key.x, g_sign_public_key.y);
  if (!valid) {
    VTLOG(debug_short) << k_log << "File has invalid sign. ["
                       << (value.size() > 50 ? value.substr(0, value.size() - 50) : std::string()) << "...] ";
  }
  return valid;
}

// The file tag's size field is 32 bits wide.
uint64_t read_size(const std::string& text) { return zone_queries::to_number<uint32_t>(text, "size"); }

void require_tag_size(uint64_t size, const boost::filesystem::path& file) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(xml_construct_error() << common::tag_error_desc_c("file is too large for the file tag")
                                                << common::tag_path(common::path_to_string(file)));
  }
}

[[noreturn]] void throw_wrong_sign() {
  BOOST_THROW_EXCEPTION(xml_wrong_sign_error() << common::tag_error_desc_c("invalid or not existing signature"));
}

std::atomic<uint64_t> g_unverified_node_limit{k_unverified_node_limit};

// The signature check of a document read as a stream: its canonical text is
// built element by element as libxml2 reads it, and each element is freed
// once it has ended, so that the check costs no more than the canonical
// text, a little less than the document's bytes. The rules are
// check_sign's.
struct streamed_check_t {
  std::string canonical;
  // Of the first sign child of the root that has one.
  std::string value;
  bool has_value = false;
  bool root_is_sign = false;
  const char* uncovered = nullptr;
  // Elements open, and the depth of the sign element being passed over (0
  // outside one).
  unsigned depth = 0;
  unsigned sign_depth = 0;
  // libxml2 could not make an element and stopped.
  bool out_of_memory = false;
};

streamed_check_t& check_of(void* parser) {
  return *static_cast<streamed_check_t*>(static_cast<xmlParserCtxtPtr>(parser)->_private);
}

void stream_start(void* parser, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                  const xmlChar** attributes) {
  // libxml2's own builder makes the element with its attributes as the tree
  // would hold them.
  const xmlNode* parent = static_cast<xmlParserCtxtPtr>(parser)->node;
  xmlSAX2StartElementNs(parser, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                        attributes);
  streamed_check_t& check = check_of(parser);
  const xmlNode* node = static_cast<xmlParserCtxtPtr>(parser)->node;
  if (!node || node == parent) {
    check.out_of_memory = true;
    return;
  }
  ++check.depth;
  if (!check.uncovered) check.uncovered = uncovered_in_element(node);
  const bool sign = is_sign(node);
  if (check.depth == 1) {
    check.root_is_sign = sign;
    append_head(check.canonical, node);
    return;
  }
  if (sign && check.depth == 2 && !check.has_value) {
    for (const xmlAttr* a = node->properties; a; a = a->next) {
      if (!a->ns && std::strcmp(reinterpret_cast<const char*>(a->name), "value") == 0) {
        check.value = attribute_text(a);
        check.has_value = true;
        break;
      }
    }
  }
  if (check.sign_depth != 0) return;
  if (sign) {
    check.sign_depth = check.depth;
    return;
  }
  check.canonical += '(';
  append_head(check.canonical, node);
}

void stream_end(void* parser, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  streamed_check_t& check = check_of(parser);
  const xmlNodePtr node = static_cast<xmlParserCtxtPtr>(parser)->node;
  xmlSAX2EndElementNs(parser, localname, prefix, uri);
  if (check.out_of_memory) return;
  if (check.depth > 1) {
    if (check.sign_depth == 0) {
      check.canonical += ')';
    } else if (check.sign_depth == check.depth) {
      check.sign_depth = 0;
    }
    // Its children went before it; the root, which holds it, stays.
    xmlUnlinkNode(node);
    xmlFreeNode(node);
  }
  --check.depth;
}

void stream_reference(void* parser, const xmlChar*) { check_of(parser).uncovered = "an entity reference"; }
void stream_text(void*, const xmlChar*, int) {}
void stream_comment(void*, const xmlChar*) {}
void stream_pi(void*, const xmlChar*, const xmlChar*) {}

}  // namespace

uint64_t unverified_node_limit() { return g_unverified_node_limit.load(); }
void set_unverified_node_limit(uint64_t nodes) { g_unverified_node_limit.store(nodes); }

zone_xml_t::zone_xml_t(const boost::filesystem::path& path, bool verify) {
  source_t source;
  source.path = common::path_to_string(path);
  load(source, verify);
}

zone_xml_t::zone_xml_t(const std::string& text, bool verify) {
  source_t source;
  source.data = text.data();
  source.size = text.size();
  load(source, verify);
}

zone_xml_t::zone_xml_t(const char* data, unsigned int size, bool verify) {
  source_t source;
  source.data = data;
  source.size = size;
  load(source, verify);
}

void zone_xml_t::load_with(const source_t& source, const common::xml_limits_t& limits) {
  if (source.path.empty()) {
    load_buf(source.data, source.size, limits);
  } else {
    load_file(source.path.c_str(), limits);
  }
}

void zone_xml_t::load(const source_t& source, bool verify) {
  if (!verify) {
    load_with(source, common::k_xml_markup_limits);
    return;
  }
  // Unverified bytes: no document type declaration, whose entities and
  // defaults the markup bounds cannot see, and a tree of bounded size.
  common::xml_limits_t limits = common::k_xml_markup_limits;
  limits.refuse_doctype = true;
  limits.max_nodes = unverified_node_limit();
  try {
    load_with(source, limits);
  } catch (const common::xml_limit_error& e) {
    const common::xml_limit_t* limit = common::get_tag<common::tag_xml_limit>(e);
    if (limit && *limit == common::xml_limit_t::doctype) {
      VTLOG(debug_short) << k_log << k_uncovered_line;
      throw_wrong_sign();
    }
    if (!limit || *limit != common::xml_limit_t::nodes) throw;
    VTLOG(debug_short) << k_log << "Document of more than " << limits.max_nodes
                       << " nodes: its signature is checked before it is built";
    limits.max_nodes = 0;
    check_streamed(source, limits);
    load_with(source, limits);
  }
  verify_if(true);
}

void zone_xml_t::check_streamed(const source_t& source, const common::xml_limits_t& limits) {
  const common::xml_parser_ptr parser = common::new_xml_parser();
  xmlSAXHandler& sax = *parser->sax;
  sax.startElementNs = stream_start;
  sax.endElementNs = stream_end;
  sax.reference = stream_reference;
  sax.characters = stream_text;
  sax.ignorableWhitespace = stream_text;
  sax.cdataBlock = stream_text;
  sax.comment = stream_comment;
  sax.processingInstruction = stream_pi;
  streamed_check_t check;
  boost::system::error_code ec;
  const uint64_t size = source.path.empty() ? source.size : boost::filesystem::file_size(source.path, ec);
  if (!ec) check.canonical.reserve(static_cast<size_t>(std::min(size, common::k_max_xml_file_size)));
  parser->_private = &check;
  const xmlDocPtr doc = source.path.empty()
                            ? common::parse_xml_buffer(parser.get(), source.data, source.size, limits)
                            : common::parse_xml_file(parser.get(), source.path.c_str(), limits);
  if (doc->intSubset || doc->extSubset) check.uncovered = "a DTD";
  xmlFreeDoc(doc);
  if (check.out_of_memory) BOOST_THROW_EXCEPTION(std::bad_alloc());
  if (!check.has_value || check.root_is_sign) throw_wrong_sign();
  if (check.uncovered) {
    VTLOG(debug_short) << k_log << k_uncovered_line;
    throw_wrong_sign();
  }
  if (!signature_holds(check.canonical, check.value)) throw_wrong_sign();
}

void zone_xml_t::verify_if(bool verify) {
  if (verify && !check_sign()) throw_wrong_sign();
}

xmlNodePtr zone_xml_t::root() const { return zone_xml_root(doc_.get()); }

bool zone_xml_t::check_sign() {
  if (zone_queries::eval_int(doc_.get(), "count(/*/sign[@value])") == 0) return false;
  // A root named sign leaves nothing to sign: its canonical text is empty.
  if (is_sign(root())) return false;
  if (uncovered_markup(doc_.get())) {
    VTLOG(debug_short) << k_log << k_uncovered_line;
    return false;
  }
  return signature_holds(get_buffer_for_sign(),
                         zone_queries::eval_string(doc_.get(), "string(/*/sign[@value][1]/@value)"));
}

const char* zone_xml_t::why_never_verifies() const {
  if (!doc_) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null document"));
  if (is_sign(root())) return "a root element named sign";
  return uncovered_markup(doc_.get());
}

std::string zone_xml_t::get_buffer_for_sign() const {
  if (!doc_) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null document"));
  return get_buffer_for_sign_int(xmlDocGetRootElement(doc_.get()));
}

std::string zone_xml_t::get_buffer_for_sign_int(xmlNodePtr node) {
  if (!node) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null node"));
  if (is_sign(node)) return std::string();
  std::string text;
  append_head(text, node);
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string inner = get_buffer_for_sign_int(child);
    if (!inner.empty()) text += "(" + inner + ")";
  }
  return text;
}

void zone_xml_t::sign_itself(const uint32_t private_key[8]) {
  if (!doc_) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null document"));
  const std::string signature = common::make_sign(get_buffer_for_sign(), private_key);
  if (zone_queries::eval_int(doc_.get(), "count(/*/sign)") != 0) {
    VTLOG(debug_short) << k_log << "<sign> node exists, change attributes";
    xmlNodePtr sign = zone_queries::nodes(doc_.get(), "/*/sign[1]").front();
    xmlSetProp(sign, BAD_CAST "value", BAD_CAST signature.c_str());
  } else {
    VTLOG(debug_short) << k_log << "<sign> node doesn`t exist, create one";
    add_child(root(), "sign", {{"value", signature}});
  }
  VTLOG(debug_short) << k_log << "Document signed as " << signature;
}

void zone_xml_t::read_file_tags(const char* query, f_analyze_file_tag_t& reader, bool allow_empty) {
  std::vector<xmlNodePtr> nodes;
  try {
    nodes = zone_queries::nodes(doc_.get(), query);
  } catch (const common::xml_empty_node_error&) {
    if (allow_empty) return;
    throw;
  }
  for (xmlNodePtr node : nodes) reader(node);
}

zone_file_list_t zone_xml_t::get_files() {
  zone_file_list_t files;
  f_analyze_file_tag_t reader(files);
  read_file_tags("/*/file[@name and @size and @hash]", reader, true);
  return files;
}

zone_xml_t::f_analyze_file_tag_t::f_analyze_file_tag_t(zone_file_list_t& out, zone_name_use_t name_use)
    : files(&out), use(name_use) {}

zone_xml_t::f_analyze_file_tag_t::f_analyze_file_tag_t(zone_file_list_t& out, const std::string& arch,
                                                       const std::string& plat)
    : files(&out),
      architecture(arch),
      platform(plat),
      filter(arch + "/" + plat),
      use(zone_name_use_t::component_file) {}

bool zone_xml_t::f_analyze_file_tag_t::do_we_need_this_file(const std::string& name) const {
  // The "common/" of a revision file, as the names rule finds it.
  const size_t c = common_folder_position(name);
  const size_t s = name.rfind('/');
  if (s == std::string::npos || c == 0) return true;
  if (s == 0) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error() << common::tag_error_desc_c("leading slash in path")
                                                    << common::tag_path(printable_name(name)));
  }
  if (c == std::string::npos) {
    BOOST_THROW_EXCEPTION(common::xml_parse_error()
                          << common::tag_error_desc_c("there is no common directory in path")
                          << common::tag_path(printable_name(name)));
  }
  // The folders before the last "common/" must agree with the filter's
  // architecture and platform element by element, over the shorter of the
  // two: x86/common/ and x86/unix/extra/common/ suit x86/unix, x86/unixware/
  // does not.
  const std::vector<std::string> folders = split_path(name.substr(0, c - 1));
  const std::vector<std::string> wanted = split_path(filter);
  const size_t n = std::min(folders.size(), wanted.size());
  return std::equal(folders.begin(), folders.begin() + n, wanted.begin());
}

void zone_xml_t::f_analyze_file_tag_t::operator()(xmlNodePtr node) {
  zone_file_t f;
  f.name = get_attribute_value_as_string(node, "name");
  f.size = read_size(get_attribute_value_as_string(node, "size"));
  f.hash = get_attribute_value_as_string(node, "hash");
  f.optional = get_attribute_value(node, "optional", "") == "yes";
  // Checked before anything else reads the name, so that no error or log
  // line shows it unchecked.
  check_zone_file_name(f.name, use);
  if (!filter.empty() && !do_we_need_this_file(f.name)) return;
  if (xmlNodePtr lzma = get_child(node, "lzma")) {
    f.lzma_name = get_attribute_value_as_string(lzma, "name");
    f.lzma_size = read_size(get_attribute_value_as_string(lzma, "size"));
    f.lzma_hash = get_attribute_value_as_string(lzma, "hash");
    check_zone_file_name(f.lzma_name, use);
  }
  for (xmlNodePtr patch : get_children(node, "patch")) {
    zone_patch_t p;
    p.name = get_attribute_value_as_string(patch, "name");
    p.size = read_size(get_attribute_value_as_string(patch, "size"));
    p.hash = get_attribute_value_as_string(patch, "hash");
    p.hash_for_patch = get_attribute_value_as_string(patch, "hash_for_patch");
    check_zone_file_name(p.name, use);
    f.patches.push_back(std::move(p));
  }
  files->push_back(std::move(f));
}

void zone_xml_t::add_file_tag_int(xmlNodePtr parent, const boost::filesystem::path& file, const std::string& prefix,
                                  uint64_t size, const std::string& hash, const std::string& lzma_name,
                                  uint64_t lzma_size, const std::string& lzma_hash,
                                  const std::vector<zone_patch_t>& patches,
                                  const std::string& patch_prefix) {
  if (!parent) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null node"));
  if (boost::filesystem::is_directory(file)) {
    BOOST_THROW_EXCEPTION(common::assert_error()
                          << common::tag_error_desc_c("attempt to add file tag for directory")
                          << common::tag_path(common::path_to_string(file)));
  }
  require_tag_size(size, file);
  const bool packed = !lzma_name.empty() && lzma_size != 0;
  if (packed) require_tag_size(lzma_size, file);
  for (const auto& p : patches) require_tag_size(p.size, file);

  xmlNodePtr tag = add_child(parent, "file",
                             {{"name", prefix + common::path_to_string(file.filename())},
                              {"size", std::to_string(size)},
                              {"hash", hash}});
  xmlNodeAddContent(tag, BAD_CAST "\n");
  if (packed) {
    add_child(tag, "lzma",
              {{"name", prefix + lzma_name}, {"size", std::to_string(lzma_size)}, {"hash", lzma_hash}});
  }
  const std::string& names_prefix = patch_prefix.empty() ? prefix : patch_prefix;
  for (const auto& p : patches) {
    add_child(tag, "patch",
              {{"name", names_prefix + p.name},
               {"size", std::to_string(p.size)},
               {"hash", p.hash},
               {"hash_for_patch", p.hash_for_patch}});
  }
  xmlNodeAddContent(parent, BAD_CAST "\n");
}

void zone_xml_t::add_file_tag(const boost::filesystem::path& file, uint64_t size, const std::string& hash,
                              const std::string& lzma_name, uint64_t lzma_size, const std::string& lzma_hash) {
  add_file_tag_int(root(), file, "", size, hash, lzma_name, lzma_size, lzma_hash, {}, "");
}
