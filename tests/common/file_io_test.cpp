#include "common/file-io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/file-remover.hpp"
#include "support/error-text.hpp"
#include "support/file-mode.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

using test_support::error_text;

TEST(FileIo, RoundTripAppendsToWhatTheVectorHolds) {
  test_support::temp_dir_t dir;
  const std::string path = (dir / "data.bin").string();
  std::vector<char> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  common::vector2file(path.c_str(), data);
  std::vector<char> read = {'x', 'y'};
  common::file2vector(path.c_str(), read);
  ASSERT_EQ(data.size() + 2, read.size());
  EXPECT_EQ('x', read[0]);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin() + 2));

  // Writing again truncates.
  common::vector2file(path.c_str(), "ab", 2);
  std::vector<char> again;
  common::file2vector(path.c_str(), again);
  EXPECT_EQ(std::vector<char>({'a', 'b'}), again);
}

TEST(FileIo, EmptyBufferTouchesNothing) {
  test_support::temp_dir_t dir;
  const fs::path missing = dir / "missing", existing = dir / "existing";
  test_support::write_file(existing, "keep");
  common::vector2file(missing.c_str(), std::vector<char>());
  common::vector2file(existing.c_str(), "", 0);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ("keep", test_support::read_file(existing));

  const fs::path empty = dir / "empty";
  test_support::write_file(empty, "");
  std::vector<char> read = {'z'};
  common::file2vector(empty.c_str(), read);
  EXPECT_EQ(std::vector<char>({'z'}), read);
}

TEST(FileIo, ReadFailuresAreStandardTaggedErrors) {
  test_support::temp_dir_t dir;
  const std::string missing = (dir / "missing").string();
  std::vector<char> bytes = {'k'};
  try {
    common::file2vector(missing.c_str(), bytes);
    FAIL() << "missing file read";
  } catch (const common::exception_base&) {
    FAIL() << "a read failure is a plain tagged std::exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(0u, error_text(e).find("Open file error: ")) << error_text(e);
    ASSERT_NE(nullptr, common::get_tag<common::tag_path>(e));
    EXPECT_EQ(missing, *common::get_tag<common::tag_path>(e));
  }
  // A directory opens but cannot be read: that is an error, not an empty file.
  try {
    common::file2vector(dir.str().c_str(), bytes);
    FAIL() << "directory read as a file";
  } catch (const std::exception& e) {
    EXPECT_EQ(0u, error_text(e).find("Read file error: ")) << error_text(e);
    EXPECT_EQ(dir.str(), *common::get_tag<common::tag_path>(e));
  }
  EXPECT_EQ(std::vector<char>({'k'}), bytes);
}

TEST(FileIo, WriteFailuresAreSysApiErrors) {
  test_support::temp_dir_t dir;
  try {
    common::vector2file(dir.str().c_str(), "x", 1);
    FAIL() << "wrote to a directory";
  } catch (const common::sys_api_error& e) {
    EXPECT_EQ("fopen == NULL", error_text(e));
    EXPECT_EQ(dir.str(), *common::get_tag<common::tag_path>(e));
  }
  // A full disk shows only when the buffered bytes are flushed at close.
  if (fs::exists("/dev/full")) {
    EXPECT_THROW(common::vector2file("/dev/full", "x", 1), common::sys_api_error);
    const std::vector<char> big(1 << 20, 'b');
    EXPECT_THROW(common::vector2file("/dev/full", big), common::sys_api_error);
  }
}

TEST(FileIo, OutputFileKeepsOrTruncatesAndNeverFollowsALink) {
  test_support::temp_dir_t dir;
  const fs::path file = dir / "file", link = dir / "link", fifo = dir / "fifo", outside = dir / "outside";
  test_support::write_file(file, "0123");
  test_support::write_file(outside, "outside");
  fs::create_symlink(outside, link);
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  {
    common::output_file_t out(file.string(), true);
    ASSERT_EQ(4u, out.kept_size());
    char kept[8] = {};
    EXPECT_EQ(3u, out.read_kept(1, kept, sizeof kept));
    EXPECT_EQ("123", std::string(kept));
    out.write("45", 2);
    out.write(std::string(300000, 'x').data(), 300000);
    out.close();
  }
  EXPECT_EQ("012345" + std::string(300000, 'x'), test_support::read_file(file));
  {
    common::output_file_t out(file.string(), false);
    EXPECT_EQ(0u, out.kept_size());
    out.write("new", 3);
    out.close();
  }
  EXPECT_EQ("new", test_support::read_file(file));
  // A link or a FIFO at the name is refused at once, whatever it leads to.
  for (const fs::path& refused : {link, fifo}) {
    SCOPED_TRACE(refused.string());
    for (bool keep : {true, false}) {
      try {
        common::output_file_t out(refused.string(), keep);
        ADD_FAILURE() << "opened";
      } catch (const common::sys_api_error& e) {
        EXPECT_EQ(refused.string(), *common::get_tag<common::tag_path>(e));
        EXPECT_TRUE(error_text(e) == "Not a regular file" || error_text(e).rfind("Open file error: ", 0) == 0)
            << error_text(e);
      }
    }
  }
  EXPECT_EQ("outside", test_support::read_file(outside));
}

// Only regular files up to the limit: a pipe would block and a device never
// end. Every refusal names the path and leaves the vector as it was. The
// variant that gives the status follows no link at the name.
TEST(FileIo, RegularFileReadRefusesOtherKindsAndLargeFiles) {
  test_support::temp_dir_t dir;
  const fs::path fifo = dir / "fifo", exact = dir / "exact", large = dir / "large", link = dir / "link";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  test_support::write_file(exact, "0123456789");
  test_support::write_file(large, "0123456789A");
  fs::create_symlink(exact, link);
  struct stat exact_st;
  ASSERT_EQ(0, ::stat(exact.c_str(), &exact_st));
  struct row_t {
    std::string path;
    const char* error;           // nullptr: read
    const char* unfollowed_error;  // the same for the variant with the status
  };
  const row_t rows[] = {
      {fifo.string(), "Not a regular file", "Not a regular file"},
      {"/dev/zero", "Not a regular file", "Not a regular file"},
      {dir.path().string(), "Not a regular file", "Not a regular file"},
      {large.string(), "File is larger than 10 bytes", "File is larger than 10 bytes"},
      {(dir / "missing").string(), "Open file error: ", "Open file error: "},
      {link.string(), nullptr, "Open file error: "},
      {exact.string(), nullptr, nullptr},
  };
  for (const row_t& r : rows) {
    for (const bool with_status : {false, true}) {
      SCOPED_TRACE(r.path + (with_status ? " with the status" : ""));
      const char* error = with_status ? r.unfollowed_error : r.error;
      std::vector<char> bytes = {'k'};
      struct stat st = {};
      try {
        if (with_status)
          common::regular_file2vector(r.path.c_str(), bytes, 10, st);
        else
          common::regular_file2vector(r.path.c_str(), bytes, 10);
        EXPECT_EQ(nullptr, error);
        EXPECT_EQ("k0123456789", std::string(bytes.begin(), bytes.end()));
        if (with_status) {
          EXPECT_EQ(exact_st.st_ino, st.st_ino);
          EXPECT_EQ(10, st.st_size);
        }
      } catch (const std::exception& e) {
        ASSERT_NE(nullptr, error) << error_text(e);
        EXPECT_EQ(0u, error_text(e).find(error)) << error_text(e);
        const std::string* tagged = common::get_tag<common::tag_path>(e);
        ASSERT_NE(nullptr, tagged);
        EXPECT_EQ(r.path, *tagged);
        EXPECT_EQ(std::vector<char>({'k'}), bytes);
      }
    }
  }
}

// A read holds no more memory than the file needs: meta files are kept as
// read while a step prepares many components.
TEST(FileIo, RegularFileReadKeepsNoMoreThanTheFile) {
  test_support::temp_dir_t dir;
  for (const size_t size : {size_t(0), size_t(1), size_t(4095), size_t(70000)}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir / ("f" + std::to_string(size));
    test_support::write_file(path, text);
    std::vector<char> bytes;
    common::regular_file2vector(path.c_str(), bytes, 1 << 20);
    EXPECT_EQ(text, std::string(bytes.begin(), bytes.end()));
    EXPECT_LE(bytes.capacity(), size + 1);
  }
}

// A guard removes its file once, whichever guard holds it at the end; a
// released guard removes nothing.
TEST(FileRemover, AMoveHandsTheFileOverAndAnAssignmentRemovesTheOldOne) {
  test_support::temp_dir_t dir;
  const fs::path a = dir / "a", b = dir / "b", kept = dir / "kept";
  for (const fs::path& p : {a, b, kept}) test_support::write_file(p, "x");
  {
    common::file_remover_t first(a);
    common::file_remover_t second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    common::file_remover_t third(b);
    third = std::move(second);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
    common::file_remover_t released(kept);
    released.release();
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(FileIo, EnsureFileCreated) {
  test_support::temp_dir_t dir;
  const fs::path existing = dir / "existing", fresh = dir / "fresh";
  test_support::write_file(existing, "12345");
  common::ensure_file_created(existing.c_str());
  common::ensure_file_created(fresh.c_str());
  EXPECT_EQ(5u, fs::file_size(existing));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(0u, fs::file_size(fresh));
  const fs::path impossible = dir / "no" / "such" / "dir";
  try {
    common::ensure_file_created(impossible.c_str());
    FAIL();
  } catch (const common::sys_api_error& e) {
    EXPECT_EQ("cannot create file", error_text(e));
    EXPECT_NE(nullptr, common::get_tag<common::tag_errno_code>(e));
  }
}

}  // namespace

// A copy onto another file system: the kernel's in-kernel copy refuses
// (EXDEV) and the bytes are copied instead, with the permissions; an
// existing target is kept unless overwriting, and a failed copy leaves none.
TEST(FileIo, CopyFileWorksAcrossFileSystems) {
  namespace fs = boost::filesystem;
  test_support::temp_dir_t dir;
  struct stat a, b;
  if (::stat(dir.str().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / fs::unique_path("vtupd-copy-%%%%-%%%%");
  fs::create_directory(other);
  struct cleanup_t {
    fs::path p;
    ~cleanup_t() { fs::remove_all(p); }
  } cleanup{other};

  std::string content(300 * 1024, 'x');
  content[12345] = 'y';
  test_support::write_file(dir / "src", content);
  ASSERT_EQ(0, ::chmod((dir / "src").c_str(), 0640));
  common::copy_file(dir / "src", other / "dst", false, common::copy_mode_t::keep);
  EXPECT_EQ(content, test_support::read_file(other / "dst"));
  EXPECT_EQ(fs::perms(0640), fs::status(other / "dst").permissions());

  test_support::write_file(dir / "src", "second");
  EXPECT_THROW(common::copy_file(dir / "src", other / "dst"), fs::filesystem_error);
  EXPECT_EQ(content, test_support::read_file(other / "dst"));
  common::copy_file(dir / "src", other / "dst", true);
  EXPECT_EQ("second", test_support::read_file(other / "dst"));

  EXPECT_THROW(common::copy_file(dir / "missing", other / "none"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(other / "none"));
  // One file under two names is never truncated.
  EXPECT_THROW(common::copy_file(other / "dst", other / "." / "dst", true), fs::filesystem_error);
  EXPECT_EQ("second", test_support::read_file(other / "dst"));
}

// Every method of the copy helper, from wherever its attempts start, gives
// the content from the file's start up to the size it is given, whatever
// the descriptors' offsets; a method the file systems refuse (a clone on a
// file system without shared extents, an in-kernel copy between two file
// systems) falls to the next, and a failure of the last is its errno.
TEST(FileIo, CopyFileDataFallsBackThroughItsMethods) {
  namespace fs = boost::filesystem;
  test_support::temp_dir_t dir;
  std::string content(200 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  test_support::write_file(dir / "src", content);
  struct fd_t {
    int fd;
    ~fd_t() { ::close(fd); }
  };
  const auto copy = [&](const fs::path& to, common::copy_method_t first, uint64_t size, common::copy_method_t& used) {
    fd_t in{::open((dir / "src").c_str(), O_RDONLY)};
    fd_t out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    EXPECT_LE(0, in.fd);
    EXPECT_LE(0, out.fd);
    ::lseek(in.fd, 0, SEEK_END);
    struct stat st;
    EXPECT_EQ(0, ::fstat(in.fd, &st));
    return common::copy_file_data(in.fd, out.fd, size, st.st_dev, used, first);
  };
  const common::copy_method_t methods[] = {common::copy_method_t::clone, common::copy_method_t::kernel_copy,
                                           common::copy_method_t::read_write};
  for (const common::copy_method_t first : methods) {
    for (const uint64_t size : {uint64_t(content.size()), uint64_t(4096 + 3), uint64_t(0)}) {
      SCOPED_TRACE(static_cast<int>(first));
      SCOPED_TRACE(size);
      common::copy_method_t used = common::copy_method_t::clone;
      ASSERT_EQ(0, copy(dir / "dst", first, size, used));
      EXPECT_GE(static_cast<int>(used), static_cast<int>(first));
      // A clone shares whole blocks: a copy that ends inside one and short
      // of the file's end is no clone.
      if (size != 0 && size % 4096 != 0 && size != content.size()) {
        EXPECT_NE(common::copy_method_t::clone, used);
      }
      EXPECT_EQ(content.substr(0, size), test_support::read_file(dir / "dst"));
    }
  }

  struct stat a, b;
  if (::stat(dir.str().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev) {
    const fs::path other = fs::path("/dev/shm") / fs::unique_path("vtupd-copy-%%%%-%%%%");
    struct cleanup_t {
      fs::path p;
      ~cleanup_t() { fs::remove(p); }
    } cleanup{other};
    common::copy_method_t used = common::copy_method_t::clone;
    ASSERT_EQ(0, copy(other, common::copy_method_t::kernel_copy, content.size(), used));
    EXPECT_EQ(content, test_support::read_file(other));
  }

  // A target open only for reading: every method fails, the last one's
  // errno comes back.
  fd_t in{::open((dir / "src").c_str(), O_RDONLY)};
  test_support::write_file(dir / "read-only", "");
  fd_t out{::open((dir / "read-only").c_str(), O_RDONLY)};
  common::copy_method_t used = common::copy_method_t::clone;
  EXPECT_EQ(EBADF, common::copy_file_data(in.fd, out.fd, content.size(), 0, used));
}

// The engine's copy and its written files take the bits of a new file: read
// and write less the umask, whatever the source allows (no execute, set-ID,
// sticky or write for the group or others). A script's copy keeps the
// source's bits.
TEST(FileIo, WrittenFilesNeverCarryTheSourcesUnsafeBits) {
  using test_support::mode_of;
  test_support::temp_dir_t dir;
  struct {
    unsigned source;
    mode_t umask;
    unsigned fresh;
    unsigned kept;
  } rows[] = {
      {04777, 022, 0644, 04777}, {06755, 022, 0644, 06755}, {01777, 022, 0644, 01777}, {0666, 022, 0644, 0666},
      {0600, 022, 0644, 0600},   {0750, 022, 0644, 0750},   {0700, 077, 0600, 0700},   {0777, 002, 0644, 0777},
      {0666, 002, 0644, 0666},   {0666, 0, 0644, 0666},     {0644, 0266, 0400, 0644},
  };
  for (const auto& row : rows) {
    char trace[40];
    std::snprintf(trace, sizeof trace, "source %04o, umask %03o", row.source, static_cast<unsigned>(row.umask));
    SCOPED_TRACE(trace);
    const fs::path source = dir / "source";
    test_support::write_file(source, "bytes");
    ASSERT_EQ(0, ::chmod(source.c_str(), row.source));
    test_support::scoped_umask_t mask(row.umask);
    for (const char* name : {"fresh", "kept", "written"}) fs::remove(dir / name);

    common::copy_file(source, dir / "fresh");
    EXPECT_EQ(row.fresh, mode_of(dir / "fresh"));
    common::copy_file(source, dir / "kept", false, common::copy_mode_t::keep);
    EXPECT_EQ(row.kept, mode_of(dir / "kept"));
    {
      common::output_file_t out((dir / "written").string(), false);
      out.write("x", 1);
      out.close();
    }
    EXPECT_EQ(row.fresh, mode_of(dir / "written"));
    EXPECT_EQ("bytes", test_support::read_file(dir / "fresh"));
  }
}

// An overwritten target, and a file kept to be continued, keep their own
// bits less the unsafe ones.
TEST(FileIo, AnExistingTargetLosesOnlyItsUnsafeBits) {
  using test_support::mode_of;
  test_support::temp_dir_t dir;
  test_support::scoped_umask_t mask(022);
  test_support::write_file(dir / "source", "new bytes");
  ASSERT_EQ(0, ::chmod((dir / "source").c_str(), 04755));
  for (const char* name : {"copied", "continued"}) {
    test_support::write_file(dir / name, "old");
    ASSERT_EQ(0, ::chmod((dir / name).c_str(), 02662));
  }
  common::copy_file(dir / "source", dir / "copied", true);
  EXPECT_EQ("new bytes", test_support::read_file(dir / "copied"));
  EXPECT_EQ(0640u, mode_of(dir / "copied"));
  {
    common::output_file_t out((dir / "continued").string(), true);
    out.write("er", 2);
    out.close();
  }
  EXPECT_EQ("older", test_support::read_file(dir / "continued"));
  EXPECT_EQ(0640u, mode_of(dir / "continued"));
}

namespace {

TEST(FileIo, SameFileBytesComparesRegularFilesOnly) {
  test_support::temp_dir_t tmp;
  const fs::path a = tmp / "a";
  test_support::write_file(a, std::string(70000, 'x') + "end");
  struct case_t {
    const char* label;
    std::string other;  // the second file's bytes
    bool same;
  };
  const case_t cases[] = {
      {"the same bytes past one read", std::string(70000, 'x') + "end", true},
      {"one byte differs after the first read", std::string(70000, 'x') + "enD", false},
      {"one byte more", std::string(70000, 'x') + "end!", false},
      {"a prefix", std::string(70000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path b = tmp / "b";
    test_support::write_file(b, c.other);
    EXPECT_EQ(common::same_file_bytes(a, b), c.same);
    EXPECT_EQ(common::same_file_bytes(b, a), c.same);
  }
  test_support::write_file(tmp / "empty1", "");
  test_support::write_file(tmp / "empty2", "");
  EXPECT_TRUE(common::same_file_bytes(tmp / "empty1", tmp / "empty2"));

  // A missing file, a link to an equal file and a folder are never the same.
  EXPECT_FALSE(common::same_file_bytes(a, tmp / "missing"));
  fs::create_symlink(a, tmp / "link");
  EXPECT_FALSE(common::same_file_bytes(a, tmp / "link"));
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(common::same_file_bytes(tmp / "dir", tmp / "dir"));
}

}  // namespace
