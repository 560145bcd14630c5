/*
 * Pins the exact text and level of log lines written while zone documents are checked, read and
 * built. A log_capture_t is created just before the call under test and counts matching lines, and
 * its own block keeps the lines of one case out of the next.
 */
#include <fstream>

#include "zone-fixture.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace {

typedef zone_test_t LogLines;

TEST_F(LogLines, InvalidSignaturesAreLoggedWithoutTheirTail) {
  // 128 characters, the full length of a signature. The two halves differ so that the cut shows:
  // the 78 logged characters are 64 A and 14 B, and the last 50 are withheld.
  const std::string value = std::string(64, 'A') + std::string(64, 'B');
  {
    log_capture_t log;
    EXPECT_FALSE(zone_xml_t("<a><sign value=\"" + value + "\"/></a>", false).check_sign());
    EXPECT_EQ(1, log.count(common::level::debug_short,
                           "[  XML   ] File has invalid sign. [" + value.substr(0, 78) + "...] "));
  }
  {
    log_capture_t log;
    // A value too short for that cut is not logged at all; only the dots remain.
    EXPECT_FALSE(zone_xml_t(std::string("<a><sign value=\"0123\"/></a>"), false).check_sign());
    EXPECT_EQ(1, log.count(common::level::debug_short, "[  XML   ] File has invalid sign. [...] "));
  }
  {
    log_capture_t log;
    // A sign element without a value fails the check silently.
    EXPECT_FALSE(zone_xml_t(std::string("<a><sign/></a>"), false).check_sign());
    EXPECT_EQ(0, log.count_prefix("[  XML   ] File has invalid sign."));
  }
}

TEST_F(LogLines, ReadersReportWhatTheyFind) {
  SKIP_UNLESS_DEV_KEY();
  const auto products = signed_file(
      "products.xml",
      "<products><component name=\"extra\" priority=\"3\" group=\"g\"/>"
      "<component name=\"a-name-of-exactly-22c\" priority=\"12\"/><product name=\"p\">"
      "<component name=\"extra\"/><component name=\"a-name-of-exactly-22c\"/></product></products>");
  {
    log_capture_t log;
    products_xml_t(products, true).get_product_components("p", {});
    EXPECT_EQ(1, log.count(common::level::debug, "[  XML   ] File contains information on 2 components of product p"));
    // Names are padded to 21 columns: "extra" has 5 characters and gets 16 spaces. Priorities are
    // padded to 3, and the group part is left out when there is none, as the next line shows.
    EXPECT_EQ(1, log.count(common::level::debug_short,
                           "[  XML   ] extra" + std::string(16, ' ') + " [ priority =   3; group = g ]"));
    EXPECT_EQ(1, log.count(common::level::debug_short, "[  XML   ] a-name-of-exactly-22c [ priority =  12 ]"));
  }
  {
    log_capture_t log;
    EXPECT_THROW(revisions_xml_t(signed_file("revisions.xml", "<revisions/>"), true).get_revisions_list(),
                 common::xml_parse_error);
    EXPECT_EQ(1, log.count(common::level::error, "[  XML   ] File don't contains information about revisions!"));
  }
  {
    log_capture_t log;
    std::map<std::string, std::string> hashes;
    versions_xml_t(signed_file("versions.xml", "<versions><version name=\"1\"><xml name=\"n\"/></version></versions>"),
                   true)
        .get_xml_hashes("1", hashes);
    // Missing hashes are only logged here, not raised.
    EXPECT_TRUE(hashes.empty());
    EXPECT_EQ(1, log.count(common::level::debug_short, "[ Loader ] Xml's hashes are not present in versions.xml!"));
  }
}

// Leaves every output as it was passed in, since only the file name matters to this test.
bool accept(const boost::filesystem::path&, uint64_t&, std::string&, std::string&, uint64_t&, std::string&) {
  return true;
}

TEST_F(LogLines, RevisionBuilderNamesEachFile) {
  boost::filesystem::create_directories(dir / "rev" / "common");
  std::ofstream((dir / "rev" / "common" / "a\"&b").string()) << "x";
  log_capture_t log;
  revision_xml_t built(dir / "rev", accept);
  // Boost prints a path in quotes and puts & before each quote or & inside it, so a"&b is logged
  // as a&"&&b. The name in the document stays unescaped.
  EXPECT_EQ(1, log.count(common::level::info, "[  XML   ] Processing file \"/common/a&\"&&b\""));
  EXPECT_EQ("common/a\"&b", built.get_files()[0].name);
}

}  // namespace
