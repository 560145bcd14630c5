// The files of a download phase fetched ahead on a second connection, over
// nginx and the fault server: what the phase takes and what it fetches
// itself, patch files among them, a failed transfer handed over with its lines and its error, an
// earlier run's temporary file, a damaged file, and whole phases whose
// order, log, progress, records and requests stay those of one connection.
#include "engine/transfers/download-ahead.hpp"

#include <atomic>
#include <cctype>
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
#include "support/zone-error-text.hpp"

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

// The records of every file, as a phase's list holds them.
file_list_t make_records() {
  file_list_t records;
  for (size_t i = 0; i < k_files; ++i) {
    file_info_t f;
    f.name = name_of(i);
    f.size = content_of(i).size();
    f.set_hash(hash_of(content_of(i)));
    f.status = file_status_t::to_download;
    records.push_back(f);
  }
  return records;
}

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

class DownloadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < k_files; ++i) {
      fs::create_directories((root() / "pub" / name_of(i)).parent_path());
      write_file(root() / "pub" / name_of(i), content_of(i));
    }
    records = make_records();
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
  bool take(download_ahead_t& ahead, size_t i, taken_file_t* out = nullptr) {
    taken_file_t taken;
    const bool done = ahead.take(records[i], name_of(i), destination(i), taken);
    if (out != nullptr) *out = std::move(taken);
    return done;
  }

  test_support::temp_dir_t dir;
  file_list_t records;
  std::vector<file_info_t*> entries;
  upd_context_t ctx;
  second_connection_t connection;
  int saved_threshold = 0;
};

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
  taken_file_t taken;
  ASSERT_TRUE(take(ahead, 1, &taken));
  EXPECT_EQ("http://" + server.address() + "/pub/" + name_of(1), taken.source);
  EXPECT_EQ(hash_of(content_of(1)), taken.actual_hash);
  EXPECT_FALSE(taken.error);
  // Complete in the temporary file the phase would have written.
  EXPECT_EQ(content_of(1), read_file(temp_of(1)));
  EXPECT_FALSE(fs::exists(destination(1)));
  // Taken once only.
  EXPECT_FALSE(take(ahead, 1));
  // A file asked for under another name or place is not this one.
  EXPECT_FALSE(ahead.take(records[2], "other/" + name_of(2), destination(2), taken));
  EXPECT_FALSE(fs::exists(temp_of(2)));
  EXPECT_TRUE(take(ahead, 3));

  // What the phase never took goes at stop; what it took is its own.
  ahead.stop();
  const std::vector<std::string> left = temporary_files(repo());
  EXPECT_EQ((std::set<std::string>{temp_of(1).lexically_relative(repo()).string(),
                                   temp_of(3).lexically_relative(repo()).string()}),
            std::set<std::string>(left.begin(), left.end()));
}

// Lists appended while the step prepares are fetched whole before the
// phase begins, its first file included; the phase then takes them in its
// order. An entry that names another hash or size by the time the phase
// asks is not the file fetched: the phase fetches it itself, and nothing
// of the old one stays.
TEST_F(DownloadAhead, ListsAppendedBeforeThePhaseAreFetchedAndTakenOnlyAsTheyStand) {
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  const size_t half = k_files / 2;
  std::vector<file_info_t*> first(entries.begin(), entries.begin() + half);
  std::vector<file_info_t*> second(entries.begin() + half, entries.end());
  download_ahead_t ahead(connection);
  ahead.fetch_for(*zone);
  ahead.append({&first, "", repo()});
  // What is read of a list stays here: the list may go.
  first.clear();
  ahead.append({&second, "", repo()});
  server.access_log(k_files);
  for (size_t i = 0; i < k_files; ++i) EXPECT_TRUE(fs::exists(temp_of(i))) << name_of(i);
  EXPECT_TRUE(ahead.running());

  ahead.begin_phase();
  EXPECT_TRUE(take(ahead, 0));
  const fs::path changed_temp = temp_of(5);
  records[5].set_hash(hash_of("other bytes"));
  records[6].size += 1;
  EXPECT_TRUE(take(ahead, 4));
  EXPECT_FALSE(take(ahead, 5));
  EXPECT_FALSE(take(ahead, 6));
  EXPECT_FALSE(fs::exists(changed_temp));
  EXPECT_TRUE(take(ahead, 7));
  ahead.stop();
  EXPECT_FALSE(ahead.running());
  // What was taken is the phase's; the rest went at stop.
  const std::vector<std::string> left = temporary_files(repo());
  std::set<std::string> taken;
  for (size_t i : {0, 4, 7}) taken.insert(temp_of(i).lexically_relative(repo()).string());
  EXPECT_EQ(taken, std::set<std::string>(left.begin(), left.end()));
}

// A list of thousands of files, as a sync has: what the phase has passed
// goes from here as it goes on, and each file is still found by its record
// and taken with its bytes and hash after thousands went before it.
TEST_F(DownloadAhead, ThousandsOfFilesAreTakenInOrderWhileThePassedOnesGo) {
  const size_t count = 3000;
  file_list_t many;
  for (size_t i = 0; i < count; ++i) {
    file_info_t f;
    // (Names long enough to fill more than one chunk of names.)
    f.name = "many/" + std::to_string(i % 10) + "/file" + std::to_string(i) + "-" + std::string(60, 'n');
    fs::create_directories((root() / "pub" / f.name).parent_path());
    write_file(root() / "pub" / f.name, "bytes of file " + std::to_string(i));
    f.size = fs::file_size(root() / "pub" / f.name);
    f.set_hash(hash_of(read_file(root() / "pub" / f.name)));
    f.status = file_status_t::to_download;
    many.push_back(f);
  }
  std::vector<file_info_t*> list;
  for (file_info_t& f : many) list.push_back(&f);
  const auto temp = [&](size_t i) { return transfer_temp_file(repo() / many[i].name, many[i].hash()); };
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(connection);
  ahead.fetch_for(*zone);
  ahead.append({&list, "", repo()});
  // Before the phase every file is fetched, one after the other.
  while (!fs::exists(temp(count - 1))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ahead.begin_phase();

  std::set<std::string> kept;
  for (size_t i = 0; i < count; ++i) {
    // Every seventh file the phase passes by, as it does a file it skips.
    if (i % 7 == 3) continue;
    taken_file_t taken;
    ASSERT_TRUE(ahead.take(many[i], many[i].name, repo() / many[i].name, taken)) << many[i].name;
    EXPECT_EQ(many[i].hash(), taken.actual_hash) << many[i].name;
    EXPECT_EQ("bytes of file " + std::to_string(i), read_file(temp(i)));
    kept.insert(temp(i).lexically_relative(repo()).string());
    // A file the phase has passed, taken or not, is not taken any more.
    if (i % 500 == 1) {
      EXPECT_FALSE(ahead.take(many[i - 1], many[i - 1].name, repo() / many[i - 1].name, taken));
    }
  }
  ahead.stop();
  const std::vector<std::string> left = temporary_files(repo());
  EXPECT_EQ(kept, std::set<std::string>(left.begin(), left.end()));
}

// A component's patch files come after its lists, on the same terms: those
// flagged for download are fetched before the phase, one not flagged is not
// asked for, each is taken by its own patch record as it stands when the
// phase asks (a file record of the same name is no key of it), and what is
// not taken goes at stop.
TEST_F(DownloadAhead, PatchFilesAreFetchedAfterTheListsAndTakenByTheirRecords) {
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  const size_t half = k_files / 2;
  const size_t unflagged = half + 1;
  std::vector<file_info_t*> files(entries.begin(), entries.begin() + half);
  patch_list_t patches;
  for (size_t i = half; i < k_files; ++i) {
    patches.push_back({name_of(i), content_of(i).size(), hash_of(content_of(i)), "", i != unflagged});
  }
  const auto patch = [&](size_t i) -> patch_info_t& { return patches[i - half]; };
  download_ahead_t ahead(connection);
  ahead.fetch_for(*zone);
  ahead.append({&files, "", repo()});
  ahead.append({nullptr, "", repo(), &patches});
  const std::string asked = server.access_log(k_files - 1);
  EXPECT_EQ(std::string::npos, asked.find("/pub/" + name_of(unflagged)));
  for (size_t i = 0; i < k_files; ++i) EXPECT_EQ(i != unflagged, fs::exists(temp_of(i))) << name_of(i);

  ahead.begin_phase();
  EXPECT_TRUE(take(ahead, 0));
  taken_file_t taken;
  EXPECT_FALSE(ahead.take(records[half], name_of(half), destination(half), taken));
  ASSERT_TRUE(ahead.take(patch(half), name_of(half), destination(half), taken));
  EXPECT_EQ(hash_of(content_of(half)), taken.actual_hash);
  EXPECT_FALSE(taken.error);
  EXPECT_EQ(content_of(half), read_file(temp_of(half)));
  EXPECT_FALSE(ahead.take(patch(unflagged), name_of(unflagged), destination(unflagged), taken));
  const fs::path changed_temp = temp_of(half + 2);
  patch(half + 2).size += 1;
  EXPECT_FALSE(ahead.take(patch(half + 2), name_of(half + 2), destination(half + 2), taken));
  EXPECT_FALSE(fs::exists(changed_temp));
  EXPECT_TRUE(ahead.take(patch(half + 3), name_of(half + 3), destination(half + 3), taken));
  ahead.stop();
  const std::vector<std::string> left = temporary_files(repo());
  std::set<std::string> kept;
  for (size_t i : {size_t{0}, half, half + 3}) kept.insert(temp_of(i).lexically_relative(repo()).string());
  EXPECT_EQ(kept, std::set<std::string>(left.begin(), left.end()));
}

// The second connection carries one transfer at a time for whichever
// worker holds its turn: a worker's cancel cuts only a transfer of its own,
// the cut ends with the turn, and a worker that is to end stops waiting.
TEST_F(DownloadAhead, ASecondConnectionsTurnIsHeldByOneWorkerAndCancelledByItAlone) {
  const std::unique_ptr<http_zone_t> zone = make_zone("127.0.0.1:9");
  http_zone_t* beside = connection.beside(*zone);
  ASSERT_NE(nullptr, beside);
  int meta = 0, files = 0;
  std::atomic<bool> go_on{false}, quit{true};
  ASSERT_TRUE(connection.take_turn(&meta, true, go_on));
  connection.cancel(&files);
  EXPECT_FALSE(beside->cancel.load());
  // Another worker that is to end does not wait for the turn.
  EXPECT_FALSE(connection.take_turn(&files, false, quit));
  EXPECT_FALSE(connection.take_turn(&files, true, quit));
  connection.cancel(&meta);
  EXPECT_TRUE(beside->cancel.load());
  connection.end_turn(&files);
  EXPECT_TRUE(beside->cancel.load());
  connection.end_turn(&meta);
  EXPECT_FALSE(beside->cancel.load());
  ASSERT_TRUE(connection.take_turn(&files, false, go_on));
  connection.end_turn(&files);
  EXPECT_EQ(beside, connection.beside(*zone));
}

// Every connection of a step sends the request header lines of the step's
// zone in their order: once a redirect has rebuilt them in the order of
// their keys, a file fetched ahead carries them so too.
TEST_F(DownloadAhead, AFileFetchedAheadSendsTheHeaderLinesOfTheStepsOwnRequests) {
  for (size_t i = 0; i < k_files; ++i) {
    fs::create_directories((root() / "cdn" / "pub" / name_of(i)).parent_path());
    fs::copy_file(root() / "pub" / name_of(i), root() / "cdn" / "pub" / name_of(i));
  }
  for (const char* folder : {"pub", "cdn/pub"}) write_file(root() / folder / "first.bin", "the step's own file");
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  server.set_rules("{\"/pub/first.bin\": {\"kind\": \"redirect\", \"location\": \"http://" + server.address() +
                   "/cdn\"}}");
  ctx.system_hash = "SYSHASH42";
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  ASSERT_TRUE(zone->download_file("first.bin", repo() / "first.bin", "", 0));
  download_ahead_t ahead(*zone, lists(), connection);
  wait_for_request(server, "/cdn/pub/" + name_of(1));
  ahead.stop();

  const std::vector<test_support::recorded_request_t> requests = server.requests();
  const auto find = [&](const std::string& target) {
    for (const auto& r : requests)
      if (r.target == target) return r;
    ADD_FAILURE() << "no request for " << target;
    return test_support::recorded_request_t();
  };
  const test_support::recorded_request_t own = find("/cdn/pub/first.bin");
  const test_support::recorded_request_t ahead_of_it = find("/cdn/pub/" + name_of(1));
  EXPECT_NE(own.connection, ahead_of_it.connection);
  const std::vector<std::string> rebuilt = {"Cache-Control: no-cache", "Connection: Keep-Alive", "Pragma: no-cache",
                                            "X-Vantu-Flags: CDN", "X-Vantu-SysHash: SYSHASH42"};
  EXPECT_EQ(rebuilt, own.own_lines());
  EXPECT_EQ(rebuilt, ahead_of_it.own_lines());
  EXPECT_EQ(own.header("User-Agent"), ahead_of_it.header("User-Agent"));
}

// The zone fails a transfer made ahead: the phase gets the failure with the
// lines its own transfer would have logged, and nothing of the file stays.
TEST_F(DownloadAhead, AFailedTransferComesWithItsLinesAndItsError) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  server.set_rules("{\"/pub/" + name_of(1) + "\": {\"kind\": \"status\", \"status\": 404}}");
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  wait_for_request(server, "/pub/" + name_of(2));

  EXPECT_FALSE(take(ahead, 0));
  taken_file_t taken;
  ASSERT_TRUE(take(ahead, 1, &taken));
  ASSERT_TRUE(taken.error);
  EXPECT_EQ("404-not found", test_support::zone_error_text([&] { std::rethrow_exception(taken.error); }));
  ASSERT_FALSE(taken.lines.empty());
  EXPECT_EQ(common::level::info, taken.lines[0].level);
  EXPECT_EQ("[ Loader ] Download file http://" + server.address() + "/pub/" + name_of(1) + " to " +
                destination(1).string(),
            taken.lines[0].text);
  EXPECT_FALSE(fs::exists(temp_of(1)));
  EXPECT_EQ(1u, requests_for(server, "/pub/" + name_of(1)));
  ahead.stop();
}

TEST_F(DownloadAhead, AnEarlierRunsTemporaryFileAndADamagedFileGoToThePhase) {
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
  // The damaged file comes with the hash of what arrived, for the phase's
  // own check to refuse.
  taken_file_t taken;
  ASSERT_TRUE(take(ahead, 3, &taken));
  EXPECT_FALSE(taken.error);
  EXPECT_NE(hash_of(content_of(3)), taken.actual_hash);
  EXPECT_EQ(content_of(3).size(), fs::file_size(temp_of(3)));
  ahead.stop();
}

// A file that the phase passes by while it is under way here is not kept
// for the phase once it has arrived: its temporary file goes, and nothing
// of it is taken.
TEST_F(DownloadAhead, AFilePassedByWhileUnderWayIsNotKept) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  // The second file stays under way until the phase's own first request.
  server.set_rules("{\"/pub/" + name_of(1) + "\": {\"kind\": \"hold\", \"until\": \"/pub/" + name_of(0) + "\"}}");
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  wait_for_request(server, "/pub/" + name_of(1));

  EXPECT_FALSE(take(ahead, 0));
  // The phase goes on to the third file, passing the second by.
  EXPECT_FALSE(take(ahead, 2));
  const std::unique_ptr<http_zone_t> own = make_zone(server.address());
  fs::create_directories(destination(0).parent_path());
  EXPECT_TRUE(own->download_file(name_of(0), destination(0), hash_of(content_of(0)), content_of(0).size()));
  // The fourth file is the phase's own, the fifth comes once the second has ended.
  wait_for_request(server, "/pub/" + name_of(4));
  EXPECT_FALSE(fs::exists(temp_of(1)));
  EXPECT_FALSE(take(ahead, 1));
  ahead.stop();
}

// The hash is part of the temporary file's name. A text that is not
// hexadecimal is the phase's to refuse before it writes anything; here it
// would name a file outside the repository, through a folder the zone can
// have made. Hexadecimal digits in either case are still fetched ahead.
TEST_F(DownloadAhead, AHashThatIsNotHexadecimalIsLeftToThePhase) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  records[1].set_hash("00/../../../outside/planted");
  fs::create_directories(destination(1).parent_path() / (destination(1).filename().string() + ".cache;00"));
  fs::create_directories(dir / "outside");
  std::string upper = hash_of(content_of(2));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  records[2].set_hash(upper);
  const std::unique_ptr<http_zone_t> zone = make_zone(server.address());
  download_ahead_t ahead(*zone, lists(), connection);
  // The fetches ahead have passed the second file once the fourth is asked for.
  wait_for_request(server, "/pub/" + name_of(3));

  EXPECT_EQ(0u, requests_for(server, "/pub/" + name_of(1)));
  EXPECT_FALSE(fs::exists(dir / "outside" / "planted"));
  EXPECT_FALSE(take(ahead, 0));
  EXPECT_FALSE(take(ahead, 1));
  taken_file_t taken;
  ASSERT_TRUE(take(ahead, 2, &taken));
  EXPECT_EQ(hash_of(content_of(2)), taken.actual_hash);
  EXPECT_EQ(content_of(2), read_file(transfer_temp_file(destination(2), upper)));
  ahead.stop();
  EXPECT_FALSE(fs::exists(dir / "outside" / "planted"));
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

// A download phase of every file over a web server into a repository of
// its own, as a host meets it.
struct phase_t {
  phase_t(const fs::path& repository, const std::string& address) : repo(repository) {
    ctx.global_files = make_records();
    for (uint32_t i = 0; i < ctx.global_files.size(); ++i) ctx.global_to_download.push_back(i);
    fs::create_directories(repo);
    test_support::reset_repodb(ctx.repodb);
    ctx.repository_dir = repo.string();
    ctx.version = "12";
    ctx.repodb.load(repo.string());
    ctx.callbacks.progress = record_progress;
    ctx.callbacks.user_data = &reports;
    zone.reset(static_cast<http_zone_t*>(create_zone_from_uri("http://" + address, "pub")));
    zone->bind(ctx.zone_settings());
    for (size_t i = 0; i < k_files; ++i) bytes += content_of(i).size();
  }
  ~phase_t() { test_support::reset_repodb(ctx.repodb); }

  // The error text of the phase, "" when it succeeds; the log lines it
  // leaves at info level and above are in `lines`.
  std::string run(int threshold) {
    test_support::log_capture_t log;
    g_logger.threshold = threshold;
    const std::string error =
        test_support::zone_error_text([&] { ctx.download_all(*zone, ctx, ctx.components, bytes, &connection); });
    for (const auto& r : log.records) {
      if (r.level <= common::level::info) lines.push_back(r.text);
    }
    return error;
  }

  fs::path repo;
  upd_context_t ctx;
  // The phase's records: the global files, every one pending.
  const file_list_t& records = ctx.global_files;
  second_connection_t connection;
  std::unique_ptr<http_zone_t> zone;
  std::vector<report_t> reports;
  std::vector<std::string> lines;
  uint64_t bytes = 0;
};

TEST_F(DownloadAhead, APhaseFetchesEveryFileOnceInItsOrderOverTwoConnections) {
  test_support::nginx_server_t server(root(), dir / "nginx");
  REQUIRE_SERVER(server.running(), server.failure());
  phase_t phase(repo(), server.address());
  ASSERT_EQ("", phase.run(common::level::debug_short));

  std::vector<std::string> expected_lines;
  for (size_t i = 0; i < k_files; ++i) {
    expected_lines.push_back("[ Loader ] Download file http://" + server.address() + "/pub/" + name_of(i) + " to " +
                             destination(i).string());
    expected_lines.push_back("( " + std::to_string(content_of(i).size()) + " bytes )");
  }
  EXPECT_EQ(expected_lines, phase.lines);
  std::vector<std::string> started;
  for (const report_t& r : phase.reports) {
    if (started.empty() || started.back() != r.file) started.push_back(r.file);
    EXPECT_EQ(phase.bytes, r.total);
    EXPECT_LE(r.done, r.total);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < k_files; ++i) names.push_back(name_of(i));
  EXPECT_EQ(names, started);
  ASSERT_FALSE(phase.reports.empty());
  EXPECT_EQ(phase.bytes, phase.reports.back().done);
  for (size_t i = 0; i < k_files; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(content_of(i), read_file(destination(i)));
    EXPECT_EQ(file_status_t::downloaded, phase.records[i].status);
    const auto it = phase.ctx.repodb.by_hash().find(phase.records[i].hash());
    ASSERT_NE(phase.ctx.repodb.by_hash().end(), it);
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

// A file the zone fails in the middle of the list ends the phase as over
// one connection (the log showing every request keeps the fetches ahead
// off): the same error, the same lines, the same files in place, the
// failing file asked for once, and no temporary file left, also of the
// files fetched ahead.
TEST_F(DownloadAhead, AFailingFileEndsThePhaseAsOverOneConnection) {
  test_support::fault_server_t server(root(), dir / "fault");
  REQUIRE_SERVER(server.running(), server.failure());
  const size_t failing = 9;
  const std::string target = "/pub/" + name_of(failing);
  const char* const faults[] = {R"({"kind": "status", "status": 404})", R"({"kind": "drop", "after": 100})",
                                R"({"kind": "oversize", "extra": 64})", R"({"kind": "corrupt"})"};
  // Both runs fill the same folder, so that their lines compare.
  const fs::path folder = dir / "phase";
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    server.set_rules("{\"" + target + "\": " + fault + "}");
    server.clear_requests();
    std::string alone_error;
    std::vector<std::string> alone_lines;
    {
      phase_t alone(folder, server.address());
      alone_error = alone.run(common::level::debug);
      alone_lines = alone.lines;
    }
    EXPECT_NE("", alone_error);
    EXPECT_EQ(1u, requests_for(server, target));
    fs::remove_all(folder);

    server.clear_requests();
    phase_t ahead(folder, server.address());
    EXPECT_EQ(alone_error, ahead.run(common::level::debug_short));
    EXPECT_EQ(alone_lines, ahead.lines);
    EXPECT_EQ(1u, requests_for(server, target));
    for (size_t i = 0; i < k_files; ++i) {
      EXPECT_EQ(i < failing, fs::exists(folder / name_of(i))) << name_of(i);
    }
    EXPECT_TRUE(temporary_files(folder).empty());
    fs::remove_all(folder);
  }
}

}  // namespace
