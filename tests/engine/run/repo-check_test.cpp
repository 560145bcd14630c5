// The repository check, the update information and the local components'
// state over directory zones built at test time, and the checks of their
// loader entry points.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/loader-entry.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

using test_support::read_file;
using test_support::result_code;

// These two texts are the whole contents of the zone's files. They are compared with what the
// check restores, and their sizes, 21 and 10 bytes, are the least that the update information may
// report.
const std::string k_tool = "core tool, revision 2";
const std::string k_helper = "the helper";

// Holds copies of the reported fields, so that the records can be compared after get_info_update
// has returned.
struct info_record_t {
  std::string stage, component;
  int64_t count, index;
  uint64_t bytes;
};

// The code is tested before the cast because info is untyped and is read as upd_info_stage_t for
// code 4 alone. user_data must point to a vector of info_record_t.
void record_info(void* user_data, int code, const void* info) {
  if (code != 4) return;
  const auto* r = static_cast<const upd_info_stage_t*>(info);
  static_cast<std::vector<info_record_t>*>(user_data)->push_back(
      {r->stage, r->component, r->count, r->index, r->bytes});
}

// user_data must point to an int that outlives the call. Two contexts with a counter each show
// which of them a transfer was reported to.
void count_transfers(void* user_data, int code, const void*) {
  if (code == UPD_PROGRESS_TRANSFER) ++*static_cast<int*>(user_data);
}

class RepoCheck : public ::testing::Test {
 protected:
  // Builds one version, "1.0" with timestamp 100, whose group "base" has timestamp 1000. "core" is
  // in that group with priority 7 and revision 2, "tools" has no group and revision 5. The local
  // components test expects these same numbers back, so change both together.
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_builder::zone_t zone;
    auto& v = zone.add_version("1.0", "100");
    v.products.push_back({"suite", {"core", "tools"}});
    v.groups["base"] = 1000;
    v.add_component("core", "base", 7).add_revision(2).files = {{"common/bin/tool", k_tool}};
    v.add_component("tools").add_revision(5).files = {{"common/bin/helper", k_helper}};
    zone_builder::build_zone(zone, tmp / "zone");
    zones.push_back(new file_zone_t((tmp / "zone").string()));
    setup(context);
  }

  // Appends the product and the group instead of replacing them, so call it once for each context:
  // a second call would list "suite" twice. The component list stays empty.
  void setup(upd_context_t& c) const {
    c.repository_dir = repo().string();
    c.scripts_dir = repo().string();
    c.version = "1.0";
    c.products.push_back(upd_product_t());
    c.products.back().name = "suite";
    c.products.back().group = "base";
    c.add_group("base");
  }

  fs::path repo() const { return tmp / "repo"; }
  // The layout is version, component, revision, then the path the file has in the zone, here
  // 1.0/core/2/common/bin/tool.
  fs::path tool_path() const { return repo() / "1.0" / "core" / "2" / "common" / "bin" / "tool"; }

  // The state a run leaves when its only zone had no new updates.
  void as_after_a_run_without_updates(upd_context_t& c) {
    // Both settings are needed: with the flag off or with the zone list empty, check_repository
    // returns 1 and does nothing. The list is assigned, not appended to, so the helper can be
    // called again to arm another check.
    c.repository_check_enabled = true;
    c.no_update_zones = {zones[0].shared_from_this()};
    fs::create_directories(repo());
  }

  test_support::temp_dir_t tmp;
  upd_context_t context;
  upd_zonelist_t zones;
};

// The mode is set even when there is nothing to check.
TEST_F(RepoCheck, NothingToCheckReturnsOneWithoutAZone) {
  test_support::log_capture_t log;
  EXPECT_EQ(1, context.check_repository());
  EXPECT_EQ(run_mode_t::repository_check, context.mode);
  EXPECT_TRUE(log.has(3, "[ChckRepo] Skip checking repository! Zone list for checking repository is empty"))
      << log.all();

  // A completed update step disables the check for good.
  context.no_update_zones = {zones[0].shared_from_this()};
  // The zone list is filled by now, so the result 1 can come only from the flag. The log is
  // cleared so that lines of the first call cannot count.
  context.repository_check_enabled = false;
  log.clear();
  EXPECT_EQ(1, context.check_repository());
  EXPECT_FALSE(log.contains("Checking repository...")) << log.all();
  // No versions.xml in the repository shows that the listed zone was not fetched from.
  EXPECT_FALSE(fs::exists(repo() / "versions.xml"));
}

TEST_F(RepoCheck, RefetchesADeletedFileFromTheZoneWithoutNewUpdates) {
  as_after_a_run_without_updates(context);
  // Another context ran the zone last: the check binds it to its own.
  upd_context_t other;
  int ours = 0, theirs = 0;
  other.callbacks = {count_transfers, nullptr, &theirs};
  context.callbacks = {count_transfers, nullptr, &ours};
  // Leaves the zone bound to the other context. Had the check not bound it again, the transfers
  // would be counted in theirs and ours would stay 0.
  zones[0].bind(other.zone_settings());
  test_support::log_capture_t log;
  // The repository folder is empty and the context has no components yet, so this check fetches
  // everything. It returns 3 here, and 5 further down, where each component's current revision
  // already equals its target.
  EXPECT_EQ(3, context.check_repository());
  EXPECT_GT(ours, 0);
  EXPECT_EQ(0, theirs);
  EXPECT_EQ(k_tool, read_file(tool_path()));
  EXPECT_FALSE(context.repository_check_enabled);
  EXPECT_TRUE(log.has(4, "[ChckRepo] Checking files of repository from " + zones[0].get_name())) << log.all();
  EXPECT_TRUE(log.has(5, "[ChckRepo] Repository check is completed!")) << log.all();

  // The check ran once; the next one only after another run without updates.
  fs::remove(tool_path());
  // The first check cleared the flag, so the deleted file stays missing until the helper arms the
  // check again.
  EXPECT_EQ(1, context.check_repository());
  EXPECT_FALSE(fs::exists(tool_path()));
  as_after_a_run_without_updates(context);
  // Nothing changes revision now; the components the first check added
  // still count.
  for (upd_comp_t& c : context.components) c.current_rev = c.target_rev;
  EXPECT_EQ(5, context.check_repository());
  EXPECT_EQ(k_tool, read_file(tool_path()));
}

TEST_F(RepoCheck, AFailureAtTheLastZoneIsLoggedAndPassedOn) {
  // A zone whose versions.xml fails its signature: the next zone is tried.
  fs::create_directories(tmp / "tampered");
  std::string text = read_file(tmp / "zone" / "versions.xml");
  // The searched text is 12 characters long, so the offset lands on the first character of the
  // signature value. Four characters replace four, which keeps the document's length and form and
  // spoils only the signature.
  text.replace(text.find("sign value=\"") + 12, 4, "0000");
  test_support::write_file(tmp / "tampered" / "versions.xml", text);
  zones.push_back(new file_zone_t((tmp / "tampered").string()));
  fs::create_directories(repo());
  // The same bad zone is listed twice, to give one failure with a zone still to try and one
  // without. Hence two "Checking files" lines below but a single error line, and code 18 from the
  // last failure. The enabled flag is left at its default, which lets the check run.
  context.no_update_zones = {zones[1].shared_from_this(), zones[1].shared_from_this()};
  test_support::log_capture_t log;
  EXPECT_EQ(18, result_code([&] { context.check_repository(); }));
  EXPECT_TRUE(log.contains("[ChckRepo] Error checking repository!")) << log.all();
  EXPECT_EQ(1, log.count_prefix("[ChckRepo] Error checking repository!")) << log.all();
  EXPECT_EQ(2, log.count_prefix("[ChckRepo] Checking files of repository from ")) << log.all();
}

TEST_F(RepoCheck, LocalComponentsOfAnInstalledRepository) {
  as_after_a_run_without_updates(context);
  // An assertion that ends the test, since all that follows reads the repository this check
  // installs.
  ASSERT_EQ(3, context.check_repository());

  // A second context, so that the values expected below come from the repository on disk and not
  // from what the check left in memory.
  upd_context_t local;
  setup(local);
  for (const char* name : {"core", "tools", "odd"}) {
    local.components.emplace_back();
    local.components.back().name = name;
  }
  local.components[0].group = "base";
  local.components[2].group = "unknown";
  // The version is set so that the missing components are what fails the call.
  EXPECT_EQ(10, result_code([&] { upd_context_t empty; empty.version = "1.0"; empty.get_local_components(); }));
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), "components not specified"));

  // "odd" has no folder in the repository.
  EXPECT_NE(0, result_code([&] { local.get_local_components(); }));
  // Drops "odd", appends a second "tools" in an unknown group, then erases the ungrouped one at
  // index 1. What remains is "core" in "base" at index 0 and "tools" in "unknown" at index 1.
  local.components.pop_back();
  local.components.emplace_back();
  local.components.back().name = "tools";
  local.components.back().group = "unknown";
  local.components.erase(local.components.begin() + 1);
  EXPECT_EQ(0, result_code([&] { local.get_local_components(); })) << upd_get_last_error_message();
  EXPECT_EQ(run_mode_t::local_components, local.mode);
  // The timestamp is that of the component's group: 1000 for "core" through "base". A group the
  // version does not have gives 0, not an error, as "tools" shows.
  EXPECT_EQ(1000u, local.components[0].new_ts);
  EXPECT_EQ(7, local.components[0].priority);
  EXPECT_EQ(2u, local.components[0].target_rev);
  EXPECT_EQ(0u, local.components[1].new_ts);
  EXPECT_EQ(5u, local.components[1].target_rev);

  // Ungrouped, a component takes the version's timestamp.
  local.components[1].group.clear();
  EXPECT_EQ(0, result_code([&] { local.get_local_components(); })) << upd_get_last_error_message();
  EXPECT_EQ(100u, local.components[1].new_ts);
}

// Without an alternate root the metadata goes to a private folder below the
// system's temporary directory, removed when the call ends; the host's
// setting stays empty all along.
TEST_F(RepoCheck, UpdateInfoWithoutAnAlternateRootWorksInAFolderOfItsOwn) {
  const fs::path system_tmp = tmp / "system-tmp";
  fs::create_directories(system_tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards old_tmpdir
  // only tells whether the variable was set at all.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", system_tmp.c_str(), 1);
  struct seen_t {
    upd_context_t* context;
    fs::path system_tmp;
    std::vector<std::string> roots;
    std::vector<bool> has_versions;
  } seen{&context, system_tmp, {}, {}};
  // The callback captures nothing and reaches its state through user_data. It runs while the
  // operation is under way, the only time the private folder can be seen.
  context.callbacks = {[](void* user_data, int code, const void*) {
                         if (code != UPD_PROGRESS_INFO) return;
                         auto& s = *static_cast<seen_t*>(user_data);
                         s.roots.push_back(s.context->alternate_root);
                         // One entry is added for each folder found, so two reports, for "core"
                         // and "tools", give exactly two values only if a single folder exists
                         // each time.
                         for (fs::directory_iterator it(s.system_tmp), end; it != end; ++it) {
                           s.has_versions.push_back(fs::exists(it->path() / "versions.xml"));
                         }
                       },
                       nullptr, &seen};
  const int result = context.get_info_update(zones);
  // An unset variable is removed again, not set to an empty string, so later tests see the
  // environment as it was.
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(0, result);
  EXPECT_EQ((std::vector<std::string>{"", ""}), seen.roots);
  EXPECT_EQ((std::vector<bool>{true, true}), seen.has_versions);
  EXPECT_TRUE(context.alternate_root.empty());
  EXPECT_TRUE(fs::is_empty(system_tmp));
}

TEST_F(RepoCheck, UpdateInfoReportsTheBytesOfEachComponentAndTheTotal) {
  context.alternate_root = (tmp / "info").string();
  // The folder must exist beforehand: the end of this test shows that a missing alternate root
  // makes the call fail.
  fs::create_directories(context.alternate_root);
  std::vector<info_record_t> records;
  context.callbacks = {record_info, nullptr, &records};
  test_support::log_capture_t log;
  EXPECT_EQ(0, context.get_info_update(zones));
  EXPECT_EQ(run_mode_t::update_info, context.mode);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("update_info", records[0].stage);
  EXPECT_EQ("core", records[0].component);
  EXPECT_EQ(2, records[0].count);
  // The index counts from 1 up to the count, so the last component has index 2 of 2.
  EXPECT_EQ(1, records[0].index);
  EXPECT_EQ("tools", records[1].component);
  EXPECT_EQ(2, records[1].index);
  // A lower bound only, so that the test does not depend on what else is counted besides the
  // file's contents. The logged total, however, must be the exact sum of the two records.
  EXPECT_GE(records[0].bytes, k_tool.size());
  EXPECT_GE(records[1].bytes, k_helper.size());
  const uint64_t total = records[0].bytes + records[1].bytes;
  EXPECT_TRUE(log.has(4, "[Upd-Info] DATA ORDER FOR UPLOAD: " + std::to_string(total) + " BYTES")) << log.all();
  // Only metadata is fetched, below the alternate root.
  EXPECT_TRUE(fs::exists(tmp / "info" / "versions.xml"));
  EXPECT_TRUE(fs::exists(tmp / "info" / "1.0" / "products.xml"));
  EXPECT_FALSE(fs::exists(tool_path()));
  // The components worked out for the report are not left in the host's context.
  EXPECT_TRUE(context.components.empty());

  // A missing alternate root is a file-system error, passed on at once.
  context.alternate_root = (tmp / "missing").string();
  EXPECT_NE(0, result_code([&] { context.get_info_update(zones); }));
}

TEST_F(RepoCheck, EntryPointChecks) {
  struct case_t {
    const char* name;
    std::function<int()> call;
    // The returned value and the last error code are kept apart because they can differ: the
    // revision names return -1 with code 10, and a check with nothing to do returns 1 with code 0.
    int result, code;
    const char* text;
  };
  upd_context_t* ctx = &context;
  upd_zonelist_t* z = &zones;
  const char* names = nullptr;
  // Has no version but is otherwise a valid context, so the rows that use it get past the null
  // checks and fail on the version.
  upd_context_t bare;
  const std::vector<case_t> cases = {
      {"check null", [] { return upd_context_check_repository(nullptr); }, 10, 10, "context is null"},
      {"check nothing", [&] { return upd_context_check_repository(ctx); }, 1, 0, nullptr},
      {"local null", [] { return upd_context_get_local_components(nullptr); }, 10, 10, "context is null"},
      {"local no version", [&] { return upd_context_get_local_components(&bare); }, 10, 10, "version not specified"},
      {"local no components", [&] { return upd_context_get_local_components(ctx); }, 10, 10,
       "components not specified"},
      {"info null", [&] { return upd_context_get_info_update(nullptr, z); }, 10, 10, "context is null"},
      {"info zones", [&] { return upd_context_get_info_update(ctx, nullptr); }, 10, 10, "zones is null"},
      {"info no version", [&] { return upd_context_get_info_update(&bare, z); }, 10, 10, "version not specified"},
      {"versions zones", [&] { return upd_context_get_version_names(ctx, nullptr, &names); }, 10, 10,
       "zones is null"},
      {"versions out", [&] { return upd_context_get_version_names(ctx, z, nullptr); }, 10, 10, "ver_names is null"},
      {"versions no version", [&] { return upd_context_get_version_names(&bare, z, &names); }, 10, 10,
       "version not specified"},
      {"components out", [&] { return upd_context_get_component_names(ctx, z, nullptr); }, 10, 10,
       "cmp_names is null"},
      {"components", [&] { return upd_context_get_component_names(ctx, z, &names); }, 0, 0, nullptr},
      {"revisions component", [&] { return upd_context_get_revision_names(ctx, z, nullptr, &names); }, -1, 10,
       "component name is null"},
      {"revisions out", [&] { return upd_context_get_revision_names(ctx, z, "core", nullptr); }, -1, 10,
       "rev_names is null"},
      {"download null", [&] { return upd_context_download_files(nullptr, z); }, 10, 10, "context is null"},
      {"download zones", [&] { return upd_context_download_files(ctx, nullptr); }, 10, 10, "zones is null"},
  };
  // The rows run in order and share names. The "components" row fills it, and the failing rows
  // after it must leave it alone for the final comparison to hold.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.call());
    // A row expecting 0 after a failed one also proves that the entry point resets the last error.
    EXPECT_EQ(c.code, upd_get_last_error_code());
    if (c.text) {
      EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), c.text)) << upd_get_last_error_message();
    }
  }
  EXPECT_STREQ("core;tools;", names);
}

}  // namespace
