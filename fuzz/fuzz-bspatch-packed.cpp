// The patch applier on a patch packed as a zone ships it, applied while it
// is unpacked. Input: two bytes of old-file length (little-endian), the old
// file, then the LZMA container of the patch. A container that cannot be read
// must raise the LZMA error; whatever the packed stream holds, the applier
// stays within its buffers and either fails or writes a new file.
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bspatch.hpp"
#include "common/exceptions.hpp"
#include "fuzz-support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t old_size = size_t(data[0]) | size_t(data[1]) << 8;
  if (old_size > size - 2) old_size = size - 2;
  const uint8_t* old = data + 2;
  const uint8_t* patch = old + old_size;
  const size_t patch_size = size - 2 - old_size;

  const std::string old_path = fuzz_support::write_scratch("old", old, old_size);
  const std::string patch_path = fuzz_support::write_scratch("patch.lzma", patch, patch_size);
  const std::string new_path = fuzz_support::scratch_dir() + "/new";
  std::remove(new_path.c_str());
  try {
    const int code = bspatch_packed_file(old_path.c_str(), new_path.c_str(), patch_path.c_str());
    if (code == bspatch_success && ::access(new_path.c_str(), F_OK) != 0) std::abort();
  } catch (const common::lzma_error&) {
  }
  return 0;
}
