// A component prepared by the engine from a zone-builder zone, registered
// in a fresh state: its file tables, the files placed for the script, and an
// install script that brings a target tree from revision 1 to revision 2.
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/meta-hashes.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::read_file;
using test_support::write_file;

namespace {

// The contents of revision 1. Together with new_contents they give one file for each case:
// bin/tool changes, old.dat is dropped, new.so is added and share/same stays. The map is built on
// the first call and shared from then on.
const std::map<std::string, std::string>& old_contents() {
  static const std::map<std::string, std::string> contents = {
      {"common/bin/tool", std::string(6000, 't') + "tool build one"},
      {"common/data/old.dat", "data the new revision drops"},
      {"common/share/same", "unchanged between the revisions"},
  };
  return contents;
}

// bin/tool is 6014 bytes long in both revisions and differs in its last word, so its size does not
// tell the two apart. The long common part leaves a patch little to carry.
const std::map<std::string, std::string>& new_contents() {
  static const std::map<std::string, std::string> contents = {
      {"common/bin/tool", std::string(6000, 't') + "tool build two"},
      {"common/lib/new.so", std::string(3000, 'l') + "a new library"},
      {"common/share/same", "unchanged between the revisions"},
  };
  return contents;
}

// What the script installs: new and changed files placed and installed
// below the target, removed files removed; a count of each.
const char* const k_install_script = R"(
local target = TARGET
local done = {installed = 0, current = 0, removed = 0}
local function install(list)
  for i = 0, #list do
    local f = list[i]
    if f then
      local placed = assert(vtupd.acquire_file(f))
      local dest = assert(vtupd.build_path(f, target))
      local r = vtupd.inst_file(dest, placed, f)
      if r then done.installed = done.installed + 1 else done.current = done.current + 1 end
      vtupd.release_file(placed)
    end
  end
end
install(vtupd.new_files)
install(vtupd.changed_files)
for i = 0, #vtupd.removed_files do
  local f = vtupd.removed_files[i]
  if f and vtupd.inst_file(assert(vtupd.build_path(f, target))) then done.removed = done.removed + 1 end
end
return done.installed, done.current, done.removed, vtupd.success
)";

// Revision 2 offered by a directory zone over nothing installed (0) or over
// revision 1 (1): prepared, fetched and patched by the engine, then
// registered.
class component_tables_test : public test::script_test_t, public ::testing::WithParamInterface<int> {
 protected:
  // Plays an update by hand: build the zone, lay out the repository, bind the zone, prepare, fetch
  // and patch, and register the component last, when its lists are filled and its files are in the
  // repository.
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    test_support::reset_repodb(ctx_.repodb);
    zone_builder::zone_t z;
    auto& v = z.add_version("12", "1000");
    v.products.push_back({"suite", {"core"}});
    auto& core = v.add_component("core");
    auto& r1 = core.add_revision(1);
    for (const auto& f : old_contents()) r1.files.push_back({f.first, f.second});
    auto& r2 = core.add_revision(2);
    for (const auto& f : new_contents()) r2.files.push_back({f.first, f.second});
    // One file gets a patch from revision 1 and another is offered packed, so the update goes
    // through both forms. With nothing installed there is no revision 1 to patch, and bin/tool has
    // to come whole.
    for (zone_builder::file_t& f : r2.files) {
      if (f.name == "common/bin/tool") f.patch_from = {1};
      if (f.name == "common/lib/new.so") f.packed = true;
    }
    zone_builder::build_zone(z, tmp_ / "zone");

    root_ = tmp_ / "repo";
    ctx_.repository_dir = root_.string();
    ctx_.version = "12";
    ctx_.alternate_root = (tmp_ / "placed").string();
    fs::create_directories(ctx_.alternate_root);
    // The update case takes its installed revision from the freshly built zone, so the old files
    // are exactly those the patch was made from.
    if (installed()) test_support::copy_tree(tmp_ / "zone/12/core/1", root_ / "12/core/1");
    // In the fresh case nothing has created the repository directory yet; in the update case it
    // exists and the call changes nothing.
    fs::create_directories(root_);
    ctx_.repodb.make(root_.string(), true, false);
    test_support::copy_into(tmp_ / "zone/12/core/revisions.xml", root_ / "12/core/revisions.xml");
    ctx_.resolve_default_system();
    comp_.name = "core";
    comp_.owner = ctx_.owner_link();
    comp_.current_rev = static_cast<uint64_t>(installed());
    // The installed state gets 900, below the 1000 that both add_version and prepare are given.
    comp_.old_ts = installed() ? 900 : 0;
    zone_.reset(new file_zone_t((tmp_ / "zone").string()));
    zone_->bind(ctx_.zone_settings());
    ctx_.xml_hashes = test_support::meta_file_hashes(tmp_ / "zone", "12/core");
    comp_.prepare(*zone_, ctx_.component_run(), 1000);
    // The patch for bin/tool has to be fetched before apply_patches can use it. A second download
    // pass follows the patching.
    comp_.download_files(*zone_, ctx_.component_run());
    comp_.apply_patches(ctx_.component_run());
    comp_.download_files(*zone_, ctx_.component_run());

    record_.name = "core";
    record_.path = "/opt/core";
    record_.current_rev = static_cast<uint64_t>(installed());
    record_.target_rev = 2;
    // Scripts work on comp_ through this pointer, so it has to be prepared before register_api
    // reads it.
    record_.engine_comp = &comp_;
    vm_.register_api(nullptr, nullptr, &record_, {"core"}, 1, 1, script_settings_t());
    lua_pushstring(vm_.state(), tmp_.string().c_str());
    lua_setglobal(vm_.state(), "TMP");
    lua_pushstring(vm_.state(), (tmp_ / "target").string().c_str());
    lua_setglobal(vm_.state(), "TARGET");
  }
  void TearDown() override { test_support::reset_repodb(ctx_.repodb); }
  // The parameter serves both as a flag and as the number of the installed revision.
  int installed() const { return GetParam(); }

  // The names of one table, in key order, and its length.
  std::vector<std::string> table(const std::string& key) {
    // The tables start at key 0, which Lua's # does not count: three files at keys 0 to 2 give the
    // length 2. The names are sorted so that the engine's order does not matter. An empty table
    // would hand nil to get_name_from_finfo, so use this on tables with at least one file.
    return run("local t, out = vtupd." + key + ", {} for i = 0, #t do out[#out + 1] = "
               "vtupd.get_name_from_finfo(t[i]) end table.sort(out) "
               "return #t, t[#t + 1] == nil, table.concat(out, ' ')");
  }

  fs::path root_;
  upd_context_t ctx_;
  std::unique_ptr<if_zone_t> zone_;
  upd_comp_t comp_;
  component_t record_;
};

TEST_P(component_tables_test, tables_list_the_update_from_key_0) {
  EXPECT_THAT(run("return vtupd.component, vtupd.path, vtupd.cur_rev, vtupd.target_rev, vtupd.all_files[0] ~= nil"),
              ElementsAre("'core'", "'/opt/core'", std::to_string(installed()), "2", "true"));
  const std::string all = "'common/bin/tool common/lib/new.so common/share/same'";
  EXPECT_THAT(table("all_files"), ElementsAre("2", "true", all));
  if (installed()) {
    // The changed file came by its patch.
    EXPECT_TRUE(log_.contains("Patching file " + (root_ / "12/core/2/common/bin/tool").string())) << log_.all();
    // A length of 0 stands for one file here, the one at key 0.
    EXPECT_THAT(table("new_files"), ElementsAre("0", "true", "'common/lib/new.so'"));
    EXPECT_THAT(table("changed_files"), ElementsAre("0", "true", "'common/bin/tool'"));
    EXPECT_THAT(table("removed_files"), ElementsAre("0", "true", "'common/data/old.dat'"));
  } else {
    EXPECT_THAT(table("new_files"), ElementsAre("2", "true", all));
    // The length is 0 for an empty table and for one with a single file at key 0, so next is asked
    // instead; it returns nil for a table without any key.
    EXPECT_THAT(run("return next(vtupd.changed_files), next(vtupd.removed_files)"), ElementsAre("nil", "nil"));
  }
}

TEST_P(component_tables_test, acquire_places_the_plain_content_and_release_removes_it) {
  // The file is placed under its last name element, directly in the alternate root and not in a
  // lib folder. P is left global so that the next chunk can release it.
  EXPECT_THAT(run("local t = vtupd.new_files for i = 0, #t do if vtupd.get_name_from_finfo(t[i]) == 'common/lib/new.so' "
                  "then P = vtupd.acquire_file(t[i]) end end return P"),
              ElementsAre("'" + ctx_.alternate_root + "/new.so'"));
  // The zone offers this file packed, so equal content shows that it was unpacked on the way.
  EXPECT_EQ(new_contents().at("common/lib/new.so"), read_file(ctx_.alternate_root + "/new.so"));
  // select counts the results, which tells a call that returns nothing from one that returns nil.
  EXPECT_THAT(run("return select('#', vtupd.release_file(P))"), ElementsAre("0"));
  EXPECT_FALSE(fs::exists(ctx_.alternate_root + "/new.so"));
  // A path the loader cannot remove: the text alone.
  fs::create_directories(tmp_ / "full/x");
  // The folder holds x and a plain remove fails on a folder that is not empty. The text comes as
  // the one result, without a nil before it.
  EXPECT_THAT(run("return vtupd.release_file('" + (tmp_ / "full").string() + "')"),
              ElementsAre(HasSubstr("cannot release file because of ")));
}

// The script installs revision 2 into an empty target or over a target tree
// that holds revision 1, and a second run finds everything current.
TEST_P(component_tables_test, an_install_script_brings_the_target_to_the_new_revision) {
  const fs::path target = tmp_ / "target";
  // Lays revision 1 out below the target with "common/" cut off, as build_path does for the
  // script. A fresh install leaves the loop at once.
  for (const auto& f : old_contents()) {
    if (!installed()) break;
    const fs::path p = target / f.first.substr(std::string("common/").size());
    fs::create_directories(p.parent_path());
    write_file(p, f.second);
  }
  if (installed()) {
    // Installed are lib/new.so and bin/tool, removed is data/old.dat. share/same is in none of the
    // three lists the script walks, so it is not counted.
    EXPECT_THAT(run(k_install_script), ElementsAre("2", "0", "1", "true"));
  } else {
    // With nothing installed all three files are new.
    EXPECT_THAT(run(k_install_script), ElementsAre("3", "0", "0", "true"));
  }
  for (const auto& f : new_contents()) {
    const std::string rel = f.first.substr(std::string("common/").size());
    EXPECT_EQ(f.second, read_file(target / rel)) << rel;
  }
  std::set<std::string> tree = {"bin/", "bin/tool", "lib/", "lib/new.so", "share/", "share/same"};
  // The removed file's folder stays.
  if (installed()) tree.insert("data/");
  // The whole tree is compared, so a leftover file or a missing folder fails as well as a wrong
  // name.
  EXPECT_EQ(tree, test_support::tree(target));
  // Nothing placed is left behind.
  EXPECT_THAT(test_support::tree(ctx_.alternate_root), IsEmpty());

  // The listed size and hash now match at the destination, so each file counts as current: two in
  // the update, three in the fresh install. The removed count is 0 because inst_file returns
  // nothing for a destination that is already gone, and an empty list gives nil at key 0, which
  // the script skips.
  EXPECT_THAT(run(k_install_script), ElementsAre("0", installed() ? "2" : "3", "0", "true"));
  // Every file of the revision checks out against the target.
  EXPECT_THAT(run("local ok = 0 for i = 0, #vtupd.all_files do "
                  "if vtupd.check_local_file(vtupd.all_files[i], TARGET) then ok = ok + 1 end end return ok"),
              ElementsAre("3"));
}

// Runs each test for both starting points, with 0 for nothing installed and 1 for revision 1
// installed.
INSTANTIATE_TEST_SUITE_P(Installed, component_tables_test, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // gtest accepts letters, digits and underscores in these suffixes, so
                           // the names are single words.
                           return info.param ? std::string("Update") : std::string("FreshInstall");
                         });

}  // namespace
