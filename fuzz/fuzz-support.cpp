#include "fuzz/fuzz-support.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <libxml/xmlerror.h>

namespace fuzz_support {

namespace {

std::string g_dir;

void remove_scratch() {
  boost::system::error_code ec;
  if (!g_dir.empty()) boost::filesystem::remove_all(g_dir, ec);
}

void ignore_error(void*, const char*, ...) {}

}  // namespace

const std::string& scratch_dir() {
  if (g_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtupd-fuzz-XXXXXX";
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("cannot make the scratch directory");
    g_dir = pattern;
    std::atexit(remove_scratch);
  }
  return g_dir;
}

bool split_patch_input(const uint8_t* data, size_t size, patch_input_t& input) {
  if (size < 2) return false;
  size_t old_size = size_t(data[0]) | size_t(data[1]) << 8;
  if (old_size > size - 2) old_size = size - 2;
  input = {data + 2, old_size, data + 2 + old_size, size - 2 - old_size};
  return true;
}

std::string write_scratch(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  const bool ok = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
  return path;
}

void quiet_libxml() { xmlSetGenericErrorFunc(nullptr, ignore_error); }

}  // namespace fuzz_support
