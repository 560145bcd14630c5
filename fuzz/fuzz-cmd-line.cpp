// The command line: the input split at NUL bytes into arguments, parsed and
// masked. Directories the parse makes land in the scratch directory: it is
// the working and the temporary directory, and "/" in an argument becomes
// "_" so that no path reaches outside it.
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "program/cmd-line.hpp"
#include "fuzz/fuzz-support.hpp"

namespace {
constexpr size_t max_args = 64;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzz_support::scratch_dir();
  if (::setenv("TMPDIR", dir.c_str(), 1) != 0 || ::chdir(dir.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmd_params_t::strings_t args(1);
  for (size_t i = 0; i < size && args.size() <= max_args; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0') {
      args.emplace_back();
    } else {
      args.back() += c == '/' ? '_' : c;
    }
  }
  (void)masked_command_line(args);
  cmd_params_t params;
  try {
    params.parse(args);
  } catch (const std::exception& e) {
    (void)masked_text(e.what(), args);
  }
  boost::system::error_code ec;
  for (boost::filesystem::directory_iterator it(fuzz_support::scratch_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    boost::filesystem::remove_all(it->path(), ec);
  }
  return 0;
}
