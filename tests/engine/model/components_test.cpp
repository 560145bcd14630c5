#include "engine/model/components.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "support/file-lists.hpp"

namespace {

using test_support::names;
typedef std::vector<std::string> names_t;

file_info_t named(const std::string& name) {
  file_info_t f;
  f.name = name;
  f.size = 10;
  f.status = file_status_t::to_download;
  return f;
}

file_ref_t zone(uint32_t i) { return {record_list_id_t::zone_files, i}; }
file_ref_t local(uint32_t i) { return {record_list_id_t::local_files, i}; }
file_ref_t zone_common(uint32_t i) { return {record_list_id_t::zone_common_files, i}; }

// A prepared component in small: lists of zone_files, removed_files of
// local_files, pending entries of both zone lists.
std::unique_ptr<upd_comp_t> prepared() {
  auto c = std::make_unique<upd_comp_t>();
  c->name = "core";
  c->zone_files = {named("z0"), named("z1"), named("z2")};
  c->local_files = {named("l0"), named("l1")};
  c->zone_common_files = {named("c0"), named("c1")};
  c->all_files.assign(record_list_id_t::zone_files, c->zone_files.size());
  c->new_files = {zone(2), zone(0)};
  c->changed_files = {zone(1)};
  c->removed_files = {local(1)};
  c->pending_files = {zone(1), zone(2), zone(0)};
  c->pending_common_files = {zone_common(1)};
  return c;
}

bool holds(const file_list_t& list, const file_info_t& f) {
  const std::less<const file_info_t*> before;
  return !list.empty() && !before(&f, list.data()) && before(&f, list.data() + list.size());
}

// Every list reads the records of `c` itself, with the names prepared() gave.
void expect_prepared(const upd_comp_t& c) {
  EXPECT_EQ(names_t({"z0", "z1", "z2"}), names(c, c.all_files));
  EXPECT_EQ(names_t({"z2", "z0"}), names(c, c.new_files));
  EXPECT_EQ(names_t({"z1"}), names(c, c.changed_files));
  EXPECT_EQ(names_t({"l1"}), names(c, c.removed_files));
  EXPECT_EQ(names_t({"z1", "z2", "z0"}), names(c, c.pending_files));
  EXPECT_EQ(names_t({"c1"}), names(c, c.pending_common_files));
  for (const file_info_t& f : c.records_of(c.pending_files)) EXPECT_TRUE(holds(c.zone_files, f)) << f.name;
  for (const file_info_t& f : c.records_of(c.removed_files)) EXPECT_TRUE(holds(c.local_files, f)) << f.name;
  EXPECT_TRUE(holds(c.zone_common_files, c.records_of(c.pending_common_files).front()));
}

}  // namespace

// The zone attempt works on copies of the installed records and moves the
// prepared list into the context: whichever way a record is made, its lists
// read its own records, also once the original is gone.
TEST(ComponentRecord, CopiesAndMovesReadTheirOwnRecords) {
  const std::vector<std::pair<const char*, std::function<upd_comp_t(std::unique_ptr<upd_comp_t>&)>>> ways = {
      {"copy construction", [](std::unique_ptr<upd_comp_t>& o) { return upd_comp_t(*o); }},
      {"copy assignment",
       [](std::unique_ptr<upd_comp_t>& o) {
         upd_comp_t c;
         c.zone_files = {named("old")};
         c.new_files = {zone(0)};
         c.pending_files = {zone(0)};
         c = *o;
         return c;
       }},
      {"move construction", [](std::unique_ptr<upd_comp_t>& o) { return upd_comp_t(std::move(*o)); }},
      {"move assignment",
       [](std::unique_ptr<upd_comp_t>& o) {
         upd_comp_t c;
         c.local_files = {named("old0"), named("old1"), named("old2")};
         c.removed_files = {local(2)};
         c = std::move(*o);
         return c;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    std::unique_ptr<upd_comp_t> original = prepared();
    std::unique_ptr<upd_comp_t> made = std::make_unique<upd_comp_t>(way.second(original));
    original.reset();
    expect_prepared(*made);
    EXPECT_EQ("core", made->name);
  }
}

// A copy that replaces or empties its lists leaves the original as it was,
// and the references into a replaced list go with it, from every list, while
// the others stay: as a revision list read anew or the installed revision
// taken for the target does to a working copy.
TEST(ComponentRecord, ReplacingAListOfACopyDropsTheReferencesIntoItAlone) {
  struct row_t {
    record_list_id_t list;
    names_t all, added, changed, removed, pending, pending_common;
  };
  const row_t rows[] = {
      {record_list_id_t::zone_files, {}, {}, {}, {"l1"}, {}, {"c1"}},
      {record_list_id_t::local_files, {"z0", "z1", "z2"}, {"z2", "z0"}, {"z1"}, {}, {"z1", "z2", "z0"}, {"c1"}},
      {record_list_id_t::zone_common_files,
       {"z0", "z1", "z2"},
       {"z2", "z0"},
       {"z1"},
       {"l1"},
       {"z1", "z2", "z0"},
       {}},
      // No reference names a common file: nothing goes.
      {record_list_id_t::common_files, {"z0", "z1", "z2"}, {"z2", "z0"}, {"z1"}, {"l1"}, {"z1", "z2", "z0"}, {"c1"}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.list));
    const std::unique_ptr<upd_comp_t> original = prepared();
    std::vector<upd_comp_t> list;
    list.push_back(*original);
    upd_comp_t& c = list.back();
    // A single record in place of the old ones: a reference kept by mistake
    // would read another record or none.
    c.replace_records(c.records(row.list), file_list_t{named("new")});
    EXPECT_EQ(names_t({"new"}), test_support::names(c.records(row.list)));
    EXPECT_EQ(row.all, names(c, c.all_files));
    EXPECT_EQ(row.added, names(c, c.new_files));
    EXPECT_EQ(row.changed, names(c, c.changed_files));
    EXPECT_EQ(row.removed, names(c, c.removed_files));
    EXPECT_EQ(row.pending, names(c, c.pending_files));
    EXPECT_EQ(row.pending_common, names(c, c.pending_common_files));
    expect_prepared(*original);

    c.clear_file_lists();
    EXPECT_TRUE(c.pending_files.empty());
    EXPECT_TRUE(c.zone_files.empty());
    expect_prepared(*original);
  }
}

// A list that is none of the component's own (a test's, a reader's) is
// replaced, and no reference of the component goes.
TEST(ComponentRecord, ReplacingAListOfAnotherKeepsEveryReference) {
  const std::unique_ptr<upd_comp_t> c = prepared();
  file_list_t other{named("x")};
  c->replace_records(other, file_list_t{named("y"), named("z")});
  EXPECT_EQ(names_t({"y", "z"}), test_support::names(other));
  expect_prepared(*c);
}

// References by position stay right where pointers would not: the list of
// components grows and moves its records, and a record list grows past its
// capacity and moves its records.
TEST(ComponentRecord, ReferencesStayRightWhileListsGrow) {
  std::vector<upd_comp_t> list;
  list.push_back(std::move(*prepared()));
  for (int i = 0; i < 40; ++i) list.emplace_back();
  upd_comp_t& c = list[0];
  c.zone_files.shrink_to_fit();
  for (int i = 0; i < 40; ++i) c.zone_files.push_back(named("more"));
  expect_prepared(c);
  EXPECT_EQ(&c.zone_files[1], &c.record(c.pending_files[0]));
}

// A reference past the end of its list (its list replaced other than through
// the component) is refused, never read.
TEST(ComponentRecord, AReferenceOutsideItsListIsRefused) {
  const std::unique_ptr<upd_comp_t> c = prepared();
  c->zone_files = {named("only")};
  EXPECT_EQ("only", c->record(zone(0)).name);
  EXPECT_THROW(c->record(zone(1)), common::assert_error);
  EXPECT_THROW(names(*c, c->new_files), common::assert_error);
  const upd_comp_t& read = *c;
  EXPECT_THROW(read.record(zone(2)), common::assert_error);
  EXPECT_THROW(read.download_size(read.pending_files), common::assert_error);
}

// What a phase fetches: the records themselves, in the order of the
// references; and the bytes still to fetch, as the list of records counts.
TEST(ComponentRecord, TransferListsAndSizesAreThoseOfTheRecords) {
  const std::unique_ptr<upd_comp_t> c = prepared();
  c->zone_files[0].status = file_status_t::present;
  c->zone_files[2].size = 7;
  const std::vector<file_info_t*> entries = c->entries_of(c->pending_files);
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(&c->zone_files[1], entries[0]);
  EXPECT_EQ(&c->zone_files[2], entries[1]);
  EXPECT_EQ(&c->zone_files[0], entries[2]);
  EXPECT_EQ(get_download_size(entries), c->download_size(c->pending_files));
  EXPECT_EQ(17u, c->download_size(c->pending_files));
}
