// Whole files between the disk and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct stat;

namespace common {

// Writes the buffer as the whole file. A length of 0 does nothing.
void vector2file(const char* path, const char* data, size_t length);
void vector2file(const char* path, const std::vector<char>& bytes);
// Appends the file's bytes to the vector.
void file2vector(const char* path, std::vector<char>& bytes);
// Appends the bytes of a regular file, refusing anything else (a pipe would
// block, a device might never end) and a file longer than max_size bytes. A
// file that cannot be opened fails as in file2vector.
void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size);
// regular_file2vector that does not follow a symbolic link at the name (an
// open error, ELOOP) and gives the file's status as it was opened in
// `status`. A file that is not the same one after the read (see
// file_identity_t: written, cut or grown meanwhile) fails with "File changed
// while it was read"; the vector keeps its bytes.
void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size, struct stat& status);
// Whether both names are regular files (a link is not followed) holding the
// same bytes. Any failure to look or to read answers false: the caller then
// does what it would do for a changed file.
bool same_file_bytes(const boost::filesystem::path& a, const boost::filesystem::path& b);

// A regular file opened read-only for one pass from its start to its end,
// with sequential read-ahead advice. A directory, a FIFO, a device or a
// socket is refused at once (a FIFO without a writer never blocks the
// open). Failures carry the path: "Open file error" (a tagged
// std::exception with the errno; with `reason_in_text` the system's text
// follows after ": "), "Not a regular file" (sys_api_error), and on reading
// "Read file error: " and the system's text (a tagged std::exception with
// the errno).
class input_file_t {
 public:
  // With `follow_links` false a symbolic link at the name is not followed
  // and fails the open, and the descriptor stays non-blocking (which a
  // regular file's reads do not heed).
  explicit input_file_t(const char* path, bool reason_in_text = false, bool follow_links = true);
  ~input_file_t();
  input_file_t(const input_file_t&) = delete;
  input_file_t& operator=(const input_file_t&) = delete;

  // Up to `size` bytes from the current position; 0 only at the end. A file
  // that shrinks meanwhile just ends sooner.
  size_t read(void* buffer, size_t size);
  // Reads until `size` bytes or the end; returns the count.
  size_t read_full(void* buffer, size_t size);
  // The size when it was opened.
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // What the file was when it was opened.
  const struct stat& status() const { return *status_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<struct stat> status_;
};

// The bits no file the engine writes may carry: set-user-ID, set-group-ID,
// sticky, and write for the group or others. A zone's file at 4777 would
// otherwise become a setuid program anyone may rewrite.
constexpr unsigned k_unsafe_mode_bits = 07022;

// The mode a new file is created with, before the umask: read and write for
// all. Zones carry no modes, so no file takes one from where it came from:
// whatever the transport, a zone's file arrives alike.
constexpr unsigned k_new_file_mode = 0666;
// Takes k_unsafe_mode_bits off the regular file at the path (a link there is
// not followed); errors are sys_api_error with the path and the errno.
void drop_unsafe_mode_bits(const boost::filesystem::path& path);

// A regular file opened for writing, never through a symbolic link at its
// name: a link there fails the open ("Open file error: " and the system's
// text), and so does anything that is not a regular file ("Not a regular
// file"). A new or truncated file starts empty; with `keep` an existing file
// keeps its bytes, which can be read back, and writes go after them. A new
// file is created with `create_mode` less the umask; new or kept, the file
// never carries k_unsafe_mode_bits. Writes are buffered; every failure is a
// sys_api_error with the path, the errno and the operation with the system's
// text ("Write file error: No space left on device").
class output_file_t {
 public:
  output_file_t(const std::string& path, bool keep, unsigned create_mode = k_new_file_mode);
  // Closes the file; a failure here is not reported (close() reports it).
  ~output_file_t();
  output_file_t(const output_file_t&) = delete;
  output_file_t& operator=(const output_file_t&) = delete;

  // The bytes the file held when it was opened (0 unless kept).
  uint64_t kept_size() const { return kept_size_; }
  // Up to `size` kept bytes from the offset; 0 at their end.
  size_t read_kept(uint64_t offset, void* buffer, size_t size);
  void write(const void* data, size_t size);
  // Writes what is buffered and closes the file; reports every failure.
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  void flush();
  void write_through(const char* data, size_t size);
  [[noreturn]] void fail(const char* operation, int err);

  std::string path_;
  int fd_ = -1;
  uint64_t kept_size_ = 0;
  std::vector<char> buffer_;
};

// What a copy's permission bits are.
enum class copy_mode_t {
  // Those of a new file (k_new_file_mode less the umask): the engine's
  // copies, whose sources a zone made. An overwritten target keeps its own
  // bits.
  // Neither carries k_unsafe_mode_bits.
  fresh,
  // The source's bits, set-ID and sticky included: a script's copy.
  keep,
};

// How copy_file_data moved the bytes, in the order it tries them.
enum class copy_method_t {
  // The file system shares the extents copy-on-write (FICLONE): nothing is
  // written, and a later write or chmod of either file leaves the other as
  // it was.
  clone,
  // The kernel copies (copy_file_range): no pass through this process.
  kernel_copy,
  // A read and write loop through a buffer.
  read_write,
};

// Copies the content of in_fd, an open regular file, from its start into
// out_fd, an empty regular file open for writing, through the first method
// from `first` on that the file systems take; the descriptors' offsets are
// neither used nor moved. `size` is the source's size when it was opened:
// the copy ends there, or sooner where the file ends (a size of 0 copies
// nothing, and `used` is `first`). A file system that
// refuses a method (no clone support, two file systems) is remembered, by
// `device` (the source's st_dev), so that its next copies skip it. Returns
// 0 and sets `used`, or the errno of the failure; out_fd then holds any
// part of the content.
int copy_file_data(int in_fd, int out_fd, uint64_t size, uint64_t device, copy_method_t& used,
                   copy_method_t first = copy_method_t::clone);

// Copies a regular file through copy_file_data. Boost's copy_file fails
// with EXDEV between two file systems on current kernels (the in-kernel copy
// refuses, Boost does not fall back, and it leaves an empty target behind).
// An existing target is an error unless overwrite is set; a failed copy
// leaves no target. Errors are boost::filesystem::filesystem_error, as
// Boost's.
void copy_file(const boost::filesystem::path& from, const boost::filesystem::path& to, bool overwrite = false,
               copy_mode_t mode = copy_mode_t::fresh);

// Creates the file empty when it does not exist; an existing one is kept.
void ensure_file_created(const char* path);


// What shows that a file is still the one that was examined: a file
// replaced, written or changed since differs in one of these, the times to
// the nanosecond. (A write in the same tick of the file system's clock that
// keeps the size and sets the modification time back is not seen.)
struct file_identity_t {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_s = 0, modified_ns = 0;
  int64_t changed_s = 0, changed_ns = 0;

  static file_identity_t of(const struct stat& st);
  bool operator==(const file_identity_t& o) const;
  bool operator!=(const file_identity_t& o) const { return !(*this == o); }
};

}  // namespace common
