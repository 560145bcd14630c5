#include "common/file-io.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "common/exceptions.hpp"

namespace common {

namespace {

[[noreturn]] void throw_too_large(const char* path, uint64_t max_size) {
  BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path)
                                        << tag_error_desc(
                                               (boost::format("File is larger than %1% bytes") % max_size).str()));
}

[[noreturn]] void throw_file_error(const std::string& path, const std::string& text, int err) {
  BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                        << tag_error_desc(text) << tag_path(path) << tag_errno_code(err));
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

namespace {

// Reads the rest of the open file after what the vector holds; nothing of
// it stays on a failure. With `as_opened` only the size it had when opened:
// the caller tells a file that changed meanwhile by its identity.
void append_whole(input_file_t& file, const char* path, std::vector<char>& bytes, uint64_t max_size,
                  bool as_opened = false) {
  if (file.size() > max_size) throw_too_large(path, max_size);
  const size_t original_size = bytes.size();
  try {
    // Read in place: room for the size the file has and one byte more, so
    // that a read short of the room is its end, and the vector grows no
    // further than the file. The file may have grown since it was opened:
    // then on in blocks.
    size_t room = static_cast<size_t>(file.size()) + (as_opened ? 0 : 1);
    uint64_t total = 0;
    for (;;) {
      bytes.resize(original_size + total + room);
      const size_t n = file.read_full(bytes.data() + original_size + total, room);
      total += n;
      if (total > max_size) throw_too_large(path, max_size);
      if (n < room || as_opened) break;
      room = 65536;
    }
    bytes.resize(original_size + total);
  } catch (...) {
    bytes.resize(original_size);
    throw;
  }
}

}  // namespace

void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size) {
  input_file_t file(path, true);
  append_whole(file, path, bytes, max_size);
}

void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size, struct stat& status) {
  input_file_t file(path, true, false);
  status = file.status();
  const size_t original_size = bytes.size();
  append_whole(file, path, bytes, max_size, true);
  struct stat after;
  if (::fstat(file.fd(), &after) != 0 || file_identity_t::of(after) != file_identity_t::of(status)) {
    bytes.resize(original_size);
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc_c("File changed while it was read") << tag_path(path));
  }
}

bool same_file_bytes(const boost::filesystem::path& a, const boost::filesystem::path& b) {
  struct opened_t {
    int fd = -1;
    ~opened_t() {
      if (fd >= 0) ::close(fd);
    }
  } fa, fb;
  struct stat sa, sb;
  fa.fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  fb.fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    const ssize_t na = ::read(fa.fd, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    // The second file is read to the same length, so short reads of either
    // still line up.
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(fb.fd, bb.data() + nb, static_cast<size_t>(na - nb));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      nb += n;
    }
    if (na == 0) {
      // Both at their ends only when the second has nothing left either.
      char extra;
      ssize_t n;
      do n = ::read(fb.fd, &extra, 1);
      while (n < 0 && errno == EINTR);
      return n == 0;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

input_file_t::input_file_t(const char* path, bool reason_in_text, bool follow_links) : path_(path ? path : "") {
  const auto open_failed = [&](int err) {
    throw_file_error(path_, reason_in_text ? std::string("Open file error: ") + std::strerror(err)
                                           : std::string("Open file error"),
                     err);
  };
  // Non-blocking, so that a FIFO without a writer does not hold the open;
  // anything that is not a regular file is refused below.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd_ < 0) open_failed(errno);
  status_ = std::make_unique<struct stat>();
  struct stat& st = *status_;
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    open_failed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc_c("Not a regular file") << tag_path(path_));
  }
  // The O_NONBLOCK of the open stays: it changes nothing for a regular file.
  size_ = static_cast<uint64_t>(st.st_size);
  // Advice on a file that one or two reads take whole is one system call more.
  if (size_ > 256 * 1024) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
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

output_file_t::output_file_t(const std::string& path, bool keep, unsigned create_mode) : path_(path) {
  // Non-blocking, so that a FIFO at the name does not hold the open.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
               static_cast<mode_t>(create_mode & 0777));
  if (fd_ < 0) fail("Open file error: ", errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail("Open file error: ", errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc_c("Not a regular file") << tag_path(path_));
  }
  // A umask that lets the group or others write, or a file kept from an
  // earlier run made under one.
  if ((st.st_mode & k_unsafe_mode_bits) != 0 && ::fchmod(fd_, st.st_mode & 07777 & ~k_unsafe_mode_bits) != 0) {
    fail("Change permissions error: ", errno);
  }
  // The O_NONBLOCK of the open stays: it changes nothing for a regular file.
  if (keep) {
    kept_size_ = static_cast<uint64_t>(st.st_size);
    if (::lseek(fd_, 0, SEEK_END) < 0) fail("Seek file error: ", errno);
  } else if (st.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
    // Only a file with content is truncated: on ext4 a truncation marks the
    // file to be written out when it is closed, which costs a new file more
    // than its transfer.
    fail("Truncate file error: ", errno);
  }
  buffer_.reserve(128 * 1024);
}

output_file_t::~output_file_t() {
  if (fd_ >= 0) ::close(fd_);
}

size_t output_file_t::read_kept(uint64_t offset, void* buffer, size_t size) {
  if (offset >= kept_size_) return 0;
  const uint64_t left = kept_size_ - offset;
  if (size > left) size = static_cast<size_t>(left);
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail("Read file error: ", errno);
  }
}

void output_file_t::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (buffer_.size() + size <= buffer_.capacity()) {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return;
  }
  flush();
  if (size >= buffer_.capacity()) {
    write_through(bytes, size);
  } else {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
}

void output_file_t::flush() {
  if (buffer_.empty()) return;
  write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void output_file_t::write_through(const char* data, size_t size) {
  if (fd_ < 0) BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc_c("file is closed") << tag_path(path_));
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Write file error: ", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void output_file_t::close() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    buffer_.clear();
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("Close file error: ", errno);
}

void output_file_t::fail(const char* operation, int err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc(std::string(operation) + std::strerror(err))
                                        << tag_path(path_) << tag_errno_code(err));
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

namespace {

// Closes the descriptor when it goes out of scope.
struct fd_closer_t {
  int fd;
  ~fd_closer_t() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throw_copy_error(const boost::filesystem::path& from, const boost::filesystem::path& to, int err) {
  throw boost::filesystem::filesystem_error("boost::filesystem::copy_file", from, to,
                                            boost::system::error_code(err, boost::system::system_category()));
}

void copy_open_files(int in_fd, int out_fd, const struct stat& source, const boost::filesystem::path& from,
                     const boost::filesystem::path& to);

void copy_bytes(const boost::filesystem::path& from, const boost::filesystem::path& to, bool overwrite,
                copy_mode_t mode) {
  fd_closer_t in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw_copy_error(from, to, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) throw_copy_error(from, to, errno);
  if (!S_ISREG(st.st_mode)) throw_copy_error(from, to, EINVAL);
  // Truncating the target would empty the source when both are one file.
  struct stat target;
  if (::stat(to.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    throw_copy_error(from, to, EEXIST);
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  const bool keep = mode == copy_mode_t::keep;
  fd_closer_t out{::open(to.c_str(), flags, keep ? st.st_mode & 07777 : k_new_file_mode)};
  if (out.fd < 0) throw_copy_error(from, to, errno);
  try {
    copy_open_files(in.fd, out.fd, st, from, to);
    // The open applies neither the set-ID bits nor an existing target's.
    if (keep) {
      if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_copy_error(from, to, errno);
    } else {
      struct stat made;
      if (::fstat(out.fd, &made) != 0) throw_copy_error(from, to, errno);
      if ((made.st_mode & k_unsafe_mode_bits) != 0 && ::fchmod(out.fd, made.st_mode & 07777 & ~k_unsafe_mode_bits) != 0)
        throw_copy_error(from, to, errno);
    }
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_copy_error(from, to, errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

void copy_open_files(int in_fd, int out_fd, const struct stat& source, const boost::filesystem::path& from,
                     const boost::filesystem::path& to) {
  copy_method_t used = copy_method_t::clone;
  const int err = copy_file_data(in_fd, out_fd, static_cast<uint64_t>(source.st_size), source.st_dev, used);
  if (err != 0) throw_copy_error(from, to, err);
}

// Whether a failure of a method says only that it cannot do this copy, so
// that the next method may: the file systems lack it, or the two files lie
// on two of them.
bool method_refused(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == ENOTTY || err == EINVAL || err == EXDEV ||
         err == EBADF || err == EPERM || err == ETXTBSY;
}

// Whether the refusal holds for every copy from the device: the file system
// has no such method (EXDEV, EINVAL and the others depend on the two files
// or the range).
bool refused_by_file_system(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == ENOTTY;
}

// The last device whose file system refused each method: a copy from it
// starts with the next one, so that thousands of small copies do not each
// pay for a refused call. A run copies within one repository, so one device
// a method is enough.
std::atomic<uint64_t> g_clone_refused{UINT64_MAX};
std::atomic<uint64_t> g_kernel_copy_refused{UINT64_MAX};

// The first `size` bytes shared; a size that is not the whole file and not
// on a block boundary is refused (EINVAL), and the next method copies it.
int copy_by_clone(int in_fd, int out_fd, uint64_t size) {
  struct file_clone_range range = {};
  range.src_fd = in_fd;
  range.src_length = size;
  return ::ioctl(out_fd, FICLONERANGE, &range) == 0 ? 0 : errno;
}

// Either 0 with every byte up to `size` (or the source's end) copied, or
// the errno; `moved` tells whether any byte was.
int copy_in_kernel(int in_fd, int out_fd, uint64_t size, bool& moved) {
  moved = false;
  loff_t in_off = 0;
  loff_t out_off = 0;
  while (static_cast<uint64_t>(in_off) < size) {
    const uint64_t left = size - static_cast<uint64_t>(in_off);
    const size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
    const ssize_t n = ::copy_file_range(in_fd, &in_off, out_fd, &out_off, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    moved = true;
  }
  return 0;
}

int copy_by_reading(int in_fd, int out_fd, uint64_t size) {
  // The thread's buffer, on a page (see the file hashes): placing many
  // small files does not pay for fresh pages each time.
  constexpr size_t piece = 128 * 1024;
  struct alignas(4096) buffer_t {
    char bytes[piece];
  };
  thread_local std::unique_ptr<buffer_t> buffer;
  if (!buffer) buffer.reset(new buffer_t);
  uint64_t offset = 0;
  while (offset < size) {
    const uint64_t left = size - offset;
    const ssize_t got = ::pread(in_fd, buffer->bytes, left < piece ? static_cast<size_t>(left) : piece,
                                static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::pwrite(out_fd, buffer->bytes + put, static_cast<size_t>(got - put),
                                 static_cast<off_t>(offset + static_cast<uint64_t>(put)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      put += n;
    }
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

}  // namespace

int copy_file_data(int in_fd, int out_fd, uint64_t size, uint64_t device, copy_method_t& used, copy_method_t first) {
  if (size == 0) {
    used = first;
    return 0;
  }
  if (first == copy_method_t::clone && g_clone_refused.load(std::memory_order_relaxed) != device) {
    const int err = copy_by_clone(in_fd, out_fd, size);
    if (err == 0) {
      used = copy_method_t::clone;
      return 0;
    }
    if (!method_refused(err)) return err;
    if (refused_by_file_system(err)) g_clone_refused.store(device, std::memory_order_relaxed);
  }
  if (first != copy_method_t::read_write && g_kernel_copy_refused.load(std::memory_order_relaxed) != device) {
    bool moved = false;
    const int err = copy_in_kernel(in_fd, out_fd, size, moved);
    if (err == 0) {
      used = copy_method_t::kernel_copy;
      return 0;
    }
    // A refusal after some bytes is no refusal of the method.
    if (moved || !method_refused(err)) return err;
    if (refused_by_file_system(err)) g_kernel_copy_refused.store(device, std::memory_order_relaxed);
  }
  used = copy_method_t::read_write;
  return copy_by_reading(in_fd, out_fd, size);
}

void drop_unsafe_mode_bits(const boost::filesystem::path& path) {
  const auto fail = [&](int err) {
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc(std::string("Change permissions error: ") +
                                                            std::strerror(err))
                                          << tag_path(path.string()) << tag_errno_code(err));
  };
  fd_closer_t file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) fail(errno);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & k_unsafe_mode_bits) == 0) return;
  if (::fchmod(file.fd, st.st_mode & 07777 & ~k_unsafe_mode_bits) != 0) fail(errno);
}

void copy_file(const boost::filesystem::path& from, const boost::filesystem::path& to, bool overwrite,
               copy_mode_t mode) {
  copy_bytes(from, to, overwrite, mode);
}

file_identity_t file_identity_t::of(const struct stat& st) {
  file_identity_t id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified_s = st.st_mtim.tv_sec;
  id.modified_ns = st.st_mtim.tv_nsec;
  id.changed_s = st.st_ctim.tv_sec;
  id.changed_ns = st.st_ctim.tv_nsec;
  return id;
}

bool file_identity_t::operator==(const file_identity_t& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified_s == o.modified_s &&
         modified_ns == o.modified_ns && changed_s == o.changed_s && changed_ns == o.changed_ns;
}

}  // namespace common
