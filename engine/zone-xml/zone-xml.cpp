#include "engine/zone-xml/zone-xml.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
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
const char* uncovered_markup(const xmlNode* node) {
  for (; node; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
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

// The file tag's size field is 32 bits wide.
uint64_t read_size(const std::string& text) { return zone_queries::to_number<uint32_t>(text, "size"); }

void require_tag_size(uint64_t size, const boost::filesystem::path& file) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(xml_construct_error() << common::tag_error_desc_c("file is too large for the file tag")
                                                << common::tag_path(common::path_to_string(file)));
  }
}

}  // namespace

zone_xml_t::zone_xml_t(const boost::filesystem::path& path, bool verify) {
  load_file(common::path_to_string(path).c_str());
  verify_if(verify);
}

zone_xml_t::zone_xml_t(const std::string& text, bool verify) {
  load_buf(text);
  verify_if(verify);
}

zone_xml_t::zone_xml_t(const char* data, unsigned int size, bool verify) {
  load_buf(data, size);
  verify_if(verify);
}

void zone_xml_t::verify_if(bool verify) {
  if (verify && !check_sign()) {
    BOOST_THROW_EXCEPTION(xml_wrong_sign_error() << common::tag_error_desc_c("invalid or not existing signature"));
  }
}

xmlNodePtr zone_xml_t::root() const { return zone_xml_root(doc_.get()); }

bool zone_xml_t::check_sign() {
  if (zone_queries::eval_int(doc_.get(), "count(/*/sign[@value])") == 0) return false;
  // A root named sign leaves nothing to sign: its canonical text is empty.
  if (std::strcmp(node_name(root()), "sign") == 0) return false;
  if (uncovered_markup(doc_.get())) {
    VTLOG(debug_short) << k_log << "File has a namespace, a DTD, an entity reference or a ';' in an attribute value; its sign cannot hold";
    return false;
  }
  const std::string canonical = get_buffer_for_sign();
  const std::string value = zone_queries::eval_string(doc_.get(), "string(/*/sign[@value][1]/@value)");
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

const char* zone_xml_t::why_never_verifies() const {
  if (!doc_) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null document"));
  if (std::strcmp(node_name(root()), "sign") == 0) return "a root element named sign";
  return uncovered_markup(doc_.get());
}

std::string zone_xml_t::get_buffer_for_sign() const {
  if (!doc_) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null document"));
  return get_buffer_for_sign_int(xmlDocGetRootElement(doc_.get()));
}

std::string zone_xml_t::get_buffer_for_sign_int(xmlNodePtr node) {
  if (!node) BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("null node"));
  if (std::strcmp(node_name(node), "sign") == 0) return std::string();
  std::string text = node_name(node);
  text += ' ';
  if (node->properties) {
    text += '[';
    for (const xmlAttr* a = node->properties; a; a = a->next) {
      text += reinterpret_cast<const char*>(a->name);
      text += '=';
      text += attribute_text(a);
      text += ';';
    }
    text += ']';
  }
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
