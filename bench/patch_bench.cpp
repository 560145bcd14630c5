// Patch apply speed, in MiB/s of new file.
//
//   bench_patch --relay BSDIFF-OUTPUT OLD NEW FORMAT OUT
//       writes bsdiff's output for OLD -> NEW in the engine's layout FORMAT
//       ("BSDIFF40", "BSDIFF30" or "QSUFDIFF")
//   bench_patch --apply OLD PATCH NEW
//       applies once (for the peak memory)
//   bench_patch --old=OLD --patch=PATCH [benchmark flags]
//
// patch.sh runs it beside Debian's bspatch on the same change and prints the
// ratio and the peak memory.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bspatch.hpp"
#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/file-io.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace {

std::string g_old, g_patch, g_new, g_new_hash;

std::string content(const char* path) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  return std::string(bytes.begin(), bytes.end());
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The applier on its own, as bspatch does it: files in, file out.
void BM_BspatchFile(benchmark::State& state) {
  for (auto _ : state) {
    const int code = bspatch_file(g_old.c_str(), g_new.c_str(), g_patch.c_str());
    if (code != bspatch_success) state.SkipWithError(bspatch_error_text(code));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * file_size(g_new)));
}

// What the engine runs for a patched file: the applier and the hash check.
void BM_ApplyPatch(benchmark::State& state) {
  for (auto _ : state) {
    if (!apply_patch(g_old, g_patch, g_new_hash, g_new)) state.SkipWithError("apply_patch failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * file_size(g_new)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 7 && std::strcmp(argv[1], "--relay") == 0) {
      zone_builder::patch_format_t format = zone_builder::patch_format_t::bsdiff40;
      if (std::strcmp(argv[5], "BSDIFF30") == 0) format = zone_builder::patch_format_t::bsdiff30;
      if (std::strcmp(argv[5], "QSUFDIFF") == 0) format = zone_builder::patch_format_t::qsufdiff;
      const std::string patch =
          zone_builder::relay_bsdiff_patch(content(argv[2]), content(argv[3]), content(argv[4]), format);
      common::vector2file(argv[6], patch.data(), patch.size());
      return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--apply") == 0) {
      const int code = bspatch_file(argv[2], argv[4], argv[3]);
      if (code != bspatch_success) std::fprintf(stderr, "%s\n", bspatch_error_text(code));
      return code == bspatch_success ? 0 : 1;
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
      if (std::strncmp(argv[i], "--old=", 6) == 0) {
        g_old = argv[i] + 6;
      } else if (std::strncmp(argv[i], "--patch=", 8) == 0) {
        g_patch = argv[i] + 8;
      } else {
        rest.push_back(argv[i]);
      }
    }
    if (g_old.empty() || g_patch.empty()) {
      std::fprintf(stderr, "usage: %s --old=OLD --patch=PATCH [benchmark flags] | --relay ... | --apply ...\n",
                   argv[0]);
      return 2;
    }
    g_new = g_patch + ".out";
    if (bspatch_file(g_old.c_str(), g_new.c_str(), g_patch.c_str()) != bspatch_success) {
      std::fprintf(stderr, "the patch does not apply\n");
      return 1;
    }
    g_new_hash = common::get_file_hash_fast(g_new);
    int rest_count = static_cast<int>(rest.size());
    benchmark::RegisterBenchmark("bspatch_file", BM_BspatchFile)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("apply_patch", BM_ApplyPatch)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_new.c_str());
  } catch (...) {
    std::fprintf(stderr, "%s\n", common::current_diagnostic_text().c_str());
    return 1;
  }
  return 0;
}
