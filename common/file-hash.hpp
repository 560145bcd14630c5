// SHA-256 hash texts of files: 64 lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>

#include "common/sha2.hpp"

namespace common {

// "" for a missing path, a directory or an empty file, without reading it.
// fast chooses the routine with the larger reused buffer, else the one with
// a buffer on the stack; both read the file, neither maps it. Failures to
// query the path (other than its absence) throw the file-system library's
// error.
std::string get_file_hash(const char* path, bool fast);
std::string get_file_hash(const std::string& path, bool fast);

// The hash text of the first `size` bytes of an open regular file (its
// size when it was opened), read from its start whatever the descriptor's
// offset; that of the empty input for an empty file. fast as above. A read
// error is that of input_file_t, with the path.
std::string get_open_file_hash(int fd, uint64_t size, bool fast, const char* path);

// The file read in 128 KiB pieces into one buffer that the thread keeps
// from call to call. Failures are those of input_file_t; other standard
// exceptions go on tagged with their text and the path.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_fast(const char* path);

// The file read in 64 KiB pieces through a buffer on the stack. Failures are
// those of input_file_t.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_slow(const char* path);

extern template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
extern template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*);

inline std::string get_file_hash_fast(const std::string& path) { return get_file_hash_fast<>(path.c_str()); }
inline std::string get_file_hash_slow(const std::string& path) { return get_file_hash_slow<>(path.c_str()); }

}  // namespace common
