// The name lists (versions, components, revisions) and the named downloads
// over directory zones built at test time, and the version list over nginx.
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/http-servers.hpp"
#include "support/loader-entry.hpp"
#include "support/log-capture.hpp"
#include "support/small-disk.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

using test_support::log_capture_t;
using test_support::read_file;
using test_support::result_code;
using test_support::write_file;

// Every file name below the folder that holds the text, relative to it.
std::vector<std::string> names_holding(const fs::path& folder, const std::string& part) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.find(part) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

class NameLists : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_builder::zone_t zone;
    zone.add_version("1.0", "100");
    auto& v = zone.add_version("2.0", "200");
    v.products.push_back({"suite", {"core", "tools"}});
    v.products.push_back({"extra", {"tools"}});
    auto& core = v.add_component("core");
    for (uint64_t n : {3, 1, 2}) core.add_revision(n).files = {{"common/bin/tool", "rev " + std::to_string(n)}};
    v.add_component("tools").add_revision(5).files = {{"common/bin/helper", "helper"}};
    zone.files = {{"notes.txt", "release notes\n"}};
    zone_builder::build_zone(zone, tmp / "zone");
    // A zone whose versions.xml is not signed.
    fs::create_directories(tmp / "unsigned");
    write_file(tmp / "unsigned" / "versions.xml", "<versions><version name=\"7.0\"/></versions>");
    context.repository_dir = repo().string();
  }

  fs::path repo() const { return tmp / "repo"; }
  void add_zone(const std::string& dir) { zones.push_back(new file_zone_t((tmp / dir).string())); }
  std::string last_message() const { return upd_get_last_error_message(); }
  // No side file or transfer file is left anywhere in the repository.
  void expect_no_leftovers() const {
    EXPECT_TRUE(names_holding(repo(), ".unverified").empty());
    EXPECT_TRUE(names_holding(repo(), ".cache;").empty());
  }

  test_support::temp_dir_t tmp;
  upd_context_t context;
  upd_zonelist_t zones;
};

void count_lines(void* user_data, int, const char*, size_t) { ++*static_cast<int*>(user_data); }

TEST_F(NameLists, VersionsOfTheFirstZoneThatAnswersWithTheLogForwarded) {
  add_zone("unsigned");
  add_zone("zone");
  int forwarded = 0;
  context.callbacks = {nullptr, count_lines, &forwarded};
  std::string text;
  EXPECT_EQ(0, result_code([&] { text = context.get_versions_list(zones); }));
  EXPECT_EQ("1.0;2.0;", text);
  EXPECT_EQ(read_file(tmp / "zone" / "versions.xml"), read_file(repo() / "versions.xml"));
  EXPECT_GT(forwarded, 0);
  expect_no_leftovers();

  // The forwarding ends with the operation.
  const int after = forwarded;
  VTLOG(info) << "a line after the operation";
  EXPECT_EQ(after, forwarded);
}

// A document fetched without an expected hash replaces the local copy only
// once its signature verifies.
TEST_F(NameLists, AnUnsignedDocumentLeavesTheLocalCopyAsItWas) {
  struct case_t {
    const char* zone_file;
    const char* local_copy;
    std::function<void(upd_context_t&, upd_zonelist_t&)> run;
  };
  const std::vector<case_t> cases = {
      {"versions.xml", "versions.xml", [](upd_context_t& c, upd_zonelist_t& z) { c.get_versions_list(z); }},
      {"2.0/products.xml", "2.0/products.xml", [](upd_context_t& c, upd_zonelist_t& z) { c.get_components_list(z); }},
  };
  context.version = "2.0";
  add_zone("zone");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.zone_file);
    const fs::path served = tmp / "zone" / c.zone_file;
    const std::string signed_text = read_file(served);
    std::string tampered = signed_text;
    tampered.replace(tampered.find("sign value=\"") + 12, 4, "0000");
    write_file(served, tampered);
    fs::create_directories((repo() / c.local_copy).parent_path());
    write_file(repo() / c.local_copy, "the local copy");

    EXPECT_EQ(18, result_code([&] { c.run(context, zones); }));
    EXPECT_EQ("the local copy", read_file(repo() / c.local_copy));
    expect_no_leftovers();

    write_file(served, signed_text);
    EXPECT_EQ(0, result_code([&] { c.run(context, zones); }));
    EXPECT_EQ(signed_text, read_file(repo() / c.local_copy));
  }
}

TEST_F(NameLists, ComponentsOfAllProductsOrOfTheGivenOnes) {
  add_zone("zone");
  EXPECT_EQ(10, result_code([&] { context.get_components_list(zones); }));
  EXPECT_TRUE(test_support::has_tag_value(last_message(), "version not specified")) << last_message();

  context.version = "2.0";
  std::string text;
  EXPECT_EQ(0, result_code([&] { text = context.get_components_list(zones); }));
  EXPECT_EQ("core;tools;", text);
  EXPECT_EQ(read_file(tmp / "zone" / "2.0" / "products.xml"), read_file(repo() / "2.0" / "products.xml"));

  // In the products' order; a component of two products is listed twice.
  // The same question twice gives the same text.
  context.products.resize(2);
  context.products[0].name = "extra";
  context.products[1].name = "suite";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, result_code([&] { text = context.get_components_list(zones); }));
    EXPECT_EQ("tools;core;tools;", text);
  }

  // A product that products.xml does not list is a bad zone document.
  context.products.resize(3);
  context.products[2].name = "unknown";
  EXPECT_EQ(12, result_code([&] { context.get_components_list(zones); }));

  // A version the zone lacks fails.
  context.products.clear();
  context.version = "9.9";
  EXPECT_NE(0, result_code([&] { context.get_components_list(zones); }));
  expect_no_leftovers();
}

TEST_F(NameLists, RevisionsNeedTheListedHashAndNeverReplaceTheInstalledList) {
  add_zone("zone");
  EXPECT_EQ(10, result_code([&] { context.get_revisions_list(zones, "core"); }));
  EXPECT_TRUE(test_support::has_tag_value(last_message(), "version not specified")) << last_message();
  context.version = "2.0";
  EXPECT_EQ(10, result_code([&] { context.get_revisions_list(zones, nullptr); }));
  EXPECT_TRUE(test_support::has_tag_value(last_message(), "components not specified")) << last_message();

  const fs::path installed = repo() / "2.0" / "core" / "revisions.xml";
  fs::create_directories(installed.parent_path());
  write_file(installed, "the installed list");
  const std::string name = "2.0/core/revisions.xml";
  const std::string served = (tmp / "zone" / name).string();

  // A fresh context has no hash for it.
  {
    log_capture_t log;
    EXPECT_EQ(10, result_code([&] { context.get_revisions_list(zones, "core"); }));
    EXPECT_TRUE(test_support::has_tag_value(last_message(), "invalid zone for update.")) << last_message();
    EXPECT_TRUE(log.has(2, "[ Loader ] Invalid hash value for \"" + installed.string() + "\"")) << log.all();
  }
  EXPECT_EQ("the installed list", read_file(installed));

  context.xml_hashes[name] = std::string(64, '0');
  EXPECT_EQ(17, result_code([&] { context.get_revisions_list(zones, "core"); }));
  EXPECT_EQ("the installed list", read_file(installed));

  context.xml_hashes[name] = zone_builder::file_hash(served);
  std::string text;
  EXPECT_EQ(0, result_code([&] { text = context.get_revisions_list(zones, "core"); }));
  EXPECT_EQ("3;1;2;", text);
  EXPECT_EQ("the installed list", read_file(installed));
  expect_no_leftovers();
}

// The first zone, a web server, lacks the second name: the directory zone
// after it serves them all.
TEST_F(NameLists, NamedFilesLandInTheRepositoryRootUnderTheirLastElement) {
  test_support::use_test_network_environment();
  fs::create_directories(tmp / "served");
  fs::create_directories(tmp / "fault");
  write_file(tmp / "served" / "notes.txt", "served notes\n");
  test_support::fault_server_t server(tmp / "served", tmp / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  zones.push_back(create_zone_from_uri("http://" + server.address(), ""));
  add_zone("zone");
  context.file_names = {"notes.txt", "2.0/core/revisions.xml"};
  log_capture_t log;
  EXPECT_EQ(0, result_code([&] { context.download_named_files(zones); }));
  EXPECT_EQ(2u, server.requests().size());
  EXPECT_TRUE(log.contains("[ Loader ] Update from zone skipped. Error: ")) << log.all();
  EXPECT_EQ("release notes\n", read_file(repo() / "notes.txt"));
  EXPECT_EQ(read_file(tmp / "zone" / "2.0" / "core" / "revisions.xml"), read_file(repo() / "revisions.xml"));
  EXPECT_NE("default", context.architecture);
  EXPECT_NE("default", context.platform);
  expect_no_leftovers();
}

// A name whose last element names no file, or names a file the repository
// keeps for itself, is refused before anything is fetched, and nothing lands
// outside the repository.
TEST_F(NameLists, ANameWithoutAFileNameOrWithTheRepositorysOwnIsRefused) {
  add_zone("zone");
  for (const char* bad : {"", "2.0/", ".", "2.0/.", "..", "2.0/core/..", "repodb.xml", "2.0/repository.lock",
                          "notes.txt.unverified", "notes\n.txt"}) {
    SCOPED_TRACE(bad);
    context.file_names = {"notes.txt", bad};
    EXPECT_EQ(10, result_code([&] { context.download_named_files(zones); }));
    EXPECT_TRUE(test_support::has_tag_value(last_message(), "invalid file name")) << last_message();
    EXPECT_FALSE(fs::exists(repo() / "notes.txt"));
  }
  std::vector<std::string> outside;
  for (fs::directory_iterator it(tmp.path()), end; it != end; ++it) outside.push_back(it->path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"repo", "unsigned", "zone"}), [&] {
    std::sort(outside.begin(), outside.end());
    return outside;
  }());
}

// A named file is listed nowhere and need not be a zone document: it is not
// held to the document cap, and a disk too small for it fails it with the
// system's reason, leaving nothing behind.
TEST_F(NameLists, ANamedFileHasNoCapAndAFullDiskFailsItWithTheSystemsReason) {
  test_support::use_test_network_environment();
  const fs::path served = tmp / "served";
  fs::create_directories(served);
  // Sparse, one byte past the cap.
  write_file(served / "big.bin", "head");
  fs::resize_file(served / "big.bin", k_max_document_size + 1);
  fs::create_directories(tmp / "nginx");
  test_support::nginx_server_t nginx(served, tmp / "nginx");
  REQUIRE_SERVER(nginx.running(), nginx.failure());
  // Through the loader: the result code, what the repository holds besides
  // its lock file, and the last error, a line each.
  const auto download = [&](const std::string& zone) {
    upd_context_t host;
    host.repository_dir = repo().string();
    upd_zonelist_t list;
    if (upd_zonelist_add_zone(&list, zone.c_str(), "") != 0 || upd_context_add_file(&host, "big.bin") != 0) {
      return std::string("set-up failed: ") + upd_get_last_error_message();
    }
    std::string report = std::to_string(upd_context_download_files(&host, &list)) + "\n";
    for (fs::directory_iterator it(repo()), end; it != end; ++it) {
      if (it->path().filename() != "repository.lock") report += it->path().filename().string() + ";";
    }
    return report + "\n" + upd_get_last_error_message();
  };
  for (const std::string& zone : {"file://" + served.string(), "http://" + nginx.address()}) {
    SCOPED_TRACE(zone);
    fs::remove_all(repo());
    fs::create_directories(repo());
    EXPECT_EQ("0\nbig.bin;\noperation successful", download(zone));
    EXPECT_EQ(k_max_document_size + 1, fs::file_size(repo() / "big.bin"));
    EXPECT_EQ("head", read_file(repo() / "big.bin").substr(0, 4));

    fs::remove_all(repo());
    fs::create_directories(repo());
    const test_support::small_disk_run_t run = test_support::run_on_small_disk(repo(), [&] { return download(zone); });
    std::istringstream lines(run.report);
    std::string code, left;
    std::getline(lines, code);
    std::getline(lines, left);
    EXPECT_NE("0", code) << run.report;
    EXPECT_EQ("", left) << run.report;
    EXPECT_TRUE(test_support::has_tag_value(run.report, "Write file error: " + run.full_text)) << run.report;
  }
}

TEST_F(NameLists, VersionsOverNginx) {
  test_support::use_test_network_environment();
  fs::create_directories(tmp / "nginx");
  test_support::nginx_server_t nginx(tmp / "zone", tmp / "nginx");
  REQUIRE_SERVER(nginx.running(), nginx.failure());
  zones.push_back(create_zone_from_uri("http://" + nginx.address(), ""));
  std::string text;
  EXPECT_EQ(0, result_code([&] { text = context.get_versions_list(zones); }));
  EXPECT_EQ("1.0;2.0;", text);
  EXPECT_NE(std::string::npos, nginx.access_log(1).find("GET /versions.xml"));
  expect_no_leftovers();
}

}  // namespace
