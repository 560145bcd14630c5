// SHA-256 hash texts of files: 64 lower-case hex digits.
#pragma once

#include <string>

#include "common/sha2.hpp"

namespace common {

// "" for a missing path, a directory or an empty file, without reading it.
// fast chooses the mapped routine, else the reading one. Failures to query
// the path (other than its absence) throw the file-system library's error.
std::string get_file_hash(const char* path, bool fast);
std::string get_file_hash(const std::string& path, bool fast);

// The file mapped read-only and hashed in one pass. The mapping library's
// failures pass unchanged (they are boost exceptions); other standard
// exceptions go on tagged with their text and the path.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_fast(const char* path);

// The file read in 64 KiB pieces. `flag` has no effect. A failure to open
// or to read throws a tagged std::exception with the path.
template <class HashFunc = hash_func_t<sha256_traits_t>>
std::string get_file_hash_slow(const char* path, bool flag = true);

extern template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
extern template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*, bool);

inline std::string get_file_hash_fast(const std::string& path) { return get_file_hash_fast<>(path.c_str()); }
inline std::string get_file_hash_slow(const std::string& path, bool flag = true) {
  return get_file_hash_slow<>(path.c_str(), flag);
}

}  // namespace common
