// The download phase over directory zones from the zone builder: the pending
// global and version files, the transfers in their fixed order with the
// progress record, a wrong hash that ends a zone's attempt, and the merged
// global script.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/versions_xml.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using test_support::error_text;
using test_support::file_entry;
using test_support::names;
using test_support::read_file;
using test_support::temporary_files;
using test_support::write_file;
using test_support::write_in;
using test_support::write_packed;

namespace {

const std::string k_helper = "helper program, global";
const std::string k_notes = "notes of version 12";
const std::string k_packed = "packed text packed text packed text packed text packed text";

// One progress report as the host saw it.
struct report_t {
  void* user_data;
  int code;
  std::string file;
  uint64_t total, done;
};

void record_progress(void* user_data, int code, const void* info) {
  auto* reports = static_cast<std::vector<report_t>*>(user_data);
  report_t r{user_data, code, "", 0, 0};
  if (code == UPD_PROGRESS_TRANSFER) {
    const auto* t = static_cast<const upd_transfer_info_t*>(info);
    r.file = t->file ? t->file : "";
    r.total = t->total;
    r.done = t->done;
  }
  reports->push_back(r);
}

// The file names in the order the transfers started.
std::vector<std::string> started_files(const std::vector<report_t>& reports) {
  std::vector<std::string> out;
  for (const report_t& r : reports) {
    if (r.code == UPD_PROGRESS_TRANSFER && (out.empty() || out.back() != r.file)) out.push_back(r.file);
  }
  return out;
}

// Global files at the zone root, version files below 12/, and the
// components "updater" and "core" with one revision each.
zone_builder::zone_t fixture_zone() {
  zone_builder::zone_t zone;
  zone.files = {{"script.lua", test_support::dev_signed_script("global()")}, {"bin/helper", k_helper}};
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"updater", "core"}});
  v.files = {{"v/script.lua", test_support::dev_signed_script("version()")},
             {"docs/notes.txt", k_notes},
             {"docs/packed.txt", k_packed}};
  v.files[2].packed = true;
  v.add_component("updater").add_revision(1).files = {{"common/bin/upd", "updater build 1"}};
  auto& core = v.add_component("core");
  core.common_files = {{"common/etc/core.conf", "core configuration"}};
  core.add_revision(1).files = {{"common/bin/tool", "core tool build 1"}};
  return zone;
}

class DownloadPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    test_support::reset_repodb(ctx.repodb);
    zone_builder::build_zone(fixture_zone(), zone_dir);
    ctx.repository_dir = repo.string();
    ctx.scripts_dir = repo.string();
    ctx.version = "12";
    ctx.resolve_default_system();
    fs::create_directories(repo / "12");
    ctx.repodb.load(repo.string());
    zone.reset(new file_zone_t(zone_dir.string()));
    zone->bind(ctx.zone_settings());
  }
  void TearDown() override { test_support::reset_repodb(ctx.repodb); }

  // What the metadata stages and the preparation leave for the download
  // phase; returns the bytes to fetch.
  uint64_t prepare() {
    versions_xml_t versions(zone_dir / "versions.xml", true);
    versions.get_xml_hashes("12", ctx.xml_hashes);
    ctx.global_files = make_file_list(versions.get_files());
    ctx.version_files = make_file_list(products_xml_t(zone_dir / "12/products.xml", true).get_files());
    uint64_t bytes = ctx.build_global_download_list(ctx) + ctx.build_version_download_list(ctx);
    ctx.components.clear();
    for (const char* name : {"updater", "core"}) {
      upd_comp_t comp;
      comp.name = name;
      comp.owner = ctx.owner_link();
      ctx.components.push_back(std::move(comp));
    }
    for (upd_comp_t& comp : ctx.components) bytes += comp.prepare(*zone, ctx.component_run(), 1000);
    return bytes;
  }

  void watch_progress() {
    ctx.callbacks.progress = record_progress;
    ctx.callbacks.user_data = &reports;
    zone->bind(ctx.zone_settings());
  }

  test_support::temp_dir_t tmp;
  fs::path zone_dir = tmp / "zone";
  fs::path repo = tmp / "repo";
  upd_context_t ctx;
  std::unique_ptr<if_zone_t> zone;
  std::vector<report_t> reports;
};

TEST_F(DownloadPhase, GlobalThenVersionThenComponentFilesInListOrder) {
  const uint64_t bytes = prepare();
  uint64_t listed = 0;
  for (const char* name :
       {"script.lua", "bin/helper", "12/v/script.lua", "12/docs/notes.txt", "12/docs/packed.txt.lzma",
        "12/updater/1/common/bin/upd", "12/core/common/etc/core.conf", "12/core/1/common/bin/tool"})
    listed += fs::file_size(zone_dir / name);
  ASSERT_EQ(listed, bytes);

  watch_progress();
  ctx.download_all(*zone, ctx, ctx.components, bytes);

  EXPECT_EQ((std::vector<std::string>{"script.lua", "bin/helper", "12/v/script.lua", "12/docs/notes.txt",
                                      "12/docs/packed.txt.lzma", "12/updater/1/common/bin/upd",
                                      "12/core/common/etc/core.conf", "12/core/1/common/bin/tool"}),
            started_files(reports));
  // The host's user data with every report; the total covers the phase and
  // done reaches it.
  ASSERT_FALSE(reports.empty());
  for (const report_t& r : reports) {
    EXPECT_EQ(&reports, r.user_data);
    EXPECT_EQ(UPD_PROGRESS_TRANSFER, r.code);
    EXPECT_EQ(bytes, r.total);
    EXPECT_LE(r.done, r.total);
  }
  EXPECT_EQ(bytes, reports.back().done);

  // Global files in the root, version files in the version folder, each
  // recorded in the repository database under its plain hash.
  EXPECT_EQ(k_helper, read_file(repo / "bin/helper"));
  EXPECT_EQ(k_notes, read_file(repo / "12/docs/notes.txt"));
  EXPECT_TRUE(fs::is_regular_file(repo / "12/docs/packed.txt.lzma"));
  for (const file_list_t* list : {&ctx.global_files, &ctx.version_files}) {
    for (const file_info_t& f : *list) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(file_status_t::downloaded, f.status);
      const auto it = ctx.repodb.by_hash().find(f.hash());
      ASSERT_NE(ctx.repodb.by_hash().end(), it);
      const std::string folder = list == &ctx.global_files ? "/" : "/12/";
      EXPECT_EQ(folder + f.stored_name(), it->second.path);
    }
  }
  EXPECT_EQ("updater build 1", read_file(repo / "12/updater/1/common/bin/upd"));
  EXPECT_EQ("core tool build 1", read_file(repo / "12/core/1/common/bin/tool"));
  EXPECT_TRUE(temporary_files(repo).empty());

  const char* text = nullptr;
  uint64_t size = 0;
  ctx.get_global_script(text, size);
  EXPECT_EQ("global()\n\nversion()\n\n", std::string(text, size));

  // The next attempt finds every global and version file in place.
  EXPECT_EQ(0u, ctx.build_global_download_list(ctx) + ctx.build_version_download_list(ctx));
  EXPECT_TRUE(ctx.global_to_download.empty());
  EXPECT_TRUE(ctx.version_to_download.empty());
}

// A second phase on the same zone (the files the patches did not produce):
// done keeps counting, so the total is raised by the phase's bytes and done
// ends at it again, never beyond.
TEST_F(DownloadPhase, ASecondPhaseRaisesTheTotalByItsBytes) {
  const uint64_t bytes = prepare();
  watch_progress();
  ctx.download_all(*zone, ctx, ctx.components, bytes);
  EXPECT_EQ(bytes, zone->progress.done);
  reports.clear();

  upd_comp_t& core = ctx.components[1];
  ASSERT_EQ(1u, core.pending_files.size());
  file_info_t& tool = core.record(core.pending_files[0]);
  tool.status = file_status_t::to_download;
  fs::remove(repo / "12/core/1/common/bin/tool");

  ctx.download_all(*zone, ctx, ctx.components, tool.size);
  EXPECT_EQ((std::vector<std::string>{"12/core/1/common/bin/tool"}), started_files(reports));
  ASSERT_FALSE(reports.empty());
  for (const report_t& r : reports) EXPECT_EQ(bytes + tool.size, r.total);
  EXPECT_EQ(bytes + tool.size, reports.back().done);
  EXPECT_EQ(file_status_t::downloaded, tool.status);
}

TEST_F(DownloadPhase, VersionFilesCountWhereTheyAreStored) {
  // A valid copy in the version folder is in place; one of the same name at
  // the repository root is not where the version file lives.
  test_support::copy_into(zone_dir / "12/v/script.lua", repo / "12/v/script.lua");
  test_support::copy_into(zone_dir / "12/docs/notes.txt", repo / "docs/notes.txt");
  ctx.version_files = make_file_list(products_xml_t(zone_dir / "12/products.xml", true).get_files());
  const uint64_t bytes = ctx.build_version_download_list(ctx);

  EXPECT_EQ((std::vector<std::string>{"docs/notes.txt", "docs/packed.txt"}),
            names(zone_documents_t::records_at(ctx.version_files, ctx.version_to_download)));
  EXPECT_EQ(fs::file_size(zone_dir / "12/docs/notes.txt") + fs::file_size(zone_dir / "12/docs/packed.txt.lzma"), bytes);
  EXPECT_EQ(file_status_t::present, ctx.version_files[0].status);

  ctx.download_all(*zone, ctx, ctx.components, bytes);
  EXPECT_EQ(k_notes, read_file(repo / "12/docs/notes.txt"));
}

// A version file that differs from its listing ends the first zone's
// attempt; what was fetched before stays, and the next zone delivers the
// rest.
TEST_F(DownloadPhase, AWrongHashEndsTheAttemptAndTheNextZoneCompletes) {
  const uint64_t bytes = prepare();
  const fs::path good_dir = tmp / "good-zone";
  test_support::copy_tree(zone_dir, good_dir);
  write_file(zone_dir / "12/docs/notes.txt", "NOTES of version 12");

  upd_zonelist_t zones;
  zones.push_back(new file_zone_t(zone_dir.string()));
  zones.push_back(new file_zone_t(good_dir.string()));
  std::vector<std::string> tried;
  std::vector<std::string> present_at_second;
  const int result = ctx.for_each_zone(zones, [&](if_zone_t& z) {
    tried.push_back(z.get_name());
    if (tried.size() == 2) {
      // The first attempt's files are in place and recorded.
      EXPECT_EQ(k_helper, read_file(repo / "bin/helper"));
      EXPECT_NE(ctx.repodb.by_hash().end(), ctx.repodb.by_hash().find(ctx.global_files[1].hash()));
      EXPECT_FALSE(fs::exists(repo / "12/docs/notes.txt"));
      EXPECT_FALSE(fs::exists(repo / "12/updater/1/common/bin/upd"));
      EXPECT_TRUE(temporary_files(repo).empty());
    }
    ctx.download_all(z, ctx, ctx.components, bytes);
    return 3;
  });
  EXPECT_EQ(3, result);
  EXPECT_EQ((std::vector<std::string>{zone_dir.string(), good_dir.string()}), tried);
  EXPECT_EQ(k_notes, read_file(repo / "12/docs/notes.txt"));
  EXPECT_EQ("core tool build 1", read_file(repo / "12/core/1/common/bin/tool"));
  EXPECT_TRUE(temporary_files(repo).empty());
}

TEST_F(DownloadPhase, AWrongHashAtTheOnlyZoneIsPassedOn) {
  const uint64_t bytes = prepare();
  std::string helper = k_helper;
  helper[0] = 'H';
  write_file(zone_dir / "bin/helper", helper);
  EXPECT_EQ("Wrong hash downloaded file!", error_text([&] { ctx.download_all(*zone, ctx, ctx.components, bytes); }));
  EXPECT_TRUE(fs::exists(repo / "script.lua"));
  EXPECT_FALSE(fs::exists(repo / "bin/helper"));
  EXPECT_TRUE(temporary_files(repo).empty());
}

// The merged global script from what earlier operations placed below the
// scripts folder (the repository is elsewhere and holds nothing).
TEST(GlobalScript, PiecesOfTheGlobalAndVersionFiles) {
  SKIP_UNLESS_DEV_KEY();
  struct case_t {
    const char* label;
    file_list_t global_files, version_files;
    std::function<void(const fs::path&)> place;
    std::string merged;  // "" when the call fails
    std::string error;
  };
  const auto signed_in = [](const char* name, const char* body) {
    return [=](const fs::path& dir) { write_in(dir / name, test_support::dev_signed_script(body)); };
  };
  const std::vector<case_t> cases = {
      // A name that only holds "script.lua" is a plain file, never read.
      {"both pieces, the first script of each list",
       {file_entry("readme"), file_entry("a/script.lua"), file_entry("b/script.lua")},
       {file_entry("v/install-script.lua.txt"), file_entry("v/install-script.lua")},
       [&](const fs::path& dir) {
         signed_in("a/script.lua", "global()")(dir);
         write_in(dir / "b/script.lua", "never read");
         write_in(dir / "12/v/install-script.lua.txt", "never read");
         signed_in("12/v/install-script.lua", "version()")(dir);
       },
       "global()\n\nversion()\n\n",
       ""},
      {"a packed version piece alone",
       {file_entry("readme")},
       {file_entry("script.lua", "script.lua.lzma")},
       [](const fs::path& dir) {
         write_packed(dir / "12/script.lua.lzma", test_support::dev_signed_script("packed()"));
       },
       "packed()\n\n",
       ""},
      {"a signed piece of the trailer alone", {file_entry("script.lua")}, {}, signed_in("script.lua", ""), "\n\n", ""},
      {"no script in either list",
       {file_entry("readme")},
       {file_entry("notes")},
       [](const fs::path&) {},
       "",
       "merged script is empty"},
      {"an empty piece is no script",
       {file_entry("script.lua")},
       {},
       [](const fs::path& dir) { write_in(dir / "script.lua", ""); },
       "",
       "merged script is empty"},
      {"an unsigned piece",
       {file_entry("script.lua")},
       {file_entry("script.lua")},
       [&](const fs::path& dir) {
         signed_in("script.lua", "global()")(dir);
         write_in(dir / "12/script.lua", "version()\n--sign=" + std::string(128, '0'));
       },
       "",
       "invalid sign for script"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::temp_dir_t tmp;
    upd_context_t ctx;
    ctx.repository_dir = (tmp / "repo").string();
    ctx.scripts_dir = (tmp / "scripts").string();
    ctx.version = "12";
    ctx.global_files = c.global_files;
    ctx.version_files = c.version_files;
    c.place(tmp / "scripts");
    ctx.merged_script = "earlier";
    const char* text = "unchanged";
    uint64_t size = 7;
    EXPECT_EQ(c.error, error_text([&] { ctx.get_global_script(text, size); }));
    if (c.error.empty()) {
      EXPECT_EQ(ctx.merged_script.c_str(), text);
      EXPECT_EQ(c.merged, std::string(text, size));
    } else {
      // Nothing of a failed merge is kept or handed out.
      EXPECT_EQ("earlier", ctx.merged_script);
      EXPECT_STREQ("unchanged", text);
      EXPECT_EQ(7u, size);
    }
  }
}

TEST(GlobalScript, AMissingPieceIsABadRepository) {
  test_support::temp_dir_t tmp;
  upd_context_t ctx;
  ctx.scripts_dir = tmp.str();
  ctx.version = "12";
  ctx.version_files = {file_entry("v/script.lua")};
  const char* text = nullptr;
  uint64_t size = 0;
  try {
    ctx.get_global_script(text, size);
    FAIL() << "no error";
  } catch (const bad_repo_error& e) {
    EXPECT_EQ("File " + (tmp / "12" / "v/script.lua").string() + " not found!", error_text(e));
  }
}

}  // namespace
