/*
 * Checks the engine's file and component records and the repository path functions on values in
 * memory, without reading or writing a repository. Zone descriptions go through make_file_list and
 * make_components, and the results are compared with the input member by member. The file record
 * is also driven directly through its setters, copying, assignment and both ways of reading its
 * hash. The tests share no state: each one builds its own records.
 */
#include "engine/model/components.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/zone-xml.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Gives every member that the copy test compares a value other than an empty one, so a member
// forgotten by a copy or an assignment shows up as a difference. The selected patch repeats the
// first entry of the patch list.
file_info_t sample_file(const std::string& name) {
  file_info_t f;
  f.name = name;
  f.size = 5000000000ULL;
  f.set_hash("ab");
  f.optional = true;
  f.set_lzma_name(name + ".lzma");
  f.set_lzma_size(7);
  f.set_lzma_hash("cd");
  f.status = file_status_t::to_patch;
  f.set_selected_patch({"p1", 3, "e1", "b1", true});
  f.set_patch_base_path("/repo/base");
  f.set_patches({{"p1", 3, "e1", "b1", true}, {"p2.lzma", 4, "e2", "b2", false}});
  return f;
}

// A zone document's descriptions become engine records field by field: a
// field left behind would hand the run a record the zone never listed.
TEST(ZoneRecords, EveryFieldOfAFileTagReachesTheRecord) {
  zone_file_t tag;
  tag.name = "common/bin/tool";
  // Larger than 4294967295, the 32-bit limit: a size cut to 32 bits on the way would arrive as
  // 705032704.
  tag.size = 5000000000ULL;
  tag.hash = "AB";
  tag.optional = true;
  tag.lzma_name = "common/bin/tool.lzma";
  tag.lzma_size = 7;
  tag.lzma_hash = "CD";
  tag.patches = {{"common/bin/tool.1.patch", 3, "E1", "B1"}, {"common/bin/tool.2.patch.lzma", 4, "E2", "B2"}};
  zone_file_t plain;
  plain.name = "common/readme";
  plain.size = 1;
  plain.hash = "EF";

  const file_list_t list = make_file_list({tag, plain});
  ASSERT_EQ(2u, list.size());
  const file_info_t& f = list[0];
  EXPECT_EQ(tag.name, f.name);
  EXPECT_EQ(tag.size, f.size);
  EXPECT_EQ(tag.hash, f.hash());
  EXPECT_TRUE(f.optional);
  // With a packed variant present, the stored name, size and hash are those of the variant and not
  // of the plain file.
  EXPECT_EQ(tag.lzma_name, f.stored_name());
  EXPECT_EQ(tag.lzma_size, f.stored_size());
  EXPECT_EQ(tag.lzma_hash, f.stored_hash());
  ASSERT_EQ(2u, f.patches().size());
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(tag.patches[i].name);
    EXPECT_EQ(tag.patches[i].name, f.patches()[i].name);
    EXPECT_EQ(tag.patches[i].size, f.patches()[i].size);
    EXPECT_EQ(tag.patches[i].hash, f.patches()[i].hash);
    EXPECT_EQ(tag.patches[i].hash_for_patch, f.patches()[i].hash_for_patch);
    EXPECT_FALSE(f.patches()[i].need_download);
  }
  // Nothing of a run is in a record that was just read.
  EXPECT_EQ(file_status_t::unchecked, f.status);
  EXPECT_TRUE(f.selected_patch().name.empty());
  EXPECT_TRUE(f.patch_base_path().empty());

  // No packed name was given here, so the stored name falls back to the file's own name.
  EXPECT_EQ("common/readme", list[1].stored_name());
  EXPECT_FALSE(list[1].optional);
  EXPECT_TRUE(list[1].patches().empty());
}

// The packed variant and the patches live apart from the record: a copy
// carries its own, and an assignment replaces them, from a plain record too.
TEST(FileRecord, CopiesCarryTheirOwnPackedVariantAndPatches) {
  const auto same = [](const file_info_t& a, const file_info_t& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.optional, b.optional);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.lzma_name(), b.lzma_name());
    EXPECT_EQ(a.lzma_size(), b.lzma_size());
    EXPECT_EQ(a.lzma_hash(), b.lzma_hash());
    EXPECT_EQ(a.selected_patch().name, b.selected_patch().name);
    EXPECT_EQ(a.patch_base_path(), b.patch_base_path());
    // A failed ASSERT leaves only this lambda, which is enough to keep the loop below from
    // indexing past the shorter list.
    ASSERT_EQ(a.patches().size(), b.patches().size());
    for (size_t i = 0; i < a.patches().size(); ++i) EXPECT_EQ(a.patches()[i].name, b.patches()[i].name);
  };
  file_info_t plain;
  plain.name = "plain";
  // Setting an empty packed name and an empty patch list must leave the record as plain as if
  // neither setter had been called.
  plain.set_lzma_name("");
  plain.set_patches({});
  EXPECT_FALSE(plain.is_packed());
  EXPECT_EQ("plain", plain.stored_name());
  EXPECT_TRUE(plain.patches().empty());

  const file_info_t full = sample_file("full");
  // Without the cast the list would mix a const and a non-const pointer, and its element type
  // could not be deduced.
  for (const file_info_t* source : {static_cast<const file_info_t*>(&plain), &full}) {
    SCOPED_TRACE(source->name);
    file_info_t copy(*source);
    same(*source, copy);
    // The target starts with a packed variant and two patches, so assigning the plain record has
    // to remove them, not just skip them.
    file_info_t assigned = sample_file("other");
    assigned = *source;
    same(*source, assigned);
    // Changes only the copy. For the full record the copy then has 3 patches against 2 in the
    // source, for the plain one 1 against 0.
    copy.mutable_patches().push_back({"p3", 1, "e3", "b3", false});
    copy.set_lzma_name("changed.lzma");
    EXPECT_EQ(source->patches().size() + 1, copy.patches().size());
    EXPECT_EQ(source == &full ? "full.lzma" : "", source->lzma_name());
  }
}

// A hash reads back as the zone wrote it, whether it was kept as bytes (the
// usual lower-case text) or as text (another case, length or alphabet);
// the loader's text stays where it is while the record keeps its hash.
TEST(FileRecord, HashesReadBackAsWritten) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  for (const std::string& text :
       {lower, upper, std::string(""), std::string("ab"), lower + "0", lower.substr(0, 63) + "g"}) {
    SCOPED_TRACE(text);
    file_info_t f;
    f.set_hash(text);
    EXPECT_EQ(text, f.hash());
    EXPECT_EQ(text, f.stored_hash());
    // hash_text returns a reference, and a second call must give the same address: a caller may
    // hold the pointer as long as the hash is not changed.
    const std::string* kept = &f.hash_text();
    EXPECT_EQ(text, *kept);
    EXPECT_EQ(kept, &f.hash_text());
    const file_info_t copy(f);
    EXPECT_EQ(text, copy.hash());
    EXPECT_EQ(text, copy.hash_text());
    // The text has already been read once, so one remembered from the old hash would be caught
    // here. The copy must still hold the old value.
    f.set_hash(text == lower ? upper : lower);
    EXPECT_EQ(text == lower ? upper : lower, f.hash_text());
    EXPECT_EQ(text, copy.hash());
  }
}

TEST(ZoneRecords, DeclaredComponentsBecomeNewRecordsInTheirOrder) {
  // The middle priority is the smallest 32-bit int, written as a subtraction because 2147483648
  // does not fit an int before the minus sign is applied.
  const std::vector<zone_component_t> declared = {
      {"updater", 100, ""}, {"core", -2147483647 - 1, "base"}, {"extra", 0, "base"}};
  // Passes a temporary copy, so that declared stays whole for the comparison below.
  const std::vector<upd_comp_t> list = make_components(std::vector<zone_component_t>(declared));
  ASSERT_EQ(declared.size(), list.size());
  for (size_t i = 0; i < declared.size(); ++i) {
    SCOPED_TRACE(declared[i].name);
    EXPECT_EQ(declared[i].name, list[i].name);
    EXPECT_EQ(declared[i].priority, list[i].priority);
    EXPECT_EQ(declared[i].group, list[i].group);
    EXPECT_TRUE(list[i].owner.expired());
    EXPECT_TRUE(list[i].all_files.empty());
  }
}

TEST(RepositoryLayout, PathsOfTheRepositoryAndOfTheZone) {
  // An empty repository argument gives a relative path with no leading slash. In the last cases
  // the number 1240 becomes the file name, in the component's folder or in the folder of revision
  // 7.
  EXPECT_EQ("/r/versions.xml", repo_layout::versions_xml("/r"));
  EXPECT_EQ("versions.xml", repo_layout::versions_xml(""));
  EXPECT_EQ("/r/12/core/revisions.xml", repo_layout::revisions_xml("/r", "12", "core"));
  EXPECT_EQ("12/core/revisions.xml", repo_layout::revisions_xml("", "12", "core"));
  EXPECT_EQ("/r/12/core/7/revision.xml", repo_layout::revision_xml("/r", "12", "core", 7));
  EXPECT_EQ("/r/12/core/1240.xml", repo_layout::new_revisions_xml("/r", "12", "core", 1240));
  EXPECT_EQ("12/core/7/1240.xml", repo_layout::new_revision_xml("", "12", "core", 7, 1240));
}

}  // namespace
