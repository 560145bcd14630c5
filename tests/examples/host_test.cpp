// The example host run as a program: it syncs the sample zone (from a
// directory and over nginx), runs the component's merged install script, and
// the target tree is checked file by file after a fresh install, after an
// update through a patch and after runs that find nothing new.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::string install_script() { return read_file(VTUPD_SOURCE_DIR "/examples/install.lua"); }

// What the target must hold after installing the revision: its files below
// "common/" at the same places, and their folders.
std::map<std::string, std::string> expected_files(uint64_t revision) {
  std::map<std::string, std::string> files;
  for (const auto& f : sample_zone::revision_files(revision)) files[f.first.substr(7)] = f.second;
  return files;
}

std::set<std::string> expected_tree(uint64_t revision) {
  std::set<std::string> tree;
  for (const auto& f : expected_files(revision)) {
    tree.insert(f.first);
    for (fs::path p = fs::path(f.first).parent_path(); !p.empty(); p = p.parent_path())
      tree.insert(p.generic_string() + "/");
  }
  return tree;
}

enum class zone_kind_t { directory, nginx };

class example_host_test : public ::testing::TestWithParam<zone_kind_t> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_ = tmp_ / "zone";
    target_ = tmp_ / "target";
    fs::create_directories(zone_);
    if (GetParam() == zone_kind_t::nginx) {
      nginx_.reset(new test_support::nginx_server_t(zone_, tmp_.path()));
      REQUIRE_SERVER(nginx_->running(), nginx_->failure());
      address_ = "http://" + nginx_->address();
    } else {
      address_ = zone_.string();
    }
  }

  // The sample zone up to the revision, written over what the folder holds.
  void build_zone(uint64_t revision, const std::string& script_body) {
    zone_builder::build_zone(sample_zone::make(revision, test_support::dev_signed_script(script_body)), zone_);
  }

  test_support::program_result_t run_host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--repo",  (tmp_ / "repo").string(), "--version", "12",
                                     "--product", "suite", "--group", "base",
                                     "--target", target_.string(), "--log", (tmp_ / "host.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(address_);
    return test_support::run_program(k_host, args);
  }

  // The target holds exactly the revision's files with their contents, and
  // nothing placed for the script is left beside it.
  void expect_installed(uint64_t revision) {
    EXPECT_EQ(expected_tree(revision), test_support::tree(target_));
    for (const auto& f : expected_files(revision)) EXPECT_EQ(f.second, read_file(target_ / f.first)) << f.first;
    for (const std::string& name : test_support::tree(tmp_.path()))
      EXPECT_THAT(name, Not(HasSubstr(".placing-"))) << "left behind";
  }

  static std::string shown(const test_support::program_result_t& r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- out:\n" + r.out + "--- err:\n" + r.err;
  }

  test_support::temp_dir_t tmp_;
  fs::path zone_;
  fs::path target_;
  std::string address_;
  std::unique_ptr<test_support::nginx_server_t> nginx_;
};

TEST_P(example_host_test, installs_updates_through_a_patch_and_finds_nothing_new) {
  build_zone(1, install_script());
  auto r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("prepare_download 1/1 hello\n"));
  EXPECT_THAT(r.out, HasSubstr("download 100% "));
  EXPECT_THAT(r.out, HasSubstr("hello  new, revision 1: 3 file(s) to install (3 fetched, 0 patched, 0 reused), "
                               "0 to remove\n"));
  EXPECT_THAT(r.out, HasSubstr("  installed common/bin/hello\n"));
  EXPECT_THAT(r.out, HasSubstr("hello: revision 1 installed\n"));
  expect_installed(1);

  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("install script")));
  expect_installed(1);

  // Revision 2's program only through its patch from revision 1.
  build_zone(2, install_script());
  fs::remove(zone_ / "12/hello/2/common/bin/hello");
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  // The news file fetched, the program patched, the moved notes taken from
  // the repository, the old notes removed.
  EXPECT_THAT(r.out, HasSubstr("hello  revision 1 -> 2: 3 file(s) to install (1 fetched, 1 patched, 1 reused), "
                               "1 to remove\n"));
  EXPECT_THAT(r.out, HasSubstr("  removed   common/share/notes.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("hello: revision 2 installed\n"));
  expect_installed(2);

  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
  expect_installed(2);
}

TEST_P(example_host_test, a_fresh_install_takes_the_newest_revision) {
  build_zone(2, install_script());
  const auto r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello  new, revision 2: 4 file(s) to install (4 fetched, 0 patched, 0 reused)"));
  expect_installed(2);
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_test, ::testing::Values(zone_kind_t::directory, zone_kind_t::nginx),
                         [](const ::testing::TestParamInfo<zone_kind_t>& info) {
                           return std::string(info.param == zone_kind_t::nginx ? "Nginx" : "Directory");
                         });

class example_host_failure_test : public example_host_test {};

// A script that fails leaves nothing recorded: the next run tries again.
TEST_P(example_host_failure_test, a_failing_script_fails_the_run_and_is_not_recorded) {
  build_zone(1, install_script() + "\nerror('the sample install failed on purpose')\n");
  for (int run = 0; run < 2; ++run) {
    const auto r = run_host();
    EXPECT_EQ(1, r.exit_code) << shown(r);
    EXPECT_THAT(r.err, HasSubstr("install script of hello failed: "));
    EXPECT_THAT(r.err, HasSubstr("the sample install failed on purpose"));
    EXPECT_THAT(r.out, HasSubstr("hello  new, revision 1"));
  }
  EXPECT_THAT(read_file(tmp_ / "target.installed"), Not(HasSubstr("hello")));
}

TEST_P(example_host_failure_test, errors_end_with_the_loaders_text) {
  // A script piece whose signature does not match its bytes.
  const std::string forged = " " + test_support::dev_signed_script(install_script());
  zone_builder::build_zone(sample_zone::make(1, forged), zone_);
  auto r = run_host();
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("install script of hello failed: no install script: "));
  EXPECT_THAT(r.err, HasSubstr("invalid sign for script"));

  // A zone folder without a zone in it.
  address_ = (tmp_ / "nowhere").string();
  r = run_host();
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("sync failed with code "));
  EXPECT_THAT(r.err, HasSubstr("versions.xml"));

  // A bad command line.
  r = test_support::run_program(k_host, {"--repo", (tmp_ / "repo").string()});
  EXPECT_EQ(2, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("usage: vtupd-example-host"));
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_failure_test, ::testing::Values(zone_kind_t::directory),
                         [](const ::testing::TestParamInfo<zone_kind_t>&) { return std::string("Directory"); });

}  // namespace
