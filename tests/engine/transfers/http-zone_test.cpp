// The HTTP zone against the fault server and nginx: addresses, request
// headers, redirects, the proxy retry, status texts, resumption and stalls.
#include "engine/transfers/http-zone.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "common/utilities.hpp"
#include "engine/model/context.hpp"
#include "support/error-text.hpp"
#include "support/zone-error-text.hpp"
#include "support/http-servers.hpp"
#include "support/log-capture.hpp"
#include "support/small-disk.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using test_support::zone_error_text;
using test_support::log_capture_t;
using test_support::read_file;
using test_support::recorded_request_t;
using test_support::write_file;

namespace {

std::string hash_of(const std::string& content) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(content.data(), content.size(), text);
  return text;
}

// Reply header lines as libcurl hands them over, line ends included.
TEST(ReplyHeaders, LinesAreTrimmedKeptByFirstValueAndLookedUpWithoutCase) {
  http_base_t zone("zone.invalid");
  const char* const lines[] = {
      "HTTP/1.1 302 Found\r\n", "X-Old: gone\r\n",
      // A new status line starts a new reply.
      "HTTP/1.1 204 No Content\r\n", "x-vantu-location:\t http://cdn.example/a \r\n",
      "X-Vantu-Location: http://second.example/\r\n", "Empty:   \r\n", "no colon here\r\n",
      "  : nameless\r\n", "Content-Length: 0\r\n", "\r\n"};
  for (const char* line : lines) read_reply_header(zone, line, std::strlen(line));
  EXPECT_EQ("HTTP/1.1 204 No Content", zone.status_line);
  const std::map<std::string, std::string> expected = {{"x-vantu-location", "http://cdn.example/a"},
                                                       {"Content-Length", "0"}};
  EXPECT_EQ(expected, (std::map<std::string, std::string>(zone.reply_headers.begin(), zone.reply_headers.end())));
  ASSERT_NE(zone.reply_headers.end(), zone.reply_headers.find("X-VANTU-LOCATION"));
  EXPECT_EQ("http://cdn.example/a", zone.reply_headers.find("X-VANTU-LOCATION")->second);
  EXPECT_EQ(nullptr, redirect_refusal(zone, 0, 8));
}

// The name ends at the first colon; white space around the line, the name
// and the value goes, a short line is no status line.
TEST(ReplyHeaders, TheNameEndsAtTheFirstColonAndAShortLineStartsNoReply) {
  http_base_t zone("zone.invalid");
  const char* const lines[] = {" \tHTTP/1.1 200 OK \r\n", "HTTP\r\n", " Location : http://h:8/p?a=b:c \r\n",
                               "Via:1.1 a:b\r\n", "HTTP/"};
  for (const char* line : lines) read_reply_header(zone, line, std::strlen(line));
  EXPECT_EQ("HTTP/", zone.status_line);
  EXPECT_TRUE(zone.reply_headers.empty());
  read_reply_header(zone, lines[2], std::strlen(lines[2]));
  read_reply_header(zone, lines[3], std::strlen(lines[3]));
  const std::map<std::string, std::string> expected = {{"Location", "http://h:8/p?a=b:c"}, {"Via", "1.1 a:b"}};
  EXPECT_EQ(expected, (std::map<std::string, std::string>(zone.reply_headers.begin(), zone.reply_headers.end())));
  read_reply_header(zone, lines[0], std::strlen(lines[0]));
  EXPECT_EQ("HTTP/1.1 200 OK", zone.status_line);
}

class HttpZone : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "pub");
    fs::create_directories(dir_ / "repo");
    server = std::make_unique<test_support::fault_server_t>(root(), dir_.path());
    REQUIRE_SERVER(server->running(), server->failure());
    content = std::string(200000, 'c') + "end";
    write_file(root() / "pub" / "f.bin", content);
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path repo(const std::string& name) const { return dir_ / "repo" / name; }
  std::string base() const { return "http://" + server->address(); }

  // A zone on the fault server, bound to the context.
  std::unique_ptr<http_zone_t> make_zone(const std::string& prefix = "pub") {
    std::unique_ptr<http_zone_t> zone(static_cast<http_zone_t*>(create_zone_from_uri(base(), prefix)));
    zone->bind(context.zone_settings());
    return zone;
  }
  bool fetch(if_zone_t& zone, const std::string& name = "f.bin") {
    return zone.download_file(name, repo(name), hash_of(content), content.size());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.target);
    return out;
  }

  test_support::temp_dir_t dir_;
  std::unique_ptr<test_support::fault_server_t> server;
  upd_context_t context;
  std::string content;
};

TEST(HttpZoneAddress, BasePrefixAndNameJoinWithOneSlashUnlessAPartEndsTheJoin) {
  struct {
    const char* base;
    const char* prefix;
    const char* address;
  } rows[] = {
      {"h/", "/p", "http://h//p/f"},      {"h", "/p", "http://h/p/f"},     {"h", "p", "http://h/p/f"},
      {"h", "", "http://h/f"},            {"h?x=", "", "http://h?x=f"},    {"h?x=", "p/", "http://h?x=p/f"},
      {"h/", "p/", "http://h/p/f"},       {"h", "a=", "http://h/a=f"},
  };
  for (const auto& row : rows) {
    http_zone_t zone(row.base, row.prefix);
    EXPECT_EQ(row.address, zone.file_address("f")) << row.base << " + " << row.prefix;
  }
}

TEST(HttpZoneStatus, EveryStatusHasItsText) {
  struct {
    long status;
    const char* text;
  } rows[] = {
      {200, "200-Ok"}, {203, "203-Ok"}, {205, "205-Ok"}, {206, "206-Ok"},
      {204, "204-redirect to CDN without valid address"},
      {300, "300-file not exists"}, {307, "307-file not exists"}, {308, "308-unknown http error code"},
      {401, "401-unable to authorize"}, {402, "402-payment required"}, {403, "403-forbidden"},
      {404, "404-not found"}, {405, "405-file not exists"}, {406, "406-file not exists"},
      {407, "407-proxy authentication required"}, {408, "408-file not exists"}, {417, "417-file not exists"},
      {418, "418-unknown http error code"}, {450, "450-server database error"},
      {500, "500-internal server error"}, {507, "507-internal server error"}, {508, "508-unknown http error code"},
      {623, "623-incorrect email"}, {666, "666-Data Bases server error"}, {0, "0-unknown http error code"},
      {199, "199-unknown http error code"},
  };
  for (const auto& row : rows) EXPECT_STREQ(row.text, http_code_message(row.status));
  for (long good = 200; good <= 206; ++good) EXPECT_NO_THROW(if_zone_t::throw_if_bad_http_code(good));
  for (long bad : {199L, 207L, 404L}) {
    const std::string expected = http_code_message(bad);
    EXPECT_EQ(expected, zone_error_text([&] { if_zone_t::throw_if_bad_http_code(bad); }));
  }
}

TEST(HttpZoneLog, AddressesLoseTheirUserAndPassword) {
  EXPECT_EQ("http://***@b", address_for_log("http://user:secret@h:1/p?q=a@b"));
  EXPECT_EQ("http://***@h/p", address_for_log("http://user:se/cret@h/p"));
  EXPECT_EQ("***@h", address_for_log("u:p@h"));
}

TEST_F(HttpZone, RequestsCarryTheAgentAndTheHeaderLinesInOrderBeforeAndAfterARedirect) {
  context.system_hash = "SYSHASH42";
  fs::create_directories(root() / "cdn" / "pub");
  write_file(root() / "cdn" / "pub" / "f.bin", content);
  write_file(root() / "cdn" / "pub" / "g.bin", content);
  server->set_rules("{\"/pub/f.bin\": {\"kind\": \"redirect\", \"location\": \"" + base() + "/cdn\"}}");
  auto zone = make_zone();
  log_capture_t log;
  ASSERT_TRUE(fetch(*zone));
  EXPECT_EQ(content, read_file(repo("f.bin")));
  // The new base address stays for the next file.
  ASSERT_TRUE(fetch(*zone, "g.bin"));
  EXPECT_EQ(base() + "/cdn", zone->get_name());
  EXPECT_EQ(1, log.count(common::level::info, "[ Loader ] 204 code recieved; change url to: " + base() + "/cdn"));

  const auto requests = server->requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("/pub/f.bin", requests[0].target);
  EXPECT_EQ("/cdn/pub/f.bin", requests[1].target);
  EXPECT_EQ("/cdn/pub/g.bin", requests[2].target);
  const std::string agent = "VantuUpdate-" + common::get_updater_version() + " (linux: " + common::get_os_version() + ")";
  const std::vector<std::string> first = {"X-Vantu-SysHash: SYSHASH42", "X-Vantu-Flags: CDN", "Cache-Control: no-cache",
                                          "Pragma: no-cache", "Connection: Keep-Alive"};
  // After a redirect the list is rebuilt in the order of its keys.
  const std::vector<std::string> rebuilt = {"Cache-Control: no-cache", "Connection: Keep-Alive", "Pragma: no-cache",
                                            "X-Vantu-Flags: CDN", "X-Vantu-SysHash: SYSHASH42"};
  EXPECT_EQ(first, requests[0].own_lines());
  EXPECT_EQ(rebuilt, requests[1].own_lines());
  EXPECT_EQ(rebuilt, requests[2].own_lines());
  for (const auto& r : requests) {
    EXPECT_EQ("GET", r.method);
    EXPECT_EQ(agent, r.header("User-Agent"));
    EXPECT_EQ("", r.header("Range"));
  }
}

TEST_F(HttpZone, WithoutASystemHashItsLineIsLeftOut) {
  auto zone = make_zone();
  ASSERT_TRUE(fetch(*zone));
  const auto requests = server->requests();
  ASSERT_EQ(1u, requests.size());
  const std::vector<std::string> expected = {"X-Vantu-Flags: CDN", "Cache-Control: no-cache", "Pragma: no-cache",
                                             "Connection: Keep-Alive"};
  EXPECT_EQ(expected, requests[0].own_lines());
}

TEST_F(HttpZone, TheRedirectHeaderIsFoundWhateverItsCaseAndTheHeadersAfterIt) {
  // Only a line starting with "HTTP/" begins a new reply: a header without
  // a value after the location must not make the zone forget it.
  fs::create_directories(root() / "cdn" / "pub");
  write_file(root() / "cdn" / "pub" / "f.bin", content);
  server->set_rules("{\"/pub/f.bin\": {\"kind\": \"redirect\", \"header\": \"x-vantu-location\", \"location\": \"" +
                    base() + "/cdn/\", \"then\": [[\"X-Empty\", \"\"], [\"NoColonValue\", \" \"]]}}");
  auto zone = make_zone();
  ASSERT_TRUE(fetch(*zone));
  const std::vector<std::string> expected = {"/pub/f.bin", "/cdn/pub/f.bin"};
  EXPECT_EQ(expected, targets());
}

TEST_F(HttpZone, RedirectsThatNameNoWebAddressOrNeverEndAreRefused) {
  struct {
    const char* rule;
    size_t requests;
    const char* log_reason;
  } rows[] = {
      {"{\"kind\": \"redirect\", \"location\": null}", 1, "Empty redirect header"},
      {"{\"kind\": \"redirect\", \"location\": \"ftp://127.0.0.1/x\"}", 1, "Redirect header names no web address"},
      {"{\"kind\": \"redirect\", \"location\": \"file:///etc\"}", 1, "Redirect header names no web address"},
      {"{\"kind\": \"redirect\", \"location\": \"BASE\"}", 9, "Too many redirects"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    std::string rule = row.rule;
    const size_t at = rule.find("BASE");
    if (at != std::string::npos) rule.replace(at, 4, base());
    server->clear_requests();
    server->set_rules("{\"/pub/f.bin\": " + rule + "}");
    auto zone = make_zone();
    write_file(repo("f.bin"), "kept");
    log_capture_t log;
    EXPECT_EQ("204-redirect to CDN without valid address", zone_error_text([&] { fetch(*zone); }));
    EXPECT_EQ(row.requests, server->requests().size());
    EXPECT_EQ(1, log.count(common::level::error, "[ Loader ] Update from " + zone->get_name() +
                                                     " failed due to HTTP error:" + row.log_reason));
    EXPECT_EQ("kept", read_file(repo("f.bin")));
  }
}

TEST_F(HttpZone, FailedRepliesNameTheirStatusAndTheirPagesNeverReachTheFile) {
  for (long status : {404L, 500L, 403L, 416L}) {
    SCOPED_TRACE(status);
    server->set_rules("{\"/pub/f.bin\": {\"kind\": \"status\", \"status\": " + std::to_string(status) + "}}");
    auto zone = make_zone();
    const fs::path temp = repo("f.bin.cache;x");
    log_capture_t log;
    const std::string expected = http_code_message(status);
    EXPECT_EQ(expected, zone_error_text([&] { zone->download_file_impl("f.bin", repo("f.bin"), temp, 0, false); }));
    EXPECT_EQ("", read_file(temp));
    EXPECT_EQ(1, log.count(common::level::error, "[ Loader ] Update failed due to HTTP error " +
                                                     std::to_string(status) + ": '" + expected + "'"));
  }
}

// The temporary file is made while the request is on its way: when it
// cannot be made, that transfer fails alone, and the zone's next one works.
TEST_F(HttpZone, ATemporaryFileThatCannotBeMadeFailsItsTransferAlone) {
  auto zone = make_zone();
  // On a kept connection, where the failed transfer leaves its reply unread.
  ASSERT_TRUE(fetch(*zone));
  fs::remove(repo("f.bin"));
  const fs::path temp = dir_ / "missing" / "f.bin.cache;x";
  const std::string error =
      zone_error_text([&] { zone->download_file_impl("f.bin", repo("f.bin"), temp, content.size(), false); });
  EXPECT_EQ(0u, error.find("Open file error: ")) << error;
  EXPECT_FALSE(fs::exists(temp.parent_path()));
  ASSERT_TRUE(fetch(*zone));
  EXPECT_EQ(content, read_file(repo("f.bin")));
}

TEST_F(HttpZone, ARangeAfterTheEndStartsTheFileAgain) {
  // A leftover as long as the file or longer, of a file fetched without a
  // listed size (a stopped run leaves such a metadata file): the 416 page
  // never reaches it, and the whole file is fetched once more.
  for (const std::string& leftover : {content, content + "more"}) {
    server->clear_requests();
    const fs::path temp = repo("f.bin.cache;x");
    write_file(temp, leftover);
    auto zone = make_zone();
    zone->download_file_impl("f.bin", repo("f.bin"), temp, 0, true);
    EXPECT_EQ(content, read_file(temp));
    const auto requests = server->requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=" + std::to_string(leftover.size()) + "-", requests[0].header("Range"));
    EXPECT_EQ("", requests[1].header("Range"));
  }
  // Through the verified download the file takes its place.
  write_file(repo("f.bin.cache;" + hash_of(content)), content);
  auto zone = make_zone();
  ASSERT_TRUE(zone->download_file("f.bin", repo("f.bin"), hash_of(content), 0));
  EXPECT_EQ(content, read_file(repo("f.bin")));
}

TEST_F(HttpZone, ACompleteLeftoverIsCheckedWithoutARequest) {
  write_file(repo("f.bin.cache;" + hash_of(content)), content);
  auto zone = make_zone();
  ASSERT_TRUE(fetch(*zone));
  EXPECT_EQ(content, read_file(repo("f.bin")));
  EXPECT_TRUE(server->requests().empty());

  // A complete but wrong leftover fails its check and is gone after it.
  write_file(repo("f.bin.cache;" + hash_of(content)), std::string(content.size(), 'w'));
  EXPECT_EQ("Wrong hash downloaded file!", zone_error_text([&] { fetch(*zone); }));
  EXPECT_FALSE(fs::exists(repo("f.bin.cache;" + hash_of(content))));
}

TEST_F(HttpZone, AnOversizedBodyStopsAtTheListedSize) {
  server->set_rules("{\"/pub/f.bin\": {\"kind\": \"oversize\", \"extra\": 100000}}");
  auto zone = make_zone();
  const fs::path temp = repo("f.bin.cache;x");
  EXPECT_EQ("file is larger than its listed size",
            zone_error_text([&] { zone->download_file_impl("f.bin", repo("f.bin"), temp, content.size(), false); }));
  EXPECT_LE(fs::file_size(temp), content.size());
}

class HttpProxy : public HttpZone {
 protected:
  void SetUp() override {
    HttpZone::SetUp();
    if (IsSkipped()) return;
    // The fault server is the proxy; the zone's own address is never dialled.
    context.proxy_address = base();
  }
  std::unique_ptr<http_zone_t> make_proxied_zone() {
    std::unique_ptr<http_zone_t> zone(static_cast<http_zone_t*>(create_zone_from_uri("http://zone.invalid", "pub")));
    zone->bind(context.zone_settings());
    return zone;
  }
};

TEST_F(HttpProxy, A407IsRetriedOnceWithNtlmWhenTheMethodIsLeftOpen) {
  struct {
    const char* method;
    int refusals;
    size_t requests;
    bool succeeds;
  } rows[] = {
      {"", 1, 2, true}, {"any", 1, 2, true}, {"any", 2, 2, false}, {"basic", 1, 1, false}, {"ntlm", 1, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " refused " + std::to_string(row.refusals));
    server->clear_requests();
    // Each row starts the count afresh under another path.
    const std::string name = "f" + std::to_string(&row - rows) + ".bin";
    write_file(root() / "pub" / name, content);
    server->set_rules("{\"/pub/" + name + "\": {\"kind\": \"proxy-auth\", \"times\": " +
                      std::to_string(row.refusals) + "}}");
    context.proxy_auth_method = row.method;
    auto zone = make_proxied_zone();
    const std::string failure = zone_error_text([&] { fetch(*zone, name); });
    if (row.succeeds) {
      EXPECT_EQ("", failure);
      // The 407 page did not reach the file.
      EXPECT_EQ(content, read_file(repo(name)));
    } else {
      EXPECT_EQ("407-proxy authentication required", failure);
    }
    const auto requests = server->requests();
    ASSERT_EQ(row.requests, requests.size());
    for (const auto& r : requests) EXPECT_EQ("http://zone.invalid/pub/" + name, r.target);
  }
}

TEST_F(HttpProxy, CredentialsAndAuthorizationValuesNeverReachTheLog) {
  context.proxy_user = "puser";
  context.proxy_password = "proxysecret";
  context.proxy_auth_method = "basic";
  std::unique_ptr<http_zone_t> zone(
      static_cast<http_zone_t*>(create_zone_from_uri("http://zuser:zonesecret@zone.invalid", "pub")));
  log_capture_t log;
  zone->bind(context.zone_settings());
  zone->print_settings();
  ASSERT_TRUE(fetch(*zone));
  const auto requests = server->requests();
  ASSERT_EQ(1u, requests.size());
  // Both secrets were sent, so the log had them to hide.
  EXPECT_NE("", requests[0].header("Authorization"));
  EXPECT_NE("", requests[0].header("Proxy-Authorization"));
  EXPECT_TRUE(log.contains("| Authorization: ***"));
  EXPECT_TRUE(log.contains("| Proxy-Authorization: ***"));
  EXPECT_TRUE(log.contains("http://***@zone.invalid"));
  for (const auto& line : log.records) {
    EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(requests[0].header("Authorization").substr(6))) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(requests[0].header("Proxy-Authorization").substr(6)))
        << line.text;
  }
}

// The server falls silent until the client hangs up, so only the stall
// check ends the transfer: with its own code, however slow the machine.
TEST_F(HttpZone, AStalledTransferEnds) {
  server->set_rules("{\"/pub/f.bin\": {\"kind\": \"stall\", \"after\": 1000}}");
  auto zone = make_zone();
  zone->stall_seconds = 1;
  const std::string failure = zone_error_text([&] { fetch(*zone); });
  EXPECT_TRUE(boost::starts_with(failure, "28-")) << failure;
  EXPECT_FALSE(fs::exists(repo("f.bin")));
}

TEST_F(HttpZone, ATricklingTransferIsGivenUpAsAStall) {
  // Two bytes a second keep a connection alive but serve nobody; the last
  // byte never comes, so only the stall check ends the transfer.
  server->set_rules("{\"/pub/f.bin\": {\"kind\": \"trickle\", \"rate\": 2}}");
  auto zone = make_zone();
  zone->stall_seconds = 2;
  log_capture_t log;
  const std::string failure = zone_error_text([&] { fetch(*zone); });
  EXPECT_TRUE(boost::starts_with(failure, "28-")) << failure;
  EXPECT_EQ(1, log.count(common::level::error, "[ Loader ] Transfer stalled: less than 1024 bytes/s for 2 s from " +
                                                   base() + "/pub/f.bin"))
      << log.all();
  EXPECT_FALSE(fs::exists(repo("f.bin")));
  EXPECT_FALSE(fs::exists(repo("f.bin.cache;" + hash_of(content))));
}

TEST_F(HttpZone, AZoneDocumentWithoutEndStopsAtTheDocumentSizeCap) {
  for (const char* kind : {"endless", "huge-length"}) {
    SCOPED_TRACE(kind);
    server->set_rules(std::string("{\"/pub/versions.xml\": {\"kind\": \"") + kind + "\"}}");
    auto zone = make_zone();
    write_file(repo("versions.xml"), "kept");
    try {
      zone->download_file("versions.xml", repo("versions.xml"), "", 0);
      ADD_FAILURE() << "no failure";
    } catch (const http_error& e) {
      // A transfer error: the zone loop goes on with the next zone.
      EXPECT_EQ("zone document versions.xml is larger than " + std::to_string(k_max_document_size) + " bytes",
                std::string(e.what()));
    }
    // Compared without printing: a failure would show the whole body.
    EXPECT_TRUE(read_file(repo("versions.xml")) == "kept");
    EXPECT_FALSE(fs::exists(repo("versions.xml.cache;")));
  }
}

TEST_F(HttpZone, AFullDiskNamesTheWriteThePathAndTheSystemsText) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  const test_support::small_disk_run_t run = test_support::run_on_small_disk(small, [&] {
    std::string report;
    try {
      upd_context_t child_context;
      std::unique_ptr<if_zone_t> zone(create_zone_from_uri(base(), "pub"));
      zone->bind(child_context.zone_settings());
      zone->download_file("f.bin", small / "f.bin", hash_of(content), content.size());
      report = "no failure\n\n";
    } catch (const std::exception& e) {
      const std::string* path = common::get_tag<common::tag_path>(e);
      report = test_support::error_text(e) + "\n" + (path ? *path : "(no path)") + "\n";
    }
    return report + (fs::is_empty(small) ? "empty" : "not empty");
  });
  std::istringstream lines(run.report);
  std::string text, path, left;
  std::getline(lines, text);
  std::getline(lines, path);
  std::getline(lines, left);
  EXPECT_EQ("Write file error: " + run.full_text, text) << run.report;
  EXPECT_EQ((small / ("f.bin.cache;" + hash_of(content))).string(), path);
  EXPECT_EQ("empty", left);
}

TEST(HttpZoneSignals, NamesAreResolvedWithoutAlarms) {
  // The handles ask the library to keep off signals; its name look-ups must
  // then run on the threaded resolver, whose time-out needs no SIGALRM.
  EXPECT_NE(0, curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS);
}

int small_send_buffer(void*, curl_socket_t socket, curlsocktype) {
  const int size = 4096;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

TEST_F(HttpZone, APeerThatHangsUpWhileWeSendFailsTheTransferAndSparesTheProcess) {
  // A request line of almost a megabyte: the server reads its first 64 KiB,
  // refuses it and closes with the rest unread while we are still sending.
  // The child keeps SIGPIPE at its default, as a host may.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_DFL);
    std::string report;
    try {
      upd_context_t child_context;
      std::unique_ptr<http_zone_t> zone(static_cast<http_zone_t*>(create_zone_from_uri(base(), "pub")));
      zone->bind(child_context.zone_settings());
      // A small send buffer, so that the request goes out in many writes.
      curl_easy_setopt(zone->handle, CURLOPT_SOCKOPTFUNCTION, small_send_buffer);
      const std::string name(960 * 1024, 'n');
      zone->download_file(name, repo("long.bin"), hash_of(content), content.size());
      report = "no failure";
    } catch (const http_error& e) {
      report = std::string("http_error ") + e.what();
    } catch (const std::exception& e) {
      report = "other error " + test_support::error_text(e);
    }
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(boost::starts_with(report, "http_error ")) << report;
  EXPECT_FALSE(fs::exists(repo("long.bin")));
}

TEST_F(HttpZone, AFailingProgressCallbackEndsTheTransferInsteadOfCrossingLibcurl) {
  context.callbacks.progress = [](void*, int, const void* info) {
    if (static_cast<const upd_transfer_info_t*>(info)->done > 0) throw std::runtime_error("host failed");
  };
  auto zone = make_zone();
  zone->progress.set_total(content.size());
  EXPECT_EQ("host failed", zone_error_text([&] { fetch(*zone); }));
  EXPECT_FALSE(fs::exists(repo("f.bin")));
  EXPECT_FALSE(fs::exists(repo("f.bin.cache;" + hash_of(content))));
}

TEST_F(HttpZone, TheTransferHandleRefusesSchemesOtherThanHttpAndHttps) {
  auto zone = make_zone();
  for (const char* address : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
    ASSERT_EQ(CURLE_OK, curl_easy_setopt(zone->handle, CURLOPT_URL, address));
    EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, curl_easy_perform(zone->handle)) << address;
  }
}

TEST(HttpZoneNginx, FilesOfOneZoneShareAKeptAliveConnection) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "root" / "pub");
  fs::create_directories(dir / "repo");
  write_file(dir / "root" / "pub" / "a.bin", "first");
  write_file(dir / "root" / "pub" / "b.bin", "second");
  test_support::nginx_server_t nginx(dir / "root", dir.path());
  REQUIRE_SERVER(nginx.running(), nginx.failure());
  upd_context_t context;
  std::unique_ptr<if_zone_t> zone(create_zone_from_uri("http://" + nginx.address(), "pub"));
  zone->bind(context.zone_settings());
  ASSERT_TRUE(zone->download_file("a.bin", dir / "repo" / "a.bin", hash_of("first"), 5));
  ASSERT_TRUE(zone->download_file("b.bin", dir / "repo" / "b.bin", hash_of("second"), 6));
  EXPECT_EQ("second", read_file(dir / "repo" / "b.bin"));
  // Each access line starts with the connection's serial number.
  std::istringstream lines(nginx.access_log(2));
  std::string a, b;
  std::getline(lines, a);
  std::getline(lines, b);
  ASSERT_NE(std::string::npos, a.find("GET /pub/a.bin"));
  ASSERT_NE(std::string::npos, b.find("GET /pub/b.bin"));
  EXPECT_EQ(a.substr(0, a.find(' ')), b.substr(0, b.find(' ')));
}

// What a server says when it refuses this client for now, against what it
// says about the file.
TEST(HttpZoneRefusal, BusyRepliesAndBrokenConnectionsAreRefusalsOtherFailuresAnswers) {
  struct row_t {
    long status;
    CURLcode code;
    bool refusal;
  };
  const row_t rows[] = {
      {503, CURLE_OK, true},          {429, CURLE_OK, true},
      {0, CURLE_COULDNT_CONNECT, true}, {0, CURLE_RECV_ERROR, true},
      {0, CURLE_SEND_ERROR, true},    {0, CURLE_GOT_NOTHING, true},
      {200, CURLE_OK, false},         {404, CURLE_OK, false},
      {500, CURLE_OK, false},         {502, CURLE_OK, false},
      {0, CURLE_OPERATION_TIMEDOUT, false}, {0, CURLE_PARTIAL_FILE, false},
      {0, CURLE_WRITE_ERROR, false},  {0, CURLE_COULDNT_RESOLVE_HOST, false},
  };
  for (const row_t& row : rows) {
    EXPECT_EQ(row.refusal, is_refusal(row.status, row.code)) << row.status << " " << curl_easy_strerror(row.code);
  }
}

// The pace a zone document must keep, with a zone's own settings: a whole
// 64 MiB document over 1 Mbit/s passes at every moment, its first byte a
// second late; a mirror that drips 1,200 bytes a second is given up when
// the grace ends, within two minutes.
TEST(HttpZoneDocumentPace, ASlowLinkGetsThroughADripDoesNot) {
  const http_zone_t zone("127.0.0.1:1", "");
  const auto at = [](long seconds) { return std::chrono::seconds(seconds); };
  const uint64_t whole = k_max_document_size;
  const long link = 125000;
  for (long t = 0; t <= static_cast<long>(whole / link) + 2; ++t) {
    const uint64_t bytes = std::min<uint64_t>(whole, t > 0 ? static_cast<uint64_t>(link) * (t - 1) : 0);
    ASSERT_FALSE(document_too_slow(bytes, at(t), zone.document_grace_seconds, zone.document_bytes_per_second)) << t;
  }
  EXPECT_FALSE(document_too_slow(1200 * 59, at(59), zone.document_grace_seconds, zone.document_bytes_per_second));
  EXPECT_TRUE(document_too_slow(1200 * 60, at(60), zone.document_grace_seconds, zone.document_bytes_per_second));
  EXPECT_LE(zone.document_grace_seconds, 120);
  // Nothing at all by the end of the grace.
  EXPECT_TRUE(document_too_slow(0, at(60), zone.document_grace_seconds, zone.document_bytes_per_second));
}

// A zone document that drips in at 1,200 bytes a second is given up once
// its grace has passed, with the line and the transfer error the zone loop
// takes to the next zone; a listed file and a file the host names at the
// same pace are no zone documents and come whole.
TEST_F(HttpZone, ADocumentThatDripsIsGivenUpButListedAndNamedFilesComeWhole) {
  // Three seconds of dripping at the least.
  const std::string text(3600, 'd');
  write_file(root() / "pub" / "slow.xml", text);
  server->set_rules(R"({"/pub/slow.xml": {"kind": "trickle", "rate": 1200, "piece": 100}})");
  auto zone = make_zone();
  zone->document_grace_seconds = 1;
  log_capture_t log;
  write_file(repo("slow.xml"), "kept");
  try {
    zone->download_file("slow.xml", repo("slow.xml"), "", 0);
    ADD_FAILURE() << "no failure";
  } catch (const http_error& e) {
    EXPECT_EQ("zone document slow.xml came at less than 16384 bytes/s", std::string(e.what()));
  }
  EXPECT_EQ(1, log.count(common::level::error, "[ Loader ] Transfer too slow: less than 16384 bytes/s on average "
                                               "after 1 s from " + base() + "/pub/slow.xml"))
      << log.all();
  EXPECT_EQ("kept", read_file(repo("slow.xml")));
  EXPECT_FALSE(fs::exists(repo("slow.xml.cache;")));

  EXPECT_TRUE(zone->download_file("slow.xml", repo("listed.xml"), hash_of(text), text.size()));
  EXPECT_EQ(text, read_file(repo("listed.xml")));
  EXPECT_TRUE(zone->download_named_file("slow.xml", repo("named.xml")));
  EXPECT_EQ(text, read_file(repo("named.xml")));
}

// Every file below the test's folder, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (!fs::is_directory(it->status())) out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A zone document fetched into memory keeps the rules of one fetched to a
// file: the hash, the document cap (whatever length a reply announces),
// failed replies' pages, redirects and the pace of a drip; and it writes
// nothing anywhere, not even a temporary file.
TEST_F(HttpZone, ADocumentInMemoryKeepsTheChecksOfAFileAndWritesNothing) {
  const std::string doc = "<revisions>" + std::string(70000, 'r') + "</revisions>";
  write_file(root() / "pub" / "doc.xml", doc);
  fs::create_directories(root() / "cdn" / "pub");
  write_file(root() / "cdn" / "pub" / "doc.xml", doc);
  write_file(root() / "pub" / "slow.xml", std::string(3600, 'd'));
  const std::string cap = std::to_string(k_max_document_size);
  struct case_t {
    const char* rules;
    std::string name;
    std::string hash;
    std::string error;
    int level;
    std::string logged;
  };
  const std::vector<case_t> cases = {
      {"{}", "doc.xml", hash_of(doc), "", 0, ""},
      {"{}", "doc.xml", "", "", 0, ""},
      {"{}", "doc.xml", hash_of("other"), "Wrong hash downloaded file!", common::level::error, "[ Loader ] file doc.xml downloaded but has wrong hash!"},
      {"{}", "doc.xml", "not-hex", "hash text is not hexadecimal", 0, ""},
      {R"({"/pub/doc.xml": {"kind": "corrupt", "at": 500, "xor": 1}})", "doc.xml", hash_of(doc),
       "Wrong hash downloaded file!", 0, ""},
      {R"({"/pub/doc.xml": {"kind": "status", "status": 404}})", "doc.xml", hash_of(doc), http_code_message(404),
       common::level::error, std::string("[ Loader ] Update failed due to HTTP error 404: '") + http_code_message(404) + "'"},
      {R"({"/pub/doc.xml": {"kind": "redirect", "location": "BASE/cdn"}})", "doc.xml", hash_of(doc), "",
       common::level::info, "[ Loader ] 204 code recieved; change url to: BASE/cdn"},
      {R"({"/pub/doc.xml": {"kind": "endless"}})", "doc.xml", "", "zone document doc.xml is larger than " + cap + " bytes",
       0, ""},
      {R"({"/pub/doc.xml": {"kind": "huge-length"}})", "doc.xml", "",
       "zone document doc.xml is larger than " + cap + " bytes", 0, ""},
      {R"({"/pub/slow.xml": {"kind": "trickle", "rate": 1200, "piece": 100}})", "slow.xml", "",
       "zone document slow.xml came at less than 16384 bytes/s", common::level::error,
       "[ Loader ] Transfer too slow: less than 16384 bytes/s on average after 1 s from BASE/pub/slow.xml"},
  };
  const auto with_base = [this](std::string text) {
    const size_t at = text.find("BASE");
    if (at != std::string::npos) text.replace(at, 4, base());
    return text;
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.rules + (" " + c.hash));
    server->set_rules(with_base(c.rules));
    auto zone = make_zone();
    zone->document_grace_seconds = 1;
    log_capture_t log;
    std::vector<char> bytes(5, 'x');
    const std::string error = zone_error_text([&] { zone->download_document(c.name, c.hash, bytes); });
    EXPECT_EQ(c.error, error);
    if (c.error.empty()) {
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == doc);
    }
    // Grown with the bytes that came, never past the cap.
    EXPECT_LE(bytes.capacity(), k_max_document_size);
    if (!c.logged.empty()) {
      EXPECT_EQ(1, log.count(c.level, with_base(c.logged))) << log.all();
    }
    EXPECT_EQ(std::vector<std::string>(), files_below(dir_ / "repo"));
  }
  // The zone fetches to files as before afterwards.
  server->set_rules("{}");
  auto zone = make_zone();
  std::vector<char> bytes;
  zone->download_document("doc.xml", hash_of(doc), bytes);
  ASSERT_TRUE(fetch(*zone));
  EXPECT_EQ(content, read_file(repo("f.bin")));
}

size_t requests_of(const test_support::fault_server_t& server, const std::string& target) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
  return n;
}

// The zone's own request is refused while its second connection carries a
// transfer, as a server that limits a client's connections refuses one of
// two: the second connection stops, its transfer ends whole, and the
// request goes once more, alone. Once nothing can run beside it, a refusal
// is the zone's answer.
TEST_F(HttpZone, ARefusalWhileTheSecondConnectionIsBusyIsAskedAgainAlone) {
  write_file(root() / "pub" / "ahead.bin", content);
  // The file ahead stays under way until the zone's own request is in.
  server->set_rules(R"({"/pub/ahead.bin": {"kind": "hold", "until": "/pub/f.bin"},
                        "/pub/f.bin": {"kind": "status", "status": 503, "times": 1}})");
  auto zone = make_zone();
  second_connection_t connection;
  http_zone_t* second = connection.beside(*zone);
  ASSERT_NE(nullptr, second);
  // Set before the transfer ahead starts, which reads the log threshold.
  log_capture_t log;
  bool ahead_done = false;
  std::thread ahead([&] {
    common::quiet_thread_t quiet;
    ahead_done = second->download_file("ahead.bin", repo("ahead.bin"), hash_of(content), content.size());
  });
  while (requests_of(*server, "/pub/ahead.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool fetched = false;
  std::string failure;
  try {
    fetched = fetch(*zone);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ahead.join();
  EXPECT_TRUE(fetched) << failure << "\n" << log.all();
  EXPECT_TRUE(ahead_done);
  // Compared without printing: a failure would show the whole file.
  EXPECT_TRUE(read_file(repo("f.bin")) == content);
  EXPECT_TRUE(read_file(repo("ahead.bin")) == content);
  EXPECT_EQ(2u, requests_of(*server, "/pub/f.bin"));
  EXPECT_FALSE(log.contains("Update failed due to HTTP error")) << log.all();
  EXPECT_EQ(1, log.count_prefix("[ Loader ] Refused while the second connection was busy")) << log.all();
  EXPECT_TRUE(connection.stopped());
  EXPECT_EQ(nullptr, connection.beside(*zone));

  fs::remove(repo("f.bin"));
  server->set_rules(R"({"/pub/f.bin": {"kind": "status", "status": 503}})");
  EXPECT_EQ("503-internal server error", zone_error_text([&] { fetch(*zone); }));
  EXPECT_EQ(3u, requests_of(*server, "/pub/f.bin"));
}

// Without a transfer beside it, the zone's own refusal is its answer, asked
// once.
TEST_F(HttpZone, ARefusalWithTheSecondConnectionIdleFailsTheFile) {
  server->set_rules(R"({"/pub/f.bin": {"kind": "status", "status": 503, "times": 1}})");
  auto zone = make_zone();
  second_connection_t connection;
  ASSERT_NE(nullptr, connection.beside(*zone));
  EXPECT_EQ("503-internal server error", zone_error_text([&] { fetch(*zone); }));
  EXPECT_EQ(1u, requests_of(*server, "/pub/f.bin"));
  EXPECT_FALSE(connection.stopped());
}

}  // namespace
