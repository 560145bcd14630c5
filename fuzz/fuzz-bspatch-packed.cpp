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

#include "engine/repository/bspatch.hpp"
#include "common/exceptions.hpp"
#include "fuzz-support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::patch_input_t in;
  if (!fuzz_support::split_patch_input(data, size, in)) return 0;
  const uint8_t* old = in.old;
  const size_t old_size = in.old_size;
  const uint8_t* patch = in.patch;
  const size_t patch_size = in.patch_size;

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
