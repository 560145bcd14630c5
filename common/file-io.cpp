#include "common/file-io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/exceptions.hpp"

namespace common {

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
