// The update run end to end through the loader over directory zones from the
// zone builder: a fresh install, a second run without new updates, an update
// through a patch, and a two-zone list whose first zone is old or lacks the
// version.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-tree.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::installed_t;
using test_support::k_readme;
using test_support::k_tool_1;
using test_support::k_tool_2;
using test_support::read_file;
using test_support::suite_zone;

namespace {

class sync_test : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    repo_ = tmp_.path() / "repo";
  }

  // A context for "12" of "suite", with "core" installed when given.
  upd_context_t* make_context(const installed_t* core = nullptr) {
    upd_context_t* ctx = upd_context_create();
    EXPECT_EQ(upd_context_set_version(ctx, "12"), 0);
    EXPECT_EQ(upd_context_set_repository(ctx, repo_.c_str(), ""), 0);
    EXPECT_EQ(upd_context_add_product(ctx, "suite", "base"), 0);
    log_.clear();
    const upd_callbacks_t callbacks = {nullptr, test_support::collect_log_line, &log_};
    EXPECT_EQ(upd_context_set_callbacks(ctx, &callbacks), 0);
    if (core) {
      upd_comp_info_t info = {};
      info.name = "core";
      info.group = "base";
      info.current_rev = core->rev;
      info.old_ts = core->ts;
      EXPECT_EQ(upd_context_add_component(ctx, &info, "suite"), 0);
    }
    return ctx;
  }

  // Runs the update over the zone folders and returns its result; the
  // installed state of "core" when the run succeeded; with `check`, the
  // result of the repository check run after it on the same context.
  int run(const std::vector<fs::path>& zones, const installed_t* core, installed_t* after = nullptr,
          bool second_name = false, int* check = nullptr) {
    upd_context_t* ctx = make_context(core);
    upd_zonelist_t* list = upd_zonelist_create();
    for (const fs::path& z : zones) EXPECT_EQ(upd_zonelist_add_zone(list, ("file://" + z.string()).c_str(), ""), 0);
    const int result = second_name ? upd_context_update(ctx, list) : upd_context_sync(ctx, list);
    if (check) *check = upd_context_check_repository(ctx);
    message_ = std::string(upd_get_last_error_message()) + "\n--- log:\n" + log_;
    if (after && (result == 3 || result == 5 || result == 1) && upd_context_get_component_count(ctx) > 0) {
      upd_comp_t* c = nullptr;
      EXPECT_EQ(upd_context_get_component(ctx, 0, &c), 0);
      upd_comp_info_t info = {};
      EXPECT_EQ(upd_comp_get_info(c, &info), 0);
      after->rev = info.target_rev;
      EXPECT_EQ(upd_comp_fix_revision(c, &after->ts), 0);
    }
    upd_zonelist_free(list);
    upd_context_free(ctx);
    return result;
  }

  // The suite's zone in revision 1, installed: its folder.
  fs::path install_suite(installed_t& core) {
    const fs::path zone = tmp_.path() / "zone";
    zone_builder::build_zone(suite_zone(1000, false), zone);
    EXPECT_EQ(run({zone}, nullptr, &core), 3) << message_;
    return zone;
  }

  // The content of the component's file in the repository, found by its
  // name below the revision's folder.
  std::string stored(uint64_t rev, const std::string& name) {
    const fs::path path = repo_ / "12" / "core" / std::to_string(rev) / name;
    return fs::exists(path) ? read_file(path) : "<missing " + path.string() + ">";
  }

  test_support::temp_dir_t tmp_;
  fs::path repo_;
  std::string message_;
  std::string log_;
};

TEST_F(sync_test, fresh_install_then_no_new_updates) {
  const fs::path zone = tmp_.path() / "zone";
  zone_builder::build_zone(suite_zone(1000, false), zone);

  installed_t core;
  ASSERT_EQ(run({zone}, nullptr, &core), 3) << message_;
  EXPECT_EQ(core.rev, 1u);
  EXPECT_EQ(core.ts, 1000u);
  EXPECT_NE(log_.find("[ Loader ] TOTAL SIZE TO DOWNLOAD IS "), std::string::npos) << log_;
  EXPECT_EQ(stored(1, "common/bin/tool"), k_tool_1);
  EXPECT_EQ(stored(1, "common/doc/readme"), k_readme);
  // Every file placed from the zone equals the zone's copy.
  for (const std::string& name : test_support::tree(repo_ / "12" / "core")) {
    const fs::path mine = repo_ / "12" / "core" / name;
    const fs::path theirs = zone / "12" / "core" / name;
    if (fs::is_regular_file(mine) && fs::exists(theirs)) {
      EXPECT_EQ(zone_builder::file_hash(mine), zone_builder::file_hash(theirs)) << name;
    }
  }
  EXPECT_TRUE(fs::exists(repo_ / "repodb.xml"));

  // The same zone again, with the installed state the first run reported.
  EXPECT_EQ(run({zone}, &core, nullptr, true), UPD_E_NO_NEW_UPDATES);
  EXPECT_NE(message_.find("no new updates"), std::string::npos) << message_;
  EXPECT_TRUE(fs::exists(repo_ / "repodb.xml"));
}

// The paths repodb.xml at the repository root lists, sorted; "does not
// load" when it does not.
std::vector<std::string> listed_paths(const fs::path& repo) {
  repodb_t db;
  if (!db.load(repo.string())) return {"does not load"};
  std::vector<std::string> out;
  for (const auto& entry : db.by_hash()) out.push_back(entry.second.path);
  std::sort(out.begin(), out.end());
  return out;
}

struct file_identity_t {
  dev_t device;
  ino_t inode;
  struct timespec modified;
};

file_identity_t identity_of(const fs::path& file) {
  struct stat st = {};
  EXPECT_EQ(0, ::stat(file.c_str(), &st)) << file;
  return {st.st_dev, st.st_ino, st.st_mtim};
}

void expect_same_file(const file_identity_t& before, const fs::path& file) {
  const file_identity_t now = identity_of(file);
  EXPECT_EQ(before.device, now.device);
  EXPECT_EQ(before.inode, now.inode);
  EXPECT_EQ(before.modified.tv_sec, now.modified.tv_sec);
  EXPECT_EQ(before.modified.tv_nsec, now.modified.tv_nsec);
}

// A sync that finds no new updates reads no entries of a sound repodb.xml
// and leaves the file as it is, which keeps such a run cheap on a large
// repository.
TEST_F(sync_test, a_no_change_sync_leaves_a_sound_repodb_as_it_is) {
  installed_t core;
  const fs::path zone = install_suite(core);
  const fs::path file = repo_ / "repodb.xml";
  const std::string text = read_file(file);
  const file_identity_t before = identity_of(file);

  EXPECT_EQ(run({zone}, &core), UPD_E_NO_NEW_UPDATES) << message_;
  EXPECT_EQ(read_file(file), text);
  expect_same_file(before, file);
  EXPECT_EQ(log_.find("repodb.xml"), std::string::npos) << log_;
}

// A repodb.xml that is not as a save leaves it is whole again after one
// sync that finds no new updates: loaded, or rebuilt from the repository's
// signed files when it does not load, and written, listing the stored
// files again.
TEST_F(sync_test, a_no_change_sync_makes_a_damaged_repodb_whole_again) {
  installed_t core;
  const fs::path zone = install_suite(core);
  const fs::path file = repo_ / "repodb.xml";
  const std::string sound = read_file(file);
  const std::vector<std::string> paths = listed_paths(repo_);
  ASSERT_EQ(3u, paths.size());
  const size_t close = sound.rfind("</files>");
  ASSERT_NE(std::string::npos, close);
  const struct {
    const char* what;
    std::function<void()> damage;
  } rows[] = {
      {"missing", [&] { fs::remove(file); }},
      {"empty", [&] { test_support::write_file(file, ""); }},
      {"cut short", [&] { test_support::write_file(file, sound.substr(0, sound.size() / 2)); }},
      {"not a database", [&] { test_support::write_file(file, "<repodb><not closed"); }},
      // Ends as a save ends it, but its last entry lost its end.
      {"last entry cut", [&] { test_support::write_file(file, sound.substr(0, close - 8) + "\n</files>\n"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.damage();
    EXPECT_EQ(run({zone}, &core), UPD_E_NO_NEW_UPDATES) << message_;
    EXPECT_TRUE(fs::is_regular_file(file)) << log_;
    EXPECT_EQ(listed_paths(repo_), paths) << log_;
    EXPECT_EQ("", test_support::repodb_mismatches(repo_));
    // Whole now: the next such sync leaves it.
    const file_identity_t mended = identity_of(file);
    EXPECT_EQ(run({zone}, &core), UPD_E_NO_NEW_UPDATES) << message_;
    expect_same_file(mended, file);
  }
}

// Damage between the first and the last lines is not seen by a sync that
// reads no entries; the repository check after it reads them, rebuilds a
// database that does not load and writes it. A sound one it leaves as it
// is.
TEST_F(sync_test, the_repository_check_after_a_no_change_sync_makes_repodb_whole) {
  installed_t core;
  const fs::path zone = install_suite(core);
  const fs::path file = repo_ / "repodb.xml";
  const std::string sound = read_file(file);
  const std::vector<std::string> paths = listed_paths(repo_);
  // The second of three entries loses the end of its element.
  const size_t second = sound.find("\"/>\n", sound.find("\"/>\n") + 1);
  ASSERT_NE(std::string::npos, second);
  const std::string damaged = sound.substr(0, second) + "\">\n" + sound.substr(second + 4);
  test_support::write_file(file, damaged);
  ASSERT_EQ(std::vector<std::string>{"does not load"}, listed_paths(repo_));

  // The sync leaves it, the check mends it.
  int check = 0;
  EXPECT_EQ(run({zone}, &core, nullptr, false, &check), UPD_E_NO_NEW_UPDATES) << message_;
  EXPECT_EQ(1, check) << message_;
  EXPECT_EQ(listed_paths(repo_), paths) << log_;
  EXPECT_EQ("", test_support::repodb_mismatches(repo_));

  // Sound, it stays as it is.
  const file_identity_t mended = identity_of(file);
  EXPECT_EQ(run({zone}, &core, nullptr, false, &check), UPD_E_NO_NEW_UPDATES) << message_;
  EXPECT_EQ(1, check) << message_;
  expect_same_file(mended, file);
}

// A host may free its zone list once the sync is over: the repository check
// that follows still works from the zones that run found without new
// updates, and puts back a file lost from the repository.
TEST_F(sync_test, the_repository_check_works_after_the_zone_list_is_freed) {
  installed_t core;
  const fs::path zone = install_suite(core);
  upd_context_t* ctx = make_context(&core);
  upd_zonelist_t* list = upd_zonelist_create();
  ASSERT_EQ(upd_zonelist_add_zone(list, ("file://" + zone.string()).c_str(), ""), 0);
  EXPECT_EQ(upd_context_sync(ctx, list), UPD_E_NO_NEW_UPDATES) << log_;
  upd_zonelist_free(list);

  const fs::path tool = repo_ / "12" / "core" / "1" / "common" / "bin" / "tool";
  ASSERT_TRUE(fs::remove(tool));
  EXPECT_EQ(upd_context_check_repository(ctx), 1) << upd_get_last_error_message() << "\n--- log:\n" << log_;
  EXPECT_EQ(stored(1, "common/bin/tool"), k_tool_1);
  upd_context_free(ctx);
}

// A sync with work on a database that does not load rebuilds it first and
// saves it with what the run added.
TEST_F(sync_test, a_sync_with_work_rebuilds_a_repodb_that_does_not_load) {
  installed_t core;
  install_suite(core);
  test_support::write_file(repo_ / "repodb.xml", "<repodb><not closed");

  const fs::path second = tmp_.path() / "second";
  zone_builder::build_zone(suite_zone(2000, true), second);
  ASSERT_EQ(run({second}, &core), 3) << message_;
  EXPECT_NE(log_.find("Unable load data bases files of repo!"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Saving file repodb.xml"), std::string::npos) << log_;
  EXPECT_EQ("", test_support::repodb_mismatches(repo_));
}

// The pieces of a component's install script are the files whose names end
// in "script.lua"; a file whose name only holds it is one of its plain files.
TEST_F(sync_test, only_a_name_ending_in_script_lua_is_a_script_piece) {
  const fs::path zone = tmp_.path() / "zone";
  zone_builder::zone_t described = suite_zone(1000, false);
  auto& files = described.versions[0].components[0].revisions[0].files;
  files.push_back({"common/doc/myscript.lua.txt", "notes on the script, not signed"});
  files.push_back({"script.lua", test_support::dev_signed_script("install()\n")});
  files.push_back({"common/install/setup-script.lua", test_support::dev_signed_script("setup()\n")});
  zone_builder::build_zone(described, zone);

  test_support::host_t host(repo_);
  EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + zone.string()).c_str(), ""));
  ASSERT_EQ(3, host.sync()) << host.trace();
  upd_comp_t* core = nullptr;
  ASSERT_EQ(0, upd_context_get_component(host.context(), 0, &core));
  const char* text = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(0, upd_comp_get_script(core, &text, &size)) << upd_get_last_error_message();
  EXPECT_EQ("install()\n\n\nsetup()\n\n\n", std::string(text, size));
  EXPECT_EQ(stored(1, "common/doc/myscript.lua.txt"), "notes on the script, not signed");
}

TEST_F(sync_test, update_through_a_patch) {
  const fs::path old_zone = tmp_.path() / "old";
  zone_builder::build_zone(suite_zone(1000, false), old_zone);
  installed_t core;
  ASSERT_EQ(run({old_zone}, nullptr, &core), 3) << message_;

  const fs::path zone = tmp_.path() / "zone";
  zone_builder::build_zone(suite_zone(2000, true), zone);
  // Only the patch can give revision 2's tool.
  fs::remove(zone / "12" / "core" / "2" / "common" / "bin" / "tool");
  ASSERT_TRUE(fs::exists(zone / "12" / "core" / "2" / "common" / "bin" / "tool.1.patch"));

  installed_t updated;
  ASSERT_EQ(run({zone}, &core, &updated), 3) << message_;
  EXPECT_EQ(updated.rev, 2u);
  EXPECT_EQ(updated.ts, 2000u);
  EXPECT_EQ(stored(2, "common/bin/tool"), k_tool_2);
  EXPECT_EQ(stored(2, "common/doc/readme"), k_readme);
  // The patch covered everything: no second download pass.
  EXPECT_NE(log_.find("Patching file"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("DOWNLOADING FILES IS COMPLETED!"), std::string::npos) << log_;
}

// The paths repodb.xml lists that name no file.
std::vector<std::string> listed_but_missing(const fs::path& repo) {
  std::vector<std::string> missing;
  const std::string text = read_file(repo / "repodb.xml");
  const std::string key = "path=\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    const std::string path = text.substr(at, text.find('"', at) - at);
    if (!fs::exists(repo.string() + path)) missing.push_back(path);
  }
  return missing;
}

TEST_F(sync_test, repodb_lists_only_files_in_place) {
  const fs::path first = tmp_.path() / "first";
  zone_builder::build_zone(suite_zone(1000, false), first);
  installed_t core;
  ASSERT_EQ(run({first}, nullptr, &core), 3) << message_;

  // Through a patch, which is deleted once applied.
  const fs::path second = tmp_.path() / "second";
  zone_builder::build_zone(suite_zone(2000, true), second);
  fs::remove(second / "12" / "core" / "2" / "common" / "bin" / "tool");
  installed_t updated;
  ASSERT_EQ(run({second}, &core, &updated), 3) << message_;
  ASSERT_EQ(updated.rev, 2u);
  EXPECT_FALSE(fs::exists(repo_ / "12" / "core" / "2" / "common" / "bin" / "tool.1.patch"));
  EXPECT_EQ(listed_but_missing(repo_), std::vector<std::string>()) << read_file(repo_ / "repodb.xml");

  // A zone that names revision 3 alone: fixing the revision deletes the
  // folders of 1 and 2.
  zone_builder::zone_t third_zone;
  auto& v = third_zone.add_version("12", "3000");
  v.products.push_back({"suite", {"core"}});
  v.add_component("core", "base").add_revision(3).files = {{"common/bin/tool", "tool, third build"},
                                                           {"common/doc/readme", k_readme}};
  const fs::path third = tmp_.path() / "third";
  zone_builder::build_zone(third_zone, third);
  ASSERT_EQ(run({third}, &updated, &core), 3) << message_;
  ASSERT_EQ(core.rev, 3u);
  EXPECT_FALSE(fs::exists(repo_ / "12" / "core" / "1"));
  EXPECT_FALSE(fs::exists(repo_ / "12" / "core" / "2"));
  EXPECT_EQ(listed_but_missing(repo_), std::vector<std::string>()) << read_file(repo_ / "repodb.xml");
  EXPECT_EQ(stored(3, "common/bin/tool"), "tool, third build");

  // The next run finds the database as the last one left it.
  EXPECT_EQ(run({third}, &core), UPD_E_NO_NEW_UPDATES) << message_;
  EXPECT_EQ(listed_but_missing(repo_), std::vector<std::string>()) << read_file(repo_ / "repodb.xml");
}

TEST_F(sync_test, first_zone_old_or_without_the_version) {
  const fs::path base = tmp_.path() / "base";
  zone_builder::build_zone(suite_zone(2000, false), base);
  installed_t core;
  ASSERT_EQ(run({base}, nullptr, &core), 3) << message_;

  const fs::path newer = tmp_.path() / "newer";
  zone_builder::build_zone(suite_zone(3000, true), newer);
  const fs::path old = tmp_.path() / "old";
  zone_builder::build_zone(suite_zone(1000, true), old);
  const fs::path other = tmp_.path() / "other";
  zone_builder::build_zone(suite_zone(3000, true, "11"), other);

  // An old zone lets the next one serve.
  installed_t updated;
  EXPECT_EQ(run({old, newer}, &core, &updated), 3) << message_;
  EXPECT_EQ(updated.rev, 2u);
  EXPECT_EQ(stored(2, "common/bin/tool"), k_tool_2);

  // A zone without the version ends the run at once.
  EXPECT_EQ(run({other, newer}, &updated), UPD_E_ZONE_PRODUCT) << message_;
  // Both of one kind: the last zone's error is the run's.
  EXPECT_EQ(run({old, old}, &core), UPD_E_OLD_ZONE) << message_;
}

TEST_F(sync_test, zone_with_a_damaged_signature_lets_the_next_serve) {
  const fs::path good = tmp_.path() / "good";
  zone_builder::build_zone(suite_zone(1000, false), good);
  const fs::path damaged = tmp_.path() / "damaged";
  zone_builder::build_zone(suite_zone(1000, false), damaged);
  // One character of the signature text turned into a non-hex one.
  std::string text = read_file(damaged / "versions.xml");
  const std::string key = "<sign value=\"";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  text[at + key.size() + 3] = 'Z';
  test_support::write_file(damaged / "versions.xml", text);

  installed_t core;
  ASSERT_EQ(run({damaged, good}, nullptr, &core), 3) << message_;
  EXPECT_EQ(core.rev, 1u);
  EXPECT_EQ(stored(1, "common/bin/tool"), k_tool_1);
  // Alone it is a bad signature, not any other failure.
  EXPECT_EQ(run({damaged}, nullptr), UPD_E_WRONG_SIGN) << message_;
}

TEST_F(sync_test, settings_checked_before_any_zone) {
  upd_context_t* ctx = upd_context_create();
  upd_zonelist_t* list = upd_zonelist_create();
  EXPECT_EQ(upd_context_sync(ctx, list), UPD_E_INVALID_PARAM);
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), "version not specified"));
  EXPECT_EQ(upd_context_set_version(ctx, "12"), 0);
  EXPECT_EQ(upd_context_update(ctx, list), UPD_E_INVALID_PARAM);
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), "product not specified"));
  EXPECT_EQ(upd_context_sync(ctx, nullptr), UPD_E_INVALID_PARAM);
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), "zones is null"));
  EXPECT_EQ(upd_context_sync(nullptr, list), UPD_E_INVALID_PARAM);
  upd_zonelist_free(list);
  upd_context_free(ctx);
}

}  // namespace

namespace {

// Product "suite" of version "12" with "updater" and "core", both new to
// the host; group "base".
zone_builder::zone_t updater_zone() {
  return test_support::core_and(k_tool_1, "updater", "common/bin/upd", "updater build 1");
}

// One fresh run over the zone folder with the flags.
struct fresh_run_t {
  int result = 0;
  std::vector<std::string> components;
  int product_count = 0;
  std::string log;
};

fresh_run_t fresh_run(const fs::path& zone, const fs::path& repo, int flags) {
  fresh_run_t out;
  upd_context_t* ctx = upd_context_create();
  EXPECT_EQ(upd_context_set_version(ctx, "12"), 0);
  EXPECT_EQ(upd_context_set_repository(ctx, repo.c_str(), ""), 0);
  EXPECT_EQ(upd_context_add_product(ctx, "suite", "base"), 0);
  EXPECT_EQ(upd_context_set_flags(ctx, flags), 0);
  const upd_callbacks_t callbacks = {nullptr, test_support::collect_log_line, &out.log};
  EXPECT_EQ(upd_context_set_callbacks(ctx, &callbacks), 0);
  upd_zonelist_t* list = upd_zonelist_create();
  EXPECT_EQ(upd_zonelist_add_zone(list, ("file://" + zone.string()).c_str(), ""), 0);
  out.result = upd_context_sync(ctx, list);
  if (out.result < 0 || out.result == 1 || out.result == 3 || out.result == 5) {
    for (int i = 0; i < upd_context_get_component_count(ctx); ++i) {
      upd_comp_t* c = nullptr;
      EXPECT_EQ(upd_context_get_component(ctx, i, &c), 0);
      upd_comp_info_t info = {};
      EXPECT_EQ(upd_comp_get_info(c, &info), 0);
      out.components.push_back(info.name);
    }
    out.product_count = upd_context_get_product_count(ctx);
  }
  upd_zonelist_free(list);
  upd_context_free(ctx);
  return out;
}

TEST(sync_run, changed_updater_cuts_the_run_unless_only_downloading) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  const fs::path zone = tmp.path() / "zone";
  zone_builder::build_zone(updater_zone(), zone);

  const fresh_run_t cut = fresh_run(zone, tmp.path() / "repo-cut", 0);
  EXPECT_EQ(cut.result, 3) << cut.log;
  EXPECT_EQ(cut.components, std::vector<std::string>{"updater"});
  EXPECT_EQ(cut.product_count, 0);
  EXPECT_NE(cut.log.find("[ Loader ] Updater will update self!"), std::string::npos) << cut.log;
  EXPECT_TRUE(fs::exists(tmp.path() / "repo-cut" / "12" / "updater" / "1" / "common" / "bin" / "upd"));
  EXPECT_FALSE(fs::exists(tmp.path() / "repo-cut" / "12" / "core" / "1" / "common" / "bin" / "tool"));

  const fresh_run_t all = fresh_run(zone, tmp.path() / "repo-all", UPD_FLAG_ONLY_DOWNLOAD_FILES);
  EXPECT_EQ(all.result, 3) << all.log;
  EXPECT_EQ(all.components, (std::vector<std::string>{"updater", "core"}));
  EXPECT_EQ(all.log.find("Updater will update self!"), std::string::npos);
  EXPECT_EQ(read_file(tmp.path() / "repo-all" / "12" / "core" / "1" / "common" / "bin" / "tool"), k_tool_1);
}

// A component whose revision file the zone lacks: in synchronisation mode it
// is skipped and the others are installed; otherwise the run fails.
TEST(sync_run, synchronisation_skips_a_component_the_zone_lacks) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  const fs::path zone = tmp.path() / "zone";
  zone_builder::build_zone(updater_zone(), zone);
  fs::remove(zone / "12" / "core" / "1" / "revision.xml");

  const fresh_run_t skipped =
      fresh_run(zone, tmp.path() / "repo-sync", UPD_FLAG_SYNCHRONIZATION | UPD_FLAG_ONLY_DOWNLOAD_FILES);
  EXPECT_EQ(skipped.result, 3) << skipped.log;
  EXPECT_NE(skipped.log.find("[ Loader ] Repository is not full! Skip component!"), std::string::npos)
      << skipped.log;
  EXPECT_TRUE(fs::exists(tmp.path() / "repo-sync" / "12" / "updater" / "1" / "common" / "bin" / "upd"));
  EXPECT_TRUE(fs::exists(tmp.path() / "repo-sync" / "repodb.xml"));

  const fresh_run_t failed = fresh_run(zone, tmp.path() / "repo-plain", UPD_FLAG_ONLY_DOWNLOAD_FILES);
  EXPECT_NE(failed.result, 3) << failed.log;
  EXPECT_GT(failed.result, 0);
  EXPECT_EQ(failed.log.find("Skip component!"), std::string::npos);
  // Saved whatever the outcome.
  EXPECT_TRUE(fs::exists(tmp.path() / "repo-plain" / "repodb.xml"));
}

// In synchronisation mode the components of the known groups that the run's
// list lacks (here those of another product) are fetched as well.
TEST(sync_run, synchronisation_fetches_the_rest_of_the_group) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  zone_builder::zone_t description;
  auto& v = description.add_version("12", "1000");
  v.products.push_back({"suite", {"core", "tools"}});
  v.products.push_back({"other", {"misc"}});
  v.add_component("core", "base").add_revision(1).files = {{"common/bin/tool", k_tool_1}};
  v.add_component("tools", "base").add_revision(1).files = {{"common/bin/tools", "tools one"}};
  v.add_component("misc", "base").add_revision(1).files = {{"common/bin/misc", "misc one"}};
  v.groups["base"] = 1000;
  const fs::path zone = tmp.path() / "zone";
  zone_builder::build_zone(description, zone);

  const fs::path repo = tmp.path() / "repo";
  const fresh_run_t run = fresh_run(zone, repo, UPD_FLAG_SYNCHRONIZATION);
  EXPECT_EQ(run.result, 3) << run.log;
  EXPECT_EQ(run.components, (std::vector<std::string>{"core", "tools"}));
  EXPECT_NE(run.log.find("[ Loader ] SYNCHRONIZATION REPOSITORY WITH " + zone.string()), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("[ Loader ] Synchronization of the component misc"), std::string::npos) << run.log;
  EXPECT_EQ(read_file(repo / "12" / "misc" / "1" / "common" / "bin" / "misc"), "misc one");
  EXPECT_EQ(read_file(repo / "12" / "core" / "1" / "common" / "bin" / "tool"), k_tool_1);
}

}  // namespace
