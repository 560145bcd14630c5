/*
 * Exercises the value semantics of file and component records and the path strings of the
 * repository layout. A component holds its file lists by value and its pending work as raw
 * pointers into those lists, so the tests compare element addresses as well as contents after a
 * copy, move, swap or growth. sample_file supplies filled records, and same compares two of them
 * field by field. The layout checks compare returned strings and need nothing on disk.
 */
#include "components.hpp"
#include "file-info.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Fills the fields that same compares, so that one lost in a copy shows as a difference. The size
// is above 4294967296: passed through 32 bits, 5000000000 would come out as 705032704.
file_info_t sample_file(const std::string& name) {
  file_info_t f;
  f.name = name;
  f.size = 5000000000ULL;
  f.hash = "ab";
  f.optional = true;
  f.lzma_name = name + ".lzma";
  f.lzma_size = 7;
  f.lzma_hash = "cd";
  f.status = file_status_t::to_patch;
  f.selected_patch = {"p1", 3, "e1", "b1", true};
  f.patch_base_path = "/repo/base";
  f.patches = {{"p1", 3, "e1", "b1", true}, {"p2.lzma", 4, "e2", "b2", false}};
  return f;
}

// Patches are compared by position, so equal patches in another order make two records differ.
bool same(const file_info_t& a, const file_info_t& b) {
  auto same_patch = [](const patch_info_t& x, const patch_info_t& y) {
    return x.name == y.name && x.size == y.size && x.hash == y.hash && x.hash_for_patch == y.hash_for_patch &&
           x.need_download == y.need_download;
  };
  // Must come before the loop, which indexes b.patches by the count of a.patches and would read
  // past the end of a shorter list.
  if (a.patches.size() != b.patches.size()) return false;
  for (size_t i = 0; i < a.patches.size(); ++i)
    if (!same_patch(a.patches[i], b.patches[i])) return false;
  return a.name == b.name && a.size == b.size && a.hash == b.hash && a.optional == b.optional &&
         a.lzma_name == b.lzma_name && a.lzma_size == b.lzma_size && a.lzma_hash == b.lzma_hash &&
         a.status == b.status && same_patch(a.selected_patch, b.selected_patch) &&
         a.patch_base_path == b.patch_base_path;
}

TEST(FileRecords, NewRecordIsUncheckedPlainAndWithoutPatch) {
  // Declared without braces, so the values checked below have to come from the record's own
  // initialisers.
  const file_info_t f;
  EXPECT_EQ(file_status_t::unchecked, f.status);
  // Pins the number as well as the name: moving unchecked away from 0 among the enumerators fails
  // here.
  EXPECT_EQ(0, static_cast<int>(f.status));
  EXPECT_TRUE(f.selected_patch.name.empty());
  EXPECT_FALSE(f.selected_patch.need_download);
  EXPECT_TRUE(f.patch_base_path.empty());
  EXPECT_FALSE(f.is_packed());
}

TEST(FileRecords, StoredFormIsThePackedVariantWhenListed) {
  file_info_t f;
  f.name = "bin/a";
  f.size = 10;
  f.hash = "plain";
  EXPECT_EQ("bin/a", f.stored_name());
  EXPECT_EQ(10u, f.stored_size());
  EXPECT_EQ("plain", f.stored_hash());
  // From here the name, size and hash must all switch together, for example the size from 10 to 4.
  f.lzma_name = "bin/a.lzma";
  f.lzma_size = 4;
  f.lzma_hash = "packed";
  EXPECT_EQ("bin/a.lzma", f.stored_name());
  EXPECT_EQ(4u, f.stored_size());
  EXPECT_EQ("packed", f.stored_hash());
}

TEST(FileRecords, CopiesAreDeepAndSwapsKeepAddresses) {
  file_list_t source{sample_file("a"), sample_file("b")};
  // Remembers where the second record lies. After the copy it must differ from the copy's element;
  // after the swap it must still be the address of other[1], because a swap hands over the
  // elements in place.
  const file_info_t* into_source = &source[1];
  file_list_t copy = source;
  ASSERT_EQ(2u, copy.size());
  EXPECT_NE(&copy[1], into_source);
  EXPECT_TRUE(same(copy[1], source[1]));
  // The patch list inside a record must be copied too: with a shared one, this write would show
  // through into_source.
  copy[1].patches[0].name = "changed";
  EXPECT_EQ("p1", into_source->patches[0].name);

  file_list_t other;
  other.swap(source);
  EXPECT_EQ(into_source, &other[1]);
  EXPECT_TRUE(source.empty());
}

TEST(ComponentRecord, MovingKeepsPendingPointersValid) {
  upd_comp_t c;
  EXPECT_EQ(0u, c.current_rev);
  EXPECT_FALSE(c.up_to_date);
  EXPECT_EQ(nullptr, c.context);
  c.new_files = {sample_file("n")};
  c.pending_files.push_back(&c.new_files[0]);
  // The pending pointer was taken before the move, so it stays right when new_files hands over its
  // storage instead of copying its elements.
  upd_comp_t moved = std::move(c);
  ASSERT_EQ(1u, moved.pending_files.size());
  EXPECT_EQ(&moved.new_files[0], moved.pending_files[0]);
}

// The zone loop copies component records: a copy's pending entries must lead
// into the copy's own lists, whatever becomes of the original.
TEST(ComponentRecord, CopiesRepointPendingEntriesIntoTheirOwnLists) {
  // Held on the heap so that reset can end its life before the copies are read.
  auto original = std::make_unique<upd_comp_t>();
  original->name = "core";
  original->new_files = {sample_file("n0"), sample_file("n1")};
  original->changed_files = {sample_file("c0")};
  original->zone_common_files = {sample_file("z0"), sample_file("z1")};
  // The order is mixed across two lists on purpose: a copy that rebuilt its entries by walking the
  // lists would not give new 1, changed 0, new 0.
  original->pending_files = {&original->new_files[1], &original->changed_files[0], &original->new_files[0]};
  original->pending_common_files = {&original->zone_common_files[1]};

  upd_comp_t copied(*original);
  upd_comp_t assigned;
  // The target of the assignment starts with a list and a pending entry of its own. Both must be
  // replaced, leaving three entries and not four.
  assigned.new_files = {sample_file("old")};
  assigned.pending_files = {&assigned.new_files[0]};
  assigned = *original;
  original.reset();

  for (const upd_comp_t* c : {&copied, &assigned}) {
    SCOPED_TRACE(c == &copied ? "copy construction" : "copy assignment");
    ASSERT_EQ(3u, c->pending_files.size());
    EXPECT_EQ(&c->new_files[1], c->pending_files[0]);
    EXPECT_EQ(&c->changed_files[0], c->pending_files[1]);
    EXPECT_EQ(&c->new_files[0], c->pending_files[2]);
    ASSERT_EQ(1u, c->pending_common_files.size());
    EXPECT_EQ(&c->zone_common_files[1], c->pending_common_files[0]);
    // Read through the entries: with the original gone a stale pointer is a
    // use after free.
    EXPECT_EQ("n1", c->pending_files[0]->name);
    EXPECT_EQ("z1", c->pending_common_files[0]->name);
    EXPECT_EQ("core", c->name);
  }
}

// A pointer to a record in none of the component's lists has no counterpart in the copy, so it is
// left out: two pending entries become one, and the common list becomes empty.
TEST(ComponentRecord, CopyDropsEntriesOutsideTheRecordsOwnLists) {
  file_list_t elsewhere{sample_file("x")};
  upd_comp_t c;
  c.new_files = {sample_file("n")};
  c.pending_files = {&elsewhere[0], &c.new_files[0]};
  c.pending_common_files = {&elsewhere[0]};
  const upd_comp_t copy(c);
  ASSERT_EQ(1u, copy.pending_files.size());
  EXPECT_EQ(&copy.new_files[0], copy.pending_files[0]);
  EXPECT_TRUE(copy.pending_common_files.empty());
}

// A list of components that grows moves its records, so their pending
// entries stay valid.
TEST(ComponentRecord, AGrowingComponentListKeepsPendingEntriesValid) {
  std::vector<upd_comp_t> list(1);
  list[0].zone_files = {sample_file("z")};
  list[0].new_files = {sample_file("n")};
  list[0].pending_files = {&list[0].new_files[0]};
  // Forty appends to a vector of one force it to reallocate. std::vector moves its elements if
  // their move constructor cannot throw and otherwise copies them; either way the entry must point
  // into the list of the record as it now stands.
  for (int i = 0; i < 40; ++i) list.emplace_back();
  ASSERT_EQ(1u, list[0].pending_files.size());
  EXPECT_EQ(&list[0].new_files[0], list[0].pending_files[0]);
}

// An empty directory gives a relative path without a leading slash. The number 1240 lands directly
// below the component in new_revisions_xml, but below the directory of revision 7 in
// new_revision_xml.
TEST(RepositoryLayout, PathsOfTheRepositoryAndOfTheZone) {
  EXPECT_EQ("/r/versions.xml", repo_layout::versions_xml("/r"));
  EXPECT_EQ("versions.xml", repo_layout::versions_xml(""));
  EXPECT_EQ("/r/12/core/revisions.xml", repo_layout::revisions_xml("/r", "12", "core"));
  EXPECT_EQ("12/core/revisions.xml", repo_layout::revisions_xml("", "12", "core"));
  EXPECT_EQ("/r/12/core/7/revision.xml", repo_layout::revision_xml("/r", "12", "core", 7));
  EXPECT_EQ("/r/12/core/1240.xml", repo_layout::new_revisions_xml("/r", "12", "core", 1240));
  EXPECT_EQ("12/core/7/1240.xml", repo_layout::new_revision_xml("", "12", "core", 7, 1240));
}

}  // namespace
