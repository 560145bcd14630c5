#include "common/lzma.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

std::vector<char> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<char> v(n);
  for (auto& c : v) c = static_cast<char>(gen());
  return v;
}

std::vector<char> compressible_bytes(size_t n) {
  std::vector<char> v;
  v.reserve(n);
  std::mt19937 gen(7);
  while (v.size() < n) {
    const std::string line = "<file path=\"bin/part-" + std::to_string(gen() % 500) + ".dll\" size=\"" +
                             std::to_string(gen() % 100000) + "\"/>\n";
    v.insert(v.end(), line.begin(), line.end());
  }
  v.resize(n);
  return v;
}

const unsigned char* bytes_of(const std::vector<char>& v) { return reinterpret_cast<const unsigned char*>(v.data()); }

std::vector<char> packed(const std::vector<char>& plain) {
  std::vector<char> out;
  common::lzma::pack(bytes_of(plain), plain.size(), out);
  return out;
}

std::vector<char> unpacked(const std::vector<char>& container) {
  std::vector<char> out;
  EXPECT_EQ(0u, common::lzma::unpack(bytes_of(container), container.size(), out));
  return out;
}

void set_size(std::vector<char>& container, uint64_t size) {
  for (int i = 0; i < 8; ++i, size >>= 8) container[5 + i] = static_cast<char>(size & 0xff);
}

// The description of a failure of `f` that must be an lzma_error.
template <class F>
std::string lzma_failure(F f) {
  try {
    f();
  } catch (const common::lzma_error& e) {
    return common::error_description(e);
  } catch (const std::exception& e) {
    return std::string("other exception: ") + common::error_description(e);
  }
  return "no exception";
}

class LzmaFiles : public ::testing::Test {
 protected:

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static int run(const std::string& command) { return std::system(command.c_str()); }

  test_support::temp_dir_t tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST(Lzma, RoundTripAroundTheStepSize) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 3 * 4096 + 1};
  for (size_t n : sizes) {
    const std::vector<char> plain = random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(plain, unpacked(packed(plain))) << n;
  }
}

TEST(Lzma, RoundTripLarge) {
  const std::vector<char> noise = random_bytes(3 * 1024 * 1024 + 17, 1);
  EXPECT_EQ(noise, unpacked(packed(noise)));
  const std::vector<char> text = compressible_bytes(8 * 1024 * 1024 + 5);
  const std::vector<char> small = packed(text);
  EXPECT_LT(small.size(), text.size() / 4);
  EXPECT_EQ(text, unpacked(small));
}

TEST(Lzma, HeaderLayoutAndAppending) {
  const std::vector<char> plain = compressible_bytes(70000);
  std::vector<char> out = {'a', 'b', 'c'};
  const size_t total = common::lzma::pack(bytes_of(plain), plain.size(), out);
  EXPECT_EQ(out.size(), total);
  ASSERT_GT(out.size(), 3u + 13u);
  EXPECT_EQ(std::string("abc"), std::string(out.data(), 3));
  const unsigned char expected_header[13] = {0x5D, 0x00, 0x00, 0x00, 0x01, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected_header, out.data() + 3, 13));
  EXPECT_EQ(plain.size(), common::lzma::get_unpacked_size(bytes_of(out) + 3, out.size() - 3));

  // Unpacking appends as well.
  std::vector<char> back = {'x'};
  common::lzma::unpack(bytes_of(out) + 3, out.size() - 3, back);
  ASSERT_EQ(plain.size() + 1, back.size());
  EXPECT_EQ('x', back[0]);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin() + 1));
}

TEST(Lzma, BadBuffers) {
  const std::vector<char> good = packed(random_bytes(50000, 3));
  const unsigned char zero_size[13] = {0x5D, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

  // 13 bytes announcing nothing unpack to nothing.
  std::vector<char> out;
  common::lzma::unpack(zero_size, 13, out);
  EXPECT_TRUE(out.empty());

  struct row {
    const char* what;
    std::vector<char> data;
    const char* expected;
  };
  std::vector<row> rows;
  rows.push_back({"empty", {}, "cannot get uncompressed size, header is too small"});
  rows.push_back({"12 bytes", std::vector<char>(good.begin(), good.begin() + 12),
                  "cannot get uncompressed size, header is too small"});
  rows.push_back({"header only", std::vector<char>(good.begin(), good.begin() + 13), "unable to decompress buffer"});
  rows.push_back({"cut to half", std::vector<char>(good.begin(), good.begin() + good.size() / 2),
                  "unable to decompress buffer"});
  rows.push_back({"last byte missing", std::vector<char>(good.begin(), good.end() - 1), "unable to decompress buffer"});
  {
    std::vector<char> v = good;
    set_size(v, 50001);
    rows.push_back({"one byte more announced", v, "unable to decompress buffer"});
  }
  for (uint64_t huge : {uint64_t(1) << 40, uint64_t(1) << 62, ~uint64_t(0)}) {
    std::vector<char> v = good;
    set_size(v, huge);
    rows.push_back({"huge size", v, "unable to decompress buffer"});
  }
  for (unsigned char props : {0xE1, 0xFF, 13 /* lc 4 + lp 1 */}) {
    std::vector<char> v = good;
    v[0] = static_cast<char>(props);
    rows.push_back({"properties byte", v, "unable to allocate properties"});
  }
  {
    std::vector<char> v(zero_size, zero_size + 13);
    v[0] = static_cast<char>(0xE1);
    rows.push_back({"properties byte, nothing announced", v, "unable to allocate properties"});
  }
  for (const row& r : rows) {
    std::vector<char> result;
    EXPECT_EQ(r.expected,
              lzma_failure([&] { common::lzma::unpack(bytes_of(r.data), r.data.size(), result); }))
        << r.what;
    // Outside sizes never drive the reservation.
    EXPECT_LT(result.capacity(), size_t(16) << 20) << r.what;
  }
}

TEST(Lzma, DecoderErrorCarriesTheCoderCode) {
  std::vector<char> v = packed(random_bytes(20000, 4));
  v.resize(13 + 100);
  try {
    std::vector<char> out;
    common::lzma::unpack(bytes_of(v), v.size(), out);
    FAIL();
  } catch (const common::lzma_error& e) {
    EXPECT_NE(nullptr, common::get_tag<common::tag_lzma_code>(e));
  }
}

TEST(Lzma, CorruptStreamsEndCleanly) {
  const std::vector<char> plain = compressible_bytes(200000);
  const std::vector<char> good = packed(plain);
  std::mt19937 gen(11);
  for (int i = 0; i < 200; ++i) {
    std::vector<char> bad = good;
    const size_t at = 13 + gen() % (bad.size() - 13);
    bad[at] = static_cast<char>(bad[at] ^ (1 + gen() % 255));
    std::vector<char> out;
    try {
      common::lzma::unpack(bytes_of(bad), bad.size(), out);
      // A flip the coder cannot notice still gives exactly the announced size.
      EXPECT_EQ(plain.size(), out.size()) << at;
    } catch (const common::lzma_error& e) {
      EXPECT_EQ("unable to decompress buffer", common::error_description(e)) << at;
    }
  }
}

TEST_F(LzmaFiles, FileFormsRoundTripAndLeadingZero) {
  const std::vector<char> plain = compressible_bytes(100000);
  const std::string src = path("plain.bin"), lz = path("plain.lzma"), back = path("back.bin");
  common::vector2file(src.c_str(), plain);
  common::lzma::pack(src.c_str(), lz.c_str());
  common::lzma::unpack(lz.c_str(), back.c_str());
  std::vector<char> got;
  common::file2vector(back.c_str(), got);
  EXPECT_EQ(plain, got);

  // One 0x00 byte in front of the header is passed over.
  std::vector<char> prefixed = {0};
  common::file2vector(lz.c_str(), prefixed);
  const std::string pz = path("prefixed.lzma");
  common::vector2file(pz.c_str(), prefixed);
  got.clear();
  common::lzma::unpack(pz.c_str(), got);
  EXPECT_EQ(plain, got);

  common::lzma::pack_to_file(bytes_of(plain), plain.size(), pz.c_str());
  got.clear();
  common::lzma::unpack(pz.c_str(), got);
  EXPECT_EQ(plain, got);
}

TEST_F(LzmaFiles, ShortAndMissingFiles) {
  const std::string zero = path("zero.lzma"), one = path("one.lzma"), short13 = path("short13.lzma");
  common::ensure_file_created(zero.c_str());
  common::vector2file(one.c_str(), std::vector<char>{0});
  // 13 bytes but the first is the skipped 0x00: 12 left.
  common::vector2file(short13.c_str(), std::vector<char>{0, 0x5D, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  for (const std::string& p : {zero, one, short13}) {
    std::vector<char> out;
    EXPECT_EQ("cannot get uncompressed size, header is too small",
              lzma_failure([&] { common::lzma::unpack(p.c_str(), out); }))
        << p;
  }

  const std::string missing = path("missing.lzma");
  std::vector<char> out;
  {
    test_support::log_capture_t log;
    EXPECT_EQ("File not exists!", lzma_failure([&] { common::lzma::unpack(missing.c_str(), out); }));
    ASSERT_FALSE(log.records.empty());
    EXPECT_NE(std::string::npos, log.records.back().text.find("[  Lzma  ] File " + missing + " not exists"))
        << log.all();
  }

  EXPECT_EQ("File not exists!",
            lzma_failure([&] { common::lzma::unpack(missing.c_str(), path("target").c_str()); }));
  EXPECT_FALSE(fs::exists(path("target")));

  // A failure to map is passed on as a tagged standard exception.
  const std::string dir = path("a-directory");
  fs::create_directories(dir);
  try {
    common::lzma::unpack(dir.c_str(), out);
    FAIL();
  } catch (const common::lzma_error&) {
    FAIL() << "not a coder failure";
  } catch (const std::exception& e) {
    EXPECT_FALSE(common::error_description(e).empty()) << common::current_diagnostic_text();
  }
}

TEST_F(LzmaFiles, EmptyResultLeavesAnEmptyTarget) {
  const std::string lz = path("empty.lzma"), target = path("target.bin");
  common::lzma::pack_to_file(nullptr, 0, lz.c_str());
  common::vector2file(target.c_str(), std::vector<char>{'s', 't', 'a', 'l', 'e'});
  common::lzma::unpack(lz.c_str(), target.c_str());
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(0u, fs::file_size(target));
  fs::remove(target);
  common::lzma::unpack(lz.c_str(), target.c_str());
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(0u, fs::file_size(target));
}

TEST_F(LzmaFiles, InteroperatesWithXz) {
  const std::vector<char> plain = compressible_bytes(300000);
  const std::string src = path("data.bin"), ours = path("ours.lzma");
  common::vector2file(src.c_str(), plain);
  common::lzma::pack(src.c_str(), ours.c_str());
  ASSERT_EQ(0, run("xz --format=lzma -dc '" + ours + "' > '" + path("xz-out.bin") + "'"));
  std::vector<char> got;
  common::file2vector(path("xz-out.bin").c_str(), got);
  EXPECT_EQ(plain, got);

  // xz announces an unknown size and ends with an end marker: refused cleanly.
  const std::string theirs = path("theirs.lzma");
  ASSERT_EQ(0, run("xz --format=lzma -zc '" + src + "' > '" + theirs + "'"));
  std::vector<char> container;
  common::file2vector(theirs.c_str(), container);
  {
    std::vector<char> out;
    EXPECT_EQ("unable to decompress buffer", lzma_failure([&] { common::lzma::unpack(theirs.c_str(), out); }));
  }
  // With the real size in its header the same stream decodes.
  set_size(container, plain.size());
  EXPECT_EQ(plain, unpacked(container));
}

TEST_F(LzmaFiles, FileFormsReadTheInputInPieces) {
  // Packed sizes well past one read piece, with and without the leading
  // 0x00 byte, into a vector and into a file.
  for (const size_t size : {size_t(200000), size_t(1) << 20, size_t(3 << 20) + 7}) {
    const std::vector<char> plain = random_bytes(size, static_cast<unsigned>(size));
    const std::vector<char> container = packed(plain);
    for (const bool zero_first : {false, true}) {
      std::vector<char> file_bytes = container;
      if (zero_first) file_bytes.insert(file_bytes.begin(), '\0');
      const std::string lz = path("in.lzma"), target = path("out.bin");
      common::vector2file(lz.c_str(), file_bytes);
      std::vector<char> got;
      common::lzma::unpack(lz.c_str(), got);
      EXPECT_EQ(plain, got) << size << zero_first;
      common::lzma::unpack(lz.c_str(), target.c_str());
      got.clear();
      common::file2vector(target.c_str(), got);
      EXPECT_EQ(plain, got) << size << zero_first;
    }
  }
}

// Names in the directory other than the given ones.
std::vector<std::string> other_entries(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  }
  return names;
}

TEST_F(LzmaFiles, FailedUnpackingLeavesTheTargetAsItWas) {
  const std::vector<char> plain = random_bytes(400000, 5);
  const std::vector<char> good = packed(plain);
  const std::string target = path("target.bin");
  const std::vector<std::string> known = {"good.lzma", "cut.lzma", "target.bin"};
  common::vector2file(path("good.lzma").c_str(), good);
  common::vector2file(path("cut.lzma").c_str(), std::vector<char>(good.begin(), good.begin() + good.size() / 2));
  const std::string old_content = "the installed file";

  // A stream cut short.
  test_support::write_file(target, old_content);
  EXPECT_EQ("unable to decompress buffer",
            lzma_failure([&] { common::lzma::unpack(path("cut.lzma").c_str(), target.c_str()); }));
  EXPECT_TRUE(test_support::read_file(target) == old_content) << "the target was changed";
  EXPECT_TRUE(other_entries(dir_, known).empty());

  // A disk that fills up part way: here a file size limit.
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 100000;
  void (*saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  std::string failure;
  try {
    common::lzma::unpack(path("good.lzma").c_str(), target.c_str());
    failure = "no exception";
  } catch (const common::sys_api_error& e) {
    failure = common::error_description(e);
    const std::string* tagged = common::get_tag<common::tag_path>(e);
    if (tagged) failure += " " + *tagged;
  } catch (const std::exception& e) {
    failure = "other exception: " + common::error_description(e);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ("cannot write file " + target, failure);
  EXPECT_TRUE(test_support::read_file(target) == old_content) << "the target was changed";
  EXPECT_TRUE(other_entries(dir_, known).empty());

  // A place where the target cannot be made fails before decoding.
  const std::string nowhere = path("missing-dir/target.bin");
  try {
    common::lzma::unpack(path("good.lzma").c_str(), nowhere.c_str());
    FAIL() << "no exception";
  } catch (const common::sys_api_error& e) {
    EXPECT_EQ("cannot create file", common::error_description(e));
    ASSERT_NE(nullptr, common::get_tag<common::tag_errno_code>(e));
    EXPECT_EQ(ENOENT, *common::get_tag<common::tag_errno_code>(e));
  }

  // Success replaces the target and keeps its permissions.
  ASSERT_EQ(0, ::chmod(target.c_str(), 0750));
  common::lzma::unpack(path("good.lzma").c_str(), target.c_str());
  std::vector<char> got;
  common::file2vector(target.c_str(), got);
  EXPECT_EQ(plain, got);
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  EXPECT_TRUE(other_entries(dir_, known).empty());
}

TEST_F(LzmaFiles, OnlyRegularFilesAreUnpacked) {
  // A FIFO without a writer would block for ever, a device would be read
  // without end.
  const std::string fifo = path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& source : {fifo, std::string("/dev/zero"), path("")}) {
    std::vector<char> out;
    EXPECT_EQ("other exception: Not a regular file", lzma_failure([&] { common::lzma::unpack(source.c_str(), out); }))
        << source;
    EXPECT_EQ("other exception: Not a regular file",
              lzma_failure([&] { common::lzma::unpack(source.c_str(), path("target").c_str()); }))
        << source;
    EXPECT_FALSE(fs::exists(path("target")));
  }
}

TEST(Lzma, HeadersCannotAskForUnboundedMemory) {
  // A dictionary of 4 GiB for an announced terabyte: refused before the
  // decoder takes it, in memory and from a file.
  std::vector<char> v = packed(random_bytes(1000, 6));
  for (int i = 1; i <= 4; ++i) v[i] = static_cast<char>(0xFF);
  set_size(v, uint64_t(1) << 40);
  std::vector<char> out;
  EXPECT_EQ("unable to allocate properties", lzma_failure([&] { common::lzma::unpack(bytes_of(v), v.size(), out); }));
  test_support::temp_dir_t tmp;
  const std::string lz = (tmp / "big-dict.lzma").string();
  common::vector2file(lz.c_str(), v);
  EXPECT_EQ("unable to allocate properties", lzma_failure([&] { common::lzma::unpack(lz.c_str(), out); }));
  EXPECT_EQ("unable to allocate properties",
            lzma_failure([&] { common::lzma::unpack(lz.c_str(), (tmp / "out").string().c_str()); }));
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Not under a sanitizer: its own allocator does not fit a tight address-space limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Lzma, RunningOutOfMemoryIsAnLzmaError) {
  // 64 MiB of zeros pack to a few KiB; a child whose address space cannot
  // hold them must get the coder's failure, not std::bad_alloc.
  const std::vector<char> container = packed(std::vector<char>(64 << 20, 0));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit;
    std::string failure;
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
      // Room for what the process holds now and a little more.
      std::ifstream statm("/proc/self/statm");
      unsigned long pages = 0;
      statm >> pages;
      limit.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + (24 << 20);
      ::setrlimit(RLIMIT_AS, &limit);
      std::vector<char> out;
      failure = lzma_failure([&] { common::lzma::unpack(bytes_of(container), container.size(), out); });
    }
    ::_exit(failure == "unable to decompress buffer" ? 0 : failure.find("bad_alloc") != std::string::npos ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3: std::bad_alloc escaped, 4: other outcome";
}
#endif

}  // namespace
