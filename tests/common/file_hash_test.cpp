#include "common/file-hash.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/utilities.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

class FileHash : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    test_support::write_file(path, content);
    return path;
  }
  test_support::temp_dir_t tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FileHash, EmptyFileDirectoryAndMissingPathGiveNothing) {
  const std::string empty = write("empty", "");
  for (const bool fast : {true, false}) {
    EXPECT_EQ(common::get_file_hash(empty, fast), "");
    EXPECT_EQ(common::get_file_hash(dir_.string(), fast), "");
    EXPECT_EQ(common::get_file_hash((dir_ / "missing").string(), fast), "");
    EXPECT_EQ(common::get_file_hash((dir_ / "missing" / "below").string().c_str(), fast), "");
  }
}

TEST_F(FileHash, OneByteFile) {
  const std::string path = write("one", "a");
  for (const bool fast : {true, false}) {
    EXPECT_EQ(common::get_file_hash(path, fast), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  }
}

TEST_F(FileHash, FastAndSlowAgree) {
  std::mt19937 random(11);
  for (const size_t size : {size_t(1), size_t(63), size_t(64), size_t(65537), size_t(65536 * 3 + 17)}) {
    std::string content(size, '\0');
    for (char& c : content) c = char(random());
    const std::string path = write("f" + std::to_string(size), content);
    char text[SHA256_DIGEST_STRING_LENGTH];
    sha256_data(content.data(), content.size(), text);
    EXPECT_EQ(common::get_file_hash_fast(path), text) << size;
    EXPECT_EQ(common::get_file_hash_slow(path), text) << size;
    EXPECT_EQ(common::get_file_hash(path, true), text) << size;
    EXPECT_EQ(common::get_file_hash(path, false), text) << size;
  }
}

TEST_F(FileHash, OnlyRegularFilesAreRead) {
  // A directory would hash as empty, a FIFO without a writer would block the
  // open for ever and a device would be read without end: all are refused.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {dir_.string(), fifo, std::string("/dev/zero")}) {
    for (const bool fast : {true, false}) {
      try {
        fast ? common::get_file_hash_fast(path) : common::get_file_hash_slow(path);
        ADD_FAILURE() << path << " was hashed";
      } catch (const std::exception& e) {
        EXPECT_EQ(common::error_description(e), "Not a regular file") << path;
        const std::string* tagged = common::get_tag<common::tag_path>(e);
        ASSERT_NE(tagged, nullptr);
        EXPECT_EQ(*tagged, path);
      }
    }
  }
}

TEST_F(FileHash, OpenErrorsCarryThePath) {
  const std::string missing = (dir_ / "missing").string();
  for (const bool fast : {true, false}) {
    try {
      fast ? common::get_file_hash_fast(missing) : common::get_file_hash_slow(missing);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(common::error_description(e), "Open file error");
      ASSERT_NE(common::get_tag<common::tag_path>(e), nullptr);
      EXPECT_EQ(*common::get_tag<common::tag_path>(e), missing);
      ASSERT_NE(common::get_tag<common::tag_errno_code>(e), nullptr);
      EXPECT_EQ(*common::get_tag<common::tag_errno_code>(e), ENOENT);
    }
  }
}

TEST_F(FileHash, FileCutShortWhileHashedDoesNotKillTheProgram) {
  // While a child hashes the file, this process shrinks and regrows it
  // under it; the child must finish normally (a mapping of the file dies
  // of SIGBUS when the pages under it go away). The child's work is fixed
  // and each hash starts and ends in step with this process through pipes:
  // the cuts go on while a hash runs, however slowly, and the test ends
  // with the child, whatever its pace.
  const std::string path = (dir_ / "shrinking").string();
  const off_t full = 32 << 20;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (off_t done = 0; done < full; done += off_t(block.size())) {
      ASSERT_EQ(ssize_t(block.size()), ::write(fd, block.data(), block.size()));
    }
    ::close(fd);
  }
  // The child reports the start ('s') and the end ('d') of each hash and
  // begins it only when told to ('g'), with the file whole again.
  int report[2], go[2];
  ASSERT_EQ(0, ::pipe(report));
  ASSERT_EQ(0, ::pipe(go));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(go[1]);
    for (int i = 0; i < 8; ++i) {
      char c = 0;
      if (::write(report[1], "s", 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      try {
        if (i % 2 == 0) {
          common::get_file_hash_fast(path);
        } else {
          common::get_file_hash_slow(path);
        }
      } catch (...) {
      }
      if (::write(report[1], "d", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  for (char c = 0;;) {
    const ssize_t n = ::read(report[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The end of the pipe: the child has ended, however.
    if (n <= 0) break;
    if (c != 's') continue;
    ::truncate(path.c_str(), full);
    if (::write(go[1], "g", 1) != 1) break;
    // Cut and regrow until the child reports the end of this hash (or
    // ends): as many times as its hash lasts. Each state is held for a
    // moment, the whole file first, so that the hash starts on the whole
    // file and then meets the cut one.
    int cuts = 0;
    for (pollfd p = {report[0], POLLIN, 0}; ::poll(&p, 1, 0) == 0; p.revents = 0) {
      ::usleep(1000);
      ::truncate(path.c_str(), cuts++ % 2 ? full : full / 3);
    }
  }
  ::close(go[1]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
