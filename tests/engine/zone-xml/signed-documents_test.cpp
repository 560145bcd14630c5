/*
 * Checks how a zone document is signed and verified. The signature covers a canonical text made
 * from element names, attributes and their order, and is stored as 128 hexadecimal characters in a
 * sign element under the root. Opening with true throws with code 18 when the check fails, while
 * opening with false leaves the answer to check_sign, so many tests use false to look at a bad
 * document. The later tests cover markup and values that the canonical text cannot represent
 * unambiguously.
 */
#include <cstdlib>
#include <fstream>

#include "zone-fixture.hpp"
#include "engine/zone-xml/group_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/zone-xml.hpp"

namespace {

typedef zone_test_t SignedDocuments;

TEST_F(SignedDocuments, CanonicalTextKeepsNamesAttributesAndOrderOnly) {
  const zone_xml_t doc(std::string("<versions>\n  <version name=\"5\"><!-- c -->text<timestamp value=\"1\"/>"
                                   "</version>\n  <sign value=\"x\"><inner a=\"b\"/></sign></versions>"),
                       false);
  // Attributes go in square brackets, each ended by a semicolon, and child elements in round ones.
  // Whitespace, text, comments and the sign element with its content are gone.
  EXPECT_EQ("versions (version [name=5;](timestamp [value=1;]))", doc.get_buffer_for_sign());
  const zone_xml_t only_sign(std::string("<a x=\"1\"><sign/></a>"), false);
  // With sign as the only child no empty brackets are left behind, so the text is the same before
  // and after signing.
  EXPECT_EQ("a [x=1;]", only_sign.get_buffer_for_sign());
}

TEST_F(SignedDocuments, SignatureSurvivesLayoutButNotReordering) {
  SKIP_UNLESS_DEV_KEY();
  const std::string signed_xml =
      zone_builder::signed_text("<products><component name=\"a\" priority=\"1\"/><product name=\"p\"/></products>");
  EXPECT_NO_THROW(zone_xml_t(signed_xml, true));

  // Skips the 7 characters of value=" and takes the 128 of the signature. The first match is the
  // right one because no other attribute in this document is called value.
  const std::string sign_value = signed_xml.substr(signed_xml.find("value=\"") + 7, 128);
  const std::string sign = "<sign value=\"" + sign_value + "\"/>";
  struct variant_t {
    const char* name;
    std::string xml;
    bool valid;
  } variants[] = {
      {"reindented with comments and other quotes",
       "<?xml version=\"1.0\"?>\n<products>\n <!-- x -->\n  <component name='a'   priority='1'></component>\n"
       "  <product name=\"p\">\n</product>" + sign + "</products>",
       true},
      {"attributes swapped", "<products><component priority=\"1\" name=\"a\"/><product name=\"p\"/>" + sign +
                                 "</products>",
       false},
      {"siblings swapped", "<products><product name=\"p\"/><component name=\"a\" priority=\"1\"/>" + sign +
                               "</products>",
       false},
      {"value changed", "<products><component name=\"a\" priority=\"2\"/><product name=\"p\"/>" + sign +
                            "</products>",
       false},
  };
  // All variants carry the signature of the first text, so each result depends only on whether the
  // canonical text stayed the same. Attribute order counts too, although XML itself gives it no
  // meaning.
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.valid, zone_xml_t(v.xml, false).check_sign());
  }
}

TEST_F(SignedDocuments, MissingOrMalformedSignatures) {
  SKIP_UNLESS_DEV_KEY();
  EXPECT_FALSE(zone_xml_t(std::string("<a/>"), false).check_sign());
  EXPECT_FALSE(zone_xml_t(std::string("<a><sign/></a>"), false).check_sign());
  EXPECT_FALSE(zone_xml_t(std::string("<a><sign value=\"0123\"/></a>"), false).check_sign());
  // Only a child of the root carries the signature.
  const std::string value = sign_value(zone_builder::signed_text("<a><b/></a>"));
  EXPECT_TRUE(zone_xml_t("<a><b/><sign value=\"" + value + "\"/></a>", false).check_sign());
  EXPECT_FALSE(zone_xml_t("<a><b><sign value=\"" + value + "\"/></b></a>", false).check_sign());
  // Of two sign elements the first counts; both stay out of the canonical text.
  const std::string other = "<sign value=\"" + std::string(128, '1') + "\"/>";
  EXPECT_TRUE(zone_xml_t("<a><b/><sign value=\"" + value + "\"/>" + other + "</a>", false).check_sign());
  EXPECT_FALSE(zone_xml_t("<a><b/>" + other + "<sign value=\"" + value + "\"/></a>", false).check_sign());
  // 128 characters that are no hexadecimal words (a signature damaged in
  // transfer): a bad signature, which lets the next zone be tried.
  for (const size_t at : {size_t(0), size_t(63), size_t(64), size_t(127)}) {
    std::string damaged = value;
    damaged[at] = 'Z';
    SCOPED_TRACE(at);
    EXPECT_FALSE(zone_xml_t("<a><b/><sign value=\"" + damaged + "\"/></a>", false).check_sign());
    // The damage is reported as an ordinary signature failure, not as a parse error.
    EXPECT_EQ(18, result_code([&] { zone_xml_t("<a><b/><sign value=\"" + damaged + "\"/></a>", true); }));
  }
  EXPECT_EQ(18, result_code([] { zone_xml_t(std::string("<a/>"), true); }));
}

TEST_F(SignedDocuments, SignItselfCreatesOrReplacesTheSignElement) {
  SKIP_UNLESS_DEV_KEY();
  // The three starting points are no sign element, one without a value and one with an outdated
  // value. Signing must leave a document that verifies in each case.
  for (const char* xml : {"<a x=\"1\"/>", "<a x=\"1\"><sign/></a>", "<a x=\"1\"><sign value=\"old\"/></a>"}) {
    SCOPED_TRACE(xml);
    zone_xml_t doc{std::string(xml), false};
    const auto key = zone_builder::development_key();
    doc.sign_itself(key.data());
    EXPECT_TRUE(doc.check_sign());
  }
}

TEST_F(SignedDocuments, AnyOtherKeyFails) {
  zone_builder::key_t other = zone_builder::development_key();
  // XOR with a nonzero number always changes this word of the key, so the file is signed
  // consistently but with a different key.
  other[0] ^= 0x5a5a;
  const auto path = dir / "versions.xml";
  zone_builder::write_signed(path, "<versions><version name=\"1\"/></versions>", other);
  EXPECT_EQ(18, result_code([&] { zone_xml_t(path, true); }));
  // Reads the message left by the failure just above, so no other call that can fail may come
  // between them.
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find("invalid or not existing signature"));
  // Signs the same file again with the development key. It then loads only in a build that uses
  // that key, and because both outcomes are expected the test needs no skip.
  zone_builder::sign_zone_file(path);
  EXPECT_EQ(test_support::build_uses_dev_key() ? 0 : 18, result_code([&] { zone_xml_t(path, true); }));
}

// Markup that the canonical text does not capture never verifies, even when
// the canonical text itself carries a valid signature.
TEST_F(SignedDocuments, UncoveredMarkupFailsTheCheck) {
  SKIP_UNLESS_DEV_KEY();
  const struct {
    const char* name;
    const char* xml;
  } cases[] = {
      {"default namespace", "<revision xmlns=\"urn:x\"><timestamp value=\"5\"/></revision>"},
      {"prefixed namespace", "<revision xmlns:p=\"urn:x\"><timestamp p:value=\"5\"/></revision>"},
      {"xml prefix attribute", "<revision><timestamp xml:value=\"5\"/></revision>"},
      {"internal subset", "<!DOCTYPE revision [<!ATTLIST timestamp value CDATA \"9\">]>"
                          "<revision><timestamp/></revision>"},
      {"external subset", "<!DOCTYPE revision SYSTEM \"revision.dtd\"><revision><timestamp value=\"5\"/></revision>"},
      {"entity in content", "<!DOCTYPE revision [<!ENTITY e \"<timestamp value='9'/>\">]><revision>&e;</revision>"},
      {"entity in attribute", "<!DOCTYPE revision [<!ENTITY e \"9\">]><revision><timestamp value=\"&e;\"/></revision>"},
      {"root named sign", "<sign><timestamp value=\"5\"/></sign>"},
      {"semicolon in a value", "<revision><xml name=\"a;b\" hash=\"h\"/></revision>"},
  };
  // Every document is signed with the right key first. The refusal therefore comes from the
  // markup, not from a missing or wrong signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zone_xml_t doc{std::string(c.xml), false};
    const auto key = zone_builder::development_key();
    doc.sign_itself(key.data());
    EXPECT_FALSE(doc.check_sign());
    // Saves the signed document and opens it again, to show that the path constructor refuses it
    // as well as check_sign.
    const auto path = dir / "doc.xml";
    doc.save_to_file(path.string().c_str());
    EXPECT_EQ(18, result_code([&] { group_xml_t(path, true); }));
  }
  // Ordinary character references and predefined entities stay signable.
  EXPECT_EQ(0, result_code([&] {
    zone_xml_t(signed_file("ok.xml", "<revision><xml name=\"a&amp;b&#34;c\" hash=\"h\"/></revision>"), true);
  }));
}

// Values are not escaped in the canonical text: a value holding ';' could
// swallow the attributes and elements after it and still match a signature.
TEST_F(SignedDocuments, ValuesCannotSwallowSignedStructure) {
  SKIP_UNLESS_DEV_KEY();
  const std::string files =
      "<file name=\"common/a\" size=\"1\" hash=\"H\" optional=\"yes\"/>"
      "<file name=\"common/b\" size=\"2\" hash=\"K\"/>";
  // Signature of the two-file document, used below for both the genuine text and the one-file
  // text.
  const std::string value = sign_value(zone_builder::signed_text("<revision>" + files + "</revision>"));
  // One file whose optional value holds the other: the same canonical text.
  const std::string forged = "<revision><file name=\"common/a\" size=\"1\" hash=\"H\" "
                             "optional=\"yes;])(file [name=common/b;size=2;hash=K\"/>"
                             "<sign value=\"" + value + "\"/></revision>";
  // Proves the premise first. In both texts the first file ends in optional=yes;])(file
  // [name=common/b;size=2;hash=K and the writer adds the closing part. The signature alone cannot
  // tell them apart, so the refusal below must come from the semicolon in the value.
  EXPECT_EQ(zone_xml_t("<revision>" + files + "</revision>", false).get_buffer_for_sign(),
            zone_xml_t(forged, false).get_buffer_for_sign());
  EXPECT_EQ(18, result_code([&] { revision_xml_t(plain_file("revision.xml", forged), true); }));
  const std::string genuine = "<revision>" + files + "<sign value=\"" + value + "\"/></revision>";
  // The same signature on the real two-file document loads, which shows that the refusal above is
  // not due to the signature value.
  EXPECT_EQ(2u, revision_xml_t(plain_file("revision.xml", genuine), true).get_files().size());
}

TEST_F(SignedDocuments, NothingInsideSignIsRead) {
  SKIP_UNLESS_DEV_KEY();
  const std::string value =
      sign_value(zone_builder::signed_text("<revision><a><timestamp value=\"7\"/></a></revision>"));
  // A timestamp hidden in the sign element, ahead of the signed one.
  const auto path = plain_file("base-revision.xml", "<revision><sign value=\"" + value +
                                                        "\"><timestamp value=\"99999\"/></sign>"
                                                        "<a><timestamp value=\"7\"/></a></revision>");
  // Opening succeeds because the content of sign is not part of the canonical text, so the extra
  // timestamp does not disturb the signature.
  group_xml_t group(path, true);
  // The value 99999 comes first in document order, so getting 7 shows that the reader skips the
  // sign element.
  EXPECT_EQ("7", group.get_timestamp());
}

}  // namespace

namespace {

TEST_F(SignedDocuments, SigningToolSignsZoneDocumentsInPlace) {
  SKIP_UNLESS_DEV_KEY();
  const auto path = plain_file("products.xml", "<products>\n  <component name=\"a\" priority=\"1\"/>\n</products>\n");
  const std::string command = std::string(VTUPD_BINARY_DIR) + "/tools/vtupd-sign sign-zone --key " +
                              VTUPD_TESTS_DIR + "/keys/dev-private.key " + path.string();
  // The exit status is checked first, so a tool that could not run is not reported as a signature
  // failure.
  ASSERT_EQ(0, std::system(command.c_str()));
  // The path is the one that was written unsigned above, so the tool must have rewritten the file
  // itself.
  EXPECT_EQ(0, result_code([&] { zone_xml_t(path, true); }));
}

}  // namespace
