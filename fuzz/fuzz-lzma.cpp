// The LZMA container: header, properties and stream from outside. A
// successful unpack delivers exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "common/lzma.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> out;
  try {
    common::lzma::unpack(data, size, out);
  } catch (const std::exception&) {
    return 0;
  }
  if (out.size() != common::lzma::get_unpacked_size(data, size)) std::abort();
  return 0;
}
