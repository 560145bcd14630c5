/*
 * Checks how file tags in zone documents become zone_file_list_t entries, how they are filtered by
 * architecture and platform, and how written tags and documents built from a folder read back.
 * Most tests write a document with signed_file, open it with true, which makes the constructor
 * verify the signature, and then call get_files. Verification comes first, so a reading error only
 * shows once the signature has passed, and those tests skip themselves in a build without the
 * development key. Documents made in memory are opened with false.
 */
#include <boost/lexical_cast.hpp>

#include "zone-fixture.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/zone-xml.hpp"

namespace {

typedef zone_test_t FileTags;

// A file tag without a hash is left out of the list without an error, so tags that must be listed
// need one. Its value is free here, since get_files does not compare it with any content.
const char k_hash[] = "hash=\"h\"";

std::string revision_with(const std::string& tags) { return "<revision>" + tags + "</revision>"; }

// Needs neither a document nor the fixture folder, hence the plain TEST: the filter decides from
// the name alone.
TEST(FileTagFilter, ArchitectureAndPlatformTable) {
  zone_file_list_t out;
  const zone_xml_t::f_analyze_file_tag_t filter(out, "x86", "unix");
  const struct {
    const char* name;
    bool needed;
  } rows[] = {
      {"a", true},
      {"common/a", true},
      {"common/x/y", true},
      {"x86/unix/common/lib", true},
      {"x86/common/lib", true},
      {"x64/unix/common/lib", false},
      {"x86/win/common/lib", false},
      {"arm/common/a", false},
      // Whole path elements count, not characters.
      {"x86/un/common/a", false},
      {"x86/unixware/common/a", false},
      {"x/common/a", false},
      {"x86x/common/a", false},
      {"x86/unix/extra/common/a", true},
      // The common folder is a whole element too.
      {"x86/common/mycommon/a", true},
  };
  // The elements ahead of the first common folder are compared in order with the architecture and
  // then the platform. For x86/unix and the name x86/common/lib only x86 is compared, common/a has
  // nothing to compare, and in x86/unix/extra/common/a the third element is ignored. A name
  // without any slash is needed everywhere.
  for (const auto& r : rows) EXPECT_EQ(r.needed, filter.do_we_need_this_file(r.name)) << r.name;
  // Malformed names raise instead of counting as not needed, so a bad document is not mistaken for
  // one meant for another system.
  EXPECT_EQ("leading slash in path", error_text([&] { filter.do_we_need_this_file("/a"); }));
  // Once a name has a slash it must have a common element; the bare name "a" in the table passes
  // without one.
  EXPECT_EQ("there is no common directory in path", error_text([&] { filter.do_we_need_this_file("a/b"); }));
  EXPECT_EQ("there is no common directory in path",
            error_text([&] { filter.do_we_need_this_file("x86/unix/xcommon/a"); }));
}

TEST_F(FileTags, RevisionFilesWithAndWithoutFilter) {
  SKIP_UNLESS_DEV_KEY();
  const auto path = signed_file("revision.xml", revision_with(std::string("<file name=\"common/a\" size=\"1\" ") +
                                                              k_hash + "/><file name=\"x64/unix/common/b\" size=\"2\" " +
                                                              k_hash + "/>"));
  revision_xml_t doc(path, true);
  // Only common/a is left for x86/unix, because the other name starts with x64. The later calls on
  // the same doc give two files each, so a filtered read does not change the document.
  const zone_file_list_t filtered = doc.get_files("x86", "unix");
  ASSERT_EQ(1u, filtered.size());
  EXPECT_EQ("common/a", filtered[0].name);
  EXPECT_EQ(2u, doc.get_files().size());
  EXPECT_EQ(2u, doc.get_files("x64", "unix").size());

  // The common folder is demanded by the filter, not by the reader: the same document lists a/b
  // when no architecture and platform are given.
  const auto bad = signed_file("bad.xml", revision_with(std::string("<file name=\"a/b\" size=\"1\" ") + k_hash + "/>"));
  EXPECT_EQ(1u, revision_xml_t(bad, true).get_files().size());
  EXPECT_EQ("there is no common directory in path",
            error_text([&] { revision_xml_t(bad, true).get_files("x86", "unix"); }));
}

TEST_F(FileTags, ReadingOneTag) {
  SKIP_UNLESS_DEV_KEY();
  // 4294967295 is 2^32 - 1, the largest size that fits in 32 bits; the next number up is refused
  // in BrokenTagsFailTheRead.
  const auto path = signed_file(
      "revision.xml",
      revision_with("<file name=\"common/a\" size=\"4294967295\" hash=\"H1\" optional=\"YES\">"
                    "<LZMA name=\"common/a.lzma\" size=\"3\" hash=\"L1\"/><lzma name=\"second\" size=\"9\" hash=\"L2\"/>"
                    "<Patch name=\"common/a.1.patch\" size=\"5\" hash=\"P1\" hash_for_patch=\"B1\"/>"
                    "<patch name=\"common/a.2.patch\" size=\"6\" hash=\"P2\" hash_for_patch=\"B2\"/></file>"
                    "<file name=\"common/o\" size=\"0\" hash=\"H2\" optional=\"yes\"/>"
                    "<file name=\"common/skipped\" size=\"1\"/>"));
  const zone_file_list_t files = revision_xml_t(path, true).get_files();
  // Three tags give two entries, because common/skipped has no hash.
  ASSERT_EQ(2u, files.size());
  const zone_file_t& a = files[0];
  EXPECT_EQ(4294967295u, a.size);
  // The attribute value is compared with case: "YES" does not make the file optional, while "yes"
  // on the second file does.
  EXPECT_FALSE(a.optional);
  // Element names ignore case, so LZMA is found. Of several lzma elements the first counts and the
  // one named "second" is dropped.
  EXPECT_EQ("common/a.lzma", a.lzma_name);
  EXPECT_EQ(3u, a.lzma_size);
  EXPECT_EQ("L1", a.lzma_hash);
  // Unlike lzma elements, patches are all kept, in document order and whatever the case of the
  // element name.
  ASSERT_EQ(2u, a.patches.size());
  EXPECT_EQ("common/a.2.patch", a.patches[1].name);
  EXPECT_EQ("B2", a.patches[1].hash_for_patch);
  EXPECT_TRUE(files[1].optional);
  // A file without an lzma element gets an empty lzma_name and a size of 0, which is how callers
  // can tell that there is no packed form.
  EXPECT_TRUE(files[1].lzma_name.empty());
  EXPECT_EQ(0u, files[1].lzma_size);
}

TEST_F(FileTags, BrokenTagsFailTheRead) {
  SKIP_UNLESS_DEV_KEY();
  const struct {
    const char* name;
    std::string tags;
    int code;
  } cases[] = {
      {"size over 32 bits", "<file name=\"a\" size=\"4294967296\" hash=\"h\"/>", 12},
      {"size not a number", "<file name=\"a\" size=\"12a\" hash=\"h\"/>", 12},
      {"negative size", "<file name=\"a\" size=\"-2\" hash=\"h\"/>", 12},
      {"lzma size not a number",
       "<file name=\"a\" size=\"1\" hash=\"h\"><lzma name=\"a.lzma\" size=\" 3\" hash=\"h\"/></file>", 12},
      {"patch size not a number",
       "<file name=\"a\" size=\"1\" hash=\"h\"><patch name=\"p\" size=\"\" hash=\"h\" hash_for_patch=\"b\"/></file>",
       12},
      {"patch without base hash", "<file name=\"a\" size=\"1\" hash=\"h\"><patch name=\"p\" size=\"1\" hash=\"h\"/></file>",
       12},
      {"lzma without size", "<file name=\"a\" size=\"1\" hash=\"h\"><lzma name=\"a.lzma\" hash=\"h\"/></file>", 12},
      {"no file tags", "<other/>", 12},
  };
  // Each document is validly signed, so code 12 comes from reading the tags; a bad signature would
  // end in 18 before get_files was reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = signed_file("revision.xml", revision_with(c.tags));
    EXPECT_EQ(c.code, result_code([&] { revision_xml_t(path, true).get_files(); }));
  }
  // Checks the exception type behind code 12. Both tags have a size that does not fit: one is
  // negative, the other is above 2^32 - 1.
  EXPECT_THROW(revision_xml_t(signed_file("r.xml", revision_with("<file name=\"a\" size=\"-2\" hash=\"h\" x=\"\"/>"
                                                                "<file name=\"b\" size=\"99999999999\" hash=\"h\"/>")),
                              true)
                   .get_files(),
               common::xml_parse_error);
  // The base reader gives an empty list where revision.xml raises.
  EXPECT_TRUE(zone_xml_t(signed_file("products.xml", "<products/>"), true).get_files().empty());
}

// What the names rule refuses (zone-names_test.cpp has its table), in the
// file, lzma and patch names of revision.xml and revisions.xml alike; the
// error shows the name on one line.
TEST_F(FileTags, UnsafeNamesAreRejected) {
  SKIP_UNLESS_DEV_KEY();
  // As XML text: a control character travels as a character reference.
  const char* names[] = {"", "/etc/passwd", "a//b", "a/./b", "../x", "common/..", "a/", ".",
                         "common/a&#10;[ERR] [ Loader ] FORGED LINE", "common/a&#9;b", "common/a&#13;",
                         "common/a&#127;", "repository.lock", "common/etc/repodb.xml", "common/x.unverified",
                         "common/x.0123-4567-89ab.part", "revision.xml", "1000.xml"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string n = name;
    // The bad name sits in one place at a time. The last two tags have a valid file name, so their
    // refusal must come from the lzma or patch name.
    const std::string tags[] = {
        "<file name=\"" + n + "\" size=\"1\" hash=\"h\"/>",
        "<file name=\"common/a\" size=\"1\" hash=\"h\"><lzma name=\"" + n + "\" size=\"1\" hash=\"h\"/></file>",
        "<file name=\"common/a\" size=\"1\" hash=\"h\"><patch name=\"" + n +
            "\" size=\"1\" hash=\"h\" hash_for_patch=\"b\"/></file>",
    };
    for (const auto& t : tags) {
      const auto path = signed_file("revision.xml", revision_with(t));
      // The shared files of revisions.xml go through the same name rule, so the same tag is placed
      // beside a valid revision element.
      const auto common = signed_file("revisions.xml", "<revisions><revision name=\"1\"/>" + t + "</revisions>");
      EXPECT_EQ("unsafe file name in zone document", error_text([&] { revision_xml_t(path, true).get_files(); })) << t;
      // Asking for one system must not hide a bad name: a filtered read fails with the same code
      // as a full one.
      EXPECT_EQ(12, result_code([&] { revision_xml_t(path, true).get_files("x86", "unix"); })) << t;
      EXPECT_EQ(12, result_code([&] { revisions_xml_t(common, true).get_files(); })) << t;
      // The calls above already assert that the read throws; this block only looks at the text of
      // the error.
      try {
        revision_xml_t(path, true).get_files();
      } catch (const common::xml_parse_error& e) {
        const std::string diagnostic = common::diagnostic_text(e);
        // The parser turns the character reference into a real newline. Copied unchanged into the
        // message, it would make the rest of the name look like a separate log entry.
        EXPECT_EQ(std::string::npos, diagnostic.find("\n[ERR]")) << diagnostic;
        EXPECT_EQ(std::string::npos, diagnostic.find('\r')) << diagnostic;
      }
    }
  }
}

TEST_F(FileTags, WrittenTagsReadBack) {
  const auto file = dir / "tool";
  // Only the existence of the file matters. Its one byte does not match the size of 2 given below,
  // and the tag is still written, since size and hash come from the arguments.
  std::ofstream(file.string()) << "x";
  // The explicit std::string selects the constructor that parses text instead of the one that
  // opens a path.
  zone_xml_t doc(std::string("<revision/>"), false);
  std::vector<zone_patch_t> patches{{"tool.1.patch", 10, "P1", "B1"}, {"tool.2.patch.lzma", 11, "P2", "B2"}};
  // The prefix "common/bin/" goes in front of the file, lzma and patch names alike, and only the
  // last element of the file's path is used: tool becomes common/bin/tool, and tool.lzma becomes
  // common/bin/tool.lzma.
  zone_xml_t::add_file_tag_int(xmlDocGetRootElement(doc.get_doc()), file, "common/bin/", 1, "H", "tool.lzma", 7,
                               "L", patches, "");
  // The member form adds no prefix, so this entry reads back as plain "tool".
  doc.add_file_tag(file, 2, "H2", "tool.lzma", 0, "L2");
  const zone_file_list_t files = doc.get_files();
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("common/bin/tool", files[0].name);
  EXPECT_EQ("common/bin/tool.lzma", files[0].lzma_name);
  EXPECT_EQ(7u, files[0].lzma_size);
  ASSERT_EQ(2u, files[0].patches.size());
  EXPECT_EQ("common/bin/tool.2.patch.lzma", files[0].patches[1].name);
  EXPECT_EQ(11u, files[0].patches[1].size);
  EXPECT_EQ("B2", files[0].patches[1].hash_for_patch);
  EXPECT_EQ("tool", files[1].name);
  EXPECT_TRUE(files[1].lzma_name.empty());  // a packed size of 0 writes no lzma element

  EXPECT_EQ("attempt to add file tag for directory", error_text([&] { doc.add_file_tag(dir, 1, "h", "", 0, ""); }));
  // 4294967296 is 2^32, one more than the reader accepts, so the writer refuses a tag that could
  // not be read back.
  EXPECT_EQ("file is too large for the file tag",
            error_text([&] { doc.add_file_tag(file, 4294967296ULL, "h", "", 0, ""); }));
  EXPECT_EQ("null node", error_text([&] {
              zone_xml_t::add_file_tag_int(nullptr, file, "", 1, "h", "", 0, "", {}, "");
            }));
}

TEST_F(FileTags, RevisionList) {
  SKIP_UNLESS_DEV_KEY();
  const auto path = signed_file("revisions.xml",
                                "<revisions><revision name=\"3\"/><revision name=\"1\"/><revision name=\"3\"/>"
                                "<file name=\"c\" size=\"1\" hash=\"h\"/></revisions>");
  revisions_xml_t doc(path, true);
  // Numbers keep document order and duplicates: 3, 1, 3 is neither sorted nor reduced. A caller
  // that wants the newest revision has to look for it.
  EXPECT_EQ((std::vector<uint64_t>{3, 1, 3}), doc.get_revisions_list());
  EXPECT_EQ(1u, doc.get_files().size());
  // A list without revisions is an error, not an empty vector.
  EXPECT_EQ("empty revision list", error_text([&] {
              revisions_xml_t(signed_file("empty.xml", "<revisions/>"), true).get_revisions_list();
            }));
}

// Callback for the folder builder, called with a file to describe. It fills in size and hash and
// leaves the other outputs alone, so no packed form is reported. The hash is made from the file
// name to be predictable.
bool list_everything(const boost::filesystem::path& file, uint64_t& size, std::string& hash, std::string&,
                     uint64_t&, std::string&) {
  size = boost::filesystem::file_size(file);
  hash = "hash-of-" + file.filename().string();
  return true;
}

TEST_F(FileTags, BuildersFromAFolder) {
  SKIP_UNLESS_DEV_KEY();
  boost::filesystem::create_directories(dir / "rev" / "common");
  boost::filesystem::create_directories(dir / "rev" / "x86" / "unix" / "common");
  std::ofstream((dir / "rev" / "common" / "a").string()) << "aa";
  std::ofstream((dir / "rev" / "x86" / "unix" / "common" / "b").string()) << "b";
  revision_xml_t built(dir / "rev", list_everything);
  // Building does not sign: the document can be read at once but fails the check until sign_itself
  // is called.
  EXPECT_FALSE(built.check_sign());
  zone_file_list_t files = built.get_files();
  ASSERT_EQ(2u, files.size());
  // Directory iteration has no fixed order, so the list is sorted before entries are compared by
  // index.
  std::sort(files.begin(), files.end(), [](const zone_file_t& x, const zone_file_t& y) { return x.name < y.name; });
  // Names are relative to the folder given to the constructor and use forward slashes, the same
  // form the filter expects.
  EXPECT_EQ("common/a", files[0].name);
  EXPECT_EQ(2u, files[0].size);
  EXPECT_EQ("x86/unix/common/b", files[1].name);
  // A folder that does not exist ends in code 20, apart from the 12 of a badly formed document.
  EXPECT_EQ(20, result_code([&] { revision_xml_t(dir / "missing", list_everything); }));

  boost::filesystem::create_directories(dir / "comp" / "4");
  boost::filesystem::create_directories(dir / "comp" / "9");
  // A plain file next to the revision folders must not be taken for a revision; only 4 and 9 are
  // listed.
  std::ofstream((dir / "comp" / "revisions.xml").string()) << "<x/>";
  revisions_xml_t revisions(dir / "comp");
  std::vector<uint64_t> numbers = revisions.get_revisions_list();
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ((std::vector<uint64_t>{4, 9}), numbers);
  const auto key = zone_builder::development_key();
  revisions.sign_itself(key.data());
  EXPECT_TRUE(revisions.check_sign());
}

}  // namespace
