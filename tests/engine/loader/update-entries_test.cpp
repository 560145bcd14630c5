// Every operation of the loader that talks to zones or reads the repository,
// over real zones: one table of entry x situation -> return value, last
// error code and text, over a directory zone and over nginx.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-tree.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::host_t;
using test_support::installed_t;
using test_support::read_file;
using test_support::served_zones_t;
using test_support::transport_t;

namespace {

// Version "12" (or another) of "suite": "core" of group "base" and a
// global install script.
zone_builder::zone_t serving_zone(const std::string& version) {
  zone_builder::zone_t zone;
  zone.files = {{"script.lua", test_support::dev_signed_script("global()")}};
  auto& v = zone.add_version(version, "1000");
  v.products.push_back({"suite", {"core"}});
  v.add_component("core", "base").add_revision(1).files = {{"common/bin/tool", "tool, first build"}};
  v.groups["base"] = 1000;
  return zone;
}

// The situations, in the order of the table's columns.
enum situation_t { fresh, current, empty_list, no_version, unsigned_zone, k_situations };
const char* const k_situation_names[] = {"fresh repository", "repository current", "empty zone list",
                                         "zone without the version", "zone with a bad signature"};

struct expected_t {
  int result;
  int code;
  // Code 10: the value of a tag line of the message; otherwise a part of it.
  const char* text;
  // A part of what the call gave back (names, a script, a file's state);
  // null: not looked at.
  const char* out = nullptr;
};

typedef std::array<expected_t, k_situations> expected_row_t;

struct entry_row_t {
  const char* entry;
  std::function<int(host_t&, std::string& out)> call;
  expected_row_t expected;
  // Where a web zone differs: it answers 404 for a file it lacks, where a
  // directory zone's transfer error names the file.
  std::vector<std::pair<situation_t, expected_t>> over_http = {};
};

const char* const ok = "operation successful";
const expected_t k_empty_list = {22, 22, "zones list is empty!"};
const expected_t k_no_version = {6, 6, "specified version not exists in versions.xml"};
const expected_t k_bad_sign = {18, 18, "invalid or not existing signature"};
const expected_t k_no_news = {1, 1, " zone has no new updates"};
const expected_t k_no_hash = {-1, 10, "invalid zone for update."};
const expected_t k_no_script = {19, 19, "merged script is empty"};
const expected_t k_lacks_file = {13, 13, "v11/12/products.xml"};
const expected_t k_404 = {13, 13, "404"};
const expected_t k_no_list = {-1, 22, "zones list is empty!"};
const expected_t k_lacks_list = {-1, 13, "v11/12/core/revisions.xml"};

int sync_then(host_t& host, const std::function<int()>& next) {
  host.remember(upd_context_sync(host.context(), host.zones()));
  return next();
}

int name_list(const std::function<int(const char**)>& call, std::string& out) {
  const char* names = nullptr;
  const int r = call(&names);
  out = names ? names : "";
  return r;
}

const fs::path k_tool = fs::path("12") / "core" / "1" / "common" / "bin" / "tool";

const std::vector<entry_row_t>& entry_rows() {
  static const std::vector<entry_row_t> table = {
      {"sync", [](host_t& h, std::string&) { return upd_context_sync(h.context(), h.zones()); },
       {{{3, 0, ok}, k_no_news, k_empty_list, k_no_version, k_bad_sign}}},
      {"update", [](host_t& h, std::string&) { return upd_context_update(h.context(), h.zones()); },
       {{{3, 0, ok}, k_no_news, k_empty_list, k_no_version, k_bad_sign}}},
      // The installed tool is deleted, then a run and the check: only the
      // zone that had no new updates is checked, and it puts the tool back.
      {"repository check",
       [](host_t& h, std::string& out) {
         boost::system::error_code ec;
         fs::remove(h.repository() / k_tool, ec);
         return sync_then(h, [&] {
           const int r = upd_context_check_repository(h.context());
           out = fs::exists(h.repository() / k_tool) ? "present" : "missing";
           return r;
         });
       },
       {{{1, 0, ok, "present"}, {1, 0, ok, "present"}, {1, 0, ok, "missing"}, {1, 0, ok, "missing"},
         {1, 0, ok, "missing"}}}},
      {"update info", [](host_t& h, std::string&) { return upd_context_get_info_update(h.context(), h.zones()); },
       {{{0, 0, ok}, k_no_news, k_empty_list, k_no_version, k_bad_sign}}},
      // The version list reads the installed state first; it needs no
      // version of the zone.
      {"version names",
       [](host_t& h, std::string& out) {
         return name_list([&](const char** n) { return upd_context_get_version_names(h.context(), h.zones(), n); },
                          out);
       },
       {{{10, 10, "components not specified"}, {0, 0, ok, "12;"}, k_empty_list, {0, 0, ok, "11;"}, k_bad_sign}}},
      // Only products.xml is read: versions.xml's signature is not looked at.
      {"component names",
       [](host_t& h, std::string& out) {
         return name_list([&](const char** n) { return upd_context_get_component_names(h.context(), h.zones(), n); },
                          out);
       },
       {{{0, 0, ok, "core;"}, {0, 0, ok, "core;"}, k_empty_list, k_lacks_file, {0, 0, ok, "core;"}}},
       {{no_version, k_404}}},
      // The revision list needs the hash an update run took from the zone.
      {"revision names",
       [](host_t& h, std::string& out) {
         return name_list(
             [&](const char** n) { return upd_context_get_revision_names(h.context(), h.zones(), "core", n); }, out);
       },
       {{k_no_hash, k_no_hash, k_no_list, k_lacks_list, k_no_hash}},
       {{no_version, {-1, 13, "404"}}}},
      {"revision names after a run",
       [](host_t& h, std::string& out) {
         return sync_then(h, [&] {
           return name_list(
               [&](const char** n) { return upd_context_get_revision_names(h.context(), h.zones(), "core", n); },
               out);
         });
       },
       {{{0, 0, ok, "1;"}, k_no_hash, k_no_list, k_lacks_list, k_no_hash}},
       {{no_version, {-1, 13, "404"}}}},
      // A named download checks no signature.
      {"named download",
       [](host_t& h, std::string& out) {
         EXPECT_EQ(0, upd_context_add_file(h.context(), "12/products.xml"));
         const int r = upd_context_download_files(h.context(), h.zones());
         out = read_file(h.repository() / "products.xml").empty() ? "missing" : "fetched";
         return r;
       },
       {{{0, 0, ok, "fetched"}, {0, 0, ok, "fetched"}, k_empty_list, k_lacks_file, {0, 0, ok, "fetched"}}},
       {{no_version, k_404}}},
      // The global files are known once a zone has passed its version and
      // timestamp checks.
      {"global script after a run",
       [](host_t& h, std::string& out) {
         return sync_then(h, [&] {
           const char* text = nullptr;
           uint64_t size = 0;
           const int r = upd_context_get_global_script(h.context(), &text, &size);
           out = text ? std::string(text, size) : "";
           return r;
         });
       },
       {{{0, 0, ok, "global()"}, k_no_script, k_no_script, k_no_script, k_no_script}}},
      {"local components", [](host_t& h, std::string&) { return upd_context_get_local_components(h.context()); },
       {{{10, 10, "components not specified"}, {0, 0, ok}, {0, 0, ok}, {0, 0, ok}, {0, 0, ok}}}},
  };
  return table;
}

class update_entries : public ::testing::TestWithParam<transport_t> {};

TEST_P(update_entries, entry_by_situation) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t served(GetParam(), tmp / "served", tmp / "work");
  REQUIRE_SERVER(served.failure().empty(), served.failure());
  zone_builder::build_zone(serving_zone("12"), served.root() / "zone");
  zone_builder::build_zone(serving_zone("11"), served.root() / "v11");
  zone_builder::build_zone(serving_zone("12"), served.root() / "tampered");
  {
    const fs::path versions = served.root() / "tampered" / "versions.xml";
    std::string text = read_file(versions);
    text.replace(text.find("sign value=\"") + 12, 4, "0000");
    test_support::write_file(versions, text);
  }
  // The repository every situation but the first starts from.
  const fs::path installed_repo = tmp / "installed";
  const std::vector<installed_t> installed = test_support::install_from(served.root() / "zone", installed_repo);

  int n = 0;
  for (const entry_row_t& row : entry_rows()) {
    expected_row_t expected = row.expected;
    if (served.is_http())
      for (const auto& o : row.over_http) expected[o.first] = o.second;
    for (int s = 0; s < k_situations; ++s) {
      SCOPED_TRACE(std::string(row.entry) + " / " + k_situation_names[s]);
      const fs::path repo = tmp / ("repo-" + std::to_string(n++));
      if (s != fresh) test_support::copy_tree(installed_repo, repo);
      host_t host(repo);
      if (s != fresh) host.add_installed(installed);
      ASSERT_EQ(0, upd_context_set_alternate_root(host.context(), (repo / "info").c_str()));
      fs::create_directories(repo / "info");
      if (s == fresh || s == current) host.add_zone(served, "zone");
      if (s == no_version) host.add_zone(served, "v11");
      if (s == unsigned_zone) host.add_zone(served, "tampered");

      std::string out;
      const int result = row.call(host, out);
      const int code = upd_get_last_error_code();
      const std::string message = upd_get_last_error_message();
      EXPECT_EQ(expected[s].result, result) << message << "\n" << host.log();
      EXPECT_EQ(expected[s].code, code) << message;
      if (expected[s].code == 10) {
        EXPECT_TRUE(test_support::has_tag_value(message, expected[s].text)) << message;
      } else {
        EXPECT_NE(std::string::npos, message.find(expected[s].text)) << message;
      }
      if (expected[s].out) {
        EXPECT_NE(std::string::npos, out.find(expected[s].out)) << out;
      }
    }
  }
}

// Sets the working directory and TMPDIR for one scope.
class working_dirs_t {
 public:
  working_dirs_t(const fs::path& cwd, const fs::path& tmp) : old_cwd_(fs::current_path()) {
    const char* old = std::getenv("TMPDIR");
    had_tmp_ = old != nullptr;
    if (old) old_tmp_ = old;
    fs::current_path(cwd);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~working_dirs_t() {
    fs::current_path(old_cwd_);
    if (had_tmp_) {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  working_dirs_t(const working_dirs_t&) = delete;
  working_dirs_t& operator=(const working_dirs_t&) = delete;

 private:
  fs::path old_cwd_;
  bool had_tmp_ = false;
  std::string old_tmp_;
};

// Without an alternate root the update information fetches its documents
// into a folder of its own that the call removes, whatever its outcome:
// nothing lands in the working directory. With a root of the host's they
// stay there.
TEST(update_info, without_an_alternate_root_nothing_is_left_behind) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  zone_builder::build_zone(serving_zone("12"), tmp / "zone");
  zone_builder::build_zone(serving_zone("11"), tmp / "v11");
  fs::create_directories(tmp / "cwd");
  fs::create_directories(tmp / "tmp");
  const working_dirs_t dirs(tmp / "cwd", tmp / "tmp");

  const struct {
    const char* zone;
    int result;
  } rows[] = {{"zone", 0}, {"v11", 6}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone);
    host_t host(tmp / (std::string("repo-") + row.zone));
    ASSERT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / row.zone).string()).c_str(), ""));
    EXPECT_EQ(row.result, host.remember(upd_context_get_info_update(host.context(), host.zones()))) << host.trace();
    if (row.result == 0) {
      EXPECT_TRUE(host.logged("[Upd-Info] DATA ORDER FOR UPLOAD: ")) << host.trace();
      EXPECT_FALSE(host.logged("DATA ORDER FOR UPLOAD: 0 BYTES")) << host.trace();
    }
    EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
    EXPECT_TRUE(fs::is_empty(tmp / "tmp"));

    // The host's own root takes the documents, as before.
    fs::create_directories(tmp / "info");
    ASSERT_EQ(0, upd_context_set_alternate_root(host.context(), (tmp / "info").c_str()));
    EXPECT_EQ(row.result, host.remember(upd_context_get_info_update(host.context(), host.zones()))) << host.trace();
    EXPECT_TRUE(fs::exists(tmp / "info" / "versions.xml"));
    EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
    fs::remove_all(tmp / "info");
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, update_entries, ::testing::Values(transport_t::directory, transport_t::nginx),
                         [](const ::testing::TestParamInfo<transport_t>& info) {
                           return std::string(test_support::transport_name(info.param));
                         });

}  // namespace
