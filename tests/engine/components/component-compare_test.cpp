// The file-list comparison of a component over two signed revisions from
// the zone builder: revision 1 installed in a repository, revision 2 the
// target whose folder starts empty.
#include "engine/model/components.hpp"

#include <algorithm>
#include <functional>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The index at the end of each line keeps the lines of one text distinct: repeat("same library ",
// 100) runs from "same library 0" to "same library 99", each ended by a newline. The same
// arguments give the same bytes, which is how a file stays unchanged between the two revisions.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text + std::to_string(i) + "\n";
  return out;
}

// The forwarding reference takes both a vector such as zone_files and the temporary range that
// records_of returns. The result points at the record itself, so a caller can change the entry
// through it, and it dangles once the vector that holds the record is reassigned or grows. The
// first entry with the name wins; null means none has it.
template <class List>
file_info_t* find(List&& list, const std::string& name) {
  for (file_info_t& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Searches only the records the given list refers to, so null means the name is not in that list,
// even if another list of the component has it.
file_info_t* find(upd_comp_t& comp, const file_refs_t& refs, const std::string& name) {
  return find(comp.records_of(refs), name);
}

// Vectors compare element by element, so an expected names_t fixes the order of a list as well as
// its content.
typedef std::vector<std::string> names_t;

using test_support::names;
using test_support::reset_repodb;

// Each file of the fixture stands for one case of the comparison: bin/tool changes and has a patch
// that fits no installed copy, data/patched changes and has one that fits, lib/same.so stays,
// share/missing stays but is lost from the installed folder, doc/gone is dropped, and doc/copy
// brings its content back under another name. The scripts cover the same, dropped and new cases.
class FileCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    reset_repodb(ctx.repodb);
    zone_builder::zone_t zone;
    auto& v = zone.add_version("12", "1000");
    v.products.push_back({"suite", {"core"}});
    auto& core = v.add_component("core");
    auto& r1 = core.add_revision(1);
    r1.files = {
        {"bin/tool", repeat("tool build one line ", 200)},
        {"data/patched", repeat("data version one ", 300)},
        {"lib/same.so", repeat("same library ", 100)},
        {"share/missing", "kept but lost locally"},
        {"doc/gone", "removed in the next revision"},
        {"install/script.lua", "print('same')"},
        {"install/old-script.lua", "print('dropped')"},
    };
    // Marked by position: index 2 is lib/same.so here and in revision 2, which is why the stored
    // file is lib/same.so.lzma. A file inserted above it in either list shifts the index, as it
    // does for the patch_from lines below.
    r1.files[2].packed = true;
    auto& r2 = core.add_revision(2);
    r2.files = {
        {"bin/tool", repeat("tool build two line ", 200)},
        {"data/patched", repeat("data version two ", 300)},
        {"lib/same.so", repeat("same library ", 100)},
        {"share/missing", "kept but lost locally"},
        {"install/script.lua", "print('same')"},
        {"install/new-script.lua", "print('new')"},
        {"new/file", "brand new"},
        {"doc/copy", "removed in the next revision"},  // doc/gone's content, another name
    };
    r2.files[0].patch_from = {1};
    r2.files[1].patch_from = {1};
    r2.files[2].packed = true;
    zone_builder::build_zone(zone, tmp / "zone");

    ctx.repository_dir = (tmp / "repo").string();
    const fs::path installed = tmp / "repo/12/core/1";
    fs::create_directories(installed.parent_path());
    test_support::copy_tree(tmp / "zone/12/core/1", installed);
    // Removed after the copy, so only the installed folder lacks the file. The installed
    // revision.xml still lists it with the hash revision 2 has, which makes it a missing file and
    // not a new or changed one.
    fs::remove(installed / "share/missing");

    comp.name = "core";
    comp.owner = ctx.owner_link();
    comp.current_rev_dir = installed.string();
    comp.target_rev_dir = (tmp / "repo/12/core/2").string();
    fs::create_directories(comp.target_rev_dir);
    // Both lists are read from a revision.xml and not from the folders, so local_files still names
    // share/missing. Revision 2's listing comes from the zone, as the repository has only an empty
    // folder for it.
    comp.local_files = make_file_list(revision_xml_t(installed / "revision.xml", true).get_files());
    comp.zone_files = make_file_list(revision_xml_t(tmp / "zone/12/core/2/revision.xml", true).get_files());
    // No candidate of bin/tool matches the installed file.
    for (patch_info_t& p : find(comp.zone_files, "bin/tool")->mutable_patches()) p.hash_for_patch = std::string(64, 'f');
  }
  void TearDown() override { reset_repodb(ctx.repodb); }

  fs::path target(const std::string& name) const { return fs::path(comp.target_rev_dir) / name; }

  // Members are destroyed in reverse order, so the folder outlives ctx and comp, which hold paths
  // into it, and ctx outlives comp, which holds a link to it.
  test_support::temp_dir_t tmp;
  upd_context_t ctx;
  upd_comp_t comp;
};

// The rows below fill this by position, so the order of the members is part of their meaning: the
// empty braces in eighth place are changed_scripts. A member added or moved here has to be matched
// in each row.
struct outcome_t {
  names_t exist, miss, news, changed, removed, scripts, new_scripts, changed_scripts, pending, patches;
};

// Uses EXPECT throughout, so one run reports all the lists that differ, each under its label. The
// pending entries come separately because they are what the comparison returns, already turned
// into pointers.
void expect_lists(const upd_comp_t& c, const std::vector<file_info_t*>& pending, const outcome_t& want) {
  const auto n = [&c](const file_refs_t& l) { return names(c, l); };
  EXPECT_EQ(want.exist, n(c.exist_files)) << "EXIST FILES";
  EXPECT_EQ(want.miss, n(c.miss_files)) << "MISS FILES";
  EXPECT_EQ(want.news, n(c.new_files)) << "NEW FILES";
  EXPECT_EQ(want.changed, n(c.changed_files)) << "CHANGED FILES";
  EXPECT_EQ(want.removed, n(c.removed_files)) << "REMOVED FILES";
  EXPECT_EQ(want.scripts, n(c.scripts)) << "SCRIPTS";
  EXPECT_EQ(want.new_scripts, n(c.new_scripts)) << "NEW SCRIPTS";
  EXPECT_EQ(want.changed_scripts, n(c.changed_scripts)) << "CHANGED SCRIPTS";
  EXPECT_EQ(want.pending, names(pending)) << "pending";
  names_t patches;
  for (const patch_info_t& f : c.patch_files) {
    EXPECT_TRUE(f.need_download) << f.name;
    patches.push_back(f.name);
  }
  EXPECT_EQ(want.patches, patches) << "PATCH FILES TO DOWNLOAD";
}

TEST_F(FileCompare, ListsOfAnUpdateWithAndWithoutFullMirror) {
  struct row_t {
    const char* title;
    bool full_mirror;
    outcome_t want;
  } rows[] = {
      {"plain repository",
       false,
       {{"lib/same.so"},
        {"share/missing"},
        {"new/file", "doc/copy"},
        {"bin/tool", "data/patched"},
        {"doc/gone"},
        {"install/script.lua", "install/new-script.lua"},
        {"install/new-script.lua"},
        {},
        {"share/missing", "new/file", "bin/tool", "data/patched", "install/new-script.lua"},
        {"data/patched.1.patch"}}},
      // Every candidate missing from the target folder is queued, the
      // selected one not a second time, and a new file in place exists.
      {"full mirror",
       true,
       {{"lib/same.so", "doc/copy"},
        {"share/missing"},
        {"new/file"},
        {"bin/tool", "data/patched"},
        {"doc/gone"},
        {"install/script.lua", "install/new-script.lua"},
        {"install/new-script.lua"},
        {},
        {"share/missing", "new/file", "bin/tool", "data/patched", "install/new-script.lua"},
        {"bin/tool.1.patch", "data/patched.1.patch"}}},
  };
  // The comparison writes status, selected patch and base path into the records of zone_files.
  // Each row therefore starts from this copy, which already holds the altered patch hashes of
  // bin/tool from SetUp.
  const file_list_t zone_files = comp.zone_files;
  const std::string base_path = comp.target_rev_dir + "/data/patched";
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.title);
    reset_repodb(ctx.repodb);
    // The first row leaves reused files such as doc/copy in the target folder. Without this the
    // full mirror row would start with them in place and would not show what it does from an empty
    // folder.
    fs::remove_all(comp.target_rev_dir);
    ctx.full_mirror = row.full_mirror;
    comp.zone_files = zone_files;
    comp.changed = 0;
    test_support::log_capture_t log;
    // The pointers lead into comp.zone_files and are good only until the next row assigns that
    // list again.
    const std::vector<file_info_t*> pending = comp.entries_of(comp.compare_file_lists(ctx.component_run()));
    expect_lists(comp, pending, row.want);
    EXPECT_EQ(1, comp.changed);

    const file_info_t* patched = find(comp, comp.changed_files, "data/patched");
    ASSERT_NE(nullptr, patched);
    EXPECT_EQ(file_status_t::to_patch, patched->status);
    EXPECT_EQ("data/patched.1.patch", patched->selected_patch().name);
    // The base path names the place in the target folder although no file is there. The file
    // actually read is the one patch_bases_in_place gives for the same name.
    EXPECT_EQ(base_path, patched->patch_base_path());
    // The installed revision's own copy is the base, read where it is: no
    // copy of it goes into the target folder.
    ASSERT_EQ(1u, comp.patch_bases_in_place.count("data/patched"));
    EXPECT_EQ((tmp / "repo/12/core/1/data/patched").string(), comp.patch_bases_in_place.at("data/patched"));
    EXPECT_FALSE(fs::exists(base_path));
    EXPECT_TRUE(log.has(5, "[ Loader ] Found patch for data/patched")) << log.all();

    // Its only candidate asks for a base hash of 64 times 'f', which the installed file does not
    // have, so no patch is selected and the whole file is fetched. That holds for the full mirror
    // too, where bin/tool.1.patch is queued only to be kept.
    const file_info_t* tool = find(comp, comp.changed_files, "bin/tool");
    EXPECT_EQ(file_status_t::to_download, tool->status);
    EXPECT_TRUE(tool->selected_patch().name.empty());
    EXPECT_TRUE(tool->patch_base_path().empty());

    // Reused from what the repository holds: not fetched.
    EXPECT_EQ(read_file(tmp / "zone/12/core/2/lib/same.so.lzma"), read_file(target("lib/same.so.lzma")));
    // The content comes from the installed doc/gone, matched by hash and not by name. In the plain
    // repository the entry is listed as new and yet is not pending.
    EXPECT_EQ("removed in the next revision", read_file(target("doc/copy")));
    EXPECT_FALSE(fs::exists(target("doc/gone")));
    EXPECT_EQ("print('same')", read_file(target("install/script.lua")));

    // Only the patch base and the whole files count: data/patched has a base.
    EXPECT_EQ(fs::file_size(tmp / "zone/12/core/2/bin/tool") + fs::file_size(tmp / "zone/12/core/2/new/file") +
                  fs::file_size(tmp / "zone/12/core/2/install/new-script.lua") +
                  fs::file_size(tmp / "zone/12/core/2/share/missing"),
              get_download_size(pending));
  }
}

// Every list names the records of zone_files (removed_files those of
// local_files) rather than copies, and a copy of the component reads its own.
TEST_F(FileCompare, ListsAndPendingEntriesNameTheRevisionsRecordsAndCopiesTheirOwn) {
  // Stored in the component, so that the copy made below carries the pending entries along with
  // the other lists.
  comp.pending_files = comp.compare_file_lists(ctx.component_run());
  ASSERT_FALSE(comp.pending_files.empty());
  ASSERT_FALSE(comp.removed_files.empty());
  // Tells whether p lies in the half-open range from the first record to one past the last. The
  // built-in < is unspecified for pointers into different arrays, and p may well point into
  // another component's vector; std::less gives a total order for these.
  auto inside = [](const file_list_t& records, const file_info_t* p) {
    const std::less<const file_info_t*> before;
    return !records.empty() && !before(p, records.data()) && before(p, records.data() + records.size());
  };
  // Checks that the references resolve to records of c itself and not of the other component. It
  // is called both ways round, since a copy that shared records with its source could pass in one
  // direction. removed_files is checked apart because its references index local_files.
  auto expect_own = [&](const upd_comp_t& c, const upd_comp_t& other) {
    for (const file_refs_t* l : {&c.exist_files, &c.miss_files, &c.new_files, &c.changed_files, &c.scripts,
                                 &c.new_scripts, &c.changed_scripts, &c.pending_files}) {
      for (const file_ref_t r : *l) EXPECT_EQ(record_list_id_t::zone_files, r.list) << r.index;
      for (const file_info_t& f : c.records_of(*l)) {
        EXPECT_TRUE(inside(c.zone_files, &f)) << f.name;
        EXPECT_FALSE(inside(other.zone_files, &f)) << f.name;
      }
    }
    for (const file_ref_t r : c.removed_files) EXPECT_EQ(record_list_id_t::local_files, r.list) << r.index;
    for (const file_info_t& f : c.records_of(c.removed_files)) EXPECT_TRUE(inside(c.local_files, &f)) << f.name;
  };
  const upd_comp_t copy = comp;
  expect_own(comp, copy);
  expect_own(copy, comp);
  EXPECT_EQ(names(comp, comp.pending_files), names(copy, copy.pending_files));
  EXPECT_EQ(names(comp, comp.changed_files), names(copy, copy.changed_files));
  EXPECT_EQ(names(comp, comp.removed_files), names(copy, copy.removed_files));
}

// The fixture's hash still fits the patch here, but without the installed file there is nothing to
// apply it to, so the entry falls back to a full download and no patch is queued.
TEST_F(FileCompare, PatchBaseGoneEverywhereFetchesTheWholeFile) {
  fs::remove(tmp / "repo/12/core/1/data/patched");
  const std::vector<file_info_t*> pending = comp.entries_of(comp.compare_file_lists(ctx.component_run()));
  const file_info_t* patched = find(comp, comp.changed_files, "data/patched");
  ASSERT_NE(nullptr, patched);
  EXPECT_EQ(file_status_t::to_download, patched->status);
  EXPECT_TRUE(patched->selected_patch().name.empty());
  EXPECT_TRUE(patched->patch_base_path().empty());
  EXPECT_TRUE(comp.patch_files.empty());
  // Compares addresses: the pending list has to hold this very record, not an equal one. The size
  // check after it is a lower bound because other files are pending too.
  EXPECT_NE(pending.end(), std::find(pending.begin(), pending.end(), patched));
  EXPECT_GE(get_download_size(pending), patched->size);
}

TEST_F(FileCompare, PatchAlreadyInTheTargetFolderIsNotQueued) {
  const file_info_t& zone_patched = *find(comp.zone_files, "data/patched");
  ASSERT_EQ(1u, zone_patched.patches().size());
  fs::create_directories(target("data"));
  // Copied as the zone holds it, so its hash is the listed one. The entry is still to be patched
  // afterwards; only the fetching of the patch falls away.
  fs::copy_file(tmp / "zone/12/core/2" / zone_patched.patches()[0].name, target(zone_patched.patches()[0].name));
  comp.compare_file_lists(ctx.component_run());
  EXPECT_TRUE(comp.patch_files.empty());
  EXPECT_EQ(file_status_t::to_patch, find(comp, comp.changed_files, "data/patched")->status);
}

// The script is the same in both revisions, but its installed copy is gone. Unlike share/missing
// it is then listed as changed, and it moves behind the new script, where the plain update lists
// it first.
TEST_F(FileCompare, ScriptPieceNotInPlaceIsChangedAndPending) {
  fs::remove(tmp / "repo/12/core/1/install/script.lua");
  const std::vector<file_info_t*> pending = comp.entries_of(comp.compare_file_lists(ctx.component_run()));
  EXPECT_EQ(names_t({"install/script.lua"}), names(comp, comp.changed_scripts));
  EXPECT_EQ(names_t({"install/new-script.lua", "install/script.lua"}), names(comp, comp.scripts));
  const names_t p = names(pending);
  EXPECT_EQ(names_t({"install/new-script.lua", "install/script.lua"}), names_t(p.end() - 2, p.end()));
}

TEST_F(FileCompare, SameRevisionWithNothingChangedLeavesChangedAsItWas) {
  // Has to come before target_rev_dir is pointed at the installed folder; after that the same call
  // would delete the installed revision.
  fs::remove_all(comp.target_rev_dir);
  comp.zone_files = comp.local_files;
  comp.target_rev_dir = comp.current_rev_dir;
  // share/missing is absent from the installed folder: put it back.
  write_file(fs::path(comp.current_rev_dir) / "share/missing", "kept but lost locally");
  // Starting from 0 and from 1 shows that the comparison neither sets the flag without a change
  // nor clears one set earlier.
  for (int before : {0, 1}) {
    comp.changed = before;
    const std::vector<file_info_t*> pending = comp.entries_of(comp.compare_file_lists(ctx.component_run()));
    EXPECT_TRUE(pending.empty()) << names(pending).size();
    EXPECT_EQ(before, comp.changed);
    EXPECT_EQ(names_t({"bin/tool", "data/patched", "lib/same.so", "share/missing", "doc/gone"}),
              names(comp, comp.exist_files));
    EXPECT_EQ(names_t({"install/script.lua", "install/old-script.lua"}), names(comp, comp.scripts));
    EXPECT_TRUE(comp.removed_files.empty() && comp.new_files.empty() && comp.changed_files.empty());
  }
}

TEST_F(FileCompare, FirstOfTwoInstalledEntriesWithOneNameIsCompared) {
  // A copy, not a reference, because the insert below moves the records of local_files. The twin
  // goes in front with a hash the zone does not have: compared with it the file is changed, while
  // the original entry behind it would make the file missing.
  file_info_t twin = *find(comp.local_files, "share/missing");
  twin.set_hash(std::string(64, 'a'));
  comp.local_files.insert(comp.local_files.begin(), twin);
  comp.compare_file_lists(ctx.component_run());
  EXPECT_EQ(names_t({"bin/tool", "data/patched", "share/missing"}), names(comp, comp.changed_files));
  EXPECT_TRUE(comp.miss_files.empty());
}

// An installed entry whose hash differs from the zone's only in the case of
// its letters lists the same content, whether the text is a hash of the
// usual form or not.
TEST(FileCompareHashes, HashTextsAreComparedWithoutCase) {
  // 4 plus 60 characters make the 64 of a usual hash. The digits stay as they are in upper case,
  // so the two texts differ in the letters alone.
  const std::string usual = "00ab" + std::string(60, 'c');
  std::string upper = usual;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const struct {
    std::string zone, installed;
    bool same;
  } cases[] = {
      {usual, upper, true},
      {usual, usual, true},
      {"Hash-Of-Another-Form", "hash-of-another-form", true},
      {usual, std::string(64, 'd'), false},
      {"hash-of-another-form", "hash-of-another-forn", false},
  };
  // No zone is built for these cases: two bare entries with a name and a hash are enough. Each
  // case has its own context and component and resets the repository records before and after, as
  // there is no fixture to do it.
  for (const auto& c : cases) {
    test_support::temp_dir_t tmp;
    upd_context_t ctx;
    upd_comp_t comp;
    reset_repodb(ctx.repodb);
    comp.name = "core";
    comp.owner = ctx.owner_link();
    ctx.repository_dir = (tmp / "repo").string();
    comp.current_rev_dir = (tmp / "repo/12/core/1").string();
    comp.target_rev_dir = (tmp / "repo/12/core/2").string();
    file_info_t zone_entry, installed_entry;
    zone_entry.name = installed_entry.name = "bin/tool";
    zone_entry.set_hash(c.zone);
    installed_entry.set_hash(c.installed);
    comp.zone_files.push_back(zone_entry);
    comp.local_files.push_back(installed_entry);
    comp.compare_file_lists(ctx.component_run());
    // Neither copy is on disk: the same content is missing, other content changed.
    EXPECT_EQ(c.same ? names_t({"bin/tool"}) : names_t(), names(comp, comp.miss_files)) << c.zone << " " << c.installed;
    EXPECT_EQ(c.same ? names_t() : names_t({"bin/tool"}), names(comp, comp.changed_files))
        << c.zone << " " << c.installed;
    reset_repodb(ctx.repodb);
  }
}

}  // namespace
