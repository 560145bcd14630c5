// The patch applier in all three layouts. Input: two bytes of old-file
// length (little-endian), the old file, then the patch. The patch is applied
// from memory and from a descriptor, and both ways must agree.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/repository/bspatch.hpp"
#include "fuzz-support.hpp"

namespace {

int memory_file(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz", 0);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != ssize_t(size)) std::abort();
  return fd;
}

std::vector<char> read_back(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  std::vector<char> bytes(size_t(end > 0 ? end : 0));
  if (!bytes.empty() && ::pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) std::abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::patch_input_t in;
  if (!fuzz_support::split_patch_input(data, size, in)) return 0;
  const uint8_t* old = in.old;
  const size_t old_size = in.old_size;
  const uint8_t* patch = in.patch;
  const size_t patch_size = in.patch_size;

  FILE* old_file = ::fdopen(memory_file(old, old_size), "rb");
  if (!old_file) std::abort();
  std::vector<char> from_memory = {'x'};
  const int memory_code =
      bspatch_buf(old_file, from_memory, std::vector<char>(patch, patch + patch_size));
  std::fclose(old_file);
  // On failure what out held stays; on success the new bytes follow it.
  if (from_memory.empty() || from_memory[0] != 'x' || (memory_code != bspatch_success && from_memory.size() != 1))
    std::abort();
  from_memory.erase(from_memory.begin());

  const int old_fd = memory_file(old, old_size);
  const int patch_fd = memory_file(patch, patch_size);
  const int new_fd = memory_file(nullptr, 0);
  const int fd_code = bspatch_fd(old_fd, new_fd, patch_fd);
  const std::vector<char> from_fd = read_back(new_fd);
  ::close(old_fd);
  ::close(patch_fd);
  ::close(new_fd);

  if (memory_code != fd_code) std::abort();
  if (fd_code == bspatch_success && from_fd != from_memory) std::abort();
  return 0;
}
