/*
 * Checks how decimal text becomes a number, first by calling the conversion directly, then through
 * two document readers. The direct tests cover the values accepted at the edges of the integer
 * types, and the exception, with its two tags, that a refused text raises. The fixture tests write
 * signed documents holding one bad number each and expect the reader's getter to end in code 12.
 */
#include <cstdint>
#include <string>

#include "support/dev-key.hpp"
#include "zone-fixture.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/zone-queries.hpp"

namespace {

using zone_queries::to_number;

TEST(ZoneNumbers, DecimalTextsInRangeAreRead) {
  EXPECT_EQ(0u, to_number<uint32_t>("0", "size"));
  EXPECT_EQ(7u, to_number<uint32_t>("+7", "size"));
  EXPECT_EQ(7u, to_number<uint32_t>("007", "size"));
  // The largest uint32_t, 2^32 - 1; the table below refuses 4294967296, one more.
  EXPECT_EQ(4294967295u, to_number<uint32_t>("4294967295", "size"));
  EXPECT_EQ(18446744073709551615u, to_number<uint64_t>("18446744073709551615", "name"));
  EXPECT_EQ(-5, to_number<int>("-5", "priority"));
  EXPECT_EQ(12, to_number<int>("+12", "priority"));
}

TEST(ZoneNumbers, MalformedTextsMakeABadXmlFile) {
  // is_signed picks the target type, so "-1" fails as uint32_t while "-2147483649" fails as int,
  // one below its minimum.
  const struct {
    const char* text;
    bool is_signed;
  } rows[] = {
      {"", false},   {"+", false},   {"-", true},          {"+-1", true},         {" 1", false},
      {"1 ", false}, {"1e3", false}, {"0x10", false},      {"-1", false},         {"4294967296", false},
      {"1.5", true}, {"--1", true},  {"2147483648", true}, {"-2147483649", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\"");
    try {
      if (r.is_signed) {
        to_number<int>(r.text, "priority");
      } else {
        to_number<uint32_t>(r.text, "size");
      }
      // Reached only when the conversion returned instead of throwing.
      ADD_FAILURE() << "read";
    } catch (const common::xml_parse_error& e) {
      ASSERT_NE(nullptr, common::get_tag<common::tag_error_desc_c>(e));
      EXPECT_STREQ("malformed number in zone document", *common::get_tag<common::tag_error_desc_c>(e));
      ASSERT_NE(nullptr, common::get_tag<common::tag_xml_desc>(e));
      EXPECT_EQ(r.text, *common::get_tag<common::tag_xml_desc>(e));
      // The bare throw rethrows the exception being handled, so this must stay inside the catch
      // block; elsewhere it would terminate the program.
      EXPECT_EQ(12, test_support::result_code([&] { throw; }));
    }
  }
}

typedef zone_test_t ZoneNumberReaders;

// Every reader of a number in a signed document answers a malformed one as
// a bad XML file (code 12), not as an unknown failure.
TEST_F(ZoneNumberReaders, MalformedNumbersAreBadXml) {
  SKIP_UNLESS_DEV_KEY();
  // "2x" begins with a digit, so reading just the leading 2 would not pass.
  EXPECT_EQ(12, result_code([&] {
              revisions_xml_t(signed_file("revisions.xml", "<revisions><revision name=\"1\"/><revision name=\"2x\"/>"
                                                           "</revisions>"),
                              true)
                  .get_revisions_list();
            }));
  EXPECT_EQ(12, result_code([&] {
              products_xml_t(signed_file("products.xml", "<products><component name=\"core\" priority=\"high\"/>"
                                                         "</products>"),
                             true)
                  .get_components();
            }));
}

}  // namespace
