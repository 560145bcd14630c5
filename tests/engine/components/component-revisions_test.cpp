// The installed state of a component over revisions from the zone builder:
// reading it from the local meta folder, fixing a fetched revision, and a
// downgrade to the installed revision from the repository's copy.
#include "engine/model/components.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
using test_support::error_text;
using test_support::read_file;
using test_support::write_file;

namespace {

typedef std::vector<std::string> names_t;

// A zone of component "core" with revisions 1 and 2, listed 2 first, so that
// the newest is not the last listed; {scripts} holds the installed meta
// files, {root} the repository.
class InstalledState : public ::testing::Test {
 protected:
  // When the key check skips, the setup ends before the zone is built. TearDown still runs then,
  // so it may rely on nothing but ctx.
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    ctx.repodb.erase_all();
    zone_builder::zone_t zone;
    auto& v = zone.add_version("12", "1000");
    v.products.push_back({"suite", {"core"}});
    auto& core = v.add_component("core");
    core.common_files = {{"common.txt", "shared by every revision"}};
    core.add_revision(2).files = {{"common/bin/tool", "tool two"},
                                  {"common/install/script.lua", "print('two')"},
                                  {"common/doc/readme", "readme"}};
    core.add_revision(1).files = {{"common/bin/tool", "tool one"},
                                  {"common/install/script.lua", "print('one')"},
                                  {"common/doc/readme", "readme"}};
    // The zone is built from the finished description, so every revision and file has to be added
    // before this call.
    zone_builder::build_zone(zone, tmp / "zone");

    ctx.resolve_default_system();
    ctx.version = "12";
    ctx.scripts_dir = (tmp / "scripts").string();
    ctx.repository_dir = (tmp / "repo").string();
    comp.name = "core";
    comp.priority = 7;
    // Only the three meta documents reach the scripts folder, none of the files they list. A test
    // that needs a file's hash therefore takes it from the zone folder.
    for (const char* meta : {"revisions.xml", "1/revision.xml", "2/revision.xml"})
      test_support::copy_into(zone_dir() / meta, tmp / "scripts/12/core" / meta);
  }
  void TearDown() override {
    ctx.repodb.erase_all();
  }
  fs::path zone_dir() const { return tmp / "zone/12/core"; }

  test_support::temp_dir_t tmp;
  upd_context_t ctx;
  upd_comp_t comp;
};

TEST_F(InstalledState, LocalInfoOfTheInstalledRevision) {
  // A current revision of 0 means that none is recorded, and the newest listed one is used: with
  // {2, 1} listed, 0 gives 2. Taking the last listed revision would give 1 and fail the third row.
  struct row_t {
    uint64_t current;
    uint64_t revision;
    const char* tool_hash_of;
  } rows[] = {{1, 1, "tool one"}, {2, 2, "tool two"}, {0, 2, "tool two"}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.current);
    comp.current_rev = row.current;
    // Whatever an earlier preparation left goes.
    comp.zone_files.assign(2, file_info_t());
    // Two blank records with an entry for each in both lists. If the call appended instead of
    // starting over, all_files would end with four entries and scripts with three.
    comp.all_files.assign(record_list_id_t::zone_files, comp.zone_files.size());
    comp.scripts.assign(record_list_id_t::zone_files, comp.zone_files.size());
    test_support::log_capture_t log;
    comp.get_local_info(ctx.component_run());
    EXPECT_TRUE(log.has(4, "[ Loader ] Component core                  [CurrentRev: " + std::to_string(row.current) +
                               "][Priority:   7][Getting local info]  "))
        << log.all();
    EXPECT_EQ(ctx.scripts_dir + "/12/core", comp.component_dir);
    EXPECT_EQ(row.revision, comp.target_rev);
    EXPECT_EQ(comp.component_dir + "/" + std::to_string(row.revision), comp.current_rev_dir);
    // The order is that of the document, not sorted by number.
    EXPECT_EQ((std::vector<uint64_t>{2, 1}), comp.revisions);
    EXPECT_EQ(names_t({"common.txt"}), test_support::names(comp.local_common_files));
    // The revision lists three files, and the call splits them: the install script goes to scripts
    // alone, the other two to all_files in their listed order.
    EXPECT_EQ(names_t({"common/bin/tool", "common/doc/readme"}), test_support::names(comp, comp.all_files))
        << log.all();
    EXPECT_EQ(names_t({"common/install/script.lua"}), test_support::names(comp, comp.scripts));
    // The first entry is common/bin/tool, whose text differs between the revisions, so its hash
    // tells which revision.xml was read. The names alone are the same in both.
    EXPECT_EQ(zone_builder::file_hash(zone_dir() / std::to_string(row.revision) / "common/bin/tool"),
              comp.record(comp.all_files[0]).hash());
    EXPECT_TRUE(
        log.has(6, "[Updater ] File " + comp.component_dir + "/common/install/script.lua added to script files list"));
  }
}

// Reading the installed revision anew replaces local_files: the lists that
// named its records drop those entries (a kept one would read another
// record, or none) and keep the others.
TEST_F(InstalledState, LocalInfoDropsTheEntriesOfTheRecordsItReplaces) {
  comp.current_rev = 1;
  comp.local_files = {file_info_t(), file_info_t()};
  // This record is in zone_files, which the call does not replace. An entry is a list together
  // with an index, so {zone_files, 0} has to survive while {local_files, 0} with the same index
  // goes.
  comp.zone_files.emplace_back().name = "kept";
  comp.removed_files.assign(record_list_id_t::local_files, comp.local_files.size());
  // Each of these two lists mixes one entry to drop with one to keep, and removed_files above
  // holds only entries to drop. Emptying a list outright would pass there but fail here.
  comp.new_files = {{record_list_id_t::local_files, 1}, {record_list_id_t::zone_files, 0}};
  comp.pending_files = {{record_list_id_t::local_files, 0}, {record_list_id_t::zone_files, 0}};
  comp.get_local_info(ctx.component_run());
  EXPECT_TRUE(comp.removed_files.empty());
  EXPECT_EQ(names_t({"kept"}), test_support::names(comp, comp.new_files));
  EXPECT_EQ(names_t({"kept"}), test_support::names(comp, comp.pending_files));
  EXPECT_EQ(names_t({"common/bin/tool", "common/doc/readme"}), test_support::names(comp, comp.all_files));
}

// The cases go from the narrowest loss to the widest: an unlisted revision, then no revision list,
// then no component folder. Each removes more from the disk, so they cannot be reordered.
TEST_F(InstalledState, LocalInfoFailures) {
  comp.current_rev = 5;
  {
    test_support::log_capture_t log;
    EXPECT_EQ("Revision 5 was not found for component core", error_text([&] { comp.get_local_info(ctx.component_run()); }));
    EXPECT_TRUE(log.has(2, "[Updater ] Component core don't have revision 5"));
  }
  fs::remove(tmp / "scripts/12/core/revisions.xml");
  // The list is emptied by hand so that revisions read by the call before cannot supply a newest
  // one. With a current revision of 0 and nothing listed there is no revision to fall back on.
  comp.revisions.clear();
  comp.current_rev = 0;
  EXPECT_EQ("No revision is listed for component core", error_text([&] { comp.get_local_info(ctx.component_run()); }));
  fs::remove_all(tmp / "scripts/12/core");
  test_support::log_capture_t log;
  EXPECT_EQ("Component repository folder don't exist!", error_text([&] { comp.get_local_info(ctx.component_run()); }));
  EXPECT_TRUE(log.has(2, "[Updater ] Component core don't have folder in repository"));
}

TEST_F(InstalledState, FixRevisionGivesTheFetchedMetaFilesTheirNames) {
  // The folder is laid out as it stands after a fetch: the new documents carry the new timestamp
  // as their name, 1000.xml beside the old revisions.xml and 2/1000.xml with no revision.xml yet.
  // One rename thus replaces a file and the other creates one.
  const fs::path component = tmp / "repo/12/core";
  test_support::copy_tree(zone_dir() / "1", component / "1");
  test_support::copy_into(zone_dir() / "revisions.xml", component / "1000.xml");
  test_support::copy_into(zone_dir() / "2/revision.xml", component / "2/1000.xml");
  write_file(component / "revisions.xml", "the revision list installed before");
  comp.owner = ctx.owner_link();
  comp.current_rev = 1;
  comp.target_rev = 2;
  comp.component_dir = component.string();
  comp.old_ts = 900;
  comp.new_ts = 1000;
  // Starts at 0 so that the 1000 read back can only come from the call. old_ts moves from 900 to
  // the same value, which marks the new state as the installed one.
  uint64_t out = 0;
  test_support::log_capture_t log;
  const component_run_t run = ctx.component_run();
  comp.fix_revision(&run, out);
  EXPECT_EQ(1000u, out);
  EXPECT_EQ(1000u, comp.old_ts);
  EXPECT_TRUE(log.has(5, "[FixRevsn] Fix revision for core. OLD TS = 900; NEW TS = 1000")) << log.all();
  EXPECT_EQ(read_file(zone_dir() / "revisions.xml"), read_file(component / "revisions.xml"));
  EXPECT_EQ(read_file(zone_dir() / "2/revision.xml"), read_file(component / "2/revision.xml"));
  EXPECT_FALSE(fs::exists(component / "1000.xml"));
  EXPECT_FALSE(fs::exists(component / "2/1000.xml"));

  // Fixed again with nothing fetched: the names stay, and nothing failed.
  log.clear();
  // new_ts is still 1000, but both files of that name were renamed away by the first call. A
  // missing source counts as already done, so repeating the call is harmless.
  comp.fix_revision(&run, out);
  EXPECT_EQ(read_file(zone_dir() / "revisions.xml"), read_file(component / "revisions.xml"));
  EXPECT_EQ(read_file(zone_dir() / "2/revision.xml"), read_file(component / "2/revision.xml"));
  EXPECT_FALSE(log.contains("fail to rename")) << log.all();
  EXPECT_FALSE(log.contains("[FixRevsn] Rename ")) << log.all();
  // A fetched file that cannot take its name is logged and stays.
  test_support::copy_into(zone_dir() / "2/revision.xml", component / "2/1000.xml");
  fs::remove(component / "2/revision.xml");
  // A file cannot be renamed over a folder, whatever rights the test runs with, so this makes the
  // rename fail reliably.
  fs::create_directories(component / "2/revision.xml/in the way");
  log.clear();
  comp.fix_revision(&run, out);
  EXPECT_TRUE(log.has(2, "[FixRevsn] fail to rename " + (component / "2/1000.xml").string() + " to " +
                             (component / "2/revision.xml").string()))
      << log.all();
  EXPECT_TRUE(fs::exists(component / "2/1000.xml"));

  // Without a context nothing can be fixed: logged, not raised.
  upd_comp_t lost;
  lost.new_ts = 1200;
  log.clear();
  lost.fix_revision(nullptr, out);
  EXPECT_EQ(1200u, out);
  EXPECT_TRUE(log.has(2, "[FixRevsn] Unable fix revision!")) << log.all();
  EXPECT_TRUE(log.has(0, " Component  has no context")) << log.all();
}

TEST_F(InstalledState, DowngradeToTheInstalledRevision) {
  // The repository holds both revisions; revision 1 is installed.
  test_support::copy_tree(tmp / "zone/12/core", tmp / "repo/12/core");
  // The records are made from the folder's content, so this has to follow the copy above.
  ctx.repodb.make(ctx.repository_dir, true, false);
  comp.current_rev = 1;
  // The step was heading for revision 2, but the downgrade prepares the installed revision 1. The
  // 2 shows up only as next_rev in the log.
  comp.target_rev = 2;
  comp.zone_files.assign(1, file_info_t());
  comp.all_files.assign(record_list_id_t::zone_files, comp.zone_files.size());
  test_support::log_capture_t log;
  comp.prepare_for_downgrade(ctx.component_run(), 1500);
  EXPECT_TRUE(log.has(5, "[ Loader ] Downgrade component core meta information (rev=1, next_rev=2)")) << log.all();
  EXPECT_EQ(ctx.repository_dir + "/12/core", comp.download_dir);
  // Both folders are those of revision 1: the installed meta files below the scripts folder and
  // the stored files below the repository.
  EXPECT_EQ(ctx.scripts_dir + "/12/core/1", comp.current_rev_dir);
  EXPECT_EQ(ctx.repository_dir + "/12/core/1", comp.target_rev_dir);
  // Nothing is left to fetch, since the repository already holds every file of revision 1.
  EXPECT_TRUE(comp.pending_files.empty());
  EXPECT_TRUE(comp.pending_common_files.empty());
  // Unlike after get_local_info, all_files keeps the install script here. It is exist_files that
  // leaves it out.
  EXPECT_EQ(names_t({"common/bin/tool", "common/install/script.lua", "common/doc/readme"}),
            test_support::names(comp, comp.all_files));
  EXPECT_EQ(zone_builder::file_hash(zone_dir() / "1/common/bin/tool"), comp.record(comp.all_files[0]).hash());
  EXPECT_EQ(names_t({"common/bin/tool", "common/doc/readme"}), test_support::names(comp, comp.exist_files));
  EXPECT_EQ(1500u, comp.new_ts);
}

TEST_F(InstalledState, DowngradeWithoutTheRevisionsFiles) {
  test_support::copy_tree(tmp / "zone/12/core", tmp / "repo/12/core");
  // Removed before the records are made, so the file is missing both on disk and in repodb.
  fs::remove(tmp / "repo/12/core/1/common/bin/tool");
  ctx.repodb.make(ctx.repository_dir, true, false);
  comp.current_rev = 1;
  comp.new_ts = 900;
  test_support::log_capture_t log;
  EXPECT_EQ("Revision files not found", error_text([&] { comp.prepare_for_downgrade(ctx.component_run(), 1500); }));
  EXPECT_TRUE(log.has(2, "[ Loader ] Revision files of component corenot found!")) << log.all();
  // The 1500 is taken over only by a preparation that succeeds, so after the failure the earlier
  // timestamp stands.
  EXPECT_EQ(900u, comp.new_ts);
}

}  // namespace
