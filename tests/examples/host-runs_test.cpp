// The example host over more than one zone and beside another run: a
// mirror that lags behind is passed over for the next zone (and alone
// changes nothing), a repository that another process holds fails the run
// with the loader's text, a failed sync names what failed at each zone, and
// a run that is stopped keeps its log and leaves nothing the next run keeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/repository/repo-lock.hpp"
#include "support/dev-key.hpp"
#include "support/file-tree.hpp"
#include "support/http-servers.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"
#include "tools/sample-zone/sample-zone.hpp"

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_file;

namespace {

const std::string k_host = VTUPD_BINARY_DIR "/examples/vtupd-example-host";

class example_host_runs : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_DEV_KEY(); }

  // The sample zone up to the revision, in its own folder.
  fs::path zone(const std::string& folder, uint64_t revision) {
    const fs::path dir = tmp_ / folder;
    zone_builder::build_zone(sample_zone::make(revision, script()), dir);
    return dir;
  }
  // Revision 2's versions.xml and products.xml over revision 1's group file
  // and component folder: a mirror that lags behind.
  fs::path lagging_zone() {
    const fs::path dir = zone("lagging", 2), older = zone("older", 1);
    fs::remove_all(dir / "12" / "hello");
    test_support::copy_tree(older / "12" / "hello", dir / "12" / "hello");
    test_support::copy_into(older / "12" / "base-revision.xml", dir / "12" / "base-revision.xml");
    return dir;
  }

  std::vector<std::string> host_args(const std::vector<fs::path>& zones) const {
    std::vector<std::string> args = {"--repo",    repo_.string(), "--version", "12",
                                     "--product", "suite",        "--group",   "base",
                                     "--target",  target_.string()};
    for (const fs::path& z : zones) args.push_back(z.string());
    return args;
  }
  test_support::program_result_t run_host(const std::vector<fs::path>& zones,
                                          const std::map<std::string, std::string>& env = {}) {
    return test_support::run_program(k_host, host_args(zones), env);
  }

  static std::string script() {
    return test_support::dev_signed_script(read_file(VTUPD_SOURCE_DIR "/examples/install.lua"));
  }
  static std::string shown(const test_support::program_result_t& r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- out:\n" + r.out + "--- err:\n" + r.err;
  }
  std::string installed_program() const { return read_file(target_ / "bin" / "hello"); }

  test_support::temp_dir_t tmp_;
  fs::path repo_ = tmp_ / "repo";
  fs::path target_ = tmp_ / "target";
};

TEST_F(example_host_runs, a_lagging_mirror_is_passed_over_and_alone_changes_nothing) {
  auto r = run_host({zone("first", 1)});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  const std::string revision_1 = installed_program();
  const fs::path lagging = lagging_zone();

  r = run_host({lagging});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("sync failed with code 4: "));
  EXPECT_THAT(r.err, HasSubstr("zone is too old for update"));
  EXPECT_EQ(revision_1, installed_program());

  r = run_host({lagging, zone("good", 2)});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello: revision 2 installed\n"));
  EXPECT_EQ(sample_zone::revision_files(2).at("common/bin/hello"), installed_program());
}

TEST_F(example_host_runs, a_repository_in_use_fails_the_run) {
  const fs::path z = zone("zone", 1);
  fs::create_directories(repo_);
  // This test process is the other run: the host is a process of its own.
  const int fd = open((repo_ / repository_lock_t::file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  auto r = run_host({z});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("sync failed with code 20: "));
  EXPECT_THAT(r.err, HasSubstr("the repository is in use by another run"));
  EXPECT_THAT(r.out, Not(HasSubstr("installed")));
  close(fd);

  r = run_host({z});
  EXPECT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello: revision 1 installed\n"));
}

// A failed sync names what failed in one line: the document or address
// behind a transfer error, the document whose signature does not hold, the
// proxy the environment gave; with several zones, one line per zone.
TEST_F(example_host_runs, a_failed_sync_names_what_failed_at_each_zone) {
  const fs::path served = zone("served", 1);
  test_support::nginx_server_t nginx(served, tmp_ / "nginx");
  REQUIRE_SERVER(nginx.running(), nginx.failure());
  const std::string web = "http://" + nginx.address();
  const std::string closed = "127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  // Signed throughout, by a key this program does not know.
  const fs::path foreign = tmp_ / "foreign";
  zone_builder::build_zone(sample_zone::make(1, script()), foreign, zone_builder::key_t{{7, 1, 2, 3, 4, 5, 6, 1}});
  const std::string other_key = "invalid or not existing signature (the zone may be signed with another key than "
                                "this program's)";
  const std::string head = "vtupd-example-host: sync failed with code ";
  const std::map<std::string, std::string> no_proxy = {{"no_proxy", ""}, {"NO_PROXY", ""}};
  std::map<std::string, std::string> proxy = no_proxy, bypassed = no_proxy;
  proxy["http_proxy"] = "http://user:secret@" + closed;
  bypassed["http_proxy"] = "http://" + closed;
  bypassed["no_proxy"] = "localhost,127.0.0.1";

  const struct {
    const char* what;
    std::vector<fs::path> zones;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"404", {web + "/elsewhere"}, no_proxy,
       head + "13: " + web + "/elsewhere/versions.xml: 404-not found\n"},
      {"no server", {"http://" + closed}, no_proxy,
       head + "13: http://" + closed + "/versions.xml: 7-Couldn't connect to server\n"},
      {"another key", {foreign}, no_proxy, head + "18: " + foreign.string() + "/versions.xml: " + other_key + "\n"},
      {"two zones", {foreign, web + "/elsewhere"}, no_proxy,
       head + "13: no zone served the update\n  zone " + foreign.string() + ": " + foreign.string() +
           "/versions.xml: " + other_key + "\n  zone " + web + ": " + web + "/elsewhere/versions.xml: 404-not found\n"},
      {"proxy", {web}, proxy,
       head + "13: " + web + "/versions.xml: 7-Couldn't connect to server (through the proxy http://***@" + closed +
           " from http_proxy)\n"},
      {"proxy bypassed", {web + "/elsewhere"}, bypassed,
       head + "13: " + web + "/elsewhere/versions.xml: 404-not found\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_host(c.zones, c.env);
    EXPECT_EQ(1, r.exit_code) << c.what << "\n" << shown(r);
    EXPECT_EQ(c.err, r.err) << c.what;
    EXPECT_FALSE(fs::exists(target_ / "bin")) << c.what;
  }
  // The same zones behind one that serves: the run goes through.
  const auto r = run_host({"http://" + closed, foreign, web}, no_proxy);
  EXPECT_EQ(0, r.exit_code) << shown(r);
  EXPECT_EQ("", r.err);
}

// A run stopped by Ctrl-C (SIGINT, which the host leaves at its default)
// has written its log up to the line of the transfer it was in, and the
// folder it placed files in goes at the next run; a folder that a running
// run holds stays.
TEST_F(example_host_runs, a_stopped_run_keeps_its_log_and_the_next_run_clears_its_folder) {
  const fs::path z = zone("zone", 1);
  fs::create_directories(tmp_ / "fault-work");
  test_support::fault_server_t server(z, tmp_ / "fault-work");
  REQUIRE_SERVER(server.running(), server.failure());
  // versions.xml a byte a second: the run is still in its first transfer.
  server.set_rules("{\"/versions.xml\": {\"kind\": \"slow\", \"chunk\": 1, \"pause\": 1}}");
  const fs::path log = tmp_ / "host.log";
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", k_host};
  for (const std::string& a : host_args({"http://" + server.address()})) argv.push_back(a);
  argv.insert(argv.end(), {"--log", log.string()});
  test_support::child_process_t host;
  ASSERT_TRUE(host.start("the example host", argv, tmp_ / "host.out", tmp_ / "host.err", [] { return true; }))
      << host.failure();
  bool asked = false;
  while (!asked && host.alive()) {
    for (const auto& request : server.requests()) asked = asked || request.target == "/versions.xml";
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asked) << "the host ended before it asked for versions.xml";
  kill(host.pid(), SIGINT);
  while (host.alive()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(read_file(log), HasSubstr("Download file http://" + server.address() + "/versions.xml to "));

  std::vector<std::string> left;
  for (const std::string& name : test_support::tree(tmp_.path())) {
    if (name.compare(0, 16, ".target.placing-") == 0 && name.back() == '/') left.push_back(name);
  }
  ASSERT_EQ(1u, left.size()) << "the stopped run left no folder: SIGINT is no longer fatal?";

  // Another run's folder, whose lock this test process holds.
  const fs::path held = tmp_ / ".target.placing-ABCDEF";
  fs::create_directories(held);
  const int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  server.set_rules("{}");
  const auto r = run_host({"http://" + server.address()});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello: revision 1 installed\n"));
  EXPECT_FALSE(fs::exists(tmp_ / left[0])) << left[0];
  EXPECT_TRUE(fs::is_directory(held)) << "a running run's folder was removed";
  close(fd);
}

}  // namespace
