// The loader's entry points as a host calls them: the result and the last
// error of each argument check, and what the settings, products, components
// and file accessors do to the context they reach.
#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/file-hash.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "upd-loader.h"

// Implemented with C linkage. It takes the path of a directory to work in and returns 0 when its
// calls went as expected.
extern "C" int loader_header_c_entries(const char* repository);

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

typedef std::set<std::string> names_t;

// A context and a zone list, freed at the end.
class LoaderEntries : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes googletest skip the test body but still run TearDown, which then
  // may hold null handles; both free calls accept null.
  void SetUp() override {
    ctx_ = upd_context_create();
    zones_ = upd_zonelist_create();
    ASSERT_NE(nullptr, ctx_);
    ASSERT_NE(nullptr, zones_);
  }
  void TearDown() override {
    upd_zonelist_free(zones_);
    upd_context_free(ctx_);
  }

  // Adds a component and returns its handle.
  upd_comp_t* add(const char* name, const char* group, uint64_t old_ts, const char* product = nullptr) {
    // Zeroing the record leaves the fields not set below, such as the revisions and the priority,
    // at zero or null.
    upd_comp_info_t info = {};
    info.name = name;
    info.group = group;
    info.old_ts = old_ts;
    EXPECT_EQ(0, upd_context_add_component(ctx_, &info, product));
    upd_comp_t* c = nullptr;
    // A new component goes to the end, so its index is count - 1: 0 for the first one, 1 for the
    // second. This holds for a new name only, because adding a known name creates no further
    // record. EXPECT is used since ASSERT cannot return from a function with a result.
    EXPECT_EQ(0, upd_context_get_component(ctx_, upd_context_get_component_count(ctx_) - 1, &c));
    return c;
  }

  // Owned by the fixture. Component and product handles obtained from it point to records of this
  // context and are not freed separately.
  upd_context_t* ctx_ = nullptr;
  upd_zonelist_t* zones_ = nullptr;
};

// The returned value and the last-error code are kept apart because they can differ: a count
// returns 1 with code 0, and a failing upd_flist_count returns -1 with code 10.
struct entry_case {
  const char* name;
  // The lambdas capture the test's locals by reference, so a case may run only while that test's
  // scope is alive.
  std::function<int()> call;
  int returned;
  int code;
  // Code 10: the value of a tag line of the message; code 0: the message;
  // otherwise a part of it.
  const char* text;
};

// A component record copied (the zone attempt's working copy, a host's copy)
// hands out lists of its own records, and those its original handed out
// keep reading the original's, also once the copy replaces a list.
TEST_F(LoaderEntries, ACopyHandsOutListsOfItsOwnRecords) {
  upd_comp_t* comp = add("core", "base", 1);
  comp->zone_files.resize(2);
  comp->zone_files[0].name = "bin/a";
  comp->zone_files[1].name = "bin/b";
  // An entry names a record list and a position in it, so {zone_files, 1} stands for "bin/b" and
  // holds no pointer to the record itself.
  comp->new_files = {{record_list_id_t::zone_files, 1}};
  upd_comp_info_t original = {};
  ASSERT_EQ(0, upd_comp_get_info(comp, &original));
  // The original has already handed out its lists at this point, so the copy must not go on using
  // handles bound to the original.
  upd_comp_t copy = *comp;
  upd_comp_info_t copied = {};
  ASSERT_EQ(0, upd_comp_get_info(&copy, &copied));
  EXPECT_NE(original.new_files, copied.new_files);
  const upd_finfo_t* f = nullptr;
  ASSERT_EQ(0, upd_flist_get(copied.new_files, 0, &f));
  // Compares addresses: both records have the same name after the copy, so only the address tells
  // whose record was returned.
  EXPECT_EQ(to_handle(&copy.zone_files[1]), f);
  ASSERT_EQ(0, upd_flist_get(original.new_files, 0, &f));
  EXPECT_EQ(to_handle(&comp->zone_files[1]), f);

  // Replacing the two zone records with a single one would leave the entry at position 1 without a
  // record. The copy's new_files therefore becomes empty, and the handle obtained earlier shows
  // that at once, with 0 entries.
  copy.replace_records(copy.zone_files, file_list_t(1));
  EXPECT_EQ(0, upd_flist_count(copied.new_files));
  EXPECT_EQ(1, upd_flist_count(original.new_files));
  ASSERT_EQ(0, upd_flist_get(original.new_files, 0, &f));
  const char* name = nullptr;
  ASSERT_EQ(0, upd_finfo_get_name(f, &name));
  EXPECT_STREQ("bin/b", name);
}

TEST_F(LoaderEntries, EveryCheckGivesItsCodeAndText) {
  upd_comp_t* comp = add("core", "base", 1);
  // A single file makes the limits easy to state: list index 0 is valid, and index 1, equal to the
  // count, must be refused.
  comp->zone_files.push_back(file_info_t());
  comp->zone_files.back().name = "bin/x.dll";
  // Adds one entry for each zone record, here just position 0; without it the list handle would
  // count no files.
  comp->all_files.assign(record_list_id_t::zone_files, comp->zone_files.size());
  upd_comp_info_t listed;
  ASSERT_EQ(0, upd_comp_get_info(comp, &listed));
  const upd_flist_t* list = listed.all_files;
  const upd_finfo_t* file = to_handle(&comp->zone_files.front());
  upd_comp_t* out_comp = nullptr;
  upd_product_t* out_product = nullptr;
  upd_product_info_t product_info;
  upd_comp_info_t comp_info;
  // Zeroed, so its name is null: the case where a record is passed but has no name. A null record
  // gives the same text.
  upd_comp_info_t nameless = {};
  const char* text = nullptr;
  uint64_t size = 0;
  int flag = 0;
  upd_context_t* const no_ctx = nullptr;
  upd_comp_t* const no_comp = nullptr;
  const upd_finfo_t* out_file = nullptr;
  const char* const ok = "operation successful";

  // The cases share one context and run from top to bottom, so a success stays in effect for those
  // after it: "version set" stores "1.0", and the null-version check reads as a refusal only while
  // that value survives. Where both context and argument are null, "context is null" is expected,
  // so the context is checked first.
  const entry_case cases[] = {
      {"flags", [&] { return upd_context_set_flags(no_ctx, 1); }, 10, 10, "context is null"},
      {"callbacks", [&] { return upd_context_set_callbacks(ctx_, nullptr); }, 10, 10, "callbacks is null"},
      {"version", [&] { return upd_context_set_version(ctx_, nullptr); }, 10, 10, "version is null"},
      {"version set", [&] { return upd_context_set_version(ctx_, "1.0"); }, 0, 0, ok},
      {"version, no context", [&] { return upd_context_set_version(no_ctx, nullptr); }, 10, 10, "context is null"},
      {"timestamp", [&] { return upd_context_set_timestamp(ctx_, nullptr); }, 10, 10, "timestamp is null"},
      {"group", [&] { return upd_context_add_group(ctx_, nullptr); }, 10, 10, "group is null"},
      {"architecture", [&] { return upd_context_set_architecture(ctx_, nullptr); }, 10, 10, "architecture is null"},
      {"platform", [&] { return upd_context_set_platform(ctx_, nullptr); }, 10, 10, "platform is null"},
      {"repository", [&] { return upd_context_set_repository(ctx_, nullptr, "s"); }, 10, 10, "path is null"},
      {"alternate root", [&] { return upd_context_set_alternate_root(ctx_, nullptr); }, 10, 10, "path is null"},
      {"system hash", [&] { return upd_context_set_system_hash(ctx_, nullptr); }, 10, 10, "hash is null"},
      {"proxy", [&] { return upd_context_set_proxy(ctx_, nullptr, "u", "basic", "p"); }, 10, 10, "proxy is null"},
      {"file name", [&] { return upd_context_add_file(ctx_, nullptr); }, 10, 10, "file name is null"},
      {"product", [&] { return upd_context_add_product(ctx_, nullptr, "g"); }, 10, 10, "product is null"},
      {"excluded name", [&] { return upd_context_add_component_name(ctx_, nullptr, "p"); }, 10, 10,
       "component name is null"},
      {"excluded name, unknown product", [&] { return upd_context_add_component_name(ctx_, "c", "nosuch"); }, 10,
       10, "product nosuch was not added"},
      {"component record", [&] { return upd_context_add_component(ctx_, nullptr, "p"); }, 10, 10,
       "component name is null"},
      {"component name", [&] { return upd_context_add_component(ctx_, &nameless, "p"); }, 10, 10,
       "component name is null"},
      {"component count", [&] { return upd_context_get_component_count(no_ctx); }, 10, 10, "context is null"},
      {"component count", [&] { return upd_context_get_component_count(ctx_); }, 1, 0, ok},
      {"removed count", [&] { return upd_context_get_removed_component_count(no_ctx); }, 10, 10,
       "context is null"},
      {"product count", [&] { return upd_context_get_product_count(no_ctx); }, 10, 10, "context is null"},
      {"component out", [&] { return upd_context_get_component(ctx_, 0, nullptr); }, 10, 10, "component is null"},
      {"component index = count", [&] { return upd_context_get_component(ctx_, 1, &out_comp); }, 16, 16, "index 1"},
      {"component index negative", [&] { return upd_context_get_component(ctx_, -1, &out_comp); }, 16, 16,
       "index -1"},
      {"removed component", [&] { return upd_context_get_removed_component(ctx_, 0, &out_comp); }, 16, 16,
       "index 0"},
      {"removed component out", [&] { return upd_context_get_removed_component(ctx_, 0, nullptr); }, 10, 10,
       "component is null"},
      {"product out", [&] { return upd_context_get_product(ctx_, 0, nullptr); }, 10, 10, "product is null"},
      {"product index", [&] { return upd_context_get_product(ctx_, 0, &out_product); }, 16, 16, "index 0"},
      {"product info", [&] { return upd_product_get_info(nullptr, &product_info); }, 10, 10, "product is null"},
      {"component info", [&] { return upd_comp_get_info(no_comp, &comp_info); }, 10, 10, "component is null"},
      {"component info out", [&] { return upd_comp_get_info(comp, nullptr); }, 10, 10, "component info is null"},
      {"changed", [&] { return upd_comp_is_changed(no_comp, &flag); }, 10, 10, "component is null"},
      {"changed, no output", [&] { return upd_comp_is_changed(comp, nullptr); }, 0, 0, ok},
      {"fix revision", [&] { return upd_comp_fix_revision(no_comp, &size); }, 10, 10, "component is null"},
      {"fix revision out", [&] { return upd_comp_fix_revision(comp, nullptr); }, 10, 10, "timestamp is null"},
      {"script", [&] { return upd_comp_get_script(no_comp, &text, &size); }, 10, 10, "component is null"},
      {"script text", [&] { return upd_comp_get_script(comp, nullptr, &size); }, 10, 10, "script is null"},
      {"script size", [&] { return upd_comp_get_script(comp, &text, nullptr); }, 10, 10,
       "script size pointer is null"},
      {"global script", [&] { return upd_context_get_global_script(no_ctx, &text, &size); }, 10, 10,
       "context is null"},
      {"global script text", [&] { return upd_context_get_global_script(ctx_, nullptr, &size); }, 10, 10,
       "script is null"},
      {"global script size", [&] { return upd_context_get_global_script(ctx_, &text, nullptr); }, 10, 10,
       "script size pointer is null"},
      {"global script, nothing merges", [&] { return upd_context_get_global_script(ctx_, &text, &size); }, 19, 19,
       "merged script is empty"},
      {"mark", [&] { return upd_context_mark_revision_files(no_ctx, 0); }, 10, 10, "context is null"},
      {"place", [&] { return upd_comp_place_file(no_comp, file, &text); }, 10, 10, "component is null"},
      {"place file", [&] { return upd_comp_place_file(comp, nullptr, &text); }, 10, 10, "file info is null"},
      {"place out", [&] { return upd_comp_place_file(comp, file, nullptr); }, 10, 10, "where_is_placed is null"},
      {"remove placed", [&] { return upd_remove_placed_file(nullptr); }, 10, 10, "where_is_placed is null"},
      {"file name", [&] { return upd_finfo_get_name(nullptr, &text); }, 10, 10, "file_info is null"},
      {"file name out", [&] { return upd_finfo_get_name(file, nullptr); }, 10, 10, "name is null"},
      {"file size", [&] { return upd_finfo_get_size(nullptr, &size); }, 10, 10, "file_info is null"},
      {"file size out", [&] { return upd_finfo_get_size(file, nullptr); }, 10, 10, "file_size is null"},
      {"file hash", [&] { return upd_finfo_get_hash(nullptr, &text); }, 10, 10, "file_info is null"},
      {"file hash out", [&] { return upd_finfo_get_hash(file, nullptr); }, 10, 10, "hash is null"},
      {"list count", [&] { return upd_flist_count(nullptr); }, -1, 10, "file_list is null"},
      {"list count", [&] { return upd_flist_count(list); }, 1, 0, ok},
      {"list entry", [&] { return upd_flist_get(nullptr, 0, &out_file); }, 10, 10, "file_list is null"},
      {"list entry out", [&] { return upd_flist_get(list, 0, nullptr); }, 10, 10, "file_info is null"},
      {"list index = count", [&] { return upd_flist_get(list, 1, &out_file); }, 16, 16, "index 1"},
      {"list index", [&] { return upd_flist_get(list, 0, &out_file); }, 0, 0, ok},
      {"zone list", [&] { return upd_zonelist_add_zone(nullptr, "file:///tmp", ""); }, -1, 10, "zones is null"},
      {"zone address", [&] { return upd_zonelist_add_zone(zones_, nullptr, ""); }, -1, 10, "address is null"},
      {"zone https", [&] { return upd_zonelist_add_zone(zones_, "https://127.0.0.1/", ""); }, -1, 10,
       "unknown protocol"},
      {"zone directory", [&] { return upd_zonelist_add_zone(zones_, "file:///tmp", nullptr); }, 0, 0, ok},
      {"repodb", [&] { return upd_repodb_rebuild(nullptr, 1, 1); }, -1, 10, "path is null"},
      // The free calls take null and always leave success behind.
      {"free context",
       [&] {
         // Puts code 10 in the last error first. Without it the 0 expected after the free call
         // could be left over from an earlier case.
         upd_context_set_version(no_ctx, "1");
         upd_context_free(nullptr);
         // The lambda supplies this result itself, so for the free calls the last-error
         // comparisons are the ones that test something.
         return 0;
       },
       0, 0, ok},
      {"free zone list",
       [&] {
         // Again a failure first, so that the success seen afterwards comes from freeing the null
         // zone list.
         upd_context_set_version(no_ctx, "1");
         upd_zonelist_free(nullptr);
         return 0;
       },
       0, 0, ok},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the getters. A later entry, even a count, would replace the error being
    // checked.
    EXPECT_EQ(c.returned, c.call());
    EXPECT_EQ(c.code, upd_get_last_error_code());
    const std::string message = upd_get_last_error_message();
    // Code 10 comes with diagnostic text, where the expected words must be the full value of one
    // tag. The remaining failures, codes 16 and 19, are matched by part of the message, such as
    // "index -1".
    if (c.code == 10) {
      EXPECT_TRUE(test_support::has_tag_value(message, c.text)) << message;
    } else if (c.code == 0) {
      EXPECT_EQ(c.text, message);
    } else {
      EXPECT_NE(std::string::npos, message.find(c.text)) << message;
    }
  }
  // The failed checks changed nothing.
  EXPECT_EQ(1, upd_context_get_component_count(ctx_));
  // Two of the refused component calls named the product "p", and one excluded name used "nosuch".
  // The zero shows that a product is not created before the other arguments have been accepted.
  EXPECT_EQ(0, upd_context_get_product_count(ctx_));
  // The value set by the successful case is still there after the later calls that failed with a
  // null context.
  EXPECT_EQ("1.0", ctx_->version);
}

// The throw location of a last-error text names the file as it lies in the
// tree, never the directory the build was made in.
TEST_F(LoaderEntries, ErrorLocationsNameFilesRelativeToTheTree) {
  // Two different ways to fail with code 10: a null argument and an address with a protocol that
  // is not accepted.
  const std::function<int()> failures[] = {
      [] { return upd_context_set_version(nullptr, "1"); },
      [this] { return upd_zonelist_add_zone(zones_, "https://127.0.0.1/", ""); },
  };
  // The first character may not be a slash, so an absolute path cannot match. A text starting
  // "engine/a.cpp(12): Throw in function " matches, while "/build/engine/a.cpp(12): ..." does not.
  const std::regex location("^[^/\\n][^\\n]*\\.[ch]pp\\([0-9]+\\): Throw in function ");
  for (const auto& fail : failures) {
    fail();
    ASSERT_EQ(10, upd_get_last_error_code());
    const std::string message = upd_get_last_error_message();
    // Searches the whole message, since a build directory could also turn up after the location
    // that the expression covers.
    EXPECT_EQ(std::string::npos, message.find(VTUPD_SOURCE_DIR)) << message;
    EXPECT_TRUE(std::regex_search(message, location)) << message;
  }
}

TEST_F(LoaderEntries, FlagsAreOnlyEverSet) {
  // Reads the nine fields anew on each call, in a fixed order that the expected vectors rely on;
  // moving a field here shifts the positions used below.
  const auto flags = [this] {
    const upd_context_t& c = *ctx_;
    return std::vector<bool>{c.interactive,         c.use_custom_xml,    c.only_download_files,
                             c.components_given,    c.full_mirror,       c.strict_repository,
                             c.synchronization,     c.disable_check_repo, c.ignore_zone_ts};
  };
  const std::vector<bool> none(9, false);
  std::vector<bool> expected = none;
  // 0x41 has bits 0 and 6 set, which appear here as positions 0 and 6. The added 0x200 is bit 9,
  // beyond the nine flags, and must neither fail nor change anything.
  expected[0] = expected[6] = true;
  // Bits outside the table are ignored.
  EXPECT_EQ(0, upd_context_set_flags(ctx_, 0x41 | 0x200));
  EXPECT_EQ(expected, flags());
  // Passing 0 does not clear the two flags set before: a call adds to the flags and does not
  // replace them.
  EXPECT_EQ(0, upd_context_set_flags(ctx_, 0));
  EXPECT_EQ(expected, flags());
  // 0x1be holds bits 1 to 5, 7 and 8. Joined with the earlier 0x41 it gives 0x1ff, so all nine
  // flags are set even though this call did not name bits 0 and 6.
  EXPECT_EQ(0, upd_context_set_flags(ctx_, 0x1be));
  EXPECT_EQ(std::vector<bool>(9, true), flags());
}

TEST_F(LoaderEntries, SettingsReachTheContext) {
  // With an empty second path the scripts directory falls back to the repository path.
  EXPECT_EQ(0, upd_context_set_repository(ctx_, "/r", ""));
  EXPECT_EQ("/r", ctx_->scripts_dir);
  EXPECT_EQ(0, upd_context_set_repository(ctx_, "/r2", "/s"));
  EXPECT_EQ("/r2", ctx_->repository_dir);
  EXPECT_EQ("/s", ctx_->scripts_dir);
  // Null falls back in the same way, and it replaces the "/s" stored by the previous call instead
  // of keeping it.
  EXPECT_EQ(0, upd_context_set_repository(ctx_, "/r3", nullptr));
  EXPECT_EQ("/r3", ctx_->scripts_dir);

  EXPECT_EQ(0, upd_context_set_proxy(ctx_, "10.0.0.1:3128", "user", "ntlm", "secret"));
  EXPECT_EQ("10.0.0.1:3128", ctx_->proxy_address);
  EXPECT_EQ("user", ctx_->proxy_user);
  EXPECT_EQ("ntlm", ctx_->proxy_auth_method);
  EXPECT_EQ("secret", ctx_->proxy_password);
  // Null user, method and password are accepted, unlike a null address. The old password must be
  // gone afterwards, so switching the proxy off does not leave "secret" in the context.
  EXPECT_EQ(0, upd_context_set_proxy(ctx_, "", nullptr, nullptr, nullptr));
  EXPECT_EQ("", ctx_->proxy_password);

  // The empty name is accepted but not stored, and the repeated "base" is kept once, so one group
  // remains after three calls.
  EXPECT_EQ(0, upd_context_add_group(ctx_, ""));
  EXPECT_EQ(0, upd_context_add_group(ctx_, "base"));
  EXPECT_EQ(0, upd_context_add_group(ctx_, "base"));
  EXPECT_EQ(names_t{"base"}, ctx_->groups);

  // File names, unlike groups, are kept as a sequence: adding the same name twice leaves two
  // entries.
  EXPECT_EQ(0, upd_context_add_file(ctx_, "a.txt"));
  EXPECT_EQ(0, upd_context_add_file(ctx_, "a.txt"));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "a.txt"}), ctx_->file_names);

  // Uses its own address as user data, which is a value that cannot be there by chance. Taking the
  // address inside the initializer is fine because the object is not read yet.
  upd_callbacks_t callbacks = {nullptr, nullptr, &callbacks};
  EXPECT_EQ(0, upd_context_set_callbacks(ctx_, &callbacks));
  EXPECT_EQ(&callbacks, ctx_->callbacks.user_data);

  EXPECT_EQ(0, upd_context_set_architecture(ctx_, "x64"));
  EXPECT_EQ(0, upd_context_set_platform(ctx_, "linux"));
  EXPECT_EQ(0, upd_context_set_timestamp(ctx_, "20261215"));
  EXPECT_EQ(0, upd_context_set_system_hash(ctx_, "ABC"));
  EXPECT_EQ(0, upd_context_set_alternate_root(ctx_, "/alt"));
  EXPECT_EQ("x64", ctx_->architecture);
  EXPECT_EQ("linux", ctx_->platform);
  EXPECT_EQ("ABC", ctx_->system_hash);
  EXPECT_EQ("/alt", ctx_->alternate_root);
}

TEST_F(LoaderEntries, ComponentsAndProducts) {
  upd_comp_info_t info = {};
  info.name = "core";
  info.group = "base";
  info.current_rev = 3;
  info.target_rev = 4;
  info.old_ts = 500;
  info.new_ts = 777;  // not read when adding
  info.priority = -2;
  info.host_value = 99;
  info.force = 1;
  // No product "suite" exists yet. Adding a component creates it, whereas excluding a name for an
  // unknown product is refused.
  ASSERT_EQ(0, upd_context_add_component(ctx_, &info, "suite"));
  // The same name again: the first call's data stays, the timestamps count.
  upd_comp_info_t again = info;
  // Differs from the first record in group and revision, so it would show if the second call
  // overwrote the stored component.
  again.group = "other";
  again.current_rev = 8;
  again.old_ts = 200;
  ASSERT_EQ(0, upd_context_add_component(ctx_, &again, nullptr));
  again.old_ts = 900;
  ASSERT_EQ(0, upd_context_add_component(ctx_, &again, nullptr));
  EXPECT_EQ(1, upd_context_get_component_count(ctx_));
  // The three calls brought 500, 200 and 900. The newest is the maximum, 900, and the oldest the
  // minimum, 200, although the component itself keeps 500.
  EXPECT_EQ(900u, ctx_->newest_local_ts);
  EXPECT_EQ(200u, ctx_->oldest_local_ts);
  // The group of a repeated component still reaches the context's groups, even though the
  // component stays in "base".
  EXPECT_EQ((names_t{"base", "other"}), ctx_->groups);

  upd_comp_t* comp = nullptr;
  ASSERT_EQ(0, upd_context_get_component(ctx_, 0, &comp));
  // The owner is a weak reference; lock() yields the context while it is alive.
  EXPECT_EQ(ctx_, comp->owner.lock().get());
  EXPECT_EQ(1, comp->force);
  // Written straight into the record, so the 1234 read back shows that new_ts comes from the
  // component and that the 777 offered when adding was dropped.
  comp->new_ts = 1234;
  comp->changed = 1;
  upd_comp_info_t got;
  // Marker values: upd_comp_get_info leaves force and reserved as the caller had them, so 55 and
  // 66 must survive although the stored force is 1.
  got.force = 55;
  got.reserved = 66;
  ASSERT_EQ(0, upd_comp_get_info(comp, &got));
  EXPECT_STREQ("core", got.name);
  EXPECT_STREQ("base", got.group);
  EXPECT_EQ(3u, got.current_rev);
  EXPECT_EQ(4u, got.target_rev);
  EXPECT_EQ(500u, got.old_ts);
  EXPECT_EQ(1234u, got.new_ts);
  EXPECT_EQ(-2, got.priority);
  EXPECT_EQ(99, got.host_value);
  EXPECT_EQ(55, got.force);
  EXPECT_EQ(66, got.reserved);
  // Each list handle reads its list of this component.
  comp->zone_files.resize(3);
  // The list handles in got were obtained before the records were added. They are views of the
  // component's current lists, so no second upd_comp_get_info is needed.
  comp->local_files.resize(1);
  comp->all_files.assign(record_list_id_t::zone_files, 3);
  comp->new_files = {{record_list_id_t::zone_files, 2}};
  comp->changed_files = {{record_list_id_t::zone_files, 0}, {record_list_id_t::zone_files, 1}};
  // This list refers to local_files while the other three refer to zone_files, so a handle that
  // ignored the list id would return the wrong record.
  comp->removed_files = {{record_list_id_t::local_files, 0}};
  for (const auto& l :
       {std::make_pair(got.all_files, &comp->all_files), std::make_pair(got.new_files, &comp->new_files),
        std::make_pair(got.changed_files, &comp->changed_files),
        std::make_pair(got.removed_files, &comp->removed_files)}) {
    ASSERT_EQ(static_cast<int>(l.second->size()), upd_flist_count(l.first));
    for (unsigned i = 0; i < l.second->size(); ++i) {
      const upd_finfo_t* f = nullptr;
      ASSERT_EQ(0, upd_flist_get(l.first, i, &f));
      // Identity is tested, not content: these records are all default-made and could not be told
      // apart by their fields.
      EXPECT_EQ(to_handle(&comp->record((*l.second)[i])), f);
    }
  }
  int changed = 0;
  EXPECT_EQ(0, upd_comp_is_changed(comp, &changed));
  EXPECT_EQ(1, changed);

  // The unknown product was made with the component's group and lists it.
  ASSERT_EQ(1, upd_context_get_product_count(ctx_));
  // Adding a known product again succeeds without changing it, so "suite" keeps "base", and
  // "tools" keeps "t1" after the second call with "t2".
  EXPECT_EQ(0, upd_context_add_product(ctx_, "suite", "another"));
  EXPECT_EQ(0, upd_context_add_product(ctx_, "tools", "t1"));
  EXPECT_EQ(0, upd_context_add_product(ctx_, "tools", "t2"));
  // The name is excluded twice, and both calls succeed, but the product's set holds "docs" once.
  EXPECT_EQ(0, upd_context_add_component_name(ctx_, "docs", "tools"));
  EXPECT_EQ(0, upd_context_add_component_name(ctx_, "docs", "tools"));
  ASSERT_EQ(2, upd_context_get_product_count(ctx_));
  // Rows are in the order the products were created, which is also their index order. "core" is
  // expected in both the installed and the zone names of "suite".
  const struct {
    const char* name;
    const char* group;
    names_t installed, zone, excluded;
  } products[] = {{"suite", "base", {"core"}, {"core"}, {}}, {"tools", "t1", {}, {}, {"docs"}}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(products[i].name);
    upd_product_t* p = nullptr;
    ASSERT_EQ(0, upd_context_get_product(ctx_, i, &p));
    upd_product_info_t pi;
    ASSERT_EQ(0, upd_product_get_info(p, &pi));
    EXPECT_STREQ(products[i].name, pi.name);
    EXPECT_STREQ(products[i].group, pi.group);
    // The info record exposes the name sets as untyped pointers to std::set<std::string>, so they
    // must be cast back to exactly that type.
    EXPECT_EQ(products[i].installed, *static_cast<const names_t*>(pi.installed_names));
    EXPECT_EQ(products[i].zone, *static_cast<const names_t*>(pi.zone_names));
    EXPECT_EQ(products[i].excluded, p->excluded_names);
  }

  // A second component joins the known product.
  add("extra", "", 600, "suite");
  upd_product_t* suite = nullptr;
  ASSERT_EQ(0, upd_context_get_product(ctx_, 0, &suite));
  // The name is added to the existing product's set next to "core"; no second "suite" is made for
  // it.
  EXPECT_EQ((names_t{"core", "extra"}), suite->installed_names);
  // "extra" was added with an empty group, which must not show up as a group of the context.
  EXPECT_EQ((names_t{"base", "other"}), ctx_->groups);
}


// A record copied out of a context that is freed then names no context: the
// host's calls on it fail as a record without one, and reach nothing freed.
TEST(ComponentOwner, ACopyThatOutlivesItsContextReachesNoFreedContext) {
  // Managed by hand and not through the fixture, because the context has to be freed in the middle
  // of the test.
  upd_context_t* ctx = upd_context_create();
  ASSERT_NE(nullptr, ctx);
  upd_comp_info_t info = {};
  info.name = "core";
  ASSERT_EQ(0, upd_context_add_component(ctx, &info, nullptr));
  upd_comp_t* held = nullptr;
  ASSERT_EQ(0, upd_context_get_component(ctx, 0, &held));
  held->new_ts = 700;
  held->zone_files.push_back(file_info_t());
  held->zone_files.back().name = "bin/tool";
  held->all_files.assign(record_list_id_t::zone_files, held->zone_files.size());
  // Copied by value, so the copy has its own records and file lists, and what it needs below does
  // not lie in the context.
  upd_comp_t copy = *held;
  // Frees the component behind held as well, so from here on the copy is the one to use.
  upd_context_free(ctx);
  // The owner reference does not keep the context alive: copying a component must not prolong the
  // context's life, and the copy can tell that it is gone.
  ASSERT_TRUE(copy.owner.expired());

  const char* placed = nullptr;
  // The file handle is taken from the copy's own records and is therefore still valid, so the call
  // fails for the lack of a context and not for a bad file.
  EXPECT_EQ(UPD_E_BAD_REPO, upd_comp_place_file(&copy, to_handle(&copy.record(copy.all_files[0])), &placed));
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find("has no context"));
  const char* script = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(UPD_E_BAD_REPO, upd_comp_get_script(&copy, &script, &size));
  // Fixing the revision never raises: the timestamp moves, the failure is logged.
  uint64_t fixed = 0;
  EXPECT_EQ(0, upd_comp_fix_revision(&copy, &fixed));
  // 700 is the new_ts that was set before copying; it is handed out even without a context.
  EXPECT_EQ(700u, fixed);
}
// A component with one revision in the repository: {root}/1.0/core/3.
class LoaderComponentFiles : public LoaderEntries {
 protected:
  // The base part runs first because the calls below need the context it creates.
  void SetUp() override {
    LoaderEntries::SetUp();
    ASSERT_EQ(0, upd_context_set_version(ctx_, "1.0"));
    // The empty scripts path makes the repository serve as the scripts directory too, which the
    // merged-script test depends on.
    ASSERT_EQ(0, upd_context_set_repository(ctx_, (dir_ / "repo").string().c_str(), ""));
    ASSERT_EQ(0, upd_context_set_alternate_root(ctx_, (dir_ / "alt").string().c_str()));
    fs::create_directories(dir_ / "alt");
    fs::create_directories(dir_ / "repo/1.0/core/3/bin");
    write_file(dir_ / "repo/1.0/core/3/bin/x.dll", "library bytes");
    comp_ = add("core", "base", 10);
    // Selects the revision directory "3" created above, where the component's files are looked up.
    comp_->target_rev = 3;
    file_info_t f;
    f.name = "bin/x.dll";
    // "library bytes" is 13 characters long, so the record agrees with the file on disk.
    f.size = 13;
    // The hash is computed from the file itself, so the file must have been written before this
    // line.
    f.set_hash(common::get_file_hash((dir_ / "repo/1.0/core/3/bin/x.dll").string(), false));
    comp_->zone_files.push_back(f);
    // The same record under another name gives a file that is listed with a size and hash but was
    // not written to the repository.
    f.name = "bin/missing.dll";
    comp_->zone_files.push_back(f);
    comp_->all_files.assign(record_list_id_t::zone_files, comp_->zone_files.size());
  }

  test_support::temp_dir_t dir_;
  // Belongs to the context and is released with it, so the fixture does not free it.
  upd_comp_t* comp_ = nullptr;
};

TEST_F(LoaderComponentFiles, FilesAreReadPlacedAndRemoved) {
  upd_comp_info_t info;
  ASSERT_EQ(0, upd_comp_get_info(comp_, &info));
  ASSERT_EQ(2, upd_flist_count(info.all_files));
  const upd_finfo_t* file = nullptr;
  ASSERT_EQ(0, upd_flist_get(info.all_files, 0, &file));
  const char* name = nullptr;
  const char* hash = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(0, upd_finfo_get_name(file, &name));
  EXPECT_EQ(0, upd_finfo_get_size(file, &size));
  EXPECT_EQ(0, upd_finfo_get_hash(file, &hash));
  EXPECT_STREQ("bin/x.dll", name);
  EXPECT_EQ(13u, size);
  // The hash is handed out in the same form the record stores it.
  EXPECT_EQ(comp_->record(comp_->all_files[0]).hash(), hash);

  const char* placed = nullptr;
  ASSERT_EQ(0, upd_comp_place_file(comp_, file, &placed)) << upd_get_last_error_message();
  // The file lands directly in the alternate root under its last name part: "bin/x.dll" becomes
  // "alt/x.dll", without the "bin" directory.
  EXPECT_EQ((dir_ / "alt/x.dll").string(), placed);
  EXPECT_EQ("library bytes", read_file(placed));
  // A copy of the path, because the removal takes the loader's own string and nothing here relies
  // on that string staying valid afterwards.
  const std::string kept = placed;
  EXPECT_EQ(0, upd_remove_placed_file(placed));
  EXPECT_FALSE(fs::exists(kept));
  // Removing a file that is already gone counts as success, so a host may repeat the call.
  EXPECT_EQ(0, upd_remove_placed_file(kept.c_str()));

  const upd_finfo_t* missing = nullptr;
  ASSERT_EQ(0, upd_flist_get(info.all_files, 1, &missing));
  // Cleared so that the null found after the failure proves that no path was handed out.
  placed = nullptr;
  // Code 21 is the one for a bad repository: the zone lists the file, but the revision directory
  // does not contain it.
  EXPECT_EQ(21, upd_comp_place_file(comp_, missing, &placed));
  EXPECT_EQ(nullptr, placed);
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(),
                                          "File " + (dir_ / "repo/1.0/core/3/bin/missing.dll").string() +
                                              " not found!"))
      << upd_get_last_error_message();
}

TEST_F(LoaderComponentFiles, MarkingAppendsTheRevisionFiles) {
  add("docs", "base", 10);
  // The handle is fetched again after the second component was added, so the test does not depend
  // on the earlier pointer outliving a change to the component list.
  ASSERT_EQ(0, upd_context_get_component(ctx_, 0, &comp_));
  ASSERT_EQ(0, upd_context_mark_revision_files(ctx_, 0));
  // Taken together, the two calls leave the component's two files in both the new and the removed
  // list, and none in the changed list. The flag argument decides which list a call fills.
  ASSERT_EQ(0, upd_context_mark_revision_files(ctx_, 7));
  upd_comp_info_t info;
  ASSERT_EQ(0, upd_comp_get_info(comp_, &info));
  EXPECT_EQ(2, upd_flist_count(info.new_files));
  EXPECT_EQ(2, upd_flist_count(info.removed_files));
  EXPECT_EQ(0, upd_flist_count(info.changed_files));
  const upd_finfo_t* file = nullptr;
  const char* name = nullptr;
  // Index 1 is the second zone record, so the marked files keep the order of the zone list.
  ASSERT_EQ(0, upd_flist_get(info.removed_files, 1, &file));
  ASSERT_EQ(0, upd_finfo_get_name(file, &name));
  EXPECT_STREQ("bin/missing.dll", name);
}

TEST_F(LoaderComponentFiles, FixingTheRevisionHandsOutTheNewTimestamp) {
  // The fixture added the component with old_ts 10, so both the value handed out and the stored
  // old_ts can be seen to move to 4242.
  comp_->new_ts = 4242;
  uint64_t ts = 0;
  EXPECT_EQ(0, upd_comp_fix_revision(comp_, &ts));
  EXPECT_EQ(4242u, ts);
  upd_comp_info_t info;
  ASSERT_EQ(0, upd_comp_get_info(comp_, &info));
  EXPECT_EQ(4242u, info.old_ts);
}

TEST_F(LoaderComponentFiles, MergedScriptOrItsAbsence) {
  // Marker values for the outputs: a failed call must leave both alone, which is checked after it.
  const char* text = "untouched";
  uint64_t size = 5;
  EXPECT_EQ(19, upd_comp_get_script(comp_, &text, &size));
  EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), "merged script is empty"));
  EXPECT_STREQ("untouched", text);
  EXPECT_EQ(5u, size);

  // Signing needs the development key, so what follows is skipped without it. The check for an
  // absent script stands before this line and runs either way.
  SKIP_UNLESS_DEV_KEY();
  // The file goes where this component's revision 3 is read from; the repository path doubles as
  // the scripts path in this fixture.
  write_file(dir_ / "repo/1.0/core/3/install.script.lua", test_support::dev_signed_script("print('core')\n"));
  comp_->local_files.emplace_back().name = "install.script.lua";
  // The script is listed by position: local_files was empty before, so size() - 1 is 0, the record
  // just added. The record must therefore be added first.
  comp_->scripts.push_back(record_list_id_t::local_files, comp_->local_files.size() - 1);
  ASSERT_EQ(0, upd_comp_get_script(comp_, &text, &size)) << upd_get_last_error_message();
  // Built from pointer and size, so the reported length is checked as well. The merged text is the
  // script's own line followed by two more newlines.
  EXPECT_EQ("print('core')\n\n\n", std::string(text, size));
}

TEST(LoaderRepodb, RebuildWritesTheDatabaseOrFails) {
  test_support::temp_dir_t dir;
  // Must exist before the rebuild, so that the message logged during it is captured.
  test_support::log_capture_t log;
  // An empty directory is enough: the database is created there and the result is 0.
  EXPECT_EQ(0, upd_repodb_rebuild(dir.str().c_str(), 1, 1));
  EXPECT_EQ(0, upd_get_last_error_code());
  EXPECT_TRUE(fs::exists(dir / "repodb.xml"));
  EXPECT_TRUE(log.contains("Repodb.xml don't exists! Make repodb.xml")) << log.all();

  // A revision list without its signature is never trusted.
  fs::create_directories(dir / "1.0/core/3");
  write_file(dir / "1.0/core/3/revision.xml", "<revision><files/></revision>");
  // This entry returns -1 for a failure and leaves the real code, 18, in the last error, so a host
  // has to ask for the reason separately. The log is shown if the expectation fails.
  EXPECT_EQ(-1, upd_repodb_rebuild(dir.str().c_str(), 1, 1)) << log.all();
  EXPECT_EQ(18, upd_get_last_error_code()) << upd_get_last_error_message();
}

TEST(LoaderHeader, PlainCHostDrivesTheEntries) {
  test_support::temp_dir_t dir;
  // The C program runs its own calls against an empty directory. On a mismatch the last error is
  // printed, as the number alone says little.
  EXPECT_EQ(0, loader_header_c_entries(dir.str().c_str())) << upd_get_last_error_message();
}

}  // namespace
