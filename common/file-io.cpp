#include "common/file-io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>

#include "common/exceptions.hpp"

namespace common {

namespace {

[[noreturn]] void throw_too_large(const char* path, uint64_t max_size) {
  BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path)
                                        << tag_error_desc(
                                               (boost::format("File is larger than %1% bytes") % max_size).str()));
}

}  // namespace

void vector2file(const char* path, const char* data, size_t length) {
  if (length == 0) return;
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_error_desc("fopen == NULL")
                                          << tag_errno_code(err));
  }
  const size_t written = std::fwrite(data, 1, length, f);
  if (written < length) {
    const int err = errno;
    std::fclose(f);
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_error_desc("fwrite failed")
                                          << tag_errno_code(err));
  }
  // Buffered data reaches the disk only on close: a full disk shows here.
  if (std::fclose(f) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_error_desc("fclose failed")
                                          << tag_errno_code(err));
  }
}

void vector2file(const char* path, const std::vector<char>& bytes) {
  vector2file(path, bytes.data(), bytes.size());
}

void file2vector(const char* path, std::vector<char>& bytes) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc(std::string("Open file error: ") + std::strerror(err))
                          << tag_path(path));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
  const size_t original_size = bytes.size();
  std::vector<char> chunk(65536, 0);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    if (n > 0) bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    if (n < chunk.size()) break;
  }
  // A read error (a directory, an I/O error) must not pass for the end of the file.
  if (std::ferror(f)) {
    const int err = errno;
    bytes.resize(original_size);
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc(std::string("Read file error: ") + std::strerror(err))
                          << tag_path(path) << tag_errno_code(err));
  }
}

void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc(std::string("Open file error: ") + std::strerror(err))
                          << tag_path(path));
  }
  struct closer_t {
    int fd;
    ~closer_t() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_errno_code(err)
                                          << tag_error_desc(std::string("fstat failed: ") + std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_error_desc("Not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) throw_too_large(path, max_size);
  const size_t original_size = bytes.size();
  std::vector<char> chunk(65536);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      bytes.resize(original_size);
      BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                            << tag_error_desc(std::string("Read file error: ") + std::strerror(err))
                            << tag_path(path) << tag_errno_code(err));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    total += static_cast<uint64_t>(n);
    if (total > max_size) {
      bytes.resize(original_size);
      throw_too_large(path, max_size);
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
}

void ensure_file_created(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_errno_code(err)
                                          << tag_error_desc_c("cannot create file"));
  }
  ::close(fd);
}

}  // namespace common
