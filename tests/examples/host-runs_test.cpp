// The example host over more than one zone and beside another run: a
// mirror that lags behind is passed over for the next zone (and alone
// changes nothing), a repository that another process holds fails the run
// with the loader's text, a failed sync names what failed at each zone, and
// a run that is stopped or killed keeps its log and leaves nothing the next
// run keeps.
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
#include "tools/zone-builder/zone-builder.hpp"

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
           "/versions.xml: " + other_key + "\n  zone " + web + "/elsewhere: " + web +
           "/elsewhere/versions.xml: 404-not found\n"},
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

// A mirror or CDN that answers 301, 302 or 307 fails the file as the status
// table says ("file not exists"); the host adds where the server sent it,
// masked, and how a zone redirects instead.
TEST_F(example_host_runs, a_redirect_the_engine_does_not_follow_is_named_with_its_location) {
  const fs::path z = zone("zone", 1);
  fs::create_directories(tmp_ / "fault-work");
  test_support::fault_server_t server(z, tmp_ / "fault-work");
  REQUIRE_SERVER(server.running(), server.failure());
  const std::string web = "http://" + server.address();
  const std::string head = "vtupd-example-host: sync failed with code 13: " + web + "/versions.xml: ";
  const std::string how = "; a zone redirects only with 204 and an X-Vantu-Location header)\n";
  const struct {
    int status;
    const char* location;
    std::string err;
  } cases[] = {
      {302, "http://cdn.invalid/mirror/versions.xml",
       head + "302-file not exists (the server redirected to http://cdn.invalid/mirror/versions.xml" + how},
      {301, "http://user:se/cret@cdn.invalid:8080/m/versions.xml",
       head + "301-file not exists (the server redirected to http://***@cdn.invalid:8080/m/versions.xml" + how},
      {307, "/elsewhere/versions.xml", head + "307-file not exists (the server redirected to /elsewhere/versions.xml" + how},
      {404, "http://cdn.invalid/versions.xml", head + "404-not found\n"},
  };
  for (const auto& c : cases) {
    server.set_rules("{\"/versions.xml\": {\"kind\": \"status\", \"status\": " + std::to_string(c.status) +
                     ", \"headers\": [[\"Location\", \"" + c.location + "\"]]}}");
    const auto r = run_host({web}, {{"no_proxy", "*"}});
    EXPECT_EQ(1, r.exit_code) << c.status << "\n" << shown(r);
    EXPECT_EQ(c.err, r.err) << c.status;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("cret"))) << c.status;
  }
}

// Several components of one group, and a release that gives one of them a
// new revision, re-releases another's revision with a changed file and adds
// one: those three run their scripts; the rest only get the new group
// timestamp, recorded without a line or a script run, and counted.
TEST_F(example_host_runs, components_that_only_get_a_new_timestamp_are_recorded_without_a_script_run) {
  const auto release = [&](uint64_t timestamp, bool second) {
    zone_builder::zone_t zone;
    auto& version = zone.add_version("12", std::to_string(timestamp));
    std::vector<std::string> names = {"c1", "c2", "c3", "c4"};
    if (second) names.push_back("c5");
    version.products.push_back({"suite", names});
    for (const std::string& name : names) {
      auto& component = version.add_component(name, "base");
      component.add_revision(1).files = {{"common/" + name + ".txt", name + " one"}, {"script.lua", script()}};
      if (!second) continue;
      if (name == "c2") component.add_revision(2).files = {{"common/c2.txt", "c2 two"}, {"script.lua", script()}};
      if (name == "c3") component.revisions[0].files[0].content = "c3 one, mended";
    }
    version.groups["base"] = timestamp;
    zone_builder::build_zone(zone, tmp_ / "several");
  };
  release(100, false);
  auto r = run_host({tmp_ / "several"});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("c4: revision 0 -> 1 into "));

  release(200, true);
  r = run_host({tmp_ / "several"});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("changed:\n  c2  revision 1 -> 2: 1 file(s) to install "));
  EXPECT_THAT(r.out, HasSubstr("\n  c3  revision 1 -> 1: 1 file(s) to install "));
  EXPECT_THAT(r.out, HasSubstr("\n  c5  new, revision 1: 1 file(s) to install "));
  EXPECT_THAT(r.out, HasSubstr("\n2 component(s) unchanged but for the new timestamp, recorded without a script run\n"));
  for (const char* name : {"c1", "c4"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(std::string("  ") + name + "  revision"))) << name;
    EXPECT_THAT(r.out, Not(HasSubstr(std::string(name) + ": revision 1 -> 1 into "))) << name;
  }
  EXPECT_THAT(r.out, HasSubstr("install script of c2 (1 of 3)\n"));
  EXPECT_THAT(r.out, HasSubstr("c3: revision 1 -> 1 into "));
  EXPECT_THAT(r.out, HasSubstr("install script of c5 (3 of 3)\n"));
  EXPECT_EQ("c2 two", read_file(target_ / "c2.txt"));
  EXPECT_EQ("c3 one, mended", read_file(target_ / "c3.txt"));
  EXPECT_EQ("c1 1 200 base\nc2 2 200 base\nc3 1 200 base\nc4 1 200 base\nc5 1 200 base\n",
            read_file(target_.string() + ".installed"));

  r = run_host({tmp_ / "several"});
  EXPECT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
}

// A zone line shows the zone as given, its path included, with only the
// user information masked, however much of the password looks like a path
// or an address.
TEST_F(example_host_runs, the_zone_line_shows_the_whole_address_with_the_user_information_masked) {
  const fs::path site = tmp_ / "site";
  zone_builder::build_zone(sample_zone::make(1, script()), site / "zone-r1");
  test_support::nginx_server_t nginx(site, tmp_ / "nginx");
  REQUIRE_SERVER(nginx.running(), nginx.failure());
  const std::string server = nginx.address();
  const std::map<std::string, std::string> no_proxy = {{"no_proxy", "*"}};

  // An encoded password reaches the server; nginx asks for none.
  auto r = run_host({"http://" + server + "/zone-r1"}, no_proxy);
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("zone http://" + server + "/zone-r1\n"));
  fs::remove_all(repo_);
  fs::remove_all(target_);
  fs::remove(target_.string() + ".installed");
  r = run_host({"http://us:pa%2F%3A%40SECRET@" + server + "/zone-r1"}, no_proxy);
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("zone http://***@" + server + "/zone-r1\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("SECRET")));

  // Passwords that no address could carry unencoded (the transfer library
  // finds no port number in them, and looks up no host): nothing of them
  // shows.
  for (const std::string& zone : {"http://us:SEC/RET@" + server + "/zone-r1", "http://us:PA://SECRET@" + server +
                                  "/zone-r1", "http://us:S@C:x/R?E#T@" + server + "/zone-r1"}) {
    r = run_host({zone, "http://" + server + "/elsewhere"}, no_proxy);
    EXPECT_EQ(1, r.exit_code) << zone << "\n" << shown(r);
    EXPECT_THAT(r.out, HasSubstr("zone http://***@" + server + "/zone-r1\nzone http://" + server + "/elsewhere\n"))
        << zone;
    EXPECT_THAT(r.err, HasSubstr("\n  zone http://***@" + server + "/zone-r1: ")) << zone;
    for (const char* secret : {"SEC", "RET", "PA:", "R?E", "C:x"})
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret))) << zone;
  }
}

// A run stopped by Ctrl-C (SIGINT, which still ends the host once it has
// written what its log holds) has written its log up to the line of the
// transfer it was in, and the folder it placed files in goes at the next
// run; a folder that a running run holds stays.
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

// The log reaches the file at every component's end and before each
// script: a host killed without a chance to write (SIGKILL from the third
// component's script) has logged the first two components' script lines.
TEST_F(example_host_runs, a_killed_run_keeps_the_log_of_the_components_it_finished) {
  zone_builder::zone_t zone;
  auto& version = zone.add_version("12", "100");
  version.products.push_back({"suite", {"c1", "c2", "c3"}});
  for (const std::string name : {"c1", "c2", "c3"}) {
    const std::string body = name == "c3" ? "print('c3 begins')\nos.execute('kill -KILL $PPID')\n"
                                          : "print('" + name + " ran')\nvtupd.success = true\n";
    version.add_component(name, "base").add_revision(1).files = {
        {"common/" + name + ".txt", name}, {"script.lua", test_support::dev_signed_script(body)}};
  }
  version.groups["base"] = 100;
  zone_builder::build_zone(zone, tmp_ / "killing");
  const fs::path log = tmp_ / "host.log";
  std::vector<std::string> args = host_args({tmp_ / "killing"});
  args.insert(args.end(), {"--log", log.string()});
  const auto r = test_support::run_program(k_host, args);
  ASSERT_THAT(r.out, HasSubstr("install script of c3 (3 of 3)\n")) << shown(r);
  ASSERT_NE(0, r.exit_code) << shown(r);
  const std::string logged = read_file(log);
  EXPECT_THAT(logged, HasSubstr("c1 ran\n"));
  EXPECT_THAT(logged, HasSubstr("c2 ran\n"));
  // The sync's own lines, logged long before.
  EXPECT_THAT(logged, HasSubstr("Download file "));
}

}  // namespace
