#include "common/file-hash.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/mman.h>

#include <boost/filesystem.hpp>
#include <boost/iostreams/device/mapped_file.hpp>

#include "common/exceptions.hpp"

namespace fs = boost::filesystem;

namespace common {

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
    boost::iostreams::mapped_file_source file(path);
    // Read in order: the kernel reads ahead further and maps pages early.
    if (file.size() > 0) {
      void* start = const_cast<char*>(file.data());
      ::madvise(start, file.size(), MADV_SEQUENTIAL);
      ::madvise(start, file.size(), MADV_WILLNEED);
    }
    HashFunc hash;
    hash.init();
    hash.update(file.data(), file.size());
    hash.final();
    return hash.str();
  }
  COMMON_WRAP_STD_EXCEPTIONS(std::string(path ? path : ""))
}

template <class HashFunc>
std::string get_file_hash_slow(const char* path, bool /*flag*/) {
  HashFunc hash;
  hash.init();
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc("Open file error") << tag_path(path)
                          << tag_errno_code(errno));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
  unsigned char buffer[65536];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n == 0) break;
    hash.update(buffer, n);
  }
  // A read error must not pass for the end of the file: the hash would
  // cover only the bytes read so far.
  if (std::ferror(f)) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::exception())
                          << tag_error_desc(std::string("Read file error: ") + std::strerror(err))
                          << tag_path(path) << tag_errno_code(err));
  }
  hash.final();
  return hash.str();
}

template std::string get_file_hash_fast<hash_func_t<sha256_traits_t>>(const char*);
template std::string get_file_hash_slow<hash_func_t<sha256_traits_t>>(const char*, bool);

}  // namespace common
