#include "common/file-hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/filesystem.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"

namespace fs = boost::filesystem;

namespace common {

namespace {

// Large enough that the system call costs nothing beside the hash, small
// enough to stay in the processor's cache.
constexpr size_t fast_piece = 128 * 1024;
constexpr size_t slow_piece = 64 * 1024;

// The buffers start on a page. A read into memory a few bytes past a page
// start (where malloc puts a block of this size) is copied out of the page
// cache at about two thirds of the speed on some processors.
constexpr size_t piece_alignment = 4096;
struct alignas(piece_alignment) fast_buffer_t {
  unsigned char bytes[fast_piece];
};

// One buffer for all the calls of the thread: hashing many small files
// does not pay for fresh pages each time.
fast_buffer_t& thread_buffer() {
  thread_local std::unique_ptr<fast_buffer_t> buffer;
  if (!buffer) buffer.reset(new fast_buffer_t);
  return *buffer;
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

template <class HashFunc>
std::string hash_open_file(int fd, uint64_t size, const char* path, unsigned char* buffer, size_t piece) {
  HashFunc hash;
  hash.init();
  uint64_t offset = 0;
  while (offset < size) {
    const uint64_t left = size - offset;
    const ssize_t n = ::pread(fd, buffer, left < piece ? static_cast<size_t>(left) : piece, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                            << tag_error_desc(std::string("Read file error: ") + std::strerror(err))
                            << tag_path(path ? path : "") << tag_errno_code(err));
    }
    // A file that shrank meanwhile ends sooner.
    if (n == 0) break;
    hash.update(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  hash.final();
  return hash.str();
}

}  // namespace

std::string get_open_file_hash(int fd, uint64_t size, bool fast, const char* path) {
  if (fast) return hash_open_file<hash_func_t<sha256_traits_t>>(fd, size, path, thread_buffer().bytes, fast_piece);
  alignas(piece_alignment) unsigned char buffer[slow_piece];
  return hash_open_file<hash_func_t<sha256_traits_t>>(fd, size, path, buffer, sizeof buffer);
}

std::string get_file_hash(const char* path, bool fast) {
  const fs::path p(path);
  boost::system::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (st.type() == fs::file_not_found) return std::string();
  if (ec) BOOST_THROW_EXCEPTION(fs::filesystem_error("get_file_hash: cannot query the path", p, ec));
  if (fs::is_directory(st)) return std::string();
  if (fs::file_size(p) == 0) return std::string();
  return fast ? get_file_hash_fast<>(path) : get_file_hash_slow<>(path);
}

std::string get_file_hash(const std::string& path, bool fast) { return get_file_hash(path.c_str(), fast); }

template <class HashFunc>
std::string get_file_hash_fast(const char* path) {
  try {
    return hash_file<HashFunc>(path, thread_buffer().bytes, fast_piece);
  }
  COMMON_WRAP_STD_EXCEPTIONS(std::string(path ? path : ""))
}

template <class HashFunc>
std::string get_file_hash_slow(const char* path) {
  alignas(piece_alignment) unsigned char buffer[slow_piece];
  return hash_file<HashFunc>(path, buffer, sizeof buffer);
}

template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*);

}  // namespace common
