// The metadata stages of an update step over directory zones that the zone
// builder signs at test time: the version and timestamp checks with the
// loader codes they give, the end of support, the version files and groups,
// the group timestamps, the component list rebuild and the component skip
// rule.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/model/context.hpp"
#include "engine/run/zone-loop.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/loader/guard.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using test_support::reset_repodb;
using test_support::read_file;
using test_support::write_file;

namespace {

// Version 12 (timestamp 1000) of product "suite" with components core and
// extra (group "base", timestamp 1500) and tools, and product "other" with
// component misc.
zone_builder::zone_t sample_zone(const std::string& timestamp = "1000") {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", timestamp);
  v.products.push_back({"suite", {"core", "extra", "tools"}});
  v.products.push_back({"other", {"misc"}});
  // The number after the group is the component's priority. The products tests read 10 back for
  // core and 30 for tools, so changing these values breaks their expectations.
  v.add_component("core", "base", 10).add_revision(1).files = {{"common/bin/core", "core one"}};
  v.add_component("extra", "base", 20).add_revision(1).files = {{"common/bin/extra", "extra one"}};
  v.add_component("tools", "", 30).add_revision(1).files = {{"common/bin/tools", "tools one"}};
  v.add_component("misc", "", 40).add_revision(1).files = {{"common/bin/misc", "misc one"}};
  // The group's 1500 differs from the zone's default 1000, so a checked value shows which of the
  // two timestamps it was taken from.
  v.groups["base"] = 1500;
  return zone;
}

upd_product_t product(const std::string& name, const std::string& group = "") {
  upd_product_t p;
  p.name = name;
  p.group = group;
  return p;
}

std::vector<std::string> names_of(const std::vector<upd_comp_t>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

class Stages : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    reset_repodb(ctx.repodb);
    ctx.repository_dir = repo.string();
    ctx.scripts_dir = repo.string();
    ctx.version = "12";
    fs::create_directories(repo / "12");
  }
  void TearDown() override { reset_repodb(ctx.repodb); }

  // Builds the zone and binds a directory zone over it to the context.
  file_zone_t& serve(const zone_builder::zone_t& description) {
    // Callers that serve a second, different zone in one test empty zone_dir first, so no file of
    // the earlier zone stays beside the new one.
    zone_builder::build_zone(description, zone_dir);
    // Each call replaces the zone object. The stage helpers below dereference this pointer, so
    // serve() has to run before any of them.
    zone = std::make_shared<file_zone_t>(zone_dir.string());
    zone->bind(ctx.zone_settings());
    return *zone;
  }
  // The loader code of what the body raises, 0 when it raises nothing.
  template <class F>
  int code_of(F&& body) {
    try {
      body();
      return 0;
    } catch (...) {
      // The call takes no argument and has to find the exception through the handler in progress,
      // so it must stay inside the catch block.
      return set_result_from_exception();
    }
  }
  // Runs a stage over an attempt made from the context and commits it, also
  // when the stage fails, as an operation's last zone does.
  template <class Stage>
  auto staged(Stage stage) {
    return run_zone_attempt(ctx, true, stage);
  }
  // Returns the bytes of global files still to be fetched, and raises on a version or timestamp
  // failure. The later stages rely on the hashes this one takes from versions.xml, so tests that
  // start from a served zone run it first.
  uint64_t versions_stage() {
    return staged(
        [&](zone_attempt_state_t& a) { return ctx.process_versions_xml((repo / "versions.xml").string(), *zone, a); });
  }
  // The path names folder 12 outright, as in products_stage, so both helpers fit only tests that
  // keep ctx.version at "12".
  void metafile_stage() {
    staged([&](zone_attempt_state_t& a) { ctx.process_metafile_xml((repo / "12/metafile.xml").string(), *zone, a); });
  }
  // Returns the bytes of version files still to be fetched. The list is rebuilt, not appended to,
  // so a test may pass the same vector to several calls.
  uint64_t products_stage(std::vector<upd_comp_t>& list) {
    return staged([&](zone_attempt_state_t& a) {
      return ctx.process_products_xml((repo / "12/products.xml").string(), *zone, a, list);
    });
  }
  void group_stage() {
    staged([&](zone_attempt_state_t& a) { ctx.get_group_timestamps(*zone, ctx.repository_dir, a); });
  }
  // A component the host added, installed at its first revision.
  upd_comp_t& add_installed(const std::string& name, uint64_t old_ts) {
    // The record goes to the back of ctx.components and is returned so that a test can set one
    // more field. Tests do so in the same statement, before another record is added.
    upd_comp_t c;
    c.name = name;
    c.current_rev = 1;
    c.old_ts = old_ts;
    // An arbitrary marker. ProductsDecideTheComponentList looks for the same 7 in the rebuilt list
    // to show that the host's record was carried over.
    c.host_value = 7;
    ctx.components.push_back(c);
    return ctx.components.back();
  }
  // Gives the installed components a local copy of the zone's component
  // folders, as a finished update leaves them.
  void install_from_zone() { copy_tree(zone_dir / "12", repo / "12"); }
  static void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
      // The path below the source folder is kept: copying zone/12 to repo/12 turns zone/12/core/x
      // into core/x and then repo/12/core/x. Tests also use this to store core's folder under
      // another component's name.
      const fs::path target = to / it->path().lexically_relative(from);
      // The iterator reports a folder before what it contains, so the parent of a file already
      // exists when copy_file runs.
      if (fs::is_directory(it->path())) {
        fs::create_directories(target);
      } else {
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      }
    }
  }

  // Declared first because repo and zone_dir are initialized from it. Members are destroyed in
  // reverse order, so the zone and the context are gone before the folder object is.
  test_support::temp_dir_t tmp;
  fs::path repo = tmp / "repo";
  fs::path zone_dir = tmp / "zone";
  upd_context_t ctx;
  // Shared, as a zone list holds its zones: a context keeps only such a zone
  // for its repository check.
  std::shared_ptr<file_zone_t> zone;
};

// ---- versions.xml: the version and the zone timestamp ----------------------

struct timestamp_case_t {
  const char* label;
  const char* zone_ts;  // "" writes no timestamp element
  const char* version;
  uint64_t newest, oldest;
  // Cast to run_mode_t in the loop; the rows with 1 are the repository check.
  int mode;
  bool strict, sync, ignore;
  int code;           // loader code of the stage's failure, 0 none
  uint64_t stored;    // the zone timestamp stored, when the version exists
};

TEST_F(Stages, VersionAndTimestampChecksGiveTheirLoaderCodes) {
  // The largest value as the oldest timestamp, together with 0 as the newest, describes a
  // repository that holds no component yet.
  const uint64_t none = std::numeric_limits<uint64_t>::max();
  // The zone timestamp is weighed against the newest and oldest local ones. 1000 against 1000 and
  // 1000 leaves nothing to do, 1000 against 1000 and 500 passes because some component is still
  // behind, and 900 against a newest 1000 is an old zone. Strict, synchronization and ignore each
  // lift only the old zone failure; the repository check lifts both.
  const timestamp_case_t cases[] = {
      {"fresh repository", "1000", "12", 0, none, 0, false, false, false, 0, 1000},
      {"no timestamp element counts as 1", "", "12", 0, none, 0, false, false, false, 0, 1},
      {"missing version", "1000", "13", 0, none, 0, false, false, false, UPD_E_ZONE_PRODUCT, 0},
      {"nothing newer", "1000", "12", 1000, 1000, 0, false, false, false, UPD_E_NO_NEW_UPDATES, 1000},
      {"nothing newer, flags do not hide it", "1000", "12", 1000, 1000, 0, true, true, true, UPD_E_NO_NEW_UPDATES,
       1000},
      {"nothing newer, repository check", "1000", "12", 1000, 1000, 1, false, false, false, 0, 1000},
      {"older zone", "900", "12", 1000, 500, 0, false, false, false, UPD_E_OLD_ZONE, 900},
      {"older zone, strict repository", "900", "12", 1000, 500, 0, true, false, false, 0, 900},
      {"older zone, synchronization", "900", "12", 1000, 500, 0, false, true, false, 0, 900},
      {"older zone, zone timestamp ignored", "900", "12", 1000, 500, 0, false, false, true, 0, 900},
      {"older zone, repository check", "900", "12", 1000, 500, 1, false, false, false, 0, 900},
      {"zone as new as the newest component", "1000", "12", 1000, 500, 0, false, false, false, 0, 1000},
      {"malformed timestamp is a bad zone file", "10x0", "12", 0, none, 0, false, false, false, UPD_E_XML, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(zone_dir);
    serve(sample_zone(c.zone_ts));
    ctx.version = c.version;
    ctx.newest_local_ts = c.newest;
    ctx.oldest_local_ts = c.oldest;
    ctx.mode = static_cast<run_mode_t>(c.mode);
    ctx.strict_repository = c.strict;
    ctx.synchronization = c.sync;
    ctx.ignore_zone_ts = c.ignore;
    // The list outlives an attempt, so without clearing it an earlier row's entry would be counted
    // in the size check below. Resetting zone_ts likewise keeps the previous row's timestamp from
    // satisfying this row.
    ctx.no_update_zones.clear();
    ctx.zone_ts = 0;

    EXPECT_EQ(code_of([&] { versions_stage(); }), c.code);
    // The timestamp is stored even when the stage then fails: the old zone row expects 900 along
    // with its error code. Rows with 0 have no usable timestamp or version, and their stored value
    // is not checked.
    if (c.stored != 0) {
      EXPECT_EQ(ctx.zone_ts, c.stored);
    }
    // Only a zone with nothing newer is remembered. An old zone, a missing version or a bad file
    // must leave the list empty.
    const bool remembered = c.code == UPD_E_NO_NEW_UPDATES;
    EXPECT_EQ(ctx.no_update_zones.size(), remembered ? 1u : 0u);
  }
}

TEST_F(Stages, MissingVersionListsTheVersionsTheZoneHas) {
  serve(sample_zone());
  // The zone offers only version 12, so the lookup fails and the stage logs what it could have
  // chosen instead, with the products under each version.
  ctx.version = "13";
  test_support::log_capture_t log;
  EXPECT_EQ(code_of([&] { versions_stage(); }), UPD_E_ZONE_PRODUCT);
  EXPECT_TRUE(log.has(2, "[ Loader ] Version 13 not found in version.xml! Available versions: ")) << log.all();
  EXPECT_TRUE(log.has(2, "[ Loader ]   ver.12. Products:")) << log.all();
  EXPECT_TRUE(log.has(2, "[ Loader ]     suite")) << log.all();
  EXPECT_TRUE(log.has(2, "[ Loader ]     other")) << log.all();
}

// A run that finds the zone's versions.xml as the repository keeps it leaves
// the stored file alone; a changed one of the very same size still replaces it.
TEST_F(Stages, AnUnchangedVersionsXmlIsLeftInPlaceAndAChangedOneReplacesIt) {
  // A file put in place of another has a different inode even when path and content match, so
  // comparing inodes tells a kept file from a rewritten copy. lstat looks at the entry itself and
  // would not follow a link.
  const auto inode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const fs::path stored = repo / "versions.xml";
  serve(sample_zone("1000"));
  versions_stage();
  const auto first = inode_of(stored);

  // With both local timestamps equal to the zone's 1000, the second run ends with nothing newer,
  // yet it still has to deal with the stored versions.xml before it fails.
  ctx.newest_local_ts = ctx.oldest_local_ts = 1000;
  EXPECT_EQ(code_of([&] { versions_stage(); }), UPD_E_NO_NEW_UPDATES);
  EXPECT_EQ(inode_of(stored), first);
  // No copy under the interim name may be left behind when the stored file is kept.
  EXPECT_FALSE(fs::exists(repo / "versions.xml.unverified"));

  fs::remove_all(zone_dir);
  serve(sample_zone("2000"));
  // "1000" and "2000" have the same length, so the two files match in size and a comparison by
  // size alone would miss the change. The assertion stops the test if that premise no longer
  // holds.
  ASSERT_EQ(fs::file_size(zone_dir / "versions.xml"), fs::file_size(stored));
  ctx.no_update_zones.clear();
  EXPECT_EQ(code_of([&] { versions_stage(); }), 0);
  EXPECT_NE(inode_of(stored), first);
  EXPECT_EQ(read_file(stored), read_file(zone_dir / "versions.xml"));
  EXPECT_EQ(ctx.zone_ts, 2000u);
}

TEST_F(Stages, VersionsStageTakesHashesGlobalFilesAndDropsUnlistedProducts) {
  zone_builder::zone_t description = sample_zone();
  description.files = {{"common/global.txt", "global file"}};
  description.versions[0].products.pop_back();  // "other" is no longer listed
  serve(description);
  // The group "legacy" belongs only to the product the zone no longer lists, while "base" belongs
  // to one that stays. Dropping "other" must therefore take "legacy" and its revision file along
  // and leave "base" alone.
  ctx.products = {product("suite", "base"), product("other", "legacy")};
  ctx.groups = {"base", "legacy"};
  write_file(repo / "12/legacy-revision.xml", "stale");
  write_file(repo / "12/base-revision.xml", "kept");
  // An entry the zone's versions.xml does not have. It has to vanish, which shows that the hashes
  // are replaced by the new file's and not merged into the old ones.
  ctx.xml_hashes["stale/entry.xml"] = "00";

  test_support::log_capture_t log;
  // Nothing is stored yet, so the whole file counts: 11 bytes for "global file".
  EXPECT_EQ(versions_stage(), std::string("global file").size());
  EXPECT_FALSE(ctx.products[0].removed);
  EXPECT_TRUE(ctx.products[1].removed);
  EXPECT_TRUE(log.has(4, "[ Loader ] Product other not found in version.xml. Product will be removed"));
  EXPECT_EQ(ctx.groups, (std::set<std::string>{"base"}));
  EXPECT_FALSE(fs::exists(repo / "12/legacy-revision.xml"));
  EXPECT_TRUE(fs::exists(repo / "12/base-revision.xml"));
  EXPECT_EQ(ctx.xml_hashes.count("stale/entry.xml"), 0u);
  EXPECT_EQ(ctx.xml_hashes.count("12/products.xml"), 1u);
  EXPECT_TRUE(log.has(5, "[ Loader ] GLOBAL FILES [ 1 ] :"));
  EXPECT_TRUE(log.has(4, "[ Loader ] Zone " + zone_dir.string() + " has valid timestamp for update"));

  // A global file already in place is not fetched again.
  fs::create_directories(repo / "common");
  fs::copy_file(zone_dir / "common/global.txt", repo / "common/global.txt");
  EXPECT_EQ(versions_stage(), 0u);
}

// ---- metafile.xml: end of support and the product reports -----------------

struct meta_report_t {
  void* user_data;
  std::string product, language, end;
  bool links;
};

void collect_meta(void* user_data, int code, const void* info) {
  // What info points to depends on the code, so the cast below is valid only after this check.
  if (code != UPD_PROGRESS_META) return;
  const auto* m = static_cast<const upd_metainfo_t*>(info);
  auto* out = static_cast<std::vector<meta_report_t>*>(user_data);
  // The strings are copied into the record. The user_data pointer is kept too, so the test can
  // confirm that the callback received exactly the pointer it registered.
  out->push_back({user_data, std::string(m->tag) + ":" + m->product, m->default_language, m->end_of_support,
                  m->links != nullptr});
}

TEST_F(Stages, MetafileDisablesProductsWhoseSupportHasEnded) {
  zone_builder::zone_t description = sample_zone();
  // The products cover the combinations: suite ended in 2000 and disables, other ends in 2999,
  // forever has no end at all, and informed ended in 2000 but has disabling switched off. Only
  // suite may end up disabled.
  description.versions[0].metafile_products =
      "<product name=\"suite\"><links def_lanq=\"de\" distribution=\"d\" news=\"n\"/>"
      "<time_x timestamp=\"20000101000000\" disable_updates_after_x=\"on\"/></product>"
      "<product name=\"other\"><time_x timestamp=\"29991231235959\" disable_updates_after_x=\"on\"/></product>"
      "<product name=\"forever\"><links def_lanq=\"fr\"/></product>"
      "<product name=\"informed\"><time_x timestamp=\"20000101000000\" disable_updates_after_x=\"off\"/></product>";
  serve(description);
  // "unknown" has no entry in the metafile. It gets no report, which is why five products give
  // four reports below.
  ctx.products = {product("suite"), product("other"), product("forever"), product("informed"), product("unknown")};
  std::vector<meta_report_t> reports;
  ctx.callbacks = {collect_meta, nullptr, &reports};
  versions_stage();

  test_support::log_capture_t log;
  metafile_stage();
  EXPECT_TRUE(ctx.products[0].disabled) << log.all();
  EXPECT_FALSE(ctx.products[1].disabled);
  EXPECT_FALSE(ctx.products[2].disabled) << "a product without an end of support has no end";
  EXPECT_TRUE(log.has(5, "[Metafile] PRODUCT                  : forever"));
  EXPECT_FALSE(ctx.products[3].disabled) << "the end only disables when the metafile says so";
  EXPECT_TRUE(log.has(3, "[Metafile] PRODUCT suite IS NOT SUPPORTED! UPDATING IS DISABLED!"));
  // Two products carry this date, suite and informed. The end is logged for both although only
  // suite is disabled.
  EXPECT_EQ(log.count_prefix("[Metafile] THE END OF TIME SUPPORT  : 20000101000000. Current TIME: "), 2);

  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].user_data, &reports);
  EXPECT_EQ(reports[0].product, "metainfo:suite");
  EXPECT_EQ(reports[0].language, "de");
  EXPECT_EQ(reports[0].end, "20000101000000");
  EXPECT_TRUE(reports[0].links);
  // "other" has no links element in the metafile, so its language falls back to "en".
  EXPECT_EQ(reports[1].language, "en");
  EXPECT_EQ(reports[2].product, "metainfo:forever");
  EXPECT_EQ(reports[2].end, "");
}

TEST_F(Stages, MetafileProblems) {
  // A malformed end of support makes the zone bad.
  zone_builder::zone_t description = sample_zone();
  description.versions[0].metafile_products = "<product name=\"suite\"><time_x timestamp=\"2000-01-01\" disable_updates_after_x=\"on\"/></product>";
  serve(description);
  ctx.products = {product("suite")};
  versions_stage();
  EXPECT_EQ(code_of([&] { metafile_stage(); }), UPD_E_XML);

  // A metafile.xml that cannot be read is logged and the run goes on.
  write_file(zone_dir / "12/metafile.xml", "<metainfo>changed after signing</metainfo>");
  // The stored copy is removed so that the stage has to turn to the changed file in the zone.
  fs::remove(repo / "12/metafile.xml");
  test_support::log_capture_t log;
  EXPECT_EQ(code_of([&] { metafile_stage(); }), 0);
  EXPECT_TRUE(log.has(3, "[Metafile] Unable get META information about products!")) << log.all();

  // Without an entry in versions.xml the stage does nothing.
  fs::remove_all(zone_dir);
  fs::remove_all(repo / "12");
  serve(sample_zone());
  // The zone is now built without metafile products. This run replaces the hashes of the earlier
  // zone, after which no entry for the metafile is left.
  versions_stage();
  // The earlier steps logged lines with the same prefix, which would otherwise be counted below.
  log.clear();
  metafile_stage();
  EXPECT_EQ(log.count_prefix("[Metafile] "), 0) << log.all();
  EXPECT_FALSE(fs::exists(repo / "12/metafile.xml"));
}

// ---- products.xml: version files, groups, the component list --------------

TEST_F(Stages, VersionFilesAreLookedForInTheVersionFolder) {
  zone_builder::zone_t description = sample_zone();
  description.versions[0].files = {{"common/version.txt", "version file"}};
  serve(description);
  ctx.products = {product("suite")};
  versions_stage();
  std::vector<upd_comp_t> list;
  test_support::log_capture_t log;
  EXPECT_EQ(products_stage(list), std::string("version file").size());
  EXPECT_TRUE(log.has(5, "[ Loader ] VERSION FILES [ 1 ] :"));
  ASSERT_EQ(ctx.version_to_download.size(), 1u);

  // A copy at the repository root does not stand for the stored one.
  fs::create_directories(repo / "common");
  // The repository root is where global files live. A version file has to be looked for under
  // 12/common, so this copy must not reduce the 12 bytes still to be fetched.
  fs::copy_file(zone_dir / "12/common/version.txt", repo / "common/version.txt");
  EXPECT_EQ(products_stage(list), std::string("version file").size());

  fs::create_directories(repo / "12/common");
  fs::copy_file(zone_dir / "12/common/version.txt", repo / "12/common/version.txt");
  EXPECT_EQ(products_stage(list), 0u);
  EXPECT_TRUE(ctx.version_to_download.empty());
}

TEST_F(Stages, AnEmptyGroupSetTakesTheZoneGroupsOnlyWhenFetchingEverything) {
  serve(sample_zone());
  // This product has no group, so nothing puts a group into the run's set before the products
  // stage.
  ctx.products = {product("other")};
  versions_stage();
  std::vector<upd_comp_t> list;
  products_stage(list);
  EXPECT_TRUE(ctx.groups.empty());

  ctx.synchronization = true;
  test_support::log_capture_t log;
  products_stage(list);
  // Components without a group, such as tools and misc, add no empty name to the set.
  EXPECT_EQ(ctx.groups, (std::set<std::string>{"base"}));
  EXPECT_TRUE(log.has(5, "[ Loader ] Groups: "));
  EXPECT_TRUE(log.has(5, "[ Loader ]    base"));
}

TEST_F(Stages, ProductsDecideTheComponentList) {
  serve(sample_zone());
  install_from_zone();
  upd_product_t suite = product("suite", "base");
  // The zone offers core, extra and tools. Core is installed and stays, extra is new and is added,
  // gone is no longer offered and is removed, and tools is left out because the product excludes
  // it by name.
  suite.installed_names = {"core", "gone"};
  suite.excluded_names = {"tools"};
  ctx.products = {suite};
  add_installed("core", 1500).force = 2;
  add_installed("gone", 900);
  // The zone has no folder for "gone", so install_from_zone() cannot supply one. Core's folder is
  // stored under that name to make the component look installed.
  copy_tree(zone_dir / "12/core", repo / "12/gone");
  versions_stage();

  test_support::log_capture_t log;
  std::vector<upd_comp_t> list;
  products_stage(list);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"core", "extra"}));
  // Revision, timestamp, force and host value come from the installed record, while the priority
  // 10 comes from the zone, since add_installed() sets none.
  EXPECT_EQ(list[0].current_rev, 1u);
  EXPECT_EQ(list[0].old_ts, 1500u);
  EXPECT_EQ(list[0].force, 2);
  EXPECT_EQ(list[0].host_value, 7);
  EXPECT_EQ(list[0].priority, 10);
  EXPECT_EQ(list[1].owner.lock().get(), &ctx);
  EXPECT_EQ(ctx.products[0].zone_names, (std::set<std::string>{"core", "extra"}));
  EXPECT_TRUE(log.has(5, "[ Loader ]    New component extra"));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component extra  will be added in suite"));
  EXPECT_TRUE(log.has(4, "[ Loader ] Component gone  will be removed from suite"));
  EXPECT_EQ(names_of(ctx.removed_components), (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(ctx.component_set_changed);

  // The next zone's rebuild does not record the removal twice.
  products_stage(list);
  EXPECT_EQ(ctx.removed_components.size(), 1u);
}

TEST_F(Stages, ProductsSharingComponentsListEachOnce) {
  // "other" offers core and misc too, and both products had "gone".
  zone_builder::zone_t description = sample_zone();
  // Core and extra are now offered by both products. Each must appear once in the list, at the
  // place where the first product brought it in.
  description.versions[0].products[1].components = {"core", "misc", "extra"};
  serve(description);
  install_from_zone();
  upd_product_t suite = product("suite", "base");
  suite.installed_names = {"core", "gone"};
  upd_product_t other = product("other");
  other.installed_names = {"core", "gone", "misc"};
  ctx.products = {suite, other};
  add_installed("core", 1500);
  add_installed("misc", 1000);
  add_installed("gone", 900);
  copy_tree(zone_dir / "12/core", repo / "12/gone");
  versions_stage();

  std::vector<upd_comp_t> list;
  products_stage(list);
  // Tools is listed although the product's group is "base" and tools has no group. The group alone
  // does not leave it out; in the previous test the exclusion by name did.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"core", "extra", "tools", "misc"}));
  // Both products had "gone" installed, yet the removal is recorded once.
  EXPECT_EQ(names_of(ctx.removed_components), (std::vector<std::string>{"gone"}));
}

TEST_F(Stages, DisabledAndRemovedProducts) {
  serve(sample_zone());
  install_from_zone();
  upd_product_t suite = product("suite");
  suite.installed_names = {"core"};
  suite.disabled = true;
  upd_product_t other = product("other");
  other.installed_names = {"misc"};
  other.removed = true;
  ctx.products = {suite, other};
  add_installed("core", 1500);
  add_installed("misc", 1000);
  versions_stage();
  // Set again because the versions stage judges the products against the zone's list, where both
  // are present. The products stage has to start with both flags on, whatever that left.
  ctx.products[0].disabled = true;
  ctx.products[1].removed = true;

  // Every product out: the list is empty and the stage still succeeds.
  test_support::log_capture_t log;
  // One record is placed in the list beforehand, so an empty result shows that the stage clears it
  // even when no product takes part.
  std::vector<upd_comp_t> list{upd_comp_t()};
  EXPECT_EQ(code_of([&] { products_stage(list); }), 0);
  EXPECT_TRUE(list.empty());
  // The disabled product triggers no removal; the removed one drops its
  // components without saying so per component.
  EXPECT_EQ(names_of(ctx.removed_components), (std::vector<std::string>{"misc"}));
  EXPECT_FALSE(log.contains("will be removed from"));
}

TEST_F(Stages, ComponentsTheHostNamed) {
  serve(sample_zone());
  install_from_zone();
  // The host's own component list decides here and no product is set. Tools is still in the zone
  // and stays; vanished is not and is removed.
  ctx.components_given = true;
  // Deliberately different from the zone's 30, so the check below can tell that the zone's
  // priority replaced it.
  add_installed("tools", 1000).priority = 99;
  add_installed("vanished", 1000);
  copy_tree(zone_dir / "12/core", repo / "12/vanished");
  versions_stage();

  test_support::log_capture_t log;
  std::vector<upd_comp_t> list;
  products_stage(list);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"tools"}));
  EXPECT_EQ(list[0].priority, 30) << "the kept record takes the zone's priority";
  EXPECT_TRUE(log.has(5, "[ Loader ] Component vanished  is not in the zone! Remove IT!"));
  EXPECT_EQ(names_of(ctx.removed_components), (std::vector<std::string>{"vanished"}));

  // No component named: the components of the run's groups.
  ctx.components.clear();
  // Selection by group picks core and extra; tools and misc have no group and stay out.
  ctx.groups = {"base"};
  products_stage(list);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"core", "extra"}));
}

// ---- group revision files ---------------------------------------------------

TEST_F(Stages, GroupTimestamps) {
  serve(sample_zone());
  versions_stage();
  ctx.groups = {"base", "broken", "plain", "odd"};
  // This file is not signed, so its value 5 must not be used. The group gets 10 instead.
  write_file(zone_dir / "12/broken-revision.xml", "<revision><timestamp value=\"5\"/></revision>");
  zone_builder::write_signed(zone_dir / "12/plain-revision.xml",
                             "<revision><xml name=\"12/p/revisions.xml\" hash=\"aa\"/></revision>");
  zone_builder::write_signed(zone_dir / "12/odd-revision.xml", "<revision><timestamp value=\"15x\"/></revision>");

  test_support::log_capture_t log;
  group_stage();
  // Each file ends differently: base gives its own 1500, the unsigned file and the signed one with
  // the malformed "15x" both give 10, and the valid file without a timestamp element gives 1. A
  // bad group file does not fail the stage.
  EXPECT_EQ(ctx.group_timestamps,
            (std::map<std::string, uint64_t>{{"base", 1500}, {"broken", 10}, {"plain", 1}, {"odd", 10}}));
  EXPECT_TRUE(log.has(4, "[ Loader ] Zone " + zone_dir.string() + " has <base> group timestamp = 1500"));
  EXPECT_TRUE(log.has(3, "[  XML   ] Error parse " + (repo / "12/broken-revision.xml").string() +
                             ". Unknown timestamp"))
      << log.all();
  // The hashes of component revision files come from the group files and join those taken from
  // versions.xml. Plain's entry is taken as well, although that file has no timestamp.
  EXPECT_EQ(ctx.xml_hashes.count("12/core/revisions.xml"), 1u);
  EXPECT_EQ(ctx.xml_hashes.count("12/p/revisions.xml"), 1u);
  EXPECT_EQ(ctx.xml_hashes.count("12/products.xml"), 1u);

  // In synchronisation mode only the group files' hashes remain.
  ctx.synchronization = true;
  ctx.groups = {"base"};
  group_stage();
  // The timestamps are this attempt's: the groups it no longer has are gone.
  EXPECT_EQ(ctx.group_timestamps, (std::map<std::string, uint64_t>{{"base", 1500}}));
  EXPECT_EQ(ctx.xml_hashes.count("12/products.xml"), 0u);
  EXPECT_EQ(ctx.xml_hashes.count("12/core/revisions.xml"), 1u);
}

// A mirror's group files against its versions.xml and the local state.
struct lag_case_t {
  const char* label;
  uint64_t zone_ts;
  std::map<std::string, uint64_t> group_ts;
  uint64_t old_ts;  // of the one listed component, "core" of group base
  run_mode_t mode;
  bool ignore;
  bool offers_more;  // files to fetch or a changed component set
  int code;
};

TEST_F(Stages, GroupFilesThatLagMakeAnOldZone) {
  zone_builder::zone_t description;
  auto& v = description.add_version("12", "2000");
  v.products.push_back({"suite", {"core"}});
  v.products.push_back({"addon", {"other"}});
  v.add_component("core", "base").add_revision(1).files = {{"common/bin/core", "core one"}};
  v.add_component("other", "addon").add_revision(1).files = {{"common/bin/other", "other one"}};
  serve(description);
  versions_stage();
  std::vector<upd_comp_t> unused;
  // Run for what it leaves behind about the zone, which has the two groups base and addon. The
  // list itself is not used, as each row passes its own component.
  products_stage(unused);

  // Here sync is only a short name for the ordinary update mode; the context's synchronization
  // flag is not touched in this test.
  constexpr run_mode_t sync = run_mode_t::update, check = run_mode_t::repository_check;
  // Two comparisons are covered. A group file at 900 below its component's 1000 is old whatever
  // else is on offer. A versions.xml at 2000 above both group files, 1000 and 1500, is old only
  // when nothing else is on offer and it is newer than the repository. A group at 2000 accounts
  // for it, and with addon's timestamp absent no judgement is made.
  const lag_case_t cases[] = {
      {"group file older than the component", 2000, {{"base", 900}}, 1000, sync, false, false, UPD_E_OLD_ZONE},
      {"the same, with more to offer", 2000, {{"base", 900}}, 1000, sync, false, true, UPD_E_OLD_ZONE},
      {"the same, timestamp checks off", 2000, {{"base", 900}}, 1000, sync, true, false, 0},
      {"the same, repository check", 2000, {{"base", 900}}, 1000, check, false, false, 0},
      {"group file newer", 2000, {{"base", 2000}}, 1000, sync, false, false, 0},
      {"versions.xml newer than every group file", 2000, {{"base", 1000}, {"addon", 1500}}, 1000, sync, false, false,
       UPD_E_OLD_ZONE},
      {"the same, with files to fetch or a changed component set", 2000, {{"base", 1000}, {"addon", 1500}}, 1000,
       sync, false, true, 0},
      {"another group accounts for versions.xml", 2000, {{"base", 1000}, {"addon", 2000}}, 1000, sync, false, false,
       0},
      {"another group not fetched: not judged", 2000, {{"base", 1000}}, 1000, sync, false, false, 0},
      {"versions.xml not newer than the repository", 1000, {{"base", 1000}, {"addon", 900}}, 1000, sync, false,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ctx.mode = c.mode;
    ctx.ignore_zone_ts = c.ignore;
    // The one listed component is the whole local state, so its timestamp is also the newest one.
    ctx.newest_local_ts = c.old_ts;
    ctx.zone_ts = c.zone_ts;
    ctx.group_timestamps = c.group_ts;
    upd_comp_t core;
    core.name = "core";
    core.group = "base";
    core.current_rev = 1;
    core.old_ts = c.old_ts;
    test_support::log_capture_t log;
    EXPECT_EQ(code_of([&] { ctx.verification_group_timestamps(*zone, ctx, {core}, c.offers_more); }), c.code);
    // The warning must appear in exactly the rows that fail, so a passing row also proves that
    // nothing was logged about age.
    EXPECT_EQ(log.has(4, "[ Loader ] Zone " + zone_dir.string() + " is too old for update!"), c.code != 0);
  }
}

// ---- the component skip rule ------------------------------------------------

struct skip_case_t {
  const char* label;
  const char* group;
  int32_t force;
  uint64_t old_ts;
  int mode;
  bool disable_check, sync, strict, ignore;
  uint64_t ts;  // expected result
  bool skip, check_repo;
};

TEST_F(Stages, ComponentSkipRule) {
  serve(sample_zone());
  // Both timestamps are set by hand, so no stage has to run before the rule is called.
  ctx.zone_ts = 1000;
  ctx.group_timestamps = {{"base", 1500}};
  // The group's 1500 is compared with the component's old_ts: 1200 is prepared, 1500 has its files
  // checked or is skipped when that check is off, and 1800 is skipped unless force,
  // synchronization, strict or ignore applies. Without a group the zone's 1000 is returned and the
  // component is not skipped, although its 1500 is later. An unknown group yields 0 and a skip.
  const skip_case_t cases[] = {
      {"no group: the zone timestamp", "", 0, 1500, 0, false, false, false, false, 1000, false, false},
      {"newer group", "base", 0, 1200, 0, false, false, false, false, 1500, false, false},
      {"current group: files checked", "base", 0, 1500, 0, false, false, false, false, 1500, false, true},
      {"current group, check disabled: skipped", "base", 0, 1500, 0, true, false, false, false, 1500, true, false},
      {"current group, repository check", "base", 0, 1500, 1, false, false, false, false, 1500, false, false},
      {"forced: prepared whatever the timestamps", "base", 1, 1500, 0, true, false, false, false, 1500, false,
       false},
      {"forced, older group", "base", 1, 1800, 0, false, false, false, false, 1500, false, false},
      {"older group: skipped", "base", 0, 1800, 0, false, false, false, false, 1500, true, false},
      {"older group, synchronization", "base", 0, 1800, 0, false, true, false, false, 1500, false, false},
      {"older group, strict repository", "base", 0, 1800, 0, false, false, true, false, 1500, false, false},
      {"older group, zone timestamp ignored", "base", 0, 1800, 0, false, false, false, true, 1500, false, false},
      {"group the zone lacks", "none", 0, 5, 0, false, false, false, false, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ctx.mode = static_cast<run_mode_t>(c.mode);
    ctx.disable_check_repo = c.disable_check;
    ctx.synchronization = c.sync;
    ctx.strict_repository = c.strict;
    ctx.ignore_zone_ts = c.ignore;
    upd_comp_t comp;
    comp.name = "core";
    comp.group = c.group;
    comp.force = c.force;
    comp.old_ts = c.old_ts;
    // Current revision, target revision and new timestamp all differ, so the checks below can see
    // whether a skip reset them.
    comp.current_rev = 3;
    comp.target_rev = 4;
    comp.new_ts = 77;
    // Starts as the opposite of the expected answer, so the check passes only if the method writes
    // the flag itself.
    bool skip = !c.skip;
    EXPECT_EQ(ctx.get_component_zone_ts(ctx, comp, skip), c.ts);
    EXPECT_EQ(skip, c.skip);
    EXPECT_EQ(comp.check_repo, c.check_repo);
    // A skipped component is turned back to what is installed: the target falls from 4 to the
    // current 3 and the new timestamp from 77 to old_ts. Otherwise both stay as they were.
    EXPECT_EQ(comp.target_rev, c.skip ? 3u : 4u);
    EXPECT_EQ(comp.new_ts, c.skip ? c.old_ts : 77u);
  }
}

}  // namespace
