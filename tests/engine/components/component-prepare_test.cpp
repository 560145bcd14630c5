// Preparation of a component over directory zones that the zone builder
// signs at test time: the revision chosen, the meta files fetched and
// renamed, the file lists and the bytes to fetch, and zones whose meta files
// cannot be read.
#include "engine/model/components.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/log-capture.hpp"
#include "support/meta-hashes.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using test_support::names;
using test_support::reset_repodb;
using test_support::write_file;

namespace {

const char k_tool_1[] = "tool, first build";
const char k_tool_2[] = "tool, second build, somewhat longer";
const char k_lib[] = "shared library content that packs well well well well well well";
const char k_doc[] = "read me first";
const char k_conf[] = "common configuration";

// Revisions 1 (tool, doc) and 2 (tool changed, doc dropped, lib new) of
// component "core", version 12, with one common file.
zone_builder::zone_t two_revisions(bool with_second = true) {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"core"}});
  auto& core = v.add_component("core");
  core.common_files = {{"common/etc/core.conf", k_conf}};
  core.add_revision(1).files = {{"common/bin/tool", k_tool_1}, {"common/doc/readme", k_doc}};
  if (with_second) {
    auto& r2 = core.add_revision(2);
    r2.files = {{"common/bin/tool", k_tool_2}, {"common/lib/a.so", k_lib}};
    r2.files[1].packed = true;
  }
  return zone;
}

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    reset_repodb(ctx.repodb);
    ctx.repository_dir = repo.string();
    ctx.version = "12";
    ctx.architecture = "x86";
    ctx.platform = "unix";
    comp.name = "core";
  }
  void TearDown() override { reset_repodb(ctx.repodb); }

  // Builds a zone and takes the hashes of its component meta files, as the
  // metadata stage would from versions.xml.
  fs::path build(const zone_builder::zone_t& zone, const std::string& dir_name) {
    const fs::path dir = tmp / dir_name;
    zone_builder::build_zone(zone, dir);
    take_hashes(dir);
    return dir;
  }
  void take_hashes(const fs::path& dir) { ctx.xml_hashes = test_support::meta_file_hashes(dir, "12/core"); }

  uint64_t prepare(if_zone_t& zone, uint64_t ts) {
    zone.bind(ctx.zone_settings());
    return comp.prepare(zone, ctx.component_run(), ts);
  }

  // Fetches what the preparation left pending and fixes the revision, as
  // the download phase and the revision fix do.
  void install(if_zone_t& zone) {
    const std::string target = std::to_string(comp.target_rev);
    const auto fetched = [this](const file_info_t& entry, const fs::path& destination) {
      ctx.repodb.register_fetched(entry, destination, ctx.repository_dir);
    };
    zone.download_file_list(comp.entries_of(comp.pending_common_files), "12/core/", comp.component_dir, fetched);
    zone.download_file_list(comp.entries_of(comp.pending_files), "12/core/" + target + "/", comp.target_rev_dir,
                            fetched);
    comp.rename_revision_xml(ctx.component_run());
    comp.rename_revisions_xml(ctx.component_run());
    comp.current_rev = comp.target_rev;
    comp.old_ts = comp.new_ts;
    comp.target_rev = 0;
    comp.force = 0;
  }

  // Revision 1 installed from a zone with only that revision.
  fs::path install_first(uint64_t ts = 1000) {
    const fs::path dir = build(two_revisions(false), "zone-1");
    file_zone_t first(dir.string());
    prepare(first, ts);
    install(first);
    return dir;
  }

  test_support::temp_dir_t tmp;
  fs::path repo = tmp / "repo";
  fs::path core = repo / "12/core";
  upd_context_t ctx;
  upd_comp_t comp;
};

TEST_F(Prepare, FreshInstallTakesTheNewestAndNamesItsMetaFilesAtOnce) {
  file_zone_t zone(build(two_revisions(), "zone").string());
  test_support::log_capture_t log;
  const uint64_t bytes = prepare(zone, 1000);

  EXPECT_EQ(2u, comp.target_rev);
  EXPECT_EQ(0, comp.force);
  EXPECT_FALSE(comp.up_to_date);
  EXPECT_EQ(1, comp.changed);
  EXPECT_EQ((std::vector<std::string>{"common/bin/tool", "common/lib/a.so"}), names(comp, comp.new_files));
  EXPECT_EQ(names(comp, comp.new_files), names(comp, comp.pending_files));
  EXPECT_EQ((std::vector<std::string>{"common/bin/tool", "common/lib/a.so"}), names(comp, comp.all_files));
  EXPECT_EQ((std::vector<std::string>{"common/etc/core.conf"}), names(comp, comp.pending_common_files));
  const file_info_t& lib = comp.record(comp.new_files[1]);
  ASSERT_TRUE(lib.is_packed());
  EXPECT_EQ(comp.record(comp.new_files[0]).size + lib.lzma_size() + comp.record(comp.pending_common_files[0]).size,
            bytes);
  EXPECT_EQ(bytes, comp.bytes);

  // A component new to the repository keeps no {ts}.xml.
  EXPECT_TRUE(fs::is_regular_file(core / "revisions.xml"));
  EXPECT_TRUE(fs::is_regular_file(core / "2/revision.xml"));
  EXPECT_FALSE(fs::exists(core / "1000.xml"));
  EXPECT_FALSE(fs::exists(core / "2/1000.xml"));
  EXPECT_TRUE(log.has(5, "[FixRevsn] Rename " + (core / "1000.xml").string() + " to " +
                             (core / "revisions.xml").string() + " success!"));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component core                  [CurrentRev: No details][TS: 0][Next TS: "
                         "1000][NewRew: 2]  "))
      << log.all();
  EXPECT_TRUE(log.has(0, "( " + std::to_string(bytes) + " bytes )"));
  EXPECT_TRUE(log.has(5, "[ Loader ] Component will loads " + std::to_string(bytes) + " bytes"));
}

TEST_F(Prepare, FreshInstallDropsUnlistedRevisionFoldersOnly) {
  // Left by an earlier run that never finished: an unlisted revision, and a
  // folder that is no revision at all.
  fs::create_directories(core / "5/common/bin");
  fs::create_directories(core / "backup");
  write_file(core / "5/common/bin/tool", "old");
  write_file(core / "backup/notes", "keep");
  file_zone_t zone(build(two_revisions(), "zone").string());
  prepare(zone, 1000);
  EXPECT_FALSE(fs::exists(core / "5"));
  EXPECT_TRUE(fs::is_regular_file(core / "backup/notes"));
  EXPECT_TRUE(fs::is_regular_file(core / "2/revision.xml"));
}

TEST_F(Prepare, RevisionListRenameWithoutAListDeletesNoFolder) {
  fs::create_directories(core / "1");
  fs::create_directories(core / "2");
  write_file(core / "1000.xml", "fetched list");
  comp.owner = ctx.owner_link();
  comp.component_dir = core.string();
  comp.new_ts = 1000;
  comp.rename_revisions_xml(ctx.component_run());
  EXPECT_EQ("fetched list", test_support::read_file(core / "revisions.xml"));
  EXPECT_TRUE(fs::is_directory(core / "1"));
  EXPECT_TRUE(fs::is_directory(core / "2"));
  // With the list read, what it does not name goes.
  comp.revisions = {2};
  comp.rename_revisions_xml(ctx.component_run());
  EXPECT_FALSE(fs::exists(core / "1"));
  EXPECT_TRUE(fs::is_directory(core / "2"));
}

TEST_F(Prepare, NewerRevisionListsChangedNewAndRemovedFiles) {
  install_first();
  ASSERT_TRUE(fs::is_regular_file(core / "1/common/doc/readme"));
  file_zone_t zone(build(two_revisions(), "zone-2").string());
  test_support::log_capture_t log;
  const uint64_t bytes = prepare(zone, 2000);

  EXPECT_EQ(2u, comp.target_rev);
  EXPECT_EQ((std::vector<std::string>{"common/bin/tool"}), names(comp, comp.changed_files));
  EXPECT_EQ((std::vector<std::string>{"common/lib/a.so"}), names(comp, comp.new_files));
  EXPECT_EQ((std::vector<std::string>{"common/doc/readme"}), names(comp, comp.removed_files));
  EXPECT_EQ((std::vector<std::string>{"common/lib/a.so", "common/bin/tool"}), names(comp, comp.pending_files));
  // The installed common file is in place: nothing more to fetch for it.
  EXPECT_TRUE(comp.pending_common_files.empty());
  EXPECT_EQ(comp.record(comp.changed_files[0]).size + comp.record(comp.new_files[0]).lzma_size(), bytes);
  EXPECT_EQ(1, comp.changed);
  // Fetched meta files wait under {ts}.xml for the revision fix; the
  // installed revision keeps its files.
  EXPECT_TRUE(fs::is_regular_file(core / "2000.xml"));
  EXPECT_TRUE(fs::is_regular_file(core / "2/2000.xml"));
  EXPECT_TRUE(fs::is_regular_file(core / "1/common/doc/readme"));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component core                  [CurrentRev: 1][NewRev: 2]  ")) << log.all();
  EXPECT_TRUE(log.has(5, "[ Loader ] REMOVED FILES [ 1 file(s) ] :"));
}

TEST_F(Prepare, TargetRevisionMustBeListedUnlessForced) {
  install_first();
  file_zone_t zone(build(two_revisions(), "zone-2").string());
  comp.target_rev = 7;
  try {
    prepare(zone, 2000);
    FAIL() << "an unlisted target was taken";
  } catch (const invalid_param_error& e) {
    EXPECT_EQ("Target revision 7 was not found!", test_support::error_text(e));
  }
  // Forced, the current revision is refreshed and the explicit value goes.
  comp.target_rev = 7;
  comp.force = 1;
  prepare(zone, 2000);
  EXPECT_EQ(1u, comp.target_rev);
  EXPECT_EQ(1, comp.force);
}

TEST_F(Prepare, NewestAlreadyInstalledIsRefreshedAndDroppedFilesDeleted) {
  install_first();
  // The zone rebuilt revision 1 without the readme; nothing newer.
  zone_builder::zone_t rebuilt = two_revisions(false);
  rebuilt.versions[0].components[0].revisions[0].files.pop_back();
  file_zone_t zone(build(rebuilt, "zone-2").string());
  fs::remove(core / "1/common/bin/tool");
  test_support::log_capture_t log;
  const uint64_t bytes = prepare(zone, 2000);

  EXPECT_TRUE(log.has(3, "[ Loader ] NO NEW REVISION IN ZONE! UPDATE CURRENT REVISION!"));
  EXPECT_EQ(1u, comp.target_rev);
  EXPECT_EQ(1, comp.force);
  EXPECT_EQ((std::vector<std::string>{"common/bin/tool"}), names(comp, comp.miss_files));
  EXPECT_EQ((std::vector<std::string>{"common/doc/readme"}), names(comp, comp.removed_files));
  EXPECT_EQ(comp.record(comp.miss_files[0]).size, bytes);
  const std::string readme = (core / "1/common/doc/readme").string();
  EXPECT_FALSE(fs::exists(readme));
  EXPECT_TRUE(log.has(4, "[ Loader ] Delete removed file " + readme));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component core                  [CurrentRev: 1][TS: 1000][Next TS: 2000]"
                         "[Updating revision]  "))
      << log.all();
}

TEST_F(Prepare, UnchangedZoneWithSynchronisationIsUpToDate) {
  file_zone_t zone(install_first().string());
  ctx.synchronization = true;
  test_support::log_capture_t log;
  EXPECT_EQ(0u, prepare(zone, 1000));
  EXPECT_TRUE(comp.up_to_date) << log.all();
  EXPECT_TRUE(log.has(5, "[ Loader ] Component core does not need to be updated."));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component core                  [CurrentRev: 1][TS: 1000][No NewRev]  "));
  EXPECT_TRUE(log.has(0, "( Download is not required )"));
}

TEST_F(Prepare, DowngradeToAnOlderListedRevision) {
  // Revision 2 installed, then revision 1 asked for.
  file_zone_t zone(build(two_revisions(), "zone").string());
  prepare(zone, 1000);
  install(zone);
  ASSERT_EQ(2u, comp.current_rev);
  comp.target_rev = 1;
  prepare(zone, 1000);
  EXPECT_EQ(1u, comp.target_rev);
  EXPECT_EQ((std::vector<std::string>{"common/bin/tool"}), names(comp, comp.changed_files));
  EXPECT_EQ((std::vector<std::string>{"common/doc/readme"}), names(comp, comp.new_files));
  EXPECT_EQ((std::vector<std::string>{"common/lib/a.so"}), names(comp, comp.removed_files));
  // The timestamp did not move: the component counts as unchanged.
  EXPECT_EQ(0, comp.changed);
  EXPECT_TRUE(fs::is_regular_file(core / "1/1000.xml"));
}

// Meta files that no hash of the zone's signed files names: within the
// installed timestamp they serve as before; a lower revision or a newer
// timestamp from them fails the zone, and the copy fetched is gone.
TEST_F(Prepare, UnlistedMetaFilesNeverLowerOrMoveTheTimestamp) {
  // Revision 2 installed at 1000 from a zone with both revisions.
  file_zone_t full(build(two_revisions(), "zone").string());
  prepare(full, 1000);
  install(full);
  ASSERT_EQ(2u, comp.current_rev);
  struct case_t {
    const char* what;
    bool second;  // the zone still lists revision 2
    uint64_t ts;
    const char* reason;  // "" when the preparation goes through
  } cases[] = {
      {"the installed revision, the installed timestamp", true, 1000, ""},
      {"the installed revision, a newer timestamp", true, 2000, "unlisted hash, newer timestamp"},
      {"a lower revision, the installed timestamp", false, 1000, "unlisted hash, lower revision"},
      {"a lower revision, a newer timestamp", false, 2000, "unlisted hash, lower revision"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    file_zone_t zone(build(two_revisions(c.second), std::string("unlisted-") + std::to_string(&c - cases)).string());
    ctx.xml_hashes.clear();
    if (*c.reason == 0) {
      prepare(zone, c.ts);
      EXPECT_EQ(2u, comp.target_rev);
    } else {
      try {
        prepare(zone, c.ts);
        FAIL() << "unlisted meta files were taken";
      } catch (const zone_meta_error& e) {
        EXPECT_EQ("Error revisions.xml", test_support::error_text(e));
        EXPECT_EQ(c.reason, *boost::get_error_info<tag_meta_reason>(e));
      }
      EXPECT_FALSE(fs::exists(core / (std::to_string(c.ts) + ".xml")));
    }
    comp.target_rev = 0;
    comp.force = 0;
  }
}

// A copy of a meta file that an earlier zone left under the run's name is
// not what the revision fix puts in place when the installed copy is the
// zone's.
TEST_F(Prepare, TheRevisionFixKeepsTheInstalledCopyTheZoneListed) {
  const fs::path dir = install_first();
  const std::string revisions = test_support::read_file(core / "revisions.xml");
  const std::string revision = test_support::read_file(core / "1/revision.xml");
  zone_builder::write_signed(core / "2000.xml", "<revisions><revision name=\"1\"/><revision name=\"5\"/></revisions>");
  zone_builder::write_signed(core / "1/2000.xml", "<revision><file name=\"common/x\" size=\"1\" hash=\"00\"/></revision>");
  file_zone_t zone(dir.string());
  prepare(zone, 2000);
  EXPECT_EQ(1u, comp.target_rev);
  comp.rename_revision_xml(ctx.component_run());
  comp.rename_revisions_xml(ctx.component_run());
  EXPECT_EQ(revisions, test_support::read_file(core / "revisions.xml"));
  EXPECT_EQ(revision, test_support::read_file(core / "1/revision.xml"));
}

// The installed revisions.xml and revision.xml are read once for their lists
// and their hashes: each preparation takes them as they are then, and a
// document put in place of the zone's copy is never taken for it.
TEST_F(Prepare, InstalledMetaFilesAreTakenAsTheyAreNow) {
  const fs::path dir = install_first();
  file_zone_t zone(dir.string());
  const std::string revisions = test_support::read_file(core / "revisions.xml");
  const std::string revision = test_support::read_file(core / "1/revision.xml");
  const fs::path fetched_list = core / "1000.xml";
  const fs::path fetched_files = core / "1/1000.xml";
  const std::vector<std::string> installed = {"common/bin/tool", "common/doc/readme"};

  // The zone's copies: nothing fetched.
  comp.force = 1;
  prepare(zone, 1000);
  EXPECT_EQ(std::vector<uint64_t>{1}, comp.revisions);
  EXPECT_EQ(installed, names(comp.local_files));
  EXPECT_EQ(installed, names(comp.zone_files));
  EXPECT_FALSE(fs::exists(fetched_list));
  EXPECT_FALSE(fs::exists(fetched_files));

  // Other signed documents in their place: read as they are, and the
  // zone's fetched, as their bytes are no copy of the zone's.
  zone_builder::write_signed(core / "revisions.xml", "<revisions><revision name=\"1\"/><revision name=\"5\"/></revisions>");
  zone_builder::write_signed(core / "1/revision.xml", "<revision><file name=\"common/x\" size=\"1\" hash=\"00\"/></revision>");
  comp.force = 1;
  prepare(zone, 1000);
  EXPECT_EQ(std::vector<uint64_t>{1}, comp.revisions);
  EXPECT_EQ(std::vector<std::string>{"common/x"}, names(comp.local_files));
  EXPECT_EQ(installed, names(comp.zone_files));
  EXPECT_TRUE(fs::exists(fetched_list));
  EXPECT_TRUE(fs::exists(fetched_files));

  // The zone's bytes back: the installed copies serve again.
  write_file(core / "revisions.xml", revisions);
  write_file(core / "1/revision.xml", revision);
  comp.force = 1;
  prepare(zone, 1000);
  EXPECT_EQ(installed, names(comp.local_files));
  EXPECT_EQ(installed, names(comp.zone_files));
  EXPECT_FALSE(fs::exists(fetched_list));
  EXPECT_FALSE(fs::exists(fetched_files));
}

// A zone whose revisions.xml or revision.xml cannot be read fails as a bad
// zone file: the next zone is tried, and the installed files are never
// taken for removed ones.
TEST_F(Prepare, UnreadableZoneMetaFileFailsTheZoneOnly) {
  install_first();
  const fs::path good = build(two_revisions(), "good");
  const std::map<std::string, std::string> good_hashes = ctx.xml_hashes;
  struct case_t {
    const char* what;
    const char* file;  // below 12/core of the bad zone
    const char* xml;   // written unsigned, or signed when `sign`
    bool sign;
    const char* desc;
  } cases[] = {
      {"revisions.xml with a bad signature", "revisions.xml", "<revisions><revision name=\"3\"/></revisions>", false,
       "Error revisions.xml"},
      {"revisions.xml that is no XML", "revisions.xml", "<revisions><revision name=", false, "Error revisions.xml"},
      {"revisions.xml without revisions", "revisions.xml", "<revisions/>", true, "Error revisions.xml"},
      {"revision.xml without file tags", "3/revision.xml", "<revision/>", true, "Error revision.xml"},
      {"revision.xml with a bad signature", "3/revision.xml",
       "<revision><file name=\"common/x\" size=\"1\" hash=\"00\"/></revision>", false, "Error revision.xml"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad zone lists revision 3, whose revision.xml is broken, or has a
    // broken revisions.xml.
    zone_builder::zone_t bad_zone = two_revisions();
    bad_zone.versions[0].components[0].add_revision(3).files = {{"common/bin/tool", "three"}};
    const fs::path bad = build(bad_zone, std::string("bad-") + std::to_string(&c - cases));
    if (c.sign) {
      zone_builder::write_signed(bad / "12/core" / c.file, c.xml);
    } else {
      write_file(bad / "12/core" / c.file, c.xml);
    }
    take_hashes(bad);
    const std::map<std::string, std::string> bad_hashes = ctx.xml_hashes;

    // Alone, the bad zone's failure is passed on.
    file_zone_t bad_zone_dir(bad.string());
    try {
      prepare(bad_zone_dir, 2000);
      FAIL() << "a bad meta file was read";
    } catch (const zone_meta_error& e) {
      EXPECT_EQ(c.desc, test_support::error_text(e));
    }
    EXPECT_TRUE(comp.removed_files.empty());
    // The bad copy is gone: no revision fix can put it in place.
    const std::string fetched_as = std::string(c.file) == "revisions.xml" ? "2000.xml" : "3/2000.xml";
    EXPECT_FALSE(fs::exists(core / fetched_as));
    EXPECT_TRUE(fs::is_regular_file(core / "1/common/doc/readme"));
    EXPECT_TRUE(fs::is_regular_file(core / "1/common/bin/tool"));

    // In a zone list the next zone is prepared from a clean state: the
    // first zone's choice of revision 3 does not carry over.
    upd_zonelist_t zones;
    zones.push_back(new file_zone_t(bad.string()));
    zones.push_back(new file_zone_t(good.string()));
    test_support::log_capture_t log;
    const uint64_t bytes = ctx.for_each_zone(zones, [&](if_zone_t& zone) {
      ctx.xml_hashes = &zone == &zones[0] ? bad_hashes : good_hashes;
      return comp.prepare(zone, ctx.component_run(), 2000);
    });
    EXPECT_TRUE(log.has(5, "[ Loader ] Update from server failed(uncritical)")) << log.all();
    EXPECT_EQ(2u, comp.target_rev);
    EXPECT_EQ((std::vector<std::string>{"common/doc/readme"}), names(comp, comp.removed_files));
    EXPECT_EQ(comp.bytes, bytes);
    EXPECT_TRUE(fs::is_regular_file(core / "1/common/bin/tool"));
    comp.target_rev = 0;
  }
}

TEST_F(Prepare, UnreadableInstalledRevisionsXmlIsLoggedOrFailsAStrictRepository) {
  install_first();
  write_file(core / "revisions.xml", "<revisions><revision name=\"1\"/></revisions>");
  file_zone_t zone(build(two_revisions(), "zone-2").string());
  {
    test_support::log_capture_t log;
    prepare(zone, 2000);
    EXPECT_TRUE(log.has(2, "[ Loader ] Unable to get information from " + (core / "revisions.xml").string()));
    EXPECT_EQ(2u, comp.target_rev);
  }
  comp.target_rev = 0;
  ctx.strict_repository = true;
  try {
    prepare(zone, 2000);
    FAIL() << "a strict repository took a bad revisions.xml";
  } catch (const bad_repo_error& e) {
    EXPECT_EQ("Error revisions.xml", test_support::error_text(e));
  }
}

// Only "<digits>.xml" files are meta files of an unfixed run; real files
// that end in ".xml" and the kept names stay.
TEST_F(Prepare, StaleMetaFilesAreOnlyNumberedXmlFiles) {
  const fs::path dir = tmp / "component";
  const struct {
    const char* name;
    bool stays;
  } files[] = {
      {"1234.xml", false}, {"7.xml", false},     {"1240.xml", true}, {"revision.xml", true}, {"revisions.xml", true},
      {"config.xml", true}, {"12a.xml", true},  {".xml", true},     {"1234.xml.lzma", true}, {"1234.XML", true},
  };
  fs::create_directories(dir / "99.xml");
  for (const auto& f : files) write_file(dir / f.name, "x");
  remove_stale_xml_files(dir.string(), "1240.xml");
  for (const auto& f : files) EXPECT_EQ(f.stays, fs::exists(dir / f.name)) << f.name;
  EXPECT_TRUE(fs::is_directory(dir / "99.xml"));
  remove_stale_xml_files((tmp / "missing").string(), "1.xml");

  // Through a preparation: the common file named like XML stays too.
  install_first();
  write_file(core / "1234.xml", "stale");
  write_file(core / "1/1234.xml", "stale");
  write_file(core / "notes.xml", "real");
  file_zone_t zone(build(two_revisions(), "zone-2").string());
  prepare(zone, 1240);
  EXPECT_FALSE(fs::exists(core / "1234.xml"));
  EXPECT_FALSE(fs::exists(core / "1/1234.xml"));
  EXPECT_TRUE(fs::exists(core / "notes.xml"));
  EXPECT_TRUE(fs::exists(core / "1240.xml"));
  EXPECT_TRUE(fs::exists(core / "revisions.xml"));
}

TEST_F(Prepare, CopyOfAPreparedComponentPointsIntoItsOwnLists) {
  file_zone_t zone(build(two_revisions(), "zone").string());
  prepare(zone, 1000);
  const upd_comp_t copy(comp);
  ASSERT_EQ(comp.pending_files.size(), copy.pending_files.size());
  ASSERT_EQ(1u, copy.pending_common_files.size());
  EXPECT_EQ(&copy.zone_common_files[0], &copy.record(copy.pending_common_files[0]));
  for (size_t i = 0; i < copy.pending_files.size(); ++i) {
    EXPECT_EQ(&copy.record(copy.new_files[i]), &copy.record(copy.pending_files[i]));
    EXPECT_NE(&comp.record(comp.pending_files[i]), &copy.record(copy.pending_files[i]));
  }
}

TEST(PrepareStatus, HeadPaddingAndFileListColumns) {
  upd_context_t ctx;
  upd_comp_t comp;
  comp.owner = ctx.owner_link();
  comp.current_rev = 3;
  comp.target_rev = 4;
  const std::string long_name(33, 'n');
  for (const char* n : {"a", "b", "c", "d"}) comp.zone_files.emplace_back().name = n;
  comp.zone_files.emplace_back().name = long_name;
  comp.new_files.assign(record_list_id_t::zone_files, comp.zone_files.size());
  comp.record(comp.new_files[1]).status = file_status_t::present;
  comp.patch_files.emplace_back().name = "p.patch";
  const struct {
    std::string name;
    std::string head;
  } names[] = {{std::string(21, 'x'), "Component " + std::string(21, 'x') + " "},
               {std::string(22, 'x'), "Component " + std::string(22, 'x')},
               {std::string(25, 'x'), "Component " + std::string(25, 'x')}};
  for (const auto& n : names) {
    comp.name = n.name;
    test_support::log_capture_t log;
    comp.print_status(ctx.component_run());
    EXPECT_TRUE(log.has(4, "[ Loader ] " + n.head + "[CurrentRev: 3][NewRev: 4]  ")) << log.all();
    EXPECT_TRUE(log.has(5, "[ Loader ] NEW FILES [ 5 file(s) ] :"));
    EXPECT_TRUE(log.has(5, "[ Loader ]   b(already downloaded)"));
    EXPECT_TRUE(log.has(5, "[ Loader ]   " + long_name));
    const std::string col = std::string(32, ' ');
    EXPECT_TRUE(log.has(5, "[ Loader ]   a" + col + "  c" + col + "  d" + col)) << log.all();
    EXPECT_TRUE(log.has(5, "[ Loader ] PATCH FILES TO DOWNLOAD [ 1 patch(es) ] "));
    EXPECT_TRUE(log.has(5, "[ Loader ]   p.patch"));
  }
}

TEST(PrepareStatus, StatusFieldsByCase) {
  const struct {
    const char* what;
    bool up_to_date;
    int32_t force;
    uint64_t current;
    int32_t mode;
    bool only_download;
    uint64_t bytes;
    const char* fields;
  } cases[] = {
      {"up to date", true, 1, 3, 1, false, 0, "[CurrentRev: 3][TS: 10][No NewRev]  "},
      {"repository check", false, 1, 3, 1, false, 0, "[CurrentRev: 3][TS: 10][Checking repo]  "},
      {"refresh", false, 1, 3, 0, false, 0, "[CurrentRev: 3][TS: 10][Next TS: 20][Updating revision]  "},
      {"update", false, 0, 3, 0, true, 0, "[CurrentRev: 3][NewRev: 4]  "},
      {"mirror upload", false, 0, 0, 0, true, 9, "[ZoneRevision: 4][Next TS: 20][Uploading mirror]  "},
      {"mirror check", false, 0, 0, 0, true, 0, "[ZoneRevision: 4][Next TS: 20][Checking mirror ]  "},
      {"new component", false, 0, 0, 0, false, 0, "[CurrentRev: No details][TS: 10][Next TS: 20][NewRew: 4]  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    upd_context_t ctx;
    ctx.mode = static_cast<run_mode_t>(c.mode);
    ctx.only_download_files = c.only_download;
    upd_comp_t comp;
    comp.owner = ctx.owner_link();
    comp.name = "core";
    comp.up_to_date = c.up_to_date;
    comp.force = c.force;
    comp.current_rev = c.current;
    comp.target_rev = 4;
    comp.old_ts = 10;
    comp.new_ts = 20;
    comp.bytes = c.bytes;
    test_support::log_capture_t log;
    comp.print_status(ctx.component_run());
    EXPECT_TRUE(log.has(4, std::string("[ Loader ] Component core                  ") + c.fields)) << log.all();
    EXPECT_TRUE(log.has(0, c.bytes ? "( 9 bytes )" : "( Download is not required )"));
  }
}

}  // namespace
