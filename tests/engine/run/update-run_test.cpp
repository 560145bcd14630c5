// The update run end to end, through the loader only, over three transports:
// directory zones, nginx on loopback and the fault server. Every row of the
// table builds its zones at test time, runs one synchronisation and checks
// the result, the last error, the stored files against repodb.xml and, over
// every transport, exactly which files were fetched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "support/dev-key.hpp"
#include "support/fifo-writer.hpp"
#include "support/file-mode.hpp"
#include "support/file-tree.hpp"
#include "support/node-limit.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::host_t;
using test_support::installed_t;
using test_support::k_readme;
using test_support::k_tool_1;
using test_support::k_tool_2;
using test_support::suite_zone;
using test_support::read_file;
using test_support::served_zones_t;
using test_support::transport_t;

namespace {

// Revision 2 holds the very files of revision 1: the repository has them all.
zone_builder::zone_t same_files_zone() {
  zone_builder::zone_t zone = suite_zone(2000, false);
  auto& core = zone.versions[0].components[0];
  core.add_revision(2).files = core.revisions[0].files;
  return zone;
}

// Revision 2 is out, but the product's support ended in 2000.
zone_builder::zone_t unsupported_zone() {
  zone_builder::zone_t zone = suite_zone(2000, true);
  zone.versions[0].metafile_products =
      "<product name=\"suite\"><time_x timestamp=\"20000101000000\" disable_updates_after_x=\"on\"/></product>";
  return zone;
}

// Revision 2, where "core" has priority 40.
zone_builder::zone_t prioritised_zone() {
  zone_builder::zone_t zone = suite_zone(2000, true);
  zone.versions[0].components[0].priority = 40;
  return zone;
}

// Revision 1 of "core" lists an optional file as well; the run removes it
// from the zone.
zone_builder::zone_t optional_file_zone() {
  zone_builder::zone_t zone = suite_zone(1000, false);
  zone_builder::file_t extra("common/doc/extra", "extra notes");
  extra.optional = true;
  zone.versions[0].components[0].revisions[0].files.push_back(extra);
  return zone;
}

// Revision 1 of "core" lists its tool twice.
zone_builder::zone_t tool_listed_twice_zone() {
  zone_builder::zone_t zone = suite_zone(1000, false);
  auto& files = zone.versions[0].components[0].revisions[0].files;
  files.insert(files.begin() + 1, files[0]);
  return zone;
}

// revisions.xml of "core" lists 2, 3 and 1, in that order; revision 3 has
// the second build of the tool.
zone_builder::zone_t revisions_out_of_order_zone() {
  zone_builder::zone_t zone = suite_zone(1000, false);
  auto& core = zone.versions[0].components[0];
  const auto files = core.revisions[0].files;
  core.revisions.clear();
  for (uint64_t number : {2, 3, 1}) {
    core.add_revision(number).files = files;
    if (number == 3) core.revisions.back().files[0].content = k_tool_2;
  }
  return zone;
}

// "updater" and "core", both new to the host.
zone_builder::zone_t updater_zone() {
  return test_support::core_and(k_tool_1, "updater", "common/bin/upd", "updater build 1");
}

// "core" and "tools", both new to the host.
zone_builder::zone_t pair_zone() {
  return test_support::core_and(k_tool_1, "tools", "common/bin/tools", "tools build 1");
}

const std::string k_tool_3 = "tool, third build";

// Revisions 1 and 2 of suite_zone, and revision 3 with another tool.
zone_builder::zone_t three_revisions_zone(uint64_t ts) {
  zone_builder::zone_t zone = suite_zone(ts, true);
  auto& core = zone.versions[0].components[0];
  core.add_revision(3).files = core.revisions[1].files;
  core.revisions[2].files[0] = {"common/bin/tool", k_tool_3};
  return zone;
}

// A release of versions.xml alone: a new global file, the group as it was.
zone_builder::zone_t global_file_release() {
  zone_builder::zone_t zone = suite_zone(2000, false);
  zone.versions[0].groups["base"] = 1000;
  zone.files = {{"global.txt", "a global file"}};
  return zone;
}

// A release of products.xml alone: "tools" leaves the product.
zone_builder::zone_t dropped_component_release() {
  zone_builder::zone_t zone = pair_zone();
  zone.versions[0].timestamp = "2000";
  zone.versions[0].products[0].components = {"core"};
  return zone;
}

// A signed group file of "base" at that timestamp that lists the meta file
// hash of another component only, as a group file of another zone may.
void group_file_of_another_component(const fs::path& zone, uint64_t ts) {
  zone_builder::write_signed(zone / "12" / "base-revision.xml",
                             "<revision><timestamp value=\"" + std::to_string(ts) +
                                 "\"/><xml name=\"12/other/revisions.xml\" hash=\"" + std::string(64, 'a') +
                                 "\"/></revision>");
}

// Changes a signed attribute value: the document no longer verifies.
void break_signature(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const size_t at = text.find(from);
  ASSERT_NE(std::string::npos, at) << file;
  text.replace(at, from.size(), to);
  test_support::write_file(file, text);
}

struct zone_plan_t {
  std::string folder;
  std::function<zone_builder::zone_t()> make;
  // Files taken out of the built zone, relative to it.
  std::vector<std::string> remove = {};
  // A mirror that lags behind: the group file and the folder of "core" of
  // this zone replace those of the built one, whose versions.xml and
  // products.xml stay.
  std::function<zone_builder::zone_t()> lagging_parts = nullptr;
  // Changes the built zone's folder last.
  std::function<void(const fs::path& zone)> alter = nullptr;
};

// What a row's own check sees after the run.
struct outcome_t {
  host_t& host;
  served_zones_t& served;
  fs::path repo;

  std::string stored(const std::string& component, uint64_t rev, const std::string& name) const {
    const fs::path path = repo / "12" / component / std::to_string(rev) / name;
    return fs::exists(path) ? read_file(path) : "<missing " + path.string() + ">";
  }
};

struct row_t {
  const char* name;
  // Rows whose faults only the fault server makes.
  bool needs_faults;
  // The zone installed into the repository over a directory zone before
  // the run, whose state the host then reports; none: a fresh repository.
  std::function<zone_builder::zone_t()> installed;
  std::vector<zone_plan_t> zones;
  // The zone list, by folder.
  std::vector<std::string> list;
  int flags;
  // Fault rules (fault-server.py), targets "/FOLDER/...".
  std::string rules;
  int result;
  int code;
  // A part of the last error's message.
  std::string text;
  // Every file other than an XML document that the run fetched.
  std::vector<std::string> fetched;
  std::function<void(const outcome_t&)> check;
  // The node bound of unverified documents during the run; 0: as built.
  uint64_t node_limit = 0;
};

const char* const k_ok = "operation successful";

void expect_core_revision(const outcome_t& out, uint64_t rev, uint64_t ts) {
  std::vector<installed_t> now = out.host.components();
  ASSERT_EQ(1u, now.size()) << out.host.trace();
  EXPECT_EQ("core", now[0].name);
  EXPECT_EQ(rev, now[0].rev);
  EXPECT_EQ(ts, now[0].ts);
}

void expect_revision_2_stored(const outcome_t& out) {
  EXPECT_EQ(k_tool_2, out.stored("core", 2, "common/bin/tool"));
  EXPECT_EQ(k_readme, out.stored("core", 2, "common/doc/readme"));
}

std::vector<std::string> core_1_files(const std::string& zone) {
  return {"/" + zone + "/12/core/1/common/bin/tool", "/" + zone + "/12/core/1/common/data/table.lzma",
          "/" + zone + "/12/core/1/common/doc/readme"};
}

std::string rule(const std::string& target, const std::string& json) { return "{\"" + target + "\": " + json + "}"; }

const std::string k_tools_revision = "/12/tools/1/revision.xml";

// A fault on the first zone's revision file of "tools" in synchronisation
// mode: the failure goes to the zone loop and the next zone serves both.
row_t next_zone_row(const char* name, const std::string& fault) {
  return {name,
          true,
          nullptr,
          {{"bad", pair_zone}, {"good", pair_zone}},
          {"bad", "good"},
          UPD_FLAG_SYNCHRONIZATION,
          rule("/bad" + k_tools_revision, fault),
          3,
          0,
          k_ok,
          {"/good/12/core/1/common/bin/tool", "/good/12/tools/1/common/bin/tools"},
          [](const outcome_t& out) {
            EXPECT_TRUE(out.host.logged("[ Loader ] Update from zone skipped. Error: ")) << out.host.trace();
            EXPECT_FALSE(out.host.logged("Skip component!")) << out.host.trace();
            EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
            EXPECT_GE(out.served.requests_to("bad"), 1u) << "the first zone was tried";
          }};
}

// The first zone's copy of the tools file fails in the download phase,
// after core's file came: the next zone fetches only what is still missing.
row_t download_phase_row(const char* name, const std::string& fault) {
  return {name,
          true,
          nullptr,
          {{"bad", pair_zone}, {"good", pair_zone}},
          {"bad", "good"},
          0,
          rule("/bad/12/tools/1/common/bin/tools", fault),
          3,
          0,
          k_ok,
          {"/bad/12/core/1/common/bin/tool", "/bad/12/tools/1/common/bin/tools", "/good/12/tools/1/common/bin/tools"},
          [](const outcome_t& out) {
            EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
            EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
          }};
}

// A zone document of the first zone never ends (or claims a size without
// end): the transfer stops at the document size cap and the next zone serves.
row_t endless_document_row(const char* name, const std::string& document, const char* kind) {
  return {name,
          true,
          nullptr,
          {{"bad", pair_zone}, {"good", pair_zone}},
          {"bad", "good"},
          0,
          rule("/bad/" + document, std::string("{\"kind\": \"") + kind + "\"}"),
          3,
          0,
          k_ok,
          {"/good/12/core/1/common/bin/tool", "/good/12/tools/1/common/bin/tools"},
          [](const outcome_t& out) {
            EXPECT_TRUE(out.host.logged("[ Loader ] Update from zone skipped. Error: zone document ")) << out.host.trace();
            EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
            // No temporary file of a document is left.
            for (fs::recursive_directory_iterator it(out.repo), end; it != end; ++it)
              EXPECT_EQ(std::string::npos, it->path().string().find(".cache;")) << it->path();
          }};
}

// After a good run, a zone whose document does not verify: the run fails
// with the code, and the local copy, from which the host reads its local
// components, stays as the good run left it.
row_t tampered_row(const char* name, const std::string& document, int code) {
  return {name,
          false,
          nullptr,
          {{"good", [] { return suite_zone(1000, false); }},
           {"tampered", [] { return suite_zone(2000, true); }, {}, nullptr,
            [document](const fs::path& zone) { break_signature(zone / document, "\"2000\"", "\"2001\""); }}},
          {"good"},
          0,
          "",
          3,
          0,
          k_ok,
          core_1_files("good"),
          [document, code](const outcome_t& out) {
            const std::string before = read_file(out.repo / document);
            host_t again(out.repo);
            again.add_installed(out.host.components());
            again.add_zone(out.served, "tampered");
            EXPECT_EQ(code, again.sync()) << again.trace();
            EXPECT_EQ(before, read_file(out.repo / document));
            EXPECT_FALSE(fs::exists(out.repo / (document + ".unverified")));
            ASSERT_EQ(0, upd_context_get_local_components(again.context())) << upd_get_last_error_message();
            upd_comp_t* core = nullptr;
            ASSERT_EQ(0, upd_context_get_component(again.context(), 0, &core));
            upd_comp_info_t info = {};
            ASSERT_EQ(0, upd_comp_get_info(core, &info));
            EXPECT_EQ(1u, info.current_rev);
            EXPECT_EQ(1000u, info.new_ts);
          }};
}

// A mirror of three_revisions_zone(300) whose group file lists another
// component and whose core folder is the older zone's.
zone_plan_t unlisted_mirror(std::function<zone_builder::zone_t()> older) {
  return {"mirror", [] { return three_revisions_zone(300); }, {}, std::move(older),
          [](const fs::path& zone) { group_file_of_another_component(zone, 300); }};
}

// The first zone's versions.xml is packed (gzip, xz), its signed document
// whole inside: not XML, however it would inflate, so the next zone serves.
row_t packed_document_row(const char* name, std::vector<std::string> packer) {
  const auto pack = [packer](const fs::path& zone) {
    std::vector<std::string> args(packer.begin() + 1, packer.end());
    args.push_back((zone / "versions.xml").string());
    const test_support::program_result_t packed = test_support::run_program(packer[0], args);
    ASSERT_EQ(0, packed.exit_code) << packed.err;
    test_support::write_file(zone / "versions.xml", packed.out);
  };
  return {name,
          false,
          nullptr,
          {{"packed", pair_zone, {}, nullptr, pack}, {"good", pair_zone}},
          {"packed", "good"},
          0,
          "",
          3,
          0,
          k_ok,
          {"/good/12/core/1/common/bin/tool", "/good/12/tools/1/common/bin/tools"},
          [](const outcome_t& out) {
            EXPECT_TRUE(out.host.logged("[ Loader ] Update from server failed(uncritical)")) << out.host.trace();
            EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
          }};
}

// The zone document with 300 attributes more than an element may have
// added to its first start tag named `element`: cheap for today's parser,
// and the shape that makes it spend minutes when there are 100,000.
void add_attributes(const fs::path& file, const std::string& element) {
  std::string text = read_file(file);
  const size_t at = text.find("<" + element);
  ASSERT_NE(std::string::npos, at) << file;
  std::string more;
  for (int i = 0; i < 364; ++i) more += " a" + std::to_string(i) + "=\"\"";
  text.insert(at + 1 + element.size(), more);
  test_support::write_file(file, text);
}

// A hostile document of the first zone fails as not valid and the next zone
// serves.
row_t hostile_document_row(const char* name, std::function<void(const fs::path& zone)> alter, std::string reason) {
  return {name,
          false,
          nullptr,
          {{"bad", pair_zone, {}, nullptr, std::move(alter)}, {"good", pair_zone}},
          {"bad", "good"},
          0,
          "",
          3,
          0,
          k_ok,
          {"/good/12/core/1/common/bin/tool", "/good/12/tools/1/common/bin/tools"},
          [reason](const outcome_t& out) {
            EXPECT_TRUE(out.host.logged("[ Loader ] Update from server failed(uncritical)")) << out.host.trace();
            EXPECT_TRUE(out.host.logged(reason)) << out.host.trace();
            EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
          }};
}

// The revision file of "tools" with an element of too many attributes, its
// hash listed in the group file signed again: a zone whose signed files name
// such a document serves it to the parser.
void hostile_listed_revision(const fs::path& zone) {
  const fs::path revision = zone / "12" / "tools" / "1" / "revision.xml";
  const std::string before = zone_builder::file_hash(revision);
  add_attributes(revision, "file");
  const fs::path group = zone / "12" / "base-revision.xml";
  std::string text = read_file(group);
  const size_t at = text.find(before);
  ASSERT_NE(std::string::npos, at) << group;
  text.replace(at, before.size(), zone_builder::file_hash(revision));
  test_support::write_file(group, text);
  zone_builder::sign_zone_file(group);
}

// The node bound lowered so that every document of the zones is over it: the
// tampered versions.xml of the first zone is refused before its tree is
// built, every signed document of the next one is checked first and then
// built.
row_t node_bound_row() {
  row_t row = hostile_document_row(
      "an_unverified_document_over_the_node_bound_is_checked_before_it_is_built",
      [](const fs::path& zone) { break_signature(zone / "versions.xml", "\"1000\"", "\"1001\""); },
      "[  XML   ] Document of more than 16 nodes: its signature is checked before it is built");
  const auto checked = row.check;
  row.check = [checked](const outcome_t& out) {
    checked(out);
    EXPECT_TRUE(out.host.logged("invalid or not existing signature")) << out.host.trace();
    // The next zone's documents went the same way.
    const std::string& log = out.host.log();
    size_t checks = 0;
    for (size_t at = log.find("signature is checked before"); at != std::string::npos;
         at = log.find("signature is checked before", at + 1)) {
      ++checks;
    }
    EXPECT_GT(checks, 4u) << out.host.trace();
  };
  row.node_limit = 16;
  return row;
}

const std::vector<row_t>& rows() {
  static const std::vector<row_t> table = {
      {"fresh_install", false, nullptr, {{"zone", [] { return suite_zone(1000, false); }}}, {"zone"}, 0, "", 3, 0,
       k_ok, core_1_files("zone"),
       [](const outcome_t& out) {
         expect_core_revision(out, 1, 1000);
         EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
         EXPECT_EQ(k_readme, out.stored("core", 1, "common/doc/readme"));
         EXPECT_TRUE(out.host.logged("[ Loader ] TOTAL SIZE TO DOWNLOAD IS ")) << out.host.trace();
       }},
      {"update_through_a_patch", false, [] { return suite_zone(1000, false); },
       {{"zone", [] { return suite_zone(2000, true); }, {"12/core/2/common/bin/tool"}}}, {"zone"}, 0, "", 3, 0, k_ok,
       {"/zone/12/core/2/common/bin/tool.1.patch"},
       [](const outcome_t& out) {
         expect_core_revision(out, 2, 2000);
         expect_revision_2_stored(out);
         EXPECT_TRUE(out.host.logged("Patching file")) << out.host.trace();
       }},
      {"updater_updates_itself_first", false, nullptr, {{"zone", updater_zone}}, {"zone"}, 0, "", 3, 0, k_ok,
       {"/zone/12/updater/1/common/bin/upd"},
       [](const outcome_t& out) {
         EXPECT_EQ(std::vector<std::string>{"updater"}, out.host.component_names());
         EXPECT_EQ(0, upd_context_get_product_count(out.host.context()));
         EXPECT_TRUE(out.host.logged("[ Loader ] Updater will update self!")) << out.host.trace();
         EXPECT_FALSE(fs::exists(out.repo / "12" / "core"));
       }},
      {"no_new_updates_then_the_repository_check", false, [] { return suite_zone(1000, false); },
       {{"zone", [] { return suite_zone(1000, false); }}}, {"zone"}, 0, "", 1, 1, "zone has no new updates", {},
       [](const outcome_t& out) {
         const fs::path readme = out.repo / "12" / "core" / "1" / "common" / "doc" / "readme";
         fs::remove(readme);
         out.served.clear_requests();
         EXPECT_EQ(1, out.host.remember(upd_context_check_repository(out.host.context()))) << out.host.trace();
         EXPECT_EQ(k_readme, read_file(readme));
         if (out.served.is_http()) {
           EXPECT_EQ(std::vector<std::string>{"/zone/12/core/1/common/doc/readme"}, out.served.file_requests());
         }
         EXPECT_EQ("", test_support::repodb_mismatches(out.repo));
       }},
      {"old_first_zone_then_the_next_serves", false, [] { return suite_zone(2000, false); },
       {{"old", [] { return suite_zone(1000, true); }}, {"newer", [] { return suite_zone(3000, true); }}},
       {"old", "newer"}, 0, "", 3, 0, k_ok, {"/newer/12/core/2/common/bin/tool.1.patch"},
       [](const outcome_t& out) {
         expect_core_revision(out, 2, 3000);
         expect_revision_2_stored(out);
         EXPECT_TRUE(out.host.logged(" zone is too old for update")) << out.host.trace();
       }},
      {"every_zone_old", false, [] { return suite_zone(2000, false); },
       {{"old", [] { return suite_zone(1000, true); }}}, {"old", "old"}, 0, "", 4, 4, "zone is too old for update",
       {}, nullptr},
      // The first zone has the newest versions.xml, but its group file and
      // revisions are those the repository has: the next zone is asked.
      {"lagging_mirror_then_the_next_serves", false, [] { return suite_zone(1000, false); },
       {{"lagging", [] { return suite_zone(2000, true); }, {}, [] { return suite_zone(1000, false); }},
        {"good", [] { return suite_zone(2000, true); }, {"12/core/2/common/bin/tool"}}},
       {"lagging", "good"}, 0, "", 3, 0, k_ok, {"/good/12/core/2/common/bin/tool.1.patch"},
       [](const outcome_t& out) {
         expect_core_revision(out, 2, 2000);
         expect_revision_2_stored(out);
         EXPECT_TRUE(out.host.logged("has group files older than its versions.xml")) << out.host.trace();
         EXPECT_TRUE(out.host.logged(" zone is too old for update")) << out.host.trace();
       }},
      {"lagging_mirror_alone_changes_nothing", false, [] { return suite_zone(1000, false); },
       {{"lagging", [] { return suite_zone(2000, true); }, {}, [] { return suite_zone(1000, false); }}},
       {"lagging"}, 0, "", 4, 4, "zone is too old for update", {},
       [](const outcome_t& out) {
         EXPECT_FALSE(fs::exists(out.repo / "12" / "core" / "2"));
         EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
       }},
      // A group file older than the installed component: nothing is taken
      // back to the zone's revision 1.
      {"mirror_behind_the_repository_takes_nothing_back", false, [] { return suite_zone(2000, true); },
       {{"behind", [] { return suite_zone(3000, true); }, {}, [] { return suite_zone(1000, false); }}},
       {"behind"}, 0, "", 4, 4, "zone is too old for update", {},
       [](const outcome_t& out) {
         EXPECT_TRUE(out.host.logged("has group files older than the repository")) << out.host.trace();
         expect_revision_2_stored(out);
       }},
      // Releases of versions.xml or products.xml alone are no lagging mirror.
      {"a_global_file_release_reaches_the_installed_base", false, [] { return suite_zone(1000, false); },
       {{"zone", global_file_release}}, {"zone"}, 0, "", 1, 0, k_ok, {"/zone/global.txt"},
       [](const outcome_t& out) {
         EXPECT_EQ("a global file", read_file(out.repo / "global.txt"));
         expect_core_revision(out, 1, 1000);
       }},
      {"a_component_leaving_the_product_changes_the_set", false, pair_zone, {{"zone", dropped_component_release}},
       {"zone"}, 0, "", 5, 0, k_ok, {},
       [](const outcome_t& out) {
         EXPECT_EQ(std::vector<std::string>{"core"}, out.host.component_names()) << out.host.trace();
       }},
      // A lagging mirror still serves a first install its older revision;
      // the next run finds it behind and the next zone serves.
      {"a_first_install_from_a_lagging_mirror_is_corrected_by_the_next_run", false, nullptr,
       {{"lagging", [] { return suite_zone(2000, true); }, {}, [] { return suite_zone(1000, false); }},
        {"good", [] { return suite_zone(2000, true); }}},
       {"lagging", "good"}, 0, "", 3, 0, k_ok, core_1_files("lagging"),
       [](const outcome_t& out) {
         expect_core_revision(out, 1, 1000);
         host_t again(out.repo);
         again.add_installed(out.host.components());
         again.add_zone(out.served, "lagging");
         again.add_zone(out.served, "good");
         EXPECT_EQ(3, again.sync()) << again.trace();
         EXPECT_TRUE(again.logged("has group files older than its versions.xml")) << again.trace();
         const std::vector<installed_t> now = again.components();
         ASSERT_EQ(1u, now.size());
         EXPECT_EQ(2u, now[0].rev);
         EXPECT_EQ(2000u, now[0].ts);
         expect_revision_2_stored(out);
       }},
      // Revision files that no signed file of the mirror lists never take
      // core back, never stand for the newer timestamp and never make a
      // first install: the next zone serves revision 3.
      {"unlisted_older_revisions_never_take_a_component_back", false, [] { return suite_zone(200, true); },
       {unlisted_mirror([] { return suite_zone(100, false); }), {"good", [] { return three_revisions_zone(300); }}},
       {"mirror", "good"}, 0, "", 3, 0, k_ok, {"/good/12/core/3/common/bin/tool"},
       [](const outcome_t& out) {
         expect_core_revision(out, 3, 300);
         EXPECT_EQ(k_tool_3, out.stored("core", 3, "common/bin/tool"));
         EXPECT_TRUE(out.host.logged("No signed file of the zone lists the hash of 12/core/revisions.xml"))
             << out.host.trace();
       }},
      {"unlisted_revisions_of_the_installed_state_never_stand_for_a_newer_timestamp", false,
       [] { return suite_zone(200, true); },
       {unlisted_mirror([] { return suite_zone(200, true); }), {"good", [] { return three_revisions_zone(300); }}},
       {"mirror", "good"}, 0, "", 3, 0, k_ok, {"/good/12/core/3/common/bin/tool"},
       [](const outcome_t& out) { expect_core_revision(out, 3, 300); }},
      {"unlisted_revisions_make_no_first_install", false, nullptr,
       {unlisted_mirror([] { return suite_zone(100, false); }), {"good", [] { return three_revisions_zone(300); }}},
       {"mirror", "good"}, 0, "", 3, 0, k_ok,
       {"/good/12/core/3/common/bin/tool", "/good/12/core/3/common/data/table.lzma",
        "/good/12/core/3/common/doc/readme"},
       [](const outcome_t& out) { expect_core_revision(out, 3, 300); }},
      {"unlisted_revisions_alone_fail_the_run", false, [] { return suite_zone(200, true); },
       {unlisted_mirror([] { return suite_zone(100, false); })}, {"mirror"}, 0, "", UPD_E_XML, UPD_E_XML,
       "Error revisions.xml", {},
       [](const outcome_t& out) {
         expect_revision_2_stored(out);
         EXPECT_FALSE(fs::exists(out.repo / "12" / "core" / "1"));
       }},
      // Revision 2 withdrawn: the signed files list a revision list that
      // names revision 1 alone, and the run goes back to it.
      {"a_withdrawn_revision_goes_back_through_listed_files", false, [] { return suite_zone(200, true); },
       {{"zone", [] { return suite_zone(300, false); }}}, {"zone"}, 0, "", 3, 0, k_ok,
       {"/zone/12/core/1/common/bin/tool"},
       [](const outcome_t& out) {
         expect_core_revision(out, 1, 300);
         EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
       }},
      tampered_row("a_versions_xml_that_does_not_verify_keeps_the_local_copy", "versions.xml", UPD_E_WRONG_SIGN),
      tampered_row("a_group_file_that_does_not_verify_keeps_the_local_copy", "12/base-revision.xml", UPD_E_OLD_ZONE),
      // The host names its components: the record the run keeps takes the
      // zone's priority.
      {"named_component_takes_the_zone_priority", false, [] { return suite_zone(1000, false); },
       {{"zone", prioritised_zone, {"12/core/2/common/bin/tool"}}}, {"zone"}, UPD_FLAG_COMPONENTS_GIVEN, "", 3, 0,
       k_ok, {"/zone/12/core/2/common/bin/tool.1.patch"},
       [](const outcome_t& out) {
         upd_comp_t* core = nullptr;
         ASSERT_EQ(0, upd_context_get_component(out.host.context(), 0, &core));
         upd_comp_info_t info = {};
         ASSERT_EQ(0, upd_comp_get_info(core, &info));
         EXPECT_EQ(40, info.priority);
         expect_core_revision(out, 2, 2000);
       }},
      {"version_missing_stops_at_once", false, nullptr,
       {{"other", [] { return suite_zone(3000, true, "11"); }}, {"newer", [] { return suite_zone(3000, true); }}},
       {"other", "newer"}, 0, "", 6, 6, "specified version not exists in versions.xml", {},
       [](const outcome_t& out) {
         EXPECT_EQ(0u, out.served.requests_to("newer"));
         EXPECT_TRUE(out.host.logged("other/versions.xml")) << out.host.trace();
         EXPECT_FALSE(out.host.logged("newer/versions.xml")) << out.host.trace();
         EXPECT_TRUE(out.host.logged("[ Loader ] Update from server failed(critical)")) << out.host.trace();
       }},
      // The absent optional file is asked for once, by the run and by the
      // repository check after a run that found nothing new.
      {"absent_optional_file_is_asked_for_once", false, nullptr,
       {{"zone", optional_file_zone, {"12/core/1/common/doc/extra"}}}, {"zone"}, 0, "", 3, 0, k_ok,
       [] {
         std::vector<std::string> files = core_1_files("zone");
         files.insert(files.begin() + 2, "/zone/12/core/1/common/doc/extra");
         return files;
       }(),
       [](const outcome_t& out) {
         EXPECT_TRUE(out.host.logged("[ Loader ] optional file extra skipped.")) << out.host.trace();
         // The next run finds nothing new; its repository check looks for
         // the file again, once.
         host_t again(out.repo);
         again.add_installed(out.host.components());
         again.add_zone(out.served, "zone");
         EXPECT_EQ(1, again.sync()) << again.trace();
         again.clear_log();
         out.served.clear_requests();
         EXPECT_EQ(1, again.remember(upd_context_check_repository(again.context()))) << again.trace();
         if (out.served.is_http()) {
           EXPECT_EQ(std::vector<std::string>{"/zone/12/core/1/common/doc/extra"}, out.served.file_requests());
         }
       }},
      {"end_of_support", false, [] { return suite_zone(1000, false); }, {{"zone", unsupported_zone}}, {"zone"}, 0, "",
       1, 0, k_ok, {},
       [](const outcome_t& out) {
         EXPECT_TRUE(out.host.logged("[Metafile] PRODUCT suite IS NOT SUPPORTED! UPDATING IS DISABLED!"))
             << out.host.trace();
         EXPECT_FALSE(fs::exists(out.repo / "12" / "core" / "2"));
       }},
      {"a_run_that_fetches_nothing_still_changes", false, [] { return suite_zone(1000, false); },
       {{"zone", same_files_zone}}, {"zone"}, 0, "", 3, 0, k_ok, {},
       [](const outcome_t& out) {
         expect_core_revision(out, 2, 2000);
         EXPECT_EQ(k_tool_1, out.stored("core", 2, "common/bin/tool"));
       }},
      {"synchronisation_skips_a_component_the_zone_lacks", true, nullptr, {{"zone", pair_zone}}, {"zone"},
       UPD_FLAG_SYNCHRONIZATION, rule("/zone" + k_tools_revision, R"({"kind": "status", "status": 404})"), 3, 0,
       k_ok, {"/zone/12/core/1/common/bin/tool"},
       [](const outcome_t& out) {
         EXPECT_TRUE(out.host.logged("[ Loader ] Repository is not full! Skip component!")) << out.host.trace();
         EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
         EXPECT_FALSE(fs::exists(out.repo / "12" / "tools" / "1" / "common"));
       }},
      next_zone_row("synchronisation_server_error_goes_to_the_next_zone",
                    R"({"kind": "status", "status": 500})"),
      next_zone_row("synchronisation_dropped_connection_goes_to_the_next_zone", R"({"kind": "drop", "after": 20})"),
      next_zone_row("synchronisation_stall_goes_to_the_next_zone", R"({"kind": "stall", "after": 20})"),
      {"missing_file_outside_synchronisation_goes_to_the_next_zone", true, nullptr,
       {{"bad", pair_zone}, {"good", pair_zone}}, {"bad", "good"}, 0,
       rule("/bad" + k_tools_revision, R"({"kind": "status", "status": 404})"), 3, 0, k_ok,
       {"/good/12/core/1/common/bin/tool", "/good/12/tools/1/common/bin/tools"},
       [](const outcome_t& out) {
         EXPECT_TRUE(out.host.logged("[ Loader ] Update from zone skipped. Error: 404")) << out.host.trace();
         EXPECT_EQ("tools build 1", out.stored("tools", 1, "common/bin/tools"));
       }},
      download_phase_row("dropped_file_in_the_download_phase_goes_to_the_next_zone",
                         R"({"kind": "drop", "after": 3})"),
      download_phase_row("oversized_file_in_the_download_phase_goes_to_the_next_zone",
                         R"({"kind": "oversize", "extra": 64})"),
      // Two bytes a second, far below the low-speed limit, and never the
      // last byte: the zone is given up as stalled.
      download_phase_row("trickling_file_in_the_download_phase_goes_to_the_next_zone",
                         R"({"kind": "trickle", "rate": 2})"),
      // Each entry is fetched; the second finds the first one's file in
      // place and replaces it whole.
      {"a_name_listed_twice_arrives_once", false, nullptr, {{"zone", tool_listed_twice_zone}}, {"zone"}, 0, "", 3,
       0, k_ok,
       [] {
         std::vector<std::string> files = core_1_files("zone");
         files.insert(files.begin(), files[0]);
         return files;
       }(),
       [](const outcome_t& out) {
         expect_core_revision(out, 1, 1000);
         EXPECT_EQ(k_tool_1, out.stored("core", 1, "common/bin/tool"));
         repodb_t db;
         ASSERT_TRUE(db.load(out.repo.string()));
         EXPECT_EQ(3u, db.by_hash().size());
         for (fs::recursive_directory_iterator it(out.repo), end; it != end; ++it)
           EXPECT_EQ(std::string::npos, it->path().string().find(".cache;")) << it->path();
       }},
      {"revisions_listed_out_of_order_give_the_largest", false, nullptr, {{"zone", revisions_out_of_order_zone}},
       {"zone"}, 0, "", 3, 0, k_ok,
       {"/zone/12/core/3/common/bin/tool", "/zone/12/core/3/common/data/table.lzma",
        "/zone/12/core/3/common/doc/readme"},
       [](const outcome_t& out) {
         expect_core_revision(out, 3, 1000);
         EXPECT_EQ(k_tool_2, out.stored("core", 3, "common/bin/tool"));
       }},
      endless_document_row("endless_versions_xml_goes_to_the_next_zone", "versions.xml", "endless"),
      endless_document_row("endless_products_xml_goes_to_the_next_zone", "12/products.xml", "endless"),
      endless_document_row("endless_group_file_goes_to_the_next_zone", "12/base-revision.xml", "huge-length"),
      endless_document_row("endless_revisions_xml_goes_to_the_next_zone", "12/tools/revisions.xml", "huge-length"),
      packed_document_row("gzip_versions_xml_goes_to_the_next_zone", {"/usr/bin/gzip", "-c"}),
      packed_document_row("xz_versions_xml_goes_to_the_next_zone", {"/usr/bin/xz", "-c"}),
      hostile_document_row("a_versions_xml_of_too_many_attributes_goes_to_the_next_zone",
                           [](const fs::path& zone) { add_attributes(zone / "versions.xml", "versions"); },
                           "an element with more than 64 attributes"),
      hostile_document_row("a_listed_revision_xml_of_too_many_attributes_goes_to_the_next_zone",
                           hostile_listed_revision, "an element with more than 64 attributes"),
      node_bound_row(),
  };
  return table;
}

// The files other than XML documents that the run fetched, as the web
// servers' targets ("/FOLDER/..."), sorted: from the server's log, or for
// directory zones from the host's log of copies.
std::vector<std::string> fetched_files(const served_zones_t& served, const host_t& host) {
  if (served.is_http()) return served.file_requests();
  const std::string prefix = "[ Loader ] Download file " + served.root().string();
  std::vector<std::string> out;
  std::istringstream lines(host.log());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string source = line.substr(prefix.size(), line.find(" to ") - prefix.size());
    if (!boost::algorithm::ends_with(source, ".xml")) out.push_back(source);
  }
  std::sort(out.begin(), out.end());
  return out;
}

typedef std::tuple<transport_t, size_t> param_t;

std::vector<param_t> params() {
  std::vector<param_t> out;
  for (transport_t t : {transport_t::directory, transport_t::nginx, transport_t::fault})
    for (size_t i = 0; i < rows().size(); ++i)
      if (!rows()[i].needs_faults || t == transport_t::fault) out.emplace_back(t, i);
  return out;
}

class update_run : public ::testing::TestWithParam<param_t> {};

TEST_P(update_run, row) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  const row_t& row = rows()[std::get<1>(GetParam())];
  test_support::temp_dir_t tmp;
  served_zones_t served(std::get<0>(GetParam()), tmp / "served", tmp / "work");
  REQUIRE_SERVER(served.failure().empty(), served.failure());
  for (const zone_plan_t& z : row.zones) {
    zone_builder::build_zone(z.make(), served.root() / z.folder);
    for (const std::string& name : z.remove) ASSERT_TRUE(fs::remove(served.root() / z.folder / name)) << name;
    if (z.lagging_parts) {
      const fs::path older = tmp / ("older-" + z.folder), zone = served.root() / z.folder;
      zone_builder::build_zone(z.lagging_parts(), older);
      fs::remove_all(zone / "12" / "core");
      test_support::copy_tree(older / "12" / "core", zone / "12" / "core");
      test_support::copy_into(older / "12" / "base-revision.xml", zone / "12" / "base-revision.xml");
    }
    if (z.alter) z.alter(served.root() / z.folder);
  }
  const fs::path repo = tmp / "repo";
  std::vector<installed_t> installed;
  if (row.installed) {
    zone_builder::build_zone(row.installed(), tmp / "installed");
    installed = test_support::install_from(tmp / "installed", repo);
  }
  served.set_rules(row.rules.empty() ? "{}" : row.rules);

  const test_support::node_limit_t node_limit(row.node_limit);
  host_t host(repo, row.flags);
  host.add_installed(installed);
  for (const std::string& z : row.list) host.add_zone(served, z);
  // Only the first zone, which the row's rule stalls, gives up a stall
  // soon; the others keep the minute, so that a slow answer of a loaded
  // machine never passes for a stall.
  if (row.rules.find("\"stall\"") != std::string::npos || row.rules.find("\"trickle\"") != std::string::npos)
    host.set_stall_seconds(3, 1);
  served.clear_requests();
  EXPECT_EQ(row.result, host.sync()) << host.trace();
  EXPECT_EQ(row.code, upd_get_last_error_code());
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find(row.text)) << host.trace();
  EXPECT_EQ(row.fetched, fetched_files(served, host)) << host.trace();
  // Saved whatever the outcome, and true to the stored files.
  if (fs::exists(repo / "12" / "core") || fs::exists(repo / "12" / "updater")) {
    EXPECT_EQ("", test_support::repodb_mismatches(repo));
  }
  if (row.check) row.check({host, served, repo});
}

INSTANTIATE_TEST_SUITE_P(e2e, update_run, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<param_t>& info) {
                           return std::string(test_support::transport_name(std::get<0>(info.param))) + "_" +
                                  rows()[std::get<1>(info.param)].name;
                         });


// Things planted where the engine reads and writes, through the loader.
class hostile_files : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    test_support::use_test_network_environment();
    zone_builder::build_zone(suite_zone(1000, false), tmp / "served" / "zone");
  }
  test_support::temp_dir_t tmp;
};

TEST_F(hostile_files, a_link_at_a_temporary_name_is_removed_and_the_file_fetched_whole) {
  fs::create_directories(tmp / "work");
  test_support::fault_server_t server(tmp / "served", tmp / "work");
  ASSERT_TRUE(server.running()) << server.failure();
  char hash[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(k_tool_1.data(), k_tool_1.size(), hash);
  struct {
    const char* what;
    void (*plant)(const fs::path& outside, const fs::path& temp);
  } rows[] = {
      {"symbolic", [](const fs::path& outside, const fs::path& temp) { fs::create_symlink(outside, temp); }},
      {"hard", [](const fs::path& outside, const fs::path& temp) { fs::create_hard_link(outside, temp); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path repo = tmp / (std::string("repo-") + row.what);
    const fs::path bin = repo / "12" / "core" / "1" / "common" / "bin";
    fs::create_directories(bin);
    const fs::path outside = tmp / (std::string("outside-") + row.what);
    test_support::write_file(outside, k_tool_1.substr(0, 5));
    row.plant(outside, bin / ("tool.cache;" + std::string(hash)));
    server.clear_requests();
    host_t host(repo);
    EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("http://" + server.address()).c_str(), "zone"));
    EXPECT_EQ(3, host.sync()) << host.trace();
    EXPECT_EQ(k_tool_1, read_file(bin / "tool"));
    EXPECT_EQ(k_tool_1.substr(0, 5), read_file(outside));
    for (const auto& request : server.requests()) EXPECT_EQ("", request.header("Range")) << request.target;
    EXPECT_EQ("", test_support::repodb_mismatches(repo));
  }
}

TEST_F(hostile_files, a_fifo_in_a_directory_zone_fails_the_run_with_its_path) {
  const fs::path fifo = tmp / "served" / "zone" / "12" / "core" / "1" / "common" / "doc" / "readme";
  fs::remove(fifo);
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  host_t host(tmp / "repo");
  EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / "served" / "zone").string()).c_str(), ""));
  {
    // Should the run open the FIFO after all, its read ends at once.
    const test_support::fifo_writer_t writer(fifo);
    EXPECT_NE(0, host.sync());
  }
  const std::string message = upd_get_last_error_message();
  EXPECT_NE(std::string::npos, message.find("Not a regular file")) << host.trace();
  EXPECT_NE(std::string::npos, message.find(fifo.string())) << host.trace();
}

// A signed zone whose global file takes a name the repository keeps for
// itself, or one that would forge a log line, fails as a zone of bad data
// when its versions.xml is read: the mirror after it serves, the lock and
// the database stay what they were, and no line of the log is forged.
TEST_F(hostile_files, a_zone_file_named_as_the_repositorys_own_fails_that_zone_only) {
  const fs::path mirror = tmp / "served" / "zone";
  const std::string planted = "planted by the zone\n";
  char hash[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(planted.data(), planted.size(), hash);
  struct {
    const char* what;
    std::string name;
    // The name as the XML text of the attribute.
    std::string xml;
  } rows[] = {
      {"a line feed", "notes\n[ERR] [ Loader ] FORGED LINE", "notes&#10;[ERR] [ Loader ] FORGED LINE"},
      {"the lock", "repository.lock", "repository.lock"},
      {"the database", "repodb.xml", "repodb.xml"},
      {"a download's temporary file", "12/products.xml.cache;" + std::string(hash),
       "12/products.xml.cache;" + std::string(hash)},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path zone = tmp / ("named" + std::to_string(++n));
    test_support::copy_tree(mirror, zone);
    test_support::write_file(zone / row.name, planted);
    std::string versions = read_file(zone / "versions.xml");
    const std::string tag = "<file name=\"" + row.xml + "\" size=\"" + std::to_string(planted.size()) +
                            "\" hash=\"" + hash + "\"/>";
    versions.insert(versions.find("<sign "), tag);
    test_support::write_file(zone / "versions.xml", versions);
    zone_builder::sign_zone_file(zone / "versions.xml");

    const fs::path repo = tmp / ("repo" + std::to_string(n));
    host_t host(repo);
    EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + zone.string()).c_str(), ""));
    EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + mirror.string()).c_str(), ""));
    EXPECT_EQ(3, host.sync()) << host.trace();
    EXPECT_TRUE(host.logged("[ Loader ] Update from server failed(uncritical)")) << host.trace();
    if (row.name.find(';') == std::string::npos) {
      // (No signed document holds a ';': that zone fails at its signature.)
      EXPECT_TRUE(host.logged("unsafe file name in zone document")) << host.trace();
    }
    EXPECT_TRUE(fs::is_regular_file(repo / "repository.lock"));
    EXPECT_EQ("", read_file(repo / "repository.lock"));
    EXPECT_EQ("", test_support::repodb_mismatches(repo));
    EXPECT_EQ(std::string::npos, read_file(repo / "repodb.xml").find("planted")) << read_file(repo / "repodb.xml");
    if (row.name != "repository.lock" && row.name != "repodb.xml") {
      EXPECT_FALSE(fs::exists(repo / row.name));
    }
    std::istringstream lines(host.log());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(0u, line.find("[ERR] [ Loader ] FORGED LINE")) << host.trace();
    }
    EXPECT_EQ(k_tool_1, read_file(repo / "12" / "core" / "1" / "common" / "bin" / "tool"));
  }
}

// A directory zone that cannot serve a file is a zone that failed, as a web
// zone answering 404 or 500 is: alone it fails the run with the transfer
// error and the path, before a mirror the mirror serves. Each row breaks a
// copy of the zone.
TEST_F(hostile_files, a_directory_zone_that_cannot_serve_lets_the_next_zone_serve) {
  served_zones_t mirror(transport_t::nginx, tmp / "served", tmp / "work");
  REQUIRE_SERVER(mirror.failure().empty(), mirror.failure());
  struct {
    const char* what;
    // The path of the zone's file that cannot be read, below the copy.
    const char* path;
    std::function<void(const fs::path& file)> spoil;
  } rows[] = {
      {"zone folder missing", "", [](const fs::path& file) { fs::remove_all(file); }},
      {"versions.xml missing", "versions.xml", [](const fs::path& file) { fs::remove(file); }},
      {"a FIFO at versions.xml", "versions.xml",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
       }},
      {"a folder at products.xml", "12/products.xml",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"a device at the tool", "12/core/1/common/bin/tool",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink("/dev/zero", file);
       }},
      {"a file where the component's folder goes", "12/core/revisions.xml",
       [](const fs::path& file) {
         fs::remove_all(file.parent_path());
         test_support::write_file(file.parent_path(), "not a folder");
       }},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path broken = tmp / ("broken" + std::to_string(++n));
    test_support::copy_tree(tmp / "served" / "zone", broken);
    row.spoil(broken / row.path);
    const std::string address = "file://" + broken.string();
    {
      host_t alone(tmp / ("alone" + std::to_string(n)));
      EXPECT_EQ(0, upd_zonelist_add_zone(alone.zones(), address.c_str(), ""));
      EXPECT_EQ(UPD_E_HTTP, alone.sync()) << alone.trace();
      EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find((broken / row.path).string()))
          << alone.trace();
    }
    host_t host(tmp / ("repo" + std::to_string(n)));
    EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), address.c_str(), ""));
    host.add_zone(mirror, "zone");
    mirror.clear_requests();
    EXPECT_EQ(3, host.sync()) << host.trace();
    EXPECT_TRUE(host.logged("[ Loader ] Update from zone skipped. Error: ")) << host.trace();
    EXPECT_GE(mirror.requests_to("zone"), 1u);
    EXPECT_EQ(k_tool_1, read_file(host.repository() / "12" / "core" / "1" / "common" / "bin" / "tool"));
    EXPECT_EQ("", test_support::repodb_mismatches(host.repository()));
  }
}

// What the local repository refuses is no fault of the zone: the run ends
// there, and the mirror is not asked.
TEST_F(hostile_files, a_repository_that_cannot_be_written_ends_the_run_at_a_directory_zone) {
  served_zones_t mirror(transport_t::nginx, tmp / "served", tmp / "work");
  REQUIRE_SERVER(mirror.failure().empty(), mirror.failure());
  const fs::path common = tmp / "repo" / "12" / "core" / "1" / "common";
  fs::create_directories(common);
  test_support::write_file(common / "bin", "a file where a folder goes");
  host_t host(tmp / "repo");
  EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / "served" / "zone").string()).c_str(), ""));
  host.add_zone(mirror, "zone");
  mirror.clear_requests();
  EXPECT_EQ(UPD_E_OTHER, host.sync()) << host.trace();
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find((common / "bin").string()))
      << host.trace();
  EXPECT_EQ(0u, mirror.requests_to("zone"));
}

// A zone's file at 4777 would be a setuid program that anyone may rewrite,
// in the repository and wherever the host places it. Every file the run
// writes and every placed file has the bits of a new file instead: read and
// write less the umask, never execute, set-ID, sticky or write for the group
// or others, whatever the transport.
TEST_F(hostile_files, no_file_written_or_placed_carries_the_zones_unsafe_bits) {
  using test_support::mode_of;
  served_zones_t mirror(transport_t::nginx, tmp / "served", tmp / "work");
  REQUIRE_SERVER(mirror.failure().empty(), mirror.failure());
  const fs::path zone = tmp / "served" / "zone" / "12" / "core" / "1" / "common";
  ASSERT_EQ(0, ::chmod((zone / "bin" / "tool").c_str(), 04777));
  ASSERT_EQ(0, ::chmod((zone / "doc" / "readme").c_str(), 02666));
  ASSERT_EQ(0, ::chmod((zone / "data" / "table.lzma").c_str(), 0600));
  struct {
    const char* what;
    bool web;
    mode_t umask;
    // Of the tool, the readme and the packed table as stored, then of the
    // tool, the readme and the table as placed.
    unsigned stored[3];
    unsigned placed[3];
  } rows[] = {
      {"directory zone", false, 022, {0644, 0644, 0644}, {0644, 0644, 0644}},
      {"directory zone, umask 002", false, 002, {0644, 0644, 0644}, {0644, 0644, 0644}},
      {"directory zone, umask 077", false, 077, {0600, 0600, 0600}, {0600, 0600, 0600}},
      {"web zone, umask 002", true, 002, {0644, 0644, 0644}, {0644, 0644, 0644}},
      {"web zone, umask 077", true, 077, {0600, 0600, 0600}, {0600, 0600, 0600}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::scoped_umask_t mask(row.umask);
    const fs::path placed = tmp / ("placed" + std::to_string(++n));
    fs::create_directories(placed);
    host_t host(tmp / ("repo" + std::to_string(n)));
    if (row.web) {
      host.add_zone(mirror, "zone");
    } else {
      EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / "served" / "zone").string()).c_str(), ""));
    }
    ASSERT_EQ(3, host.sync()) << host.trace();
    const fs::path stored = host.repository() / "12" / "core" / "1" / "common";
    EXPECT_EQ(row.stored[0], mode_of(stored / "bin" / "tool"));
    EXPECT_EQ(row.stored[1], mode_of(stored / "doc" / "readme"));
    EXPECT_EQ(row.stored[2], mode_of(stored / "data" / "table.lzma"));

    ASSERT_EQ(0, upd_context_set_alternate_root(host.context(), placed.c_str()));
    upd_comp_t* core = nullptr;
    ASSERT_EQ(0, upd_context_get_component(host.context(), 0, &core));
    upd_comp_info_t info = {};
    ASSERT_EQ(0, upd_comp_get_info(core, &info));
    ASSERT_EQ(3, upd_flist_count(info.new_files));
    for (unsigned i = 0; i < 3; ++i) {
      const upd_finfo_t* file = nullptr;
      ASSERT_EQ(0, upd_flist_get(info.new_files, i, &file));
      const char* where = nullptr;
      ASSERT_EQ(0, upd_comp_place_file(core, file, &where)) << upd_get_last_error_message();
    }
    EXPECT_EQ(row.placed[0], mode_of(placed / "tool"));
    EXPECT_EQ(row.placed[1], mode_of(placed / "readme"));
    EXPECT_EQ(row.placed[2], mode_of(placed / "table"));
    EXPECT_EQ(k_tool_1, read_file(placed / "tool"));

    // A stored file that an earlier run left with such bits is placed
    // without them, and so is a placed one it replaces.
    if (row.umask == 022) {
      ASSERT_EQ(0, ::chmod((stored / "bin" / "tool").c_str(), 06777));
      ASSERT_EQ(0, ::chmod((placed / "readme").c_str(), 04777));
      for (unsigned i = 0; i < 3; ++i) {
        const upd_finfo_t* file = nullptr;
        ASSERT_EQ(0, upd_flist_get(info.new_files, i, &file));
        const char* where = nullptr;
        ASSERT_EQ(0, upd_comp_place_file(core, file, &where)) << upd_get_last_error_message();
      }
      EXPECT_EQ(0644u, mode_of(placed / "tool"));
      EXPECT_EQ(0644u, mode_of(placed / "readme"));
    }
  }
}

}  // namespace

namespace {

// Many components, so that the meta files of the later ones are fetched
// ahead of the step over HTTP.
const int k_many = 24;

zone_builder::zone_t many_zone() {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {}});
  for (int i = 0; i < k_many; ++i) {
    const std::string name = "c" + std::to_string(i);
    v.products.front().components.push_back(name);
    v.add_component(name, "base").add_revision(1).files = {{"common/f", "content of " + name}};
  }
  v.groups["base"] = 1000;
  return zone;
}

// The log's lines that name a component's meta file or start its
// preparation, as "prepare cN", "list cN" and "rev cN", in log order.
std::vector<std::string> meta_events(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  const std::string prepare = "Preparing downloads files of the component ";
  while (std::getline(lines, line)) {
    const size_t p = line.find(prepare);
    if (p != std::string::npos) out.push_back("prepare " + line.substr(p + prepare.size()));
    if (line.find("Download file ") == std::string::npos) continue;
    for (int i = 0; i < k_many; ++i) {
      const std::string c = "c" + std::to_string(i);
      if (line.find("/12/" + c + "/revisions.xml to ") != std::string::npos) out.push_back("list " + c);
      if (line.find("/12/" + c + "/1/revision.xml to ") != std::string::npos) out.push_back("rev " + c);
    }
  }
  return out;
}

class meta_order : public ::testing::TestWithParam<transport_t> {};

// Each component's meta files show in the log inside its own preparation,
// in the components' order, and each is asked of the zone once.
TEST_P(meta_order, the_step_keeps_its_order_with_files_fetched_ahead) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t served(GetParam(), tmp / "served", tmp / "work");
  ASSERT_EQ("", served.failure());
  zone_builder::build_zone(many_zone(), served.root() / "zone");
  host_t host(tmp / "repo");
  host.add_zone(served, "zone");
  served.clear_requests();
  ASSERT_EQ(3, host.sync()) << host.trace();

  std::vector<std::string> want;
  for (int i = 0; i < k_many; ++i) {
    const std::string c = "c" + std::to_string(i);
    want.insert(want.end(), {"prepare " + c, "list " + c, "rev " + c});
  }
  EXPECT_EQ(want, meta_events(host.log())) << host.trace();
  if (served.is_http()) {
    std::vector<std::string> meta;
    for (const std::string& r : served.requests())
      if (boost::algorithm::starts_with(r, "/zone/12/c") &&
          (boost::algorithm::ends_with(r, "/revision.xml") || boost::algorithm::ends_with(r, "/revisions.xml")))
        meta.push_back(r);
    EXPECT_EQ(static_cast<size_t>(2 * k_many), meta.size());
    std::sort(meta.begin(), meta.end());
    EXPECT_EQ(meta.end(), std::adjacent_find(meta.begin(), meta.end())) << "a meta file asked for twice";
  }
  for (int i = 0; i < k_many; ++i) {
    const std::string c = "c" + std::to_string(i);
    EXPECT_EQ("content of " + c, read_file(tmp / "repo" / "12" / c / "1" / "common" / "f")) << c;
  }
}

// A later component's revision.xml that is not the zone's file fails the
// run as it does when nothing is fetched ahead: the same result and error,
// no file of any component in the repository, and the log names the
// component. Over HTTP the files of the components prepared before it may
// have been fetched ahead, never its own or a later one's, and nothing of
// them stays.
TEST_P(meta_order, a_bad_meta_file_ahead_fails_the_run_as_before) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t served(GetParam(), tmp / "served", tmp / "work");
  ASSERT_EQ("", served.failure());
  zone_builder::build_zone(many_zone(), served.root() / "zone");
  const fs::path bad = served.root() / "zone" / "12" / "c17" / "1" / "revision.xml";
  std::string text = read_file(bad);
  text.insert(text.find("<file"), "<!-- changed -->");
  std::ofstream(bad.string(), std::ios::binary | std::ios::trunc) << text;
  host_t host(tmp / "repo");
  host.add_zone(served, "zone");
  served.clear_requests();
  const int result = host.sync();
  EXPECT_EQ(upd_get_last_error_code(), result);
  EXPECT_NE(0, result);
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find("Wrong hash")) << host.trace();
  EXPECT_TRUE(host.logged("Preparing downloads files of the component c17")) << host.trace();
  EXPECT_FALSE(host.logged("Preparing downloads files of the component c18")) << host.trace();
  if (!served.is_http()) {
    EXPECT_EQ(std::vector<std::string>{}, fetched_files(served, host)) << host.trace();
  }
  for (const std::string& r : fetched_files(served, host)) {
    const int c = std::stoi(r.substr(std::string("/zone/12/c").size()));
    EXPECT_LT(c, 17) << r;
  }
  for (int i = 0; i < k_many; ++i) {
    EXPECT_FALSE(fs::exists(tmp / "repo" / "12" / ("c" + std::to_string(i)) / "1" / "common" / "f")) << i;
  }
  EXPECT_EQ(std::vector<std::string>{}, test_support::temporary_files(tmp / "repo")) << host.trace();
}

// A zone that moves at a later component's revision.xml: the step meets the
// redirect in its own transfer and logs it once, whichever connection asked
// for that file ahead, and the run ends as it does without fetches ahead.
TEST(meta_ahead, a_redirect_ahead_is_followed_by_the_step_alone) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t served(transport_t::fault, tmp / "served", tmp / "work");
  ASSERT_EQ("", served.failure());
  zone_builder::build_zone(many_zone(), served.root() / "zone");
  test_support::copy_tree(served.root() / "zone", served.root() / "moved" / "zone");
  served.set_rules("{\"/zone/12/c17/1/revision.xml\": {\"kind\": \"redirect\", \"location\": \"http://" +
                   served.address() + "/moved\"}}");
  host_t host(tmp / "repo");
  host.add_zone(served, "zone");
  served.clear_requests();
  ASSERT_EQ(3, host.sync()) << host.trace();
  const std::string log = host.log();
  const std::string moved = "204 code recieved; change url to: ";
  const size_t first = log.find(moved);
  ASSERT_NE(std::string::npos, first) << host.trace();
  EXPECT_EQ(std::string::npos, log.find(moved, first + 1)) << host.trace();
  // The line falls inside c17's preparation.
  EXPECT_LT(log.find("Preparing downloads files of the component c17"), first);
  EXPECT_GT(log.find("Preparing downloads files of the component c18"), first);
  const std::vector<std::string> asked = served.requests();
  EXPECT_LE(1, std::count(asked.begin(), asked.end(), "/moved/zone/12/c17/1/revision.xml")) << host.trace();
  for (int i = 0; i < k_many; ++i) {
    const std::string c = "c" + std::to_string(i);
    EXPECT_EQ("content of " + c, read_file(tmp / "repo" / "12" / c / "1" / "common" / "f")) << c;
    // The component files come from where the zone is after the move.
    EXPECT_EQ(1, std::count(asked.begin(), asked.end(), "/moved/zone/12/" + c + "/1/common/f")) << c;
  }
}

// What a host's progress callback is told of a run: the stage records in
// order, as "stage component index/count", and the log.
struct stage_recorder_t {
  std::vector<std::string> stages;
  std::string log;
  static void progress(void* self, int code, const void* info) {
    if (code != UPD_PROGRESS_STAGE) return;
    const auto* stage = static_cast<const upd_stage_info_t*>(info);
    static_cast<stage_recorder_t*>(self)->stages.push_back(std::string(stage->stage) + " " + stage->component + " " +
                                                           std::to_string(stage->index) + "/" +
                                                           std::to_string(stage->count));
  }
  static void log_line(void* self, int, const char* text, size_t length) {
    static_cast<stage_recorder_t*>(self)->log.append(text, length).append("\n");
  }
};

// A run's stage records number the components from 1 to the count, in the
// order they are prepared: the update's "prepare_download" and the
// repository check's "check_repository" after a run without new updates.
TEST(stage_records, a_run_numbers_its_components_from_one) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  served_zones_t served(transport_t::directory, tmp / "served", tmp / "work");
  zone_builder::build_zone(test_support::core_and("tool", "extra", "common/bin/extra", "extra"),
                           served.root() / "zone");
  std::vector<installed_t> installed;
  {
    host_t host(tmp / "repo");
    stage_recorder_t seen;
    const upd_callbacks_t callbacks = {stage_recorder_t::progress, stage_recorder_t::log_line, &seen};
    ASSERT_EQ(0, upd_context_set_callbacks(host.context(), &callbacks));
    host.add_zone(served, "zone");
    ASSERT_EQ(3, host.sync()) << host.trace() << seen.log;
    EXPECT_EQ((std::vector<std::string>{"prepare_download core 1/2", "prepare_download extra 2/2"}), seen.stages)
        << seen.log;
    installed = host.components();
  }
  host_t host(tmp / "repo");
  stage_recorder_t seen;
  const upd_callbacks_t callbacks = {stage_recorder_t::progress, stage_recorder_t::log_line, &seen};
  ASSERT_EQ(0, upd_context_set_callbacks(host.context(), &callbacks));
  host.add_installed(installed);
  host.add_zone(served, "zone");
  ASSERT_EQ(UPD_E_NO_NEW_UPDATES, host.sync()) << host.trace() << seen.log;
  EXPECT_EQ(std::vector<std::string>{}, seen.stages) << seen.log;
  EXPECT_EQ(1, upd_context_check_repository(host.context())) << upd_get_last_error_message() << seen.log;
  EXPECT_EQ((std::vector<std::string>{"check_repository core 1/2", "check_repository extra 2/2"}), seen.stages)
      << seen.log;
}

// The meta files fetched ahead are the ones the step installs: each
// component's revisions.xml and revision.xml lie in the repository with the
// zone's bytes, and a later run that prepares every component again finds
// them there and asks the zone for none of them.
TEST(meta_ahead, the_files_fetched_ahead_are_installed_and_not_fetched_again) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t served(transport_t::nginx, tmp / "served", tmp / "work");
  ASSERT_EQ("", served.failure());
  zone_builder::build_zone(many_zone(), served.root() / "zone");
  const fs::path zone = served.root() / "zone" / "12";
  const fs::path repo = tmp / "repo" / "12";
  std::vector<installed_t> installed;
  {
    host_t host(tmp / "repo");
    host.add_zone(served, "zone");
    ASSERT_EQ(3, host.sync()) << host.trace();
    installed = host.components();
  }
  ASSERT_EQ(static_cast<size_t>(k_many), installed.size());
  for (int i = 0; i < k_many; ++i) {
    const std::string c = "c" + std::to_string(i);
    for (const std::string name : {"revisions.xml", "1/revision.xml"}) {
      ASSERT_TRUE(fs::is_regular_file(repo / c / name)) << c << "/" << name;
      EXPECT_EQ(zone_builder::file_hash(zone / c / name), zone_builder::file_hash(repo / c / name)) << c << "/" << name;
    }
  }

  // The host knows an older timestamp than the zone's: the step prepares
  // every component again, each at the revision it has.
  for (installed_t& c : installed) c.ts = 999;
  host_t again(tmp / "repo");
  again.add_installed(installed);
  again.add_zone(served, "zone");
  served.clear_requests();
  again.sync();
  for (int i = 0; i < k_many; ++i) {
    EXPECT_TRUE(again.logged("Preparing downloads files of the component c" + std::to_string(i))) << again.trace();
  }
  std::vector<std::string> meta;
  for (const std::string& r : served.requests())
    if (boost::algorithm::ends_with(r, "/revision.xml") || boost::algorithm::ends_with(r, "/revisions.xml"))
      meta.push_back(r);
  EXPECT_EQ(std::vector<std::string>{}, meta) << again.trace();
}

// Revision 2 of every component of many_zone: its file patched from
// revision 1.
zone_builder::zone_t many_update_zone() {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "2000");
  v.products.push_back({"suite", {}});
  for (int i = 0; i < k_many; ++i) {
    const std::string name = "c" + std::to_string(i);
    v.products.front().components.push_back(name);
    auto& c = v.add_component(name, "base");
    c.add_revision(1).files = {{"common/f", "content of " + name}};
    auto& r2 = c.add_revision(2);
    r2.files = {{"common/f", "second build of " + name + ", a longer text"}};
    r2.files[0].patch_from = {1};
  }
  v.groups["base"] = 2000;
  return zone;
}

// The files of the components, and their patch files, fetched ahead while
// the step prepares the next ones. Each case runs the same update twice
// into the same folder: once with the log showing every request, which
// keeps all fetching ahead off, and once as a host runs it. The lines at
// info level and above, the result and the repository are the same, no
// temporary file stays, and nothing of a component that is not installed
// is in the repository. An update row first installs revision 1 of every
// component and then updates them to revision 2 through patches.
struct files_ahead_row_t {
  const char* name;
  transport_t transport;
  int flags;
  std::vector<std::string> zones;
  // Changes the served zones after they are built; null for none.
  std::function<void(const fs::path& root)> spoil;
  std::string rules;
  int result;
  // Components the run leaves without their file.
  std::vector<int> not_installed;
  bool update = false;
};

struct info_lines_t {
  std::vector<std::string> lines;
  // The threshold for the run: the host's log forwarding sets its own when
  // the run starts, and the run's first line (before any zone is asked)
  // sets this one.
  int threshold = common::level::info;
  static void log_line(void* self, int level, const char* text, size_t length) {
    if (static_cast<info_lines_t*>(self)->threshold != common::level::info)
      g_logger.threshold = static_cast<info_lines_t*>(self)->threshold;
    const std::string line(text, length);
    // The free space of the disk is no part of the run.
    if (level <= common::level::info && line.find("free space") == std::string::npos)
      static_cast<info_lines_t*>(self)->lines.push_back(line);
  }
};

struct update_seen_t {
  int result = 0;
  std::vector<std::string> lines;
  std::string trace;
  // Every name in the repository, and the bytes of each file.
  std::map<std::string, std::string> files;
  // The files asked of nginx, sorted.
  std::vector<std::string> asked;
};

// The run over a server of its own, which counts connections from the
// first; its address reads "SERVER" in the lines.
update_seen_t run_update(const files_ahead_row_t& row, const fs::path& zones, const fs::path& work,
                         const fs::path& repo, int threshold) {
  update_seen_t seen;
  served_zones_t served(row.transport, zones, work);
  EXPECT_EQ("", served.failure());
  if (!row.rules.empty()) served.set_rules(row.rules);
  const int saved = g_logger.threshold;
  std::vector<installed_t> installed;
  // Revision 1 as both runs install it, from the zone beside the served ones.
  if (row.update) installed = test_support::install_from(zones.parent_path() / "installed", repo);
  {
    host_t host(repo, row.flags);
    host.add_installed(installed);
    info_lines_t info;
    info.threshold = threshold;
    const upd_callbacks_t callbacks = {nullptr, info_lines_t::log_line, &info};
    EXPECT_EQ(0, upd_context_set_callbacks(host.context(), &callbacks));
    for (const std::string& zone : row.zones) host.add_zone(served, zone);
    seen.result = host.sync();
    g_logger.threshold = saved;
    for (std::string line : info.lines) {
      for (size_t at; (at = line.find(served.address())) != std::string::npos && !served.address().empty();)
        line.replace(at, served.address().size(), "SERVER");
      seen.lines.push_back(line);
    }
    seen.trace = upd_get_last_error_message();
  }
  for (const std::string& name : test_support::tree(repo)) {
    seen.files[name] = fs::is_regular_file(repo / name) ? read_file(repo / name) : std::string("(folder)");
  }
  if (row.transport == transport_t::nginx) seen.asked = served.file_requests();
  return seen;
}

class files_ahead : public ::testing::TestWithParam<files_ahead_row_t> {};

TEST_P(files_ahead, the_run_is_the_same_as_without_fetches_ahead) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  const files_ahead_row_t& row = GetParam();
  test_support::temp_dir_t tmp;
  for (const std::string& zone : row.zones)
    zone_builder::build_zone(row.update ? many_update_zone() : many_zone(), tmp / "served" / zone);
  if (row.update) zone_builder::build_zone(many_zone(), tmp / "installed");
  if (row.spoil) row.spoil(tmp / "served");
  const fs::path repo = tmp / "repo";

  const update_seen_t alone = run_update(row, tmp / "served", tmp / "work-alone", repo, common::level::debug);
  fs::rename(repo, tmp / "repo-alone");
  const update_seen_t ahead = run_update(row, tmp / "served", tmp / "work-ahead", repo, common::level::info);

  EXPECT_EQ(row.result, alone.result) << alone.trace;
  EXPECT_EQ(alone.result, ahead.result) << ahead.trace;
  EXPECT_EQ(alone.lines, ahead.lines);
  EXPECT_EQ(alone.files, ahead.files);
  EXPECT_EQ(std::vector<std::string>{}, test_support::temporary_files(repo));
  for (int i = 0; i < k_many; ++i) {
    const std::string c = "c" + std::to_string(i);
    const bool installed = std::find(row.not_installed.begin(), row.not_installed.end(), i) == row.not_installed.end();
    if (row.update) {
      // Revision 1 stays whole; revision 2 has its file where it was patched.
      EXPECT_EQ("content of " + c, read_file(repo / "12" / c / "1" / "common" / "f")) << c;
      EXPECT_EQ(installed, fs::exists(repo / "12" / c / "2" / "common" / "f")) << c;
      if (installed) {
        EXPECT_EQ("second build of " + c + ", a longer text", read_file(repo / "12" / c / "2" / "common" / "f")) << c;
      }
      continue;
    }
    EXPECT_EQ(installed, fs::exists(repo / "12" / c / "1" / "common" / "f")) << c;
    if (installed) {
      EXPECT_EQ("content of " + c, read_file(repo / "12" / c / "1" / "common" / "f")) << c;
    }
  }
  if (row.update && row.not_installed.empty()) {
    // The patches came, and every one was asked for.
    EXPECT_NE(ahead.lines.end(), std::find_if(ahead.lines.begin(), ahead.lines.end(), [](const std::string& line) {
                return line.find("c9/2/common/f.1.patch to ") != std::string::npos;
              }));
  }
  // A file the step did not fetch itself is not asked for twice.
  EXPECT_EQ(ahead.asked.end(), std::adjacent_find(ahead.asked.begin(), ahead.asked.end())) << "asked twice";
}

// The revision.xml of c17 in the first zone is not the zone's file: that
// zone fails once the files of the components before it are under way.
void spoil_c17(const fs::path& root) {
  const fs::path bad = root / "bad" / "12" / "c17" / "1" / "revision.xml";
  std::string text = read_file(bad);
  text.insert(text.find("<file"), "<!-- changed -->");
  std::ofstream(bad.string(), std::ios::binary | std::ios::trunc) << text;
}

std::vector<files_ahead_row_t> files_ahead_rows() {
  std::vector<int> none;
  std::vector<int> all;
  for (int i = 0; i < k_many; ++i) all.push_back(i);
  return {
      {"one_zone", transport_t::nginx, 0, {"zone"}, nullptr, "", 3, none},
      // Every request on the second connection the server accepts is
      // refused (503, or the connection reset): the second connection
      // stops for the rest of the step at its first request, whichever of
      // its workers made it, and the step fetches everything itself.
      {"a_refused_second_connection", transport_t::fault, 0, {"zone"}, nullptr,
       R"({"*": {"kind": "refuse-connection", "every": 2}})", 3, none},
      {"a_reset_second_connection", transport_t::fault, 0, {"zone"}, nullptr,
       R"({"*": {"kind": "refuse-connection", "every": 2, "reset": true}})", 3, none},
      // The zone lacks c10's revision: synchronisation skips it, and none
      // of its files is asked for or left.
      {"a_skipped_component", transport_t::fault, UPD_FLAG_SYNCHRONIZATION, {"zone"}, nullptr,
       rule("/zone/12/c10/1/revision.xml", R"({"kind": "status", "status": 404})"), 3, {10}},
      // The next zone installs everything: the first zone's files fetched
      // ahead go with its attempt.
      {"a_zone_that_fails_after_its_files_began", transport_t::nginx, 0, {"bad", "good"}, spoil_c17, "", 3, none},
      {"the_only_zone_fails_after_its_files_began", transport_t::nginx, 0, {"bad"}, spoil_c17, "", UPD_E_WRONG_HASH, all},
      // The patch files fetched ahead are taken; one that the zone does
      // not serve, or serves with other bytes, fails that zone as the
      // step's own transfer would, and the next zone serves.
      {"an_update_through_patches", transport_t::nginx, 0, {"zone"}, nullptr, "", 3, none, true},
      {"a_missing_patch", transport_t::fault, 0, {"bad", "good"}, nullptr,
       rule("/bad/12/c9/2/common/f.1.patch", R"({"kind": "status", "status": 404})"), 3, none, true},
      {"a_patch_with_other_bytes", transport_t::fault, 0, {"bad", "good"}, nullptr,
       rule("/bad/12/c9/2/common/f.1.patch", R"({"kind": "corrupt"})"), 3, none, true},
      {"the_only_zone_lacks_a_patch", transport_t::fault, 0, {"bad"}, nullptr,
       rule("/bad/12/c9/2/common/f.1.patch", R"({"kind": "status", "status": 404})"), UPD_E_HTTP, all, true},
  };
}

INSTANTIATE_TEST_SUITE_P(e2e, files_ahead, ::testing::ValuesIn(files_ahead_rows()),
                         [](const ::testing::TestParamInfo<files_ahead_row_t>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(e2e, meta_order, ::testing::Values(transport_t::directory, transport_t::nginx),
                         [](const ::testing::TestParamInfo<transport_t>& info) {
                           return std::string(test_support::transport_name(info.param));
                         });

}  // namespace

// An update puts every unchanged file of the installed revision into the
// new revision's folder as a second name of the stored file: the engine
// alone writes the repository's folders, and always through a new file
// renamed into place. What the host gets is a copy of its own: install
// scripts write and chmod what is placed and installed, and a placed file
// that shared its inode with the stored one would change the repository's
// copy and break its hash for every later reuse.
TEST(update_layout, unchanged_files_are_shared_between_revisions_and_placed_files_are_copies_of_their_own) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  const fs::path repo = tmp / "repo";
  zone_builder::build_zone(test_support::suite_zone(1000, false), tmp / "zone1");
  const std::vector<installed_t> installed = test_support::install_from(tmp / "zone1", repo);
  ASSERT_EQ(1u, installed.size());
  zone_builder::build_zone(test_support::suite_zone(2000, true), tmp / "zone2");

  host_t host(repo);
  host.add_installed(installed);
  ASSERT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / "zone2").string()).c_str(), ""));
  fs::create_directories(tmp / "placed");
  ASSERT_EQ(0, upd_context_set_alternate_root(host.context(), (tmp / "placed").c_str()));
  ASSERT_EQ(3, host.sync()) << host.trace();

  // The layout: each revision its folder, the unchanged files (one plain,
  // one packed) and the patched one in the new folder.
  const fs::path r1 = repo / "12/core/1";
  const fs::path r2 = repo / "12/core/2";
  EXPECT_EQ(k_readme, test_support::read_file(r2 / "common/doc/readme"));
  EXPECT_EQ(k_tool_2, test_support::read_file(r2 / "common/bin/tool"));
  EXPECT_EQ(test_support::read_file(r1 / "common/data/table.lzma"), test_support::read_file(r2 / "common/data/table.lzma"));
  EXPECT_EQ(k_readme, test_support::read_file(r1 / "common/doc/readme"));
  for (const char* name : {"common/doc/readme", "common/data/table.lzma"}) {
    SCOPED_TRACE(name);
    struct stat old_copy, new_copy;
    ASSERT_EQ(0, ::lstat((r1 / name).c_str(), &old_copy));
    ASSERT_EQ(0, ::lstat((r2 / name).c_str(), &new_copy));
    EXPECT_TRUE(S_ISREG(new_copy.st_mode));
    EXPECT_EQ(old_copy.st_ino, new_copy.st_ino);
    EXPECT_EQ(2u, new_copy.st_nlink);
    EXPECT_EQ(0u, new_copy.st_mode & 07022) << std::oct << new_copy.st_mode;
  }
  struct stat patched;
  ASSERT_EQ(0, ::lstat((r2 / "common/bin/tool").c_str(), &patched));
  EXPECT_EQ(1u, patched.st_nlink);
  EXPECT_EQ("", test_support::repodb_mismatches(repo));

  // What a script does to placed and copied files reaches no stored file.
  upd_comp_t* core = nullptr;
  ASSERT_EQ(0, upd_context_get_component(host.context(), 0, &core));
  upd_comp_info_t info = {};
  ASSERT_EQ(0, upd_comp_get_info(core, &info));
  for (unsigned i = 0; i < static_cast<unsigned>(upd_flist_count(info.all_files)); ++i) {
    const upd_finfo_t* file = nullptr;
    ASSERT_EQ(0, upd_flist_get(info.all_files, i, &file));
    const char* placed = nullptr;
    ASSERT_EQ(0, upd_comp_place_file(core, file, &placed)) << upd_get_last_error_message();
    ASSERT_EQ(0, ::chmod(placed, 0755));
    test_support::write_file(placed, "written by a script");
    struct stat placed_copy;
    ASSERT_EQ(0, ::lstat(placed, &placed_copy));
    EXPECT_EQ(1u, placed_copy.st_nlink) << placed;
  }
  EXPECT_EQ("", test_support::repodb_mismatches(repo));
  for (const char* name : {"common/doc/readme", "common/data/table.lzma", "common/bin/tool"}) {
    struct stat stored;
    ASSERT_EQ(0, ::lstat((r2 / name).c_str(), &stored));
    EXPECT_EQ(0u, stored.st_mode & 0111) << name << " " << std::oct << stored.st_mode;
  }
  EXPECT_EQ(k_readme, test_support::read_file(r1 / "common/doc/readme"));
  EXPECT_EQ(k_readme, test_support::read_file(r2 / "common/doc/readme"));
  EXPECT_EQ(k_tool_2, test_support::read_file(r2 / "common/bin/tool"));
  EXPECT_EQ(test_support::read_file(tmp / "zone1/12/core/1/common/data/table.lzma"),
            test_support::read_file(r1 / "common/data/table.lzma"));
  struct stat old_readme;
  ASSERT_EQ(0, ::stat((r1 / "common/doc/readme").c_str(), &old_readme));
  EXPECT_EQ(0u, old_readme.st_mode & 0111) << std::oct << old_readme.st_mode;
  // The database names revision 1's stored files for the unchanged content.
  const std::string db = test_support::read_file(repo / "repodb.xml");
  EXPECT_NE(std::string::npos, db.find("\"/12/core/1/common/doc/readme\"")) << db;
  EXPECT_NE(std::string::npos, db.find("\"/12/core/1/common/data/table.lzma\"")) << db;
  EXPECT_NE(std::string::npos, db.find("\"/12/core/2/common/bin/tool\"")) << db;
}
