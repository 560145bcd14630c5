// The example host over more than one zone and beside another run: a
// mirror that lags behind is passed over for the next zone (and alone
// changes nothing), and a repository that another process holds fails the
// run with the loader's text.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repo-lock.hpp"
#include "support/dev-key.hpp"
#include "support/file-tree.hpp"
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

  test_support::program_result_t run_host(const std::vector<fs::path>& zones) {
    std::vector<std::string> args = {"--repo",    repo_.string(), "--version", "12",
                                     "--product", "suite",        "--group",   "base",
                                     "--target",  target_.string()};
    for (const fs::path& z : zones) args.push_back(z.string());
    return test_support::run_program(k_host, args);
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

}  // namespace
