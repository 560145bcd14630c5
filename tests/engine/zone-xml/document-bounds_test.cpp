// The bounds of unverified zone documents against the documents real zones
// have, and the signature check of a document over the node bound, which
// runs before its tree is built and must judge as the tree's check does.
#include <cstdio>
#include <map>
#include <string>

#include "zone-fixture.hpp"
#include "support/node-limit.hpp"
#include "engine/zone-xml/group_xml.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"
#include "engine/zone-xml/zone-xml.hpp"

namespace {

typedef zone_test_t DocumentBounds;

const char k_checked_first[] = "signature is checked before it is built";

std::string hash_of(unsigned i, char fill) {
  char head[9];
  std::snprintf(head, sizeof head, "%08x", i);
  return head + std::string(56, fill);
}

// The largest documents of real zones load under the bounds as they are, in
// one pass: a revision.xml of 100,000 files, and versions.xml, products.xml
// and a group file of 10,000 components.
TEST_F(DocumentBounds, TheLargestRealDocumentsLoadInOnePass) {
  SKIP_UNLESS_DEV_KEY();
  std::string revision = "<revision>\n";
  for (unsigned i = 0; i < 100000; ++i) {
    revision += "<file name=\"common/part" + std::to_string(i % 4) + "/file" + std::to_string(i) +
                ".bin\" size=\"" + std::to_string(512 + i) + "\" hash=\"" + hash_of(i, 'a') + "\">\n</file>\n";
  }
  revision += "</revision>";
  std::string versions = "<versions><version name=\"12\"><timestamp value=\"1000\"/><product name=\"suite\"/>\n";
  std::string products = "<products>\n";
  std::string group = "<revision><timestamp value=\"1000\"/>\n";
  std::string uses = "<product name=\"suite\">\n";
  for (unsigned i = 0; i < 10000; ++i) {
    const std::string c = "comp" + std::to_string(i);
    versions += "<xml name=\"12/" + c + "/revisions.xml\" hash=\"" + hash_of(i, 'b') + "\"/>\n<xml name=\"12/" + c +
                "/1/revision.xml\" hash=\"" + hash_of(i, 'c') + "\"/>\n";
    group += "<xml name=\"12/" + c + "/revisions.xml\" hash=\"" + hash_of(i, 'd') + "\"/>\n<xml name=\"12/" + c +
             "/1/revision.xml\" hash=\"" + hash_of(i, 'e') + "\"/>\n";
    products += "<component name=\"" + c + "\" priority=\"0\" group=\"base\"/>\n";
    uses += "<component name=\"" + c + "\"/>\n";
  }
  versions += "</version></versions>";
  products += uses + "</product></products>";
  group += "</revision>";

  const auto revision_file = signed_file("revision.xml", revision);
  const auto versions_file = signed_file("versions.xml", versions);
  const auto products_file = signed_file("products.xml", products);
  const auto group_file = signed_file("base-revision.xml", group);
  log_capture_t log;
  EXPECT_EQ(100000u, revision_xml_t(revision_file, true).get_files().size());
  std::map<std::string, std::string> hashes;
  versions_xml_t(versions_file, true).get_xml_hashes("12", hashes);
  EXPECT_EQ(20000u, hashes.size());
  EXPECT_EQ(0, result_code([&] { products_xml_t(products_file, true); }));
  EXPECT_EQ(0, result_code([&] { group_xml_t(group_file, true); }));
  EXPECT_FALSE(log.contains(k_checked_first)) << log.all();
}

// Every document here is over the lowered bound, so its signature is checked
// as it streams by; the verdict, and the tree built after it, are those of
// the check over the whole tree.
TEST_F(DocumentBounds, OverTheNodeBoundTheSignatureIsCheckedFirstAndJudgedAlike) {
  SKIP_UNLESS_DEV_KEY();
  const std::string body = "<products>\n  <component name='a' priority=\"1\"/>\n  <!-- c --><product name=\"p&amp;q&#34;\">"
                           "<component name=\"a\"/></product>text</products>";
  const std::string signed_xml = zone_builder::signed_text(body);
  const std::string value = sign_value(signed_xml);
  const std::string sign = "<sign value=\"" + value + "\"/>";
  // The signed document with its sign element replaced by `sign_part`
  // placed at the front of the root.
  const auto with_sign_first = [&](const std::string& sign_part) {
    return "<products>" + sign_part + body.substr(10);
  };
  std::string changed = with_sign_first(sign);
  changed.replace(changed.find("name='a'"), 8, "name='b'");
  const struct {
    const char* name;
    std::string xml;
    int code;
  } rows[] = {
      {"signed", signed_xml, 0},
      {"sign first, with children", with_sign_first("<sign value=\"" + value + "\"><x a=\"b\"/></sign>"), 0},
      {"a second sign ignored", with_sign_first(sign + "<sign value=\"" + std::string(128, '0') + "\"/>"), 0},
      {"the first sign counts", with_sign_first("<sign value=\"" + std::string(128, '0') + "\"/>" + sign), 18},
      {"a sign without a value passed over", with_sign_first("<sign/>" + sign), 0},
      {"a sign below the root is not the signature",
       "<products><product name=\"p\">" + sign + "</product></products>", 18},
      {"no sign", body, 18},
      {"a value changed", changed, 18},
      {"a short signature", with_sign_first("<sign value=\"0123\"/>"), 18},
      {"a root named sign", "<sign value=\"" + value + "\"><a/></sign>", 18},
      {"a namespace", with_sign_first(sign).insert(9, " xmlns=\"urn:x\""), 18},
      {"a document type declaration", "<!DOCTYPE products>" + signed_xml.substr(signed_xml.find("<products")), 18},
      {"not well-formed after the signature", signed_xml + "<extra/>", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = plain_file("doc.xml", row.xml);
    std::string tree;
    EXPECT_EQ(row.code, result_code([&] { tree = zone_xml_t(path, true).get_buffer_for_sign(); }));
    log_capture_t log;
    const test_support::node_limit_t limit(1);
    std::string streamed;
    EXPECT_EQ(row.code, result_code([&] { streamed = zone_xml_t(path, true).get_buffer_for_sign(); }));
    EXPECT_EQ(tree, streamed);
    if (row.code != 12 && row.xml.find("DOCTYPE") == std::string::npos) {
      EXPECT_TRUE(log.contains("[  XML   ] Document of more than 1 nodes: its " + std::string(k_checked_first)))
          << log.all();
    }
  }
}

}  // namespace
