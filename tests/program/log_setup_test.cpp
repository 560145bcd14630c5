#include "program/log-setup.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

const uint64_t k_mib = 1048576;

// A log of runs, each a header line and filler lines; `lengths` gives the
// number of lines of each run.
std::string make_log(const std::vector<int>& lengths, size_t line_size = 60, const std::string& lead = "") {
  std::string text = lead;
  for (size_t run = 0; run < lengths.size(); ++run) {
    text += "Updater version: 12.1.0.11250, x64, run " + std::to_string(run + 1) + "\n";
    for (int line = 1; line < lengths[run]; ++line) text += std::string(line_size, 'a' + run % 26) + "\n";
  }
  return text;
}

// The text of the log from the header of run `first` (1-based) on.
std::string from_run(const std::string& log, int first) {
  return log.substr(log.find("Updater version: 12.1.0.11250, x64, run " + std::to_string(first) + "\n"));
}

class TrimLog : public ::testing::Test {
 protected:
  test_support::temp_dir_t dir_;
  fs::path log_ = dir_ / "vtupdater.log";

  std::string trimmed(const std::string& text, uint64_t limit, int level) {
    test_support::write_file(log_, text);
    trim_log_file(log_, limit, level);
    EXPECT_FALSE(fs::exists(log_.string() + ".tmp"));
    return fs::exists(log_) ? test_support::read_file(log_) : "<removed>";
  }
};

TEST(LogLimits, PerLevel) {
  const uint64_t none = std::numeric_limits<uint64_t>::max();
  const uint64_t expected[] = {none, none, 1 * k_mib, none, 10 * k_mib, 50 * k_mib, 50 * k_mib};
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(expected[level], log_size_limit(level)) << level;
}

TEST_F(TrimLog, CutsBeforeTheEleventhHeaderOfTwelveRuns) {
  // Header 10 stands on line 9001, too early; header 11 on line 10001.
  const std::string log = make_log(std::vector<int>(12, 1000));
  EXPECT_EQ("\n" + from_run(log, 11), trimmed(log, log.size() - 1, 4));
}

TEST_F(TrimLog, DebugLevelsKeepFiftyRuns) {
  const std::string log = make_log(std::vector<int>(52, 1000), 10);
  EXPECT_EQ("\n" + from_run(log, 51), trimmed(log, log.size() - 1, 5));
  EXPECT_EQ("\n" + from_run(log, 51), trimmed(log, log.size() - 1, 6));
  // At the info level the same log is cut far earlier.
  EXPECT_EQ("\n" + from_run(log, 11), trimmed(log, log.size() - 1, 4));
}

TEST_F(TrimLog, NoQualifyingHeaderLeavesTheLogEmpty) {
  // Nine runs: enough lines, too few headers.
  EXPECT_EQ("", trimmed(make_log(std::vector<int>(9, 2000)), 100, 4));
  // Ten headers, but the tenth on line 9892.
  EXPECT_EQ("", trimmed(make_log(std::vector<int>(10, 999)), 100, 4));
}

TEST_F(TrimLog, PassesRepeatCountingFromTheNewStart) {
  const std::string log = make_log(std::vector<int>(30, 1000), 40);
  const std::string last_ten = "\n" + from_run(log, 21);
  // The first pass keeps runs 11 to 30, the second, counting again, 21 to 30.
  EXPECT_EQ(last_ten, trimmed(log, last_ten.size() + 10, 2));
}

TEST_F(TrimLog, LongLineCountsAsOne) {
  // Header 10 stands on line 9997: counting the long line as several lines
  // would let it qualify.
  std::vector<int> lengths = {1111, 1111, 1111, 1111, 1111, 1111, 1111, 1111, 1108, 1000, 10};
  std::string log = make_log(lengths);
  const size_t second_line = log.find('\n') + 1;
  log.insert(second_line, std::string(5000, 'L'));
  EXPECT_EQ("\n" + from_run(log, 11), trimmed(log, log.size() - 1, 4));
}

TEST_F(TrimLog, SizeRules) {
  const std::string log = make_log(std::vector<int>(12, 1000));
  // Within the limit: untouched.
  EXPECT_EQ(log, trimmed(log, log.size(), 4));
  // No limit at all.
  EXPECT_EQ(log, trimmed(log, std::numeric_limits<uint64_t>::max(), 3));

  // An excess of 5 MiB or more removes the log; less is trimmed.
  test_support::write_file(log_, "");
  fs::resize_file(log_, 1000 + 5 * k_mib);
  trim_log_file(log_, 1000, 4);
  EXPECT_FALSE(fs::exists(log_));
  test_support::write_file(log_, "");
  fs::resize_file(log_, 1000 + 5 * k_mib - 1);
  trim_log_file(log_, 1000, 4);
  ASSERT_TRUE(fs::exists(log_));
  EXPECT_EQ(0u, fs::file_size(log_));
}

TEST_F(TrimLog, MissingLogThrowsAndCreatesNothing) {
  EXPECT_ANY_THROW(trim_log_file(log_, 10, 4));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(TrimLog, RefusedRenameKeepsTheLog) {
  const std::string log = make_log(std::vector<int>(12, 1000));
  test_support::write_file(log_, log);
  fs::create_directories(log_.string() + ".tmp/occupied");
  EXPECT_ANY_THROW(trim_log_file(log_, 100, 4));
  EXPECT_EQ(log, test_support::read_file(log_));
}

// Leaves exactly `spare` file descriptors free while it lives.
class descriptor_squeeze_t {
 public:
  explicit descriptor_squeeze_t(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::dup(0)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~descriptor_squeeze_t() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool active() const { return !fds_.empty(); }

 private:
  rlimit old_;
  std::vector<int> fds_;
};

TEST_F(TrimLog, FilesThatCannotBeOpenedPutTheOldLogBack) {
  const std::string log = make_log(std::vector<int>(12, 1000));
  for (int spare : {0, 1}) {
    test_support::write_file(log_, log);
    {
      descriptor_squeeze_t squeeze(spare);
      if (!squeeze.active()) GTEST_SKIP() << "cannot exhaust file descriptors";
      trim_log_file(log_, 100, 4);
    }
    EXPECT_EQ(log, test_support::read_file(log_)) << spare << " spare";
    EXPECT_FALSE(fs::exists(log_.string() + ".tmp"));
  }
}

TEST_F(TrimLog, WriteFailurePutsTheOldLogBack) {
  const std::string log = make_log(std::vector<int>(12, 1000));
  test_support::write_file(log_, log);
  // A file-size limit makes writing the kept part fail as a full disk would.
  rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  trim_log_file(log_, 100, 4);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(log, test_support::read_file(log_));
  EXPECT_FALSE(fs::exists(log_.string() + ".tmp"));
}

// Only a regular file of our own with one name takes the log; whatever else
// is at the name stays as it was. A first run finds none and makes it.
TEST(LogFile, OpensOnlyAFileOfOurOwnWithOneLink) {
  test_support::temp_dir_t dir;
  const fs::path log = dir / "vtupdater.log";
  const fs::path other = dir / "other";
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be made by this user
    const char* refusal;          // nullptr: accepted, and appended to
  } cases[] = {
      {"no file yet", [] { return true; }, nullptr},
      {"our own log", [&] { test_support::write_file(log, "old\n"); return true; }, nullptr},
      {"another user's file",
       [&] {
         test_support::write_file(log, "old\n");
         return ::chown(log.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user; refusing to use it"},
      {"a second link",
       [&] {
         test_support::write_file(other, "old\n");
         fs::create_hard_link(other, log);
         return true;
       },
       "has more than one link; refusing to use it"},
      {"a symbolic link",
       [&] {
         test_support::write_file(other, "old\n");
         fs::create_symlink(other, log);
         return true;
       },
       "is a symbolic link; refusing to use it"},
  };
  std::string not_made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(other);
    if (!c.plant()) {
      not_made += std::string(" ") + c.name;
      continue;
    }
    log_file_t file;
    const std::string reason = file.open_log(log);
    if (!c.refusal) {
      EXPECT_EQ("", reason);
      EXPECT_TRUE(file.is_open());
      file << "new";
      file.close();
      EXPECT_EQ(std::string(c.name) == "our own log" ? "old\nnew" : "new", test_support::read_file(log));
    } else {
      EXPECT_EQ("the log file " + log.string() + " " + c.refusal, reason);
      EXPECT_FALSE(file.is_open());
      EXPECT_EQ("old\n", test_support::read_file(log));
    }
  }
  if (!not_made.empty()) GTEST_SKIP() << "cannot give a file away without privileges:" << not_made;
}

}  // namespace
