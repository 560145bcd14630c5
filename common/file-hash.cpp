#include "common/file-hash.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "common/exceptions.hpp"

namespace fs = boost::filesystem;

namespace common {

namespace {

// Large enough that the system call costs nothing beside the hash, small
// enough to stay in the processor's cache.
constexpr size_t fast_piece = 128 * 1024;
constexpr size_t slow_piece = 64 * 1024;

[[noreturn]] void throw_file_error(const std::string& path, const std::string& text, int err) {
  BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                        << tag_error_desc(text) << tag_path(path) << tag_errno_code(err));
}

template <class HashFunc>
std::string hash_file(const char* path, unsigned char* buffer, size_t size) {
  input_file_t file(path);
  HashFunc hash;
  hash.init();
  for (;;) {
    const size_t n = file.read(buffer, size);
    if (n == 0) break;
    hash.update(buffer, n);
  }
  hash.final();
  return hash.str();
}

}  // namespace

input_file_t::input_file_t(const char* path) : path_(path ? path : "") {
  // Non-blocking, so that a FIFO without a writer does not hold the open;
  // anything that is not a regular file is refused below.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw_file_error(path_, "Open file error", errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw_file_error(path_, "Open file error", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc_c("Not a regular file") << tag_path(path_));
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

input_file_t::~input_file_t() {
  if (fd_ >= 0) ::close(fd_);
}

size_t input_file_t::read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    const int err = errno;
    throw_file_error(path_, std::string("Read file error: ") + std::strerror(err), err);
  }
}

size_t input_file_t::read_full(void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t n = read(static_cast<char*>(buffer) + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::string get_file_hash(const char* path, bool fast) {
  const fs::path p(path);
  boost::system::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (st.type() == fs::file_not_found) return std::string();
  if (ec) BOOST_THROW_EXCEPTION(fs::filesystem_error("get_file_hash: cannot query the path", p, ec));
  if (fs::is_directory(st)) return std::string();
  if (fs::file_size(p) == 0) return std::string();
  return fast ? get_file_hash_fast<>(path) : get_file_hash_slow<>(path, true);
}

std::string get_file_hash(const std::string& path, bool fast) { return get_file_hash(path.c_str(), fast); }

template <class HashFunc>
std::string get_file_hash_fast(const char* path) {
  try {
    // One buffer for all the calls of the thread: hashing many small files
    // does not pay for fresh pages each time.
    thread_local std::unique_ptr<unsigned char[]> buffer;
    if (!buffer) buffer.reset(new unsigned char[fast_piece]);
    return hash_file<HashFunc>(path, buffer.get(), fast_piece);
  }
  COMMON_WRAP_STD_EXCEPTIONS(std::string(path ? path : ""))
}

template <class HashFunc>
std::string get_file_hash_slow(const char* path, bool /*flag*/) {
  unsigned char buffer[slow_piece];
  return hash_file<HashFunc>(path, buffer, sizeof buffer);
}

template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*, bool);

}  // namespace common
