// The files of a download phase fetched ahead on a second connection, over
// nginx and the fault server: what the phase takes and what it fetches
// itself, a transfer that stands still, an earlier run's temporary file, a
// damaged file, and a whole phase whose order, log, progress and records
// stay those of one connection.
#include "engine/transfers/download-ahead.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "engine/model/context.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/http-zone.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/http-servers.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::temporary_files;
using test_support::write_file;

namespace {

const size_t k_files = 24;

std::string hash_of(const std::string& content) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(content.data(), content.size(), text);
  return text;
}

std::string name_of(size_t i) { return "dir" + std::to_string(i % 3) + "/f" + std::to_string(100 + i) + ".bin"; }

// Distinct contents of a few kilobytes.
std::string content_of(size_t i) {
  std::string text;
  for (size_t n = 0; text.size() < 1000 + 700 * i; ++n) text += "file " + std::to_string(i) + " line " + std::to_string(n) + "\n";
  return text;
}

class DownloadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < k_files; ++i) {
      file_info_t f;
      f.name = name_of(i);
      f.size = content_of(i).size();
      f.set_hash(hash_of(content_of(i)));
      f.status = file_status_t::to_download;
      records.push_back(f);
      fs::create_directories((root() / "pub" / name_of(i)).parent_path());
      write_file(root() / "pub" / name_of(i), content_of(i));
    }
    for (file_info_t& f : records) entries.push_back(&f);
    fs::create_directories(repo());
    fs::create_directories(dir / "fault");
    fs::create_directories(dir / "nginx");
    test_support::reset_repodb(ctx.repodb);
    // The fetches ahead stay off while the log shows every request.
    saved_threshold = g_logger.threshold;
    g_logger.threshold = common::level::debug_short;
  }
  void TearDown() override {
    g_logger.threshold = saved_threshold;
    test_support::reset_repodb(ctx.repodb);
  }

  fs::path root() const { return dir / "root"; }
  fs::path repo() const { return dir / "repo"; }
  fs::path destination(size_t i) const { return repo() / name_of(i); }
  fs::path temp_of(size_t i) const { return transfer_temp_file(destination(i), hash_of(content_of(i))); }

  std::unique_ptr<http_zone_t> make_zone(const std::string& address) {
    std::unique_ptr<http_zone_t> zone(static_cast<http_zone_t*>(create_zone_from_uri("http://" + address, "pub")));
    zone->bind(ctx.zone_settings());
    return zone;
  }
  std::vector<ahead_list_t> lists() { return {{&entries, "", repo()}}; }
  bool take(download_ahead_t& ahead, size_t i, std::string* source = nullptr) {
    std::string text;
    const bool taken = ahead.take(records[i], name_of(i), destination(i), text);
    if (source != nullptr) *source = text;
    return taken;
  }

  test_support::temp_dir_t dir;
  file_list_t records;
  std::vector<file_info_t*> entries;
  upd_context_t ctx;
  second_connection_t connection;
  int saved_threshold = 0;
};

// Requests of one path that the fault server has seen.
size_t requests_for(const test_support::fault_server_t& server, const std::string& target) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
  return n;
}

// Waits until the fault server has seen a request for the path, however
// long the machine takes.
void wait_for_request(const test_support::fault_server_t& server, const std::string& target) {
  while (requests_for(server, target) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(DownloadAhead, ThePhaseTakesWhatArrivedAndFetchesTheFirstFileItself) {
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  // Before the phase asks for anything, every file but the first is fetched.
  const std::string asked = server.access_log(k_files - 1);
  EXPECT_EQ(std::string::npos, asked.find("/pub/" + name_of(0)));

  // The first file is left to the phase's own connection.
  EXPECT_FALSE(take(ahead, 0));
  std::string source;
  ASSERT_TRUE(take(ahead, 1, &source));
  EXPECT_EQ("http://" + server.address() + "/pub/" + name_of(1), source);
  // Complete in the temporary file the phase would have written.
  EXPECT_EQ(content_of(1), read_file(temp_of(1)));
  EXPECT_FALSE(fs::exists(destination(1)));
  // Taken once only.
  EXPECT_FALSE(take(ahead, 1));
  // A file asked for under another name or place is not this one.
  EXPECT_FALSE(ahead.take(records[2], "other/" + name_of(2), destination(2), source));
  EXPECT_FALSE(fs::exists(temp_of(2)));
  EXPECT_TRUE(take(ahead, 3));

  // What the phase never took goes at stop; what it took is its own.
  ahead.stop();
  const std::vector<std::string> left = temporary_files(repo());
  EXPECT_EQ((std::set<std::string>{temp_of(1).lexically_relative(repo()).string(),
                                   temp_of(3).lexically_relative(repo()).string()}),
            std::set<std::string>(left.begin(), left.end()));
}

TEST_F(DownloadAhead, AFileThatStandsStillIsCutShortAndLeftToThePhase) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  server.set_rules("{\"/pub/" + name_of(1) + "\": {\"kind\": \"stall\", \"after\": 100, \"seconds\": 30}}");
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  wait_for_request(server, "/pub/" + name_of(1));

  EXPECT_FALSE(take(ahead, 0));
  // Waited for while it moves, then given up: the phase fetches it.
  EXPECT_FALSE(take(ahead, 1));
  EXPECT_FALSE(fs::exists(temp_of(1)));
  // The connection goes on past the file now left to the phase.
  wait_for_request(server, "/pub/" + name_of(3));
  EXPECT_TRUE(take(ahead, 3));
  EXPECT_EQ(0u, requests_for(server, "/pub/" + name_of(2)));
  ahead.stop();
}

TEST_F(DownloadAhead, AnEarlierRunsTemporaryFileAndADamagedFileAreLeftToThePhase) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  server.set_rules("{\"/pub/" + name_of(3) + "\": {\"kind\": \"corrupt\"}}");
  // What an interrupted run left of the second file, for the phase to continue.
  fs::create_directories(temp_of(1).parent_path());
  write_file(temp_of(1), content_of(1).substr(0, 500));
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  wait_for_request(server, "/pub/" + name_of(4));

  EXPECT_FALSE(take(ahead, 0));
  EXPECT_FALSE(take(ahead, 1));
  EXPECT_EQ(content_of(1).substr(0, 500), read_file(temp_of(1)));
  EXPECT_EQ(0u, requests_for(server, "/pub/" + name_of(1)));
  EXPECT_TRUE(take(ahead, 2));
  // The damaged file is not handed over, and nothing of it stays.
  EXPECT_FALSE(take(ahead, 3));
  EXPECT_FALSE(fs::exists(temp_of(3)));
  ahead.stop();
}

TEST_F(DownloadAhead, NothingIsFetchedAheadFromADirectoryOrThroughAProxy) {
  file_zone_t directory(root().string() + "/pub");
  directory.bind(ctx.zone_settings());
  download_ahead_t from_directory(directory, lists(), connection);
  EXPECT_FALSE(take(from_directory, 1));

  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  zone_settings_t settings = ctx.zone_settings();
  settings.proxy_address = server.address();
  zone->bind(settings);
  download_ahead_t through_proxy(*zone, lists(), connection);
  EXPECT_FALSE(take(through_proxy, 1));
  through_proxy.stop();
  EXPECT_TRUE(server.requests().empty());
}

// One progress report as the host saw it.
struct report_t {
  std::string file;
  uint64_t total, done;
};

void record_progress(void* user_data, int code, const void* info) {
  if (code != UPD_PROGRESS_TRANSFER) return;
  const auto* t = static_cast<const upd_transfer_info_t*>(info);
  static_cast<std::vector<report_t>*>(user_data)->push_back({t->file ? t->file : "", t->total, t->done});
}

// The download phase over a web server as a host meets it: with the files
// fetched ahead it shows what a single connection would, every file once.
class DownloadAheadPhase : public DownloadAhead {
 protected:
  void SetUp() override {
    DownloadAhead::SetUp();
    ctx.repository_dir = repo().string();
    ctx.version = "12";
    ctx.repodb.load(repo().string());
    ctx.global_to_download = entries;
    ctx.callbacks.progress = record_progress;
    ctx.callbacks.user_data = &reports;
    for (size_t i = 0; i < k_files; ++i) bytes += content_of(i).size();
  }
  // The "Download file" lines of the phase, in order.
  static std::vector<std::string> download_lines(const test_support::log_capture_t& log) {
    std::vector<std::string> out;
    for (const std::string& text : log.texts()) {
      if (text.compare(0, 25, "[ Loader ] Download file ") == 0) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> expected_lines(const std::string& address, size_t count) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      out.push_back("[ Loader ] Download file http://" + address + "/pub/" + name_of(i) + " to " +
                    destination(i).string());
    }
    return out;
  }

  uint64_t bytes = 0;
  std::vector<report_t> reports;
};

TEST_F(DownloadAheadPhase, EveryFileOnceInListOrderOverTwoConnections) {
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  test_support::log_capture_t log;
  g_logger.threshold = common::level::debug_short;
  ctx.download_all(*zone, bytes, &connection);

  EXPECT_EQ(expected_lines(server.address(), k_files), download_lines(log));
  std::vector<std::string> started;
  for (const report_t& r : reports) {
    if (started.empty() || started.back() != r.file) started.push_back(r.file);
    EXPECT_EQ(bytes, r.total);
    EXPECT_LE(r.done, r.total);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < k_files; ++i) names.push_back(name_of(i));
  EXPECT_EQ(names, started);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(bytes, reports.back().done);
  for (size_t i = 0; i < k_files; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(content_of(i), read_file(destination(i)));
    EXPECT_EQ(file_status_t::downloaded, records[i].status);
    const auto it = ctx.repodb.by_hash().find(records[i].hash());
    ASSERT_NE(ctx.repodb.by_hash().end(), it);
    EXPECT_EQ("/" + name_of(i), it->second.path);
  }
  EXPECT_TRUE(temporary_files(repo()).empty());

  // Each file asked for once; both connections carried files.
  std::istringstream lines(server.access_log(k_files));
  std::map<std::string, int> asked;
  std::set<std::string> connections;
  for (std::string serial, request; lines >> serial && std::getline(lines, request);) {
    if (request.find("/pub/") == std::string::npos) continue;
    ++asked[request];
    connections.insert(serial);
  }
  EXPECT_EQ(k_files, asked.size());
  for (const auto& a : asked) EXPECT_EQ(1, a.second) << a.first;
  EXPECT_EQ(2u, connections.size());
}

// A damaged file in the middle ends the phase with the phase's own error,
// as over one connection: the files before it are in place, nothing after
// it is, and no temporary file is left, also of files fetched ahead.
TEST_F(DownloadAheadPhase, ADamagedFileEndsThePhaseAndLeavesNoTemporaryFile) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  const size_t damaged = 9;
  server.set_rules("{\"/pub/" + name_of(damaged) + "\": {\"kind\": \"corrupt\"}}");
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  test_support::log_capture_t log;
  g_logger.threshold = common::level::debug_short;
  EXPECT_EQ("Wrong hash downloaded file!",
            test_support::error_text([&] { ctx.download_all(*zone, bytes, &connection); }));

  EXPECT_EQ(expected_lines(server.address(), damaged + 1), download_lines(log));
  EXPECT_TRUE(log.has(common::level::error,
                      "[ Loader ] file " + fs::path(name_of(damaged)).filename().string() +
                          " downloaded but has wrong hash!"));
  for (size_t i = 0; i < k_files; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(i < damaged, fs::exists(destination(i)));
  }
  EXPECT_TRUE(temporary_files(repo()).empty());
}

}  // namespace
