/*
 * Runs XPath queries through xpath_t on a small document and checks both the results and the
 * errors. eval_xpath accepts only a node set with at least one node and keeps the result alive
 * through the holder, while eval_xpath_raw returns a result of any type. Such raw results go to
 * convert_xpath_obj, which turns them into int, string or bool. Errors carry the query, which
 * tests compare with the one they sent.
 */
#include "common/xml-xpath.hpp"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "common/xml-doc.hpp"
#include "support/error-text.hpp"

namespace {

// The attribute values are picked for the conversions: a negative fraction, a number beyond int,
// two spellings of a truth value and a word that is none.
const char* const kDoc =
    "<versions>"
    "<version name=\"12.1\" size=\"4096\" big=\"1e12\" flag=\"Off\" word=\"maybe\">first</version>"
    "<version name=\"12.2\" size=\"-7.9\" flag=\"YES\"> 42 </version>"
    "</versions>";

// Each test builds its xpath_t locally, so it is gone before doc_, whose tree it uses.
class XPath : public ::testing::Test {
 protected:
  void SetUp() override { doc_.load_buf(std::string(kDoc)); }

  common::xml_doc_t doc_;
};

using test_support::error_text;

TEST_F(XPath, NodeSetResults) {
  common::xpath_t xpath(doc_.get_doc());
  common::xpath_object_ptr_t holder;
  // The set is part of the result object in holder, so it is valid only as long as holder keeps
  // that object.
  xmlNodeSet* set = xpath.eval_xpath("/versions/version", holder);
  ASSERT_NE(nullptr, set);
  EXPECT_EQ(2, set->nodeNr);
  EXPECT_EQ("12.2", common::xml_doc_t::get_attribute_value(set->nodeTab[1], "name", ""));

  // Errors leave the holder as it was.
  common::xpath_object_ptr_t kept = holder;
  try {
    xpath.eval_xpath("count(/versions/version)", holder);
    FAIL();
  } catch (const common::xml_empty_node_error&) {
    FAIL() << "a number is not an empty node set";
  } catch (const common::xml_parse_error& e) {
    EXPECT_EQ("not nodeset result", error_text(e));
    EXPECT_EQ("count(/versions/version)", *common::get_tag<common::tag_xml_xpath_query>(e));
  }
  try {
    xpath.eval_xpath("/versions/version[@name=\"13.0\"]", holder);
    FAIL();
  } catch (const common::xml_empty_node_error& e) {
    EXPECT_EQ("empty result", error_text(e));
    EXPECT_EQ("/versions/version[@name=\"13.0\"]", *common::get_tag<common::tag_xml_xpath_query>(e));
  }
  // Neither the wrong type nor the empty result replaced the object from the first query.
  EXPECT_EQ(kept, holder);
  try {
    // A malformed query throws assert_error, a different type from the errors for results that do
    // not fit.
    xpath.eval_xpath_raw("/versions/[");
    FAIL();
  } catch (const common::assert_error& e) {
    EXPECT_EQ("invalid xpath expression", error_text(e));
    EXPECT_EQ("/versions/[", *common::get_tag<common::tag_xml_xpath_query>(e));
  }
}

TEST_F(XPath, ConversionToInt) {
  struct row {
    const char* query;
    int expected;
  };
  // The fraction is cut first and the range checked on what remains: 2147483647.9 becomes INT_MAX,
  // but 2147483648 does not fit. NaN, infinities and values out of range all give INT_MIN, so a
  // caller cannot tell them from a real -2147483648.
  const row rows[] = {
      {"count(/versions/version)", 2},
      {"count(/versions/missing)", 0},
      {"number(/versions/version[1]/@size)", 4096},
      {"number(/versions/version[2]/@size)", -7},       // truncated toward zero
      {"number(/versions/version[1]/@missing)", INT_MIN},  // NaN
      {"number(/versions/version[1]/@big)", INT_MIN},      // out of range
      {"/versions/version[2]", 42},                        // first node's text
      {"string(/versions/version[1]/@size)", 4096},
      {"-2147483648", INT_MIN},
      {"2147483647", INT_MAX},
      {"2147483647.9", INT_MAX},
      {"2147483648", INT_MIN},
      {"-2147483648.5", INT_MIN},
      {"-2147483649", INT_MIN},
      {"1 div 0", INT_MIN},
      {"-1 div 0", INT_MIN},
  };
  common::xpath_t xpath(doc_.get_doc());
  for (const row& r : rows) {
    common::xpath_object_ptr_t obj = xpath.eval_xpath_raw(r.query);
    EXPECT_EQ(r.expected, common::detail::convert_xpath_obj<int>(obj.get())) << r.query;
    // The caller's object is still intact after the conversion.
    EXPECT_EQ(r.expected, common::detail::convert_xpath_obj<int>(obj.get())) << r.query;
  }
}

TEST_F(XPath, ConversionToStringAndBool) {
  common::xpath_t xpath(doc_.get_doc());
  // The temporary result lives until the end of the full expression, so the raw pointer stays
  // valid during the conversion.
  auto str = [&](const char* q) { return common::detail::convert_xpath_obj<std::string>(xpath.eval_xpath_raw(q).get()); };
  auto truth = [&](const char* q) { return common::detail::convert_xpath_obj<bool>(xpath.eval_xpath_raw(q).get()); };

  EXPECT_EQ("12.1", str("string(/versions/version[1]/@name)"));
  EXPECT_EQ("", str("string(/versions/version[1]/@missing)"));
  EXPECT_EQ("first", str("/versions/version"));
  EXPECT_EQ("2", str("count(/versions/version)"));

  EXPECT_FALSE(truth("string(/versions/version[1]/@flag)"));
  EXPECT_TRUE(truth("string(/versions/version[2]/@flag)"));
  EXPECT_TRUE(truth("1"));
  // An unknown word and an empty text are both refused; neither counts as false.
  for (const char* q : {"string(/versions/version[1]/@word)", "string(/versions/version[1]/@missing)"}) {
    try {
      truth(q);
      FAIL() << q;
    } catch (const common::xml_parse_error& e) {
      EXPECT_EQ("not a bool", error_text(e)) << q;
    }
  }
}

TEST_F(XPath, ConversionOfEmptyNodeSetFails) {
  common::xpath_t xpath(doc_.get_doc());
  // The raw call lets an empty node set through, and only the conversion refuses it. string() of a
  // missing attribute differs: XPath has already made it an empty string.
  common::xpath_object_ptr_t obj = xpath.eval_xpath_raw("/versions/missing");
  auto expect_empty = [&](auto convert) {
    try {
      convert();
      FAIL();
    } catch (const common::xml_empty_node_error& e) {
      EXPECT_EQ("attempt to convert empty nodeset to number or string type", error_text(e));
    }
  };
  expect_empty([&] { common::detail::convert_xpath_obj<int>(obj.get()); });
  expect_empty([&] { common::detail::convert_xpath_obj<std::string>(obj.get()); });
  expect_empty([&] { common::detail::convert_xpath_obj<bool>(obj.get()); });
}

TEST_F(XPath, RegisteredNamespaceIsUsable) {
  common::xml_doc_t doc;
  doc.load_buf(std::string("<a xmlns=\"urn:x\"><b>1</b></a>"));
  common::xpath_t xpath(doc.get_doc());
  // In XPath 1.0 a name without a prefix means no namespace, so /a/b would find nothing here. The
  // prefix is free to choose; the URI has to match.
  xpath.register_ns("x", "urn:x");
  common::xpath_object_ptr_t holder;
  EXPECT_EQ(1, xpath.eval_xpath("/x:a/x:b", holder)->nodeNr);
}

}  // namespace
