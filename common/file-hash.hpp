// SHA-256 hash texts of files (64 lower-case hex digits), and the reader
// that takes a file in one pass from start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/sha2.hpp"

namespace common {

// A regular file opened read-only for one pass from its start to its end,
// with sequential read-ahead advice. A directory, a FIFO, a device or a
// socket is refused at once (a FIFO without a writer never blocks the
// open). Failures throw a tagged std::exception with the path:
// "Open file error" (with the errno), "Not a regular file", and on reading
// "Read file error: " and the system's text (with the errno).
class input_file_t {
 public:
  explicit input_file_t(const char* path);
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

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// "" for a missing path, a directory or an empty file, without reading it.
// fast chooses the routine with the larger reused buffer, else the one with
// a buffer on the stack; both read the file, neither maps it. Failures to
// query the path (other than its absence) throw the file-system library's
// error.
std::string get_file_hash(const char* path, bool fast);
std::string get_file_hash(const std::string& path, bool fast);

// The file read in 128 KiB pieces into one buffer that the thread keeps
// from call to call. Failures are those of input_file_t; other standard
// exceptions go on tagged with their text and the path.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_fast(const char* path);

// The file read in 64 KiB pieces through a buffer on the stack. `flag` has
// no effect. Failures are those of input_file_t.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_slow(const char* path, bool flag = true);

extern template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
extern template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*, bool);

inline std::string get_file_hash_fast(const std::string& path) { return get_file_hash_fast<>(path.c_str()); }
inline std::string get_file_hash_slow(const std::string& path, bool flag = true) {
  return get_file_hash_slow<>(path.c_str(), flag);
}

}  // namespace common
