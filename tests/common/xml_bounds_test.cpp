#include "common/xml-bounds.hpp"

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "common/xml-doc.hpp"
#include "support/error-text.hpp"
#include "support/temp-dir.hpp"

namespace {

using common::xml_limits_t;

// An element named a with n attributes b0 ... of empty values.
std::string attributes(int n, const char* quote = "\"") {
  std::string text = "<a";
  for (int i = 0; i < n; ++i) text += " b" + std::to_string(i) + "=" + quote + quote;
  return text + "/>";
}

std::string nested(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "<a>";
  for (int i = 0; i < n; ++i) text += "</a>";
  return text;
}

std::string repeat(const std::string& unit, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += unit;
  return text;
}

// "ok", the limit a load broke ("attributes", "depth", "nodes",
// "doctype"), or "xml" for any other parse error.
std::string outcome(const std::function<void()>& load) {
  try {
    load();
    return "ok";
  } catch (const common::xml_limit_error& e) {
    const common::xml_limit_t* limit = common::get_tag<common::tag_xml_limit>(e);
    if (!limit) return "limit without its kind";
    std::ostringstream out;
    out << *limit;
    return out.str();
  } catch (const common::xml_parse_error&) {
    return "xml";
  }
}

std::string outcome_of(const std::string& text, const xml_limits_t& limits) {
  return outcome([&] { common::xml_doc_t().load_buf(text, limits); });
}

// Every node of the tree under node, as the scanner counts them: elements,
// attributes with their texts, and every other node.
uint64_t tree_nodes(const xmlNode* node) {
  uint64_t n = 0;
  for (; node; node = node->next) {
    ++n;
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlAttr* a = node->properties; a; a = a->next) {
      ++n;
      for (const xmlNode* c = a->children; c; c = c->next) ++n;
    }
    n += tree_nodes(node->children);
  }
  return n;
}

const xml_limits_t k_markup = common::k_xml_markup_limits;

xml_limits_t with_nodes(uint64_t nodes) {
  xml_limits_t limits = k_markup;
  limits.max_nodes = nodes;
  return limits;
}

xml_limits_t refusing_doctype() {
  xml_limits_t limits = k_markup;
  limits.refuse_doctype = true;
  return limits;
}

// A document type declaration whose literals, comment and processing
// instruction hold what would end it, for a scanner that did not follow
// them.
const std::string k_doctype =
    "<!DOCTYPE r [<!ENTITY e \"]> <a\"> <!-- ]> ' --> <?p ]> \" ?> <!ATTLIST r v CDATA '>'> ]>";

TEST(XmlBounds, EachLimitHoldsAtItsValueAndRefusesPastIt) {
  const std::string hidden = attributes(100);
  const std::string many = attributes(65);
  const struct {
    const char* name;
    std::string text;
    xml_limits_t limits;
    const char* outcome;
  } rows[] = {
      {"64 attributes", attributes(64), k_markup, "ok"},
      {"65 attributes", many, k_markup, "attributes"},
      {"65 attributes in apostrophes", attributes(65, "'"), k_markup, "attributes"},
      {"65 attributes spaced around =", "<a" + repeat(" b = \"\"", 1) + [] {
         std::string more;
         for (int i = 0; i < 64; ++i) more += " c" + std::to_string(i) + " =\t''";
         return more;
       }() + "/>",
       k_markup, "attributes"},
      {"65 attributes on an element below the root", "<r>" + many + "</r>", k_markup, "attributes"},
      {"32 deep", nested(32), k_markup, "ok"},
      {"33 deep", nested(33), k_markup, "depth"},
      {"empty elements do not deepen", "<r>" + repeat("<a/>", 100) + "</r>", k_markup, "ok"},
      {"closed elements do not deepen", "<r>" + repeat("<a></a>", 100) + "</r>", k_markup, "ok"},
      // What looks like attributes and does not count.
      {"in a comment", "<r><!--" + hidden + "--></r>", k_markup, "ok"},
      {"in a CDATA section", "<r><![CDATA[" + hidden + "]]></r>", k_markup, "ok"},
      {"in a processing instruction", "<r><?p " + hidden + "?></r>", k_markup, "ok"},
      {"in a value", "<r v=\"" + repeat(" b=1 &amp; '>", 100) + "\"/>", k_markup, "ok"},
      {"in a value in apostrophes", "<r v='" + repeat(" b=\"1\" >", 100) + "'/>", k_markup, "ok"},
      {"in text", "<r>" + repeat(" b=1 \" ' >", 100) + "</r>", k_markup, "ok"},
      // What follows such markup counts.
      {"after a '>' in a value", "<r v=\">\"" + many.substr(2), k_markup, "attributes"},
      {"after a comment", "<r><!-- <a - > -->" + many + "</r>", k_markup, "attributes"},
      {"after a processing instruction", "<r><?p ? > ?>" + many + "</r>", k_markup, "attributes"},
      {"after a CDATA section", "<r><![CDATA[ ]] ]>]]>" + many + "</r>", k_markup, "attributes"},
      {"after a document type declaration", k_doctype + "<r" + many.substr(2), k_markup, "attributes"},
      {"a document type declaration", k_doctype + "<r/>", k_markup, "ok"},
      {"a document type declaration, refused", k_doctype + "<r/>", refusing_doctype(), "doctype"},
      {"a bare document type declaration, refused", "<!DOCTYPE r><r/>", refusing_doctype(), "doctype"},
      // r, a, "x", the comment, the instruction, the CDATA section, b, c
      // with its text, and the text "&".
      {"10 nodes", "<r><a/>x<!--c--><?p?><![CDATA[d]]><b c=\"1\"/>&amp;</r>", with_nodes(10), "ok"},
      {"10 nodes, 9 allowed", "<r><a/>x<!--c--><?p?><![CDATA[d]]><b c=\"1\"/>&amp;</r>", with_nodes(9), "nodes"},
      {"a node bound refuses a document type declaration", "<!DOCTYPE r><r/>", with_nodes(100), "doctype"},
      // An offending start tag across the end of the first chunk.
      {"across chunks", "<r><!--" + std::string(4060, ' ') + "-->" + many + "</r>", k_markup, "attributes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.outcome, outcome_of(row.text, row.limits));
    // Byte by byte, the scanner reads the same.
    common::xml_markup_scanner_t whole(row.limits), bytes(row.limits);
    const std::string whole_outcome = outcome([&] { whole.scan(row.text.data(), row.text.size()); });
    const std::string bytes_outcome = outcome([&] {
      for (char c : row.text) bytes.scan(&c, 1);
    });
    EXPECT_EQ(whole_outcome, bytes_outcome);
    EXPECT_EQ(whole.nodes(), bytes.nodes());
  }
}

// A processing instruction without a target hides the element after it from
// the scanner only: libxml2 fails the instruction and would then read the
// element. Nothing past libxml2's first error reaches it, so that error is
// the one reported.
TEST(XmlBounds, LibxmlGetsNothingPastItsFirstError) {
  const std::string text = "<r><? " + std::string(5000, ' ') + attributes(65) + "?></r>";
  try {
    common::xml_doc_t().load_buf(text);
    FAIL() << "loaded";
  } catch (const common::xml_limit_error&) {
    FAIL() << "the scanner saw the element";
  } catch (const common::xml_parse_error& e) {
    ASSERT_NE(nullptr, common::get_tag<common::tag_xml_code>(e));
    EXPECT_EQ(XML_ERR_PI_NOT_STARTED, *common::get_tag<common::tag_xml_code>(e));
  }
}

TEST(XmlBounds, AFileIsRefusedWithItsPath) {
  const test_support::temp_dir_t tmp;
  const std::string path = (tmp / "doc.xml").string();
  test_support::write_file(path, "<r>" + std::string(10000, ' ') + attributes(65) + "</r>");
  common::xml_doc_t doc;
  try {
    doc.load_file(path.c_str());
    FAIL() << "loaded";
  } catch (const common::xml_limit_error& e) {
    EXPECT_EQ("an element with more than 64 attributes", test_support::error_text(e));
    ASSERT_NE(nullptr, common::get_tag<common::tag_path>(e));
    EXPECT_EQ(path, *common::get_tag<common::tag_path>(e));
  }
  EXPECT_EQ(nullptr, doc.get_doc());
}

// The node bound stands for the tree's memory only while the scanner never
// counts fewer nodes than libxml2 builds.
TEST(XmlBounds, TheScannerCountsNoFewerNodesThanTheTreeHas) {
  const std::string texts[] = {
      "<r/>",
      "<?xml version=\"1.0\"?>\n<r a=\"1\" b='2'>\n  <f n=\"x\">\n<l v=\"\"/>\n</f>\n  text &amp; more &#65;\n</r>\n",
      "<r><a/>x<!--c--><?p?><![CDATA[d]]><b c=\"1\"/>&amp;</r>",
      "<r>" + repeat("<a b=\"1\" c=\"2\"/>x\n", 50) + repeat("<!--c-->", 20) + "</r>",
      "<r xmlns=\"urn:x\" xmlns:p=\"urn:y\"><p:a p:b=\"1\"/></r>",
      k_doctype + "<r v=\"1\">&#38;<a/></r>",
      "<versions><version name=\"12\"><timestamp value=\"1\"/><xml name=\"a\" hash=\"b\"/></version>"
      "<sign value=\"s\"/></versions>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    common::xml_doc_t doc;
    doc.load_buf(text);
    common::xml_markup_scanner_t scanner(k_markup);
    scanner.scan(text.data(), text.size());
    const uint64_t built = tree_nodes(xmlDocGetRootElement(doc.get_doc()));
    EXPECT_GE(scanner.nodes(), built);
    EXPECT_LE(scanner.nodes(), built + 8) << "counts far more than it should";
  }
}

}  // namespace
