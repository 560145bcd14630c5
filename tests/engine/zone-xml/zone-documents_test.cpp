/*
 * Builds complete zones on disk with zone_builder and reads them back through each document class,
 * from versions.xml down to one revision. Build writes the sample zone into the fixture folder,
 * zone gives paths inside it, and the tests compare what the readers return with the files stored
 * there. Smaller signed documents cover duplicates, missing attributes, number conversion and
 * names that must be refused. Patches are applied by a separate reader in this file, so that the
 * builder is not checked against itself.
 */
#include <fstream>

#include <boost/lexical_cast.hpp>

#include "common/file-hash.hpp"
#include "common/file-io.hpp"
#include "common/lzma.hpp"
#include "zone-fixture.hpp"
#include "engine/zone-xml/group_xml.hpp"
#include "engine/zone-xml/metafile_xml.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/revisions_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"

namespace {

namespace fs = boost::filesystem;

// A plain reading of the uncompressed bsdiff layout, independent of the
// engine, to show that the builder's patches produce their target.
std::string apply_patch(const std::string& old_data, const std::string& patch) {
  // Reads eight bytes, lowest first. The top bit is a sign and the other 63 bits are the
  // magnitude, which is not two's complement: 05 followed by six zero bytes and 80 is -5. The at
  // call throws if the patch is too short.
  auto number = [&](size_t at) {
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | static_cast<unsigned char>(patch.at(at + i));
    const int64_t value = static_cast<int64_t>(magnitude & ~(uint64_t(1) << 63));
    return (magnitude >> 63) ? -value : value;
  };
  // Returns a readable text instead of failing, so that the caller's comparison prints the reason.
  if (patch.compare(0, 8, "BSDIFF40") != 0) return "(not BSDIFF40)";
  // The header is 32 bytes: the 8-byte mark and three numbers. The control, diff and extra blocks
  // follow in that order, and the extra block has no stored length.
  const size_t control_size = number(8), diff_size = number(16), new_size = number(24);
  size_t control = 32, diff = 32 + control_size, extra = diff + diff_size;
  std::string out;
  int64_t old_pos = 0;
  // Ends when the target is complete or the control block is used up. A patch with too few entries
  // gives a short result, which the caller's comparison reports.
  while (out.size() < new_size && control < 32 + control_size) {
    // One control entry is 24 bytes: how many bytes to add to old data, how many to copy from the
    // extra block, and how far to move in the old data afterwards.
    const int64_t add = number(control), copy = number(control + 8), seek = number(control + 16);
    control += 24;
    for (int64_t i = 0; i < add; ++i, ++old_pos) {
      // Positions outside the old data count as zero bytes, so the diff byte is taken as it is.
      // This lets a target grow past the end of its base.
      const char base = old_pos >= 0 && old_pos < int64_t(old_data.size()) ? old_data[old_pos] : 0;
      // The sum is cut to one byte, so differences wrap around modulo 256.
      out += static_cast<char>(base + patch.at(diff++));
    }
    out += patch.substr(extra, copy);
    extra += copy;
    // The move can be negative, which is why old_pos is signed.
    old_pos += seek;
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::vector<char> bytes;
  common::file2vector(path.string().c_str(), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Adds a sample zone to the shared fixture. A test has to call build before it uses paths from
// zone, which only joins names and creates nothing.
class ZoneDocuments : public zone_test_t {
 protected:
  // Two versions; "12" has grouped and ungrouped components, revisions with
  // packed files and patches, version and global files and a metafile.
  void build() {
    zone_builder::zone_t zone;
    zone.files = {{"global-script.lua", "-- global"}};
    // The references returned by the add calls are used up before the next sibling is added, and v
    // is not touched after version 13 is created. Keep this order, so that a growing container
    // cannot leave one dangling.
    auto& v = zone.add_version("12", "1000");
    v.products = {{"suite", {"core", "extra"}}, {"lite", {"core"}}};
    auto& core = v.add_component("core", "base", 10);
    core.common_files = {{"common/readme", "shared"}};
    core.add_revision(1).files = {{"common/bin/tool", "the first tool"}};
    auto& r2 = core.add_revision(2);
    r2.files = {{"common/bin/tool", "the second tool, a little longer"},
                {"x86/unix/common/lib", "native"},
                {"common/script.lua", "-- piece"}};
    // A packed file is stored only as tool.lzma. With patch_from naming revision 1, a patch called
    // tool.1.patch is written too.
    r2.files[0].packed = true;
    r2.files[0].patch_from = {1};
    r2.files[1].optional = true;
    r2.files[1].patch_from = {};
    auto& extra = v.add_component("extra", "", 3);
    extra.add_revision(7).files = {{"common/x", "x"}};
    auto& grown = extra.add_revision(8);
    grown.files = {{"common/x", "x, and then some more of it"}};
    grown.files[0].patch_from = {7};
    // Packs the patch rather than the file, which gives common/x.7.patch.lzma beside the plain
    // file.
    grown.files[0].packed_patches = true;
    v.groups["base"] = 1200;
    v.files = {{"version-file", "v"}};
    // Raw product elements for the metafile. The odd spellings, the second suite and the link
    // without a language are there for the MetafileXml test.
    v.metafile_products =
        "<product name=\"suite\"><links def_lanq=\"de\" distribution=\"d\" news=\"n\">"
        "<link lanq=\"en\" distribution=\"d2\" news=\"n2\"/><link lanq=\"fr\"/><Link distribution=\"d3\"/></links>"
        "<time_x timestamp=\"20301231000000\" disable_updates_after_x=\"Yes\"/>"
        "<exclude><OS platform=\"unix\" arch=\"x64\"/><locale LCID=\"1049\"/><locale LCID=\"+7\"/></exclude>"
        "</product><product name=\"suite\"/><product name=\"lite\"><time_x timestamp=\"1\" "
        "disable_updates_after_x=\"y\"/></product>";
    // Version 13 gets no timestamp, so VersionsXml can tell a version without one from the filled
    // version 12.
    zone.add_version("13").products = {{"suite", {"core"}}};
    zone.versions.back().add_component("core", "base").add_revision(1);
    zone_builder::build_zone(zone, dir / "zone");
  }
  fs::path zone(const std::string& name) { return dir / "zone" / name; }
};

// In a build made with another key, the development key's zones are refused.
TEST_F(ZoneDocuments, BuiltZonesLoadOnlyUnderTheDevelopmentKey) {
  // The smallest zone that still has a document at each of the four levels checked below.
  zone_builder::zone_t z;
  z.add_version("1", "5").add_component("c").add_revision(1).files = {{"common/a", "a"}};
  zone_builder::build_zone(z, dir / "good");
  zone_builder::key_t other = zone_builder::development_key();
  // Changing one word is enough for a different key; the zone in "bad" is otherwise built from the
  // same data.
  other[3] += 1;
  zone_builder::build_zone(z, dir / "bad", other);
  for (const char* name : {"versions.xml", "1/products.xml", "1/c/revisions.xml", "1/c/1/revision.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::build_uses_dev_key() ? 0 : 18, result_code([&] { zone_xml_t(dir / "good" / name, true); }));
    EXPECT_EQ(18, result_code([&] { zone_xml_t(dir / "bad" / name, true); }));
  }
}

TEST_F(ZoneDocuments, VersionsXml) {
  SKIP_UNLESS_DEV_KEY();
  build();
  versions_xml_t doc(zone("versions.xml"), true);
  // Each name is followed by a semicolon, the last one included, so a caller that splits the
  // string must expect an empty tail.
  EXPECT_EQ("12;13;", doc.get_versions_str());
  EXPECT_EQ("suite;lite;", doc.get_products_str("12"));
  EXPECT_TRUE(doc.has_version("13"));
  EXPECT_FALSE(doc.has_version("14"));
  EXPECT_TRUE(doc.has_product("12", "lite"));
  // Products are looked up inside the given version: lite exists in 12 but not in 13. An unknown
  // version answers false and does not raise.
  EXPECT_FALSE(doc.has_product("13", "lite"));
  EXPECT_FALSE(doc.has_product("14", "suite"));
  EXPECT_EQ("1000", doc.get_timestamp("12"));
  // A version without a timestamp and an unknown version both give an empty string; has_version
  // tells them apart.
  EXPECT_EQ("", doc.get_timestamp("13"));
  EXPECT_EQ("", doc.get_timestamp("14"));
  const auto versions = doc.get_versions();
  ASSERT_EQ(2u, versions.size());
  EXPECT_EQ("12", versions[0].name);
  EXPECT_EQ((std::vector<std::string>{"suite", "lite"}), versions[0].products);

  // The stale entry shows that the map is emptied before it is filled. The group reader behaves
  // differently and adds to what is there.
  std::map<std::string, std::string> hashes{{"stale", "x"}};
  doc.get_xml_hashes("12", hashes);
  EXPECT_EQ(0u, hashes.count("stale"));
  // Keys are paths relative to the zone's root, with the version folder in front.
  EXPECT_EQ(common::get_file_hash(zone("12/products.xml").string(), true), hashes["12/products.xml"]);
  EXPECT_EQ(common::get_file_hash(zone("12/metafile.xml").string(), true), hashes["12/metafile.xml"]);
  EXPECT_EQ(common::get_file_hash(zone("12/extra/revisions.xml").string(), true), hashes["12/extra/revisions.xml"]);
  EXPECT_EQ(0u, hashes.count("12/core/revisions.xml"));  // in the group file
  // An unknown version is no error, but it still clears the hashes read for version 12.
  doc.get_xml_hashes("14", hashes);
  EXPECT_TRUE(hashes.empty());

  const zone_file_list_t global = doc.get_files();
  ASSERT_EQ(1u, global.size());
  EXPECT_EQ("global-script.lua", global[0].name);
  EXPECT_EQ(common::get_file_hash(zone("global-script.lua").string(), true), global[0].hash);
}

TEST_F(ZoneDocuments, ProductsXml) {
  SKIP_UNLESS_DEV_KEY();
  build();
  products_xml_t doc(zone("12/products.xml"), true);
  EXPECT_EQ("core;extra;", doc.get_components_str());
  EXPECT_EQ("core;extra;", doc.get_product_components_str("suite"));
  EXPECT_EQ(10, doc.get_priority("core"));
  // The lowest int stands for an unknown component. It is written as a subtraction because
  // 2147483648 does not fit in an int, so negating it would not give an int constant.
  EXPECT_EQ(-2147483647 - 1, doc.get_priority("none"));
  const auto components = doc.get_components();
  ASSERT_EQ(2u, components.size());
  EXPECT_EQ("base", components[0].group);
  EXPECT_EQ(3, components[1].priority);
  EXPECT_EQ((std::set<std::string>{"base"}), doc.get_groups());
  EXPECT_EQ("base", doc.get_group("core"));
  EXPECT_EQ("", doc.get_group("none"));
  ASSERT_EQ(1u, doc.get_group_components("base").size());
  // The second argument lists components to leave out. Of core and extra only extra remains, and
  // when both are listed the result is empty without an error.
  const auto added = doc.get_product_components("suite", {"core"});
  ASSERT_EQ(1u, added.size());
  EXPECT_EQ("extra", added[0].name);
  EXPECT_EQ(3, added[0].priority);
  EXPECT_TRUE(doc.get_product_components("suite", {"core", "extra"}).empty());
  // An unknown product raises, unlike an unknown component in get_priority or get_group.
  EXPECT_EQ(12, result_code([&] { doc.get_product_components("unknown", {}); }));
  ASSERT_EQ(1u, doc.get_files().size());
  EXPECT_EQ("version-file", doc.get_files()[0].name);
}

// A product's component takes the first declaration of its name; a name
// that no component declares fails the read as a bad document.
TEST_F(ZoneDocuments, ProductComponentsFromTheirDeclarations) {
  SKIP_UNLESS_DEV_KEY();
  // Component a is declared twice, first with priority 1 and no group, then with priority 9 and
  // group x. The declarations are also in a different order from the list inside product p.
  const auto path = signed_file("products.xml",
                                "<products><component name=\"b\" group=\"g\" priority=\"4\"/>"
                                "<component name=\"a\" priority=\"1\"/><component name=\"a\" group=\"x\" "
                                "priority=\"9\"/><product name=\"p\"><component name=\"a\"/><component name=\"b\"/>"
                                "</product><product name=\"q\"><component name=\"a\"/><component name=\"none\"/>"
                                "</product></products>");
  products_xml_t doc(path, true);
  const auto listed = doc.get_product_components("p", {});
  ASSERT_EQ(2u, listed.size());
  // The order follows the product, not the declarations, and the values are not merged: a keeps
  // priority 1 and an empty group.
  EXPECT_EQ("a", listed[0].name);
  EXPECT_EQ(1, listed[0].priority);
  EXPECT_EQ("", listed[0].group);
  EXPECT_EQ("b", listed[1].name);
  EXPECT_EQ(4, listed[1].priority);
  EXPECT_EQ("g", listed[1].group);
  EXPECT_EQ(12, result_code([&] { doc.get_product_components("q", {}); }));
  // A name that is left out is not looked up either, so the undeclared "none" does no harm here.
  EXPECT_EQ(1u, doc.get_product_components("q", {"none"}).size());
}

TEST_F(ZoneDocuments, ProductsDefaultsAndMissingPriority) {
  SKIP_UNLESS_DEV_KEY();
  const auto path = signed_file("products.xml",
                                "<products><component name=\"a\" group=\"g\"/><component name=\"b\"/>"
                                "<component name=\"c\" group=\"g\" priority=\"1\"/><component name=\"d\" group=\"h\" "
                                "priority=\"2\"/><product name=\"p\"><component name=\"a\"/></product></products>");
  products_xml_t doc(path, true);
  // A missing priority has three outcomes: get_components reads it as 0, get_product_components
  // raises, and get_priority gives the lowest int. Code that switches between these calls must
  // allow for that.
  EXPECT_EQ(0, doc.get_components()[0].priority);
  EXPECT_EQ((std::set<std::string>{"g", "h"}), doc.get_groups());
  EXPECT_EQ("cannot find attribute in node", error_text([&] { doc.get_product_components("p", {}); }));
  EXPECT_EQ(-2147483647 - 1, doc.get_priority("a"));

  const auto numbers = signed_file("numbers.xml",
                                   "<products><component name=\"neg\" priority=\"-7.9\"/>"
                                   "<component name=\"big\" priority=\"1e10\"/><component name=\"text\" "
                                   "priority=\"abc\"/><component name=\"top\" priority=\"2147483647\"/></products>");
  products_xml_t conversions(numbers, true);
  // Fractions are cut towards zero, so -7.9 becomes -7 and not -8.
  EXPECT_EQ(-7, conversions.get_priority("neg"));
  // A value that cannot become an int gives the same lowest int as an unknown component, so the
  // result does not tell the two apart.
  EXPECT_EQ(-2147483647 - 1, conversions.get_priority("big"));
  EXPECT_EQ(-2147483647 - 1, conversions.get_priority("text"));
  // The largest int comes through exactly; going through a float would round it up to 2147483648.
  EXPECT_EQ(2147483647, conversions.get_priority("top"));
}

TEST_F(ZoneDocuments, MetafileXml) {
  SKIP_UNLESS_DEV_KEY();
  build();
  metafile_xml_t doc(zone("12/metafile.xml"), true);
  // Three product elements give two entries. The second, empty suite does not replace the first,
  // whose values are checked below.
  ASSERT_EQ(2u, doc.products.size());
  const metafile_product_t& suite = doc.products.at("suite");
  EXPECT_EQ("de", suite.default_language);
  // The third link has no lanq attribute and adds no entry.
  ASSERT_EQ(2u, suite.links.size());
  EXPECT_EQ("d", suite.links.at("en").first);  // the links element's own pair wins
  // The pair from the links element reaches en but not fr, whose link has no attributes of its own
  // and stays empty.
  EXPECT_EQ("", suite.links.at("fr").second);
  EXPECT_EQ("20301231000000", suite.timestamp);
  EXPECT_FALSE(suite.disable_updates_after_x);  // "Yes": case counts
  ASSERT_EQ(1u, suite.excluded_systems.size());
  // Each pair holds the platform first and the architecture second.
  EXPECT_EQ("unix", suite.excluded_systems[0].first);
  EXPECT_EQ("x64", suite.excluded_systems[0].second);
  // A leading plus sign is accepted, so "+7" reads as 7.
  EXPECT_EQ((std::vector<int>{1049, 7}), suite.excluded_locales);
  // Here "y" counts as yes, while "Yes" above does not.
  EXPECT_TRUE(doc.products.at("lite").disable_updates_after_x);
  // A product without a links element falls back to en.
  EXPECT_EQ("en", doc.products.at("lite").default_language);

  // A metafile without any product is refused as a bad document, although its signature is valid.
  EXPECT_EQ(12, result_code([&] { metafile_xml_t(signed_file("m.xml", "<metainfo/>"), true); }));
}

TEST_F(ZoneDocuments, GroupFiles) {
  SKIP_UNLESS_DEV_KEY();
  build();
  group_xml_t group(zone("12/base-revision.xml"), true);
  EXPECT_EQ("1200", group.get_timestamp());
  // One entry will be overwritten and one is unrelated. Both are needed to show that the hashes
  // are merged into the map, so files of several groups can be read one after another.
  std::map<std::string, std::string> hashes{{"12/core/revisions.xml", "old"}, {"other", "kept"}};
  group.get_xml_hashes(hashes);
  EXPECT_EQ(common::get_file_hash(zone("12/core/revisions.xml").string(), true), hashes["12/core/revisions.xml"]);
  EXPECT_EQ(common::get_file_hash(zone("12/core/2/revision.xml").string(), true), hashes["12/core/2/revision.xml"]);
  EXPECT_EQ("kept", hashes["other"]);

  group_xml_t deep(signed_file("g-revision.xml", "<revision><a><b><timestamp value=\"5\"/></b></a>"
                                                 "<timestamp value=\"6\"/></revision>"),
                   true);
  // The first timestamp in document order counts, at any depth: the nested 5 comes before the 6
  // directly under the root.
  EXPECT_EQ("5", deep.get_timestamp());
  // A group file without hashes raises, whereas versions.xml without them only leaves the map
  // empty.
  EXPECT_EQ(12, result_code([&] {
    std::map<std::string, std::string> m;
    deep.get_xml_hashes(m);
  }));
  EXPECT_EQ("", group_xml_t(signed_file("n-revision.xml", "<revision/>"), true).get_timestamp());
}

TEST_F(ZoneDocuments, ComponentDocumentsAndStoredForms) {
  SKIP_UNLESS_DEV_KEY();
  build();
  revisions_xml_t revisions(zone("12/core/revisions.xml"), true);
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), revisions.get_revisions_list());
  // Files shared by all revisions of a component are listed in revisions.xml, not in the single
  // revisions.
  ASSERT_EQ(1u, revisions.get_files().size());
  EXPECT_EQ("common/readme", revisions.get_files()[0].name);

  revision_xml_t revision(zone("12/core/2/revision.xml"), true);
  // For x64 the entry x86/unix/common/lib drops out, which leaves the tool and the script.
  const zone_file_list_t files = revision.get_files("x64", "unix");
  ASSERT_EQ(2u, files.size());
  const zone_file_t& tool = files[0];
  EXPECT_EQ("common/bin/tool", tool.name);
  EXPECT_EQ("common/bin/tool.lzma", tool.lzma_name);
  // The lzma hash and size describe the packed file as it is stored, so they can be checked before
  // unpacking.
  EXPECT_EQ(common::get_file_hash(zone("12/core/2/" + tool.lzma_name).string(), true), tool.lzma_hash);
  EXPECT_EQ(fs::file_size(zone("12/core/2/" + tool.lzma_name)), tool.lzma_size);
  // Only the stored form is on the zone; the listed plain size and hash are
  // those of the unpacked content.
  EXPECT_FALSE(fs::exists(zone("12/core/2/common/bin/tool")));
  std::vector<char> unpacked;
  common::lzma::unpack(zone("12/core/2/common/bin/tool.lzma").string().c_str(), unpacked);
  EXPECT_EQ("the second tool, a little longer", std::string(unpacked.begin(), unpacked.end()));
  // get_file_hash takes a path, so the unpacked bytes are written to a file before they can be
  // compared with the listed hash.
  const fs::path plain = dir / "plain";
  common::vector2file(plain.string().c_str(), unpacked.data(), unpacked.size());
  EXPECT_EQ(common::get_file_hash(plain.string(), true), tool.hash);
  EXPECT_EQ(unpacked.size(), tool.size);
  ASSERT_EQ(1u, tool.patches.size());
  EXPECT_EQ("common/bin/tool.1.patch", tool.patches[0].name);
  // hash_for_patch is the hash of the file the patch starts from, here revision 1, and not of the
  // patch or its result.
  EXPECT_EQ(common::get_file_hash(zone("12/core/1/common/bin/tool").string(), true), tool.patches[0].hash_for_patch);
  const fs::path patch = zone("12/core/2/common/bin/tool.1.patch");
  EXPECT_EQ(fs::file_size(patch), tool.patches[0].size);
  // Applies the patch to the file of revision 1 and expects the exact content of revision 2.
  EXPECT_EQ("the second tool, a little longer", apply_patch(read_all(zone("12/core/1/common/bin/tool")),
                                                          read_all(patch)));
  // Read without a filter, so index 1 is the x86 library that the filtered list above leaves out.
  EXPECT_TRUE(revision.get_files()[1].optional);

  const zone_file_list_t grown = revision_xml_t(zone("12/extra/8/revision.xml"), true).get_files();
  ASSERT_EQ(1u, grown.size());
  ASSERT_EQ(1u, grown[0].patches.size());
  const zone_patch_t& packed = grown[0].patches[0];
  EXPECT_EQ("common/x.7.patch.lzma", packed.name);
  EXPECT_FALSE(fs::exists(zone("12/extra/8/common/x.7.patch")));
  // For a packed patch the listed size and hash are those of the lzma file. Only the name's ending
  // shows that it must be unpacked before it is applied.
  EXPECT_EQ(fs::file_size(zone("12/extra/8/" + packed.name)), packed.size);
  EXPECT_EQ(common::get_file_hash(zone("12/extra/8/" + packed.name).string(), true), packed.hash);
  std::vector<char> unpacked_patch;
  common::lzma::unpack(zone("12/extra/8/" + packed.name).string().c_str(), unpacked_patch);
  // The base is the whole content of revision 7, a single "x".
  EXPECT_EQ("x, and then some more of it",
            apply_patch("x", std::string(unpacked_patch.begin(), unpacked_patch.end())));
}

TEST_F(ZoneDocuments, FolderNamesThatLeaveTheirFolderAreRejected) {
  SKIP_UNLESS_DEV_KEY();
  for (const char* name : {"..", ".", "", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    const auto versions = signed_file("versions.xml", "<versions><version name=\"" + n +
                                                          "\"><product name=\"p\"/></version></versions>");
    EXPECT_EQ("unsafe folder name in zone document",
              error_text([&] { versions_xml_t(versions, true).get_versions_str(); }));
    EXPECT_EQ(12, result_code([&] { versions_xml_t(versions, true).get_versions(); }));
    // The name is used both in the declaration and in the product, so the lookup would succeed and
    // the refusal cannot come from a missing declaration.
    const auto component = signed_file("products.xml", "<products><component name=\"" + n +
                                                           "\" priority=\"1\"/><product name=\"p\"><component name=\"" +
                                                           n + "\"/></product></products>");
    EXPECT_EQ(12, result_code([&] { products_xml_t(component, true).get_components(); }));
    EXPECT_EQ(12, result_code([&] { products_xml_t(component, true).get_components_str(); }));
    EXPECT_EQ(12, result_code([&] { products_xml_t(component, true).get_product_components("p", {}); }));
    if (n.empty()) continue;  // an empty group means no group
    // The component's own name is valid here, which leaves the group as the only reason to refuse.
    const auto group = signed_file("products.xml", "<products><component name=\"c\" priority=\"1\" group=\"" + n +
                                                       "\"/><product name=\"p\"><component name=\"c\"/></product>"
                                                       "</products>");
    EXPECT_EQ(12, result_code([&] { products_xml_t(group, true).get_groups(); }));
    EXPECT_EQ(12, result_code([&] { products_xml_t(group, true).get_product_components("p", {}); }));
  }
}

TEST_F(ZoneDocuments, QuotesInNamesNeverChangeAQuery) {
  SKIP_UNLESS_DEV_KEY();
  // The second version's name holds a double quote, and its product's name holds both kinds of
  // quote. XPath 1.0 has no escape inside a string, so no single literal can express that product
  // name.
  const auto path = signed_file("versions.xml",
                                "<versions><version name=\"1\"><product name=\"p\"/></version>"
                                "<version name='q\"s'><product name=\"it's &quot;x&quot;\"/></version></versions>");
  versions_xml_t doc(path, true);
  // Pasted into a query between double quotes, this text would close the string and select version
  // 1 by a second path. It has to be compared as a plain name, and no version is called that.
  EXPECT_FALSE(doc.has_version("x\"] | /versions/version[@name=\"1"));
  // The same with a condition that is always true, which would match any version.
  EXPECT_FALSE(doc.has_version("1\" or \"1\"=\"1"));
  EXPECT_TRUE(doc.has_version("q\"s"));
  EXPECT_TRUE(doc.has_product("q\"s", "it's \"x\""));
  // Names are compared whole; the part before the inner quote is not enough.
  EXPECT_FALSE(doc.has_product("q\"s", "it's"));
  // Pasted in, this would step from version 1 to another version. Taken as a name it is unknown,
  // so the timestamp is empty.
  EXPECT_EQ("", doc.get_timestamp("1\"]/../version[@name=\"q"));
}

}  // namespace
