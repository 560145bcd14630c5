// Unpacking speed of the LZMA container, in MiB/s of output.
//
//   bench_lzma_unpack --pack PLAIN PACKED   writes PLAIN packed as our container
//   bench_lzma_unpack --input=PACKED [benchmark flags]
//
// lzma_unpack.sh runs it beside xz on the same file and prints the ratio.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/lzma.hpp"

namespace {

// Set by main from --input before any benchmark runs; all three read it, and BM_UnpackToFile also
// builds its output name from it.
std::string g_input;

// The vector is new in each pass, so its allocation is timed along with the unpacking.
void BM_UnpackFile(benchmark::State& state) {
  size_t produced = 0;
  for (auto _ : state) {
    std::vector<char> out;
    common::lzma::unpack(g_input.c_str(), out);
    produced += out.size();
    // Keeps the optimizer from treating the unpacked bytes as unused.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}

// The form that vtupd.lzma_unpack calls: file to file.
void BM_UnpackToFile(benchmark::State& state) {
  // The output lands beside the input, so that directory must be writable.
  const std::string target = g_input + ".bench-out";
  size_t produced = 0;
  for (auto _ : state) {
    common::lzma::unpack(g_input.c_str(), target.c_str());
    // The size lookup and the removal stay off the clock, and removing the target makes every pass
    // create it anew.
    state.PauseTiming();
    produced += static_cast<size_t>(boost::filesystem::file_size(target));
    boost::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}

// The packed file is read once before the loop, so the timed part starts from bytes already in
// memory.
void BM_UnpackBuffer(benchmark::State& state) {
  std::vector<char> packed;
  common::file2vector(g_input.c_str(), packed);
  size_t produced = 0;
  for (auto _ : state) {
    std::vector<char> out;
    common::lzma::unpack(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), out);
    produced += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // With any other argument count --pack is not recognised here and, without --input, ends in
    // the usage message and exit code 2.
    if (argc == 4 && std::strcmp(argv[1], "--pack") == 0) {
      std::vector<char> plain;
      common::file2vector(argv[2], plain);
      common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), argv[3]);
      return 0;
    }
    std::vector<char*> rest;
    // Starts at 0 because benchmark::Initialize expects the program name first in the list.
    for (int i = 0; i < argc; ++i) {
      if (std::strncmp(argv[i], "--input=", 8) == 0) {
        // Skips the 8 characters of the prefix: "--input=a.lzma" gives "a.lzma"; a repeated flag
        // overrides the earlier one.
        g_input = argv[i] + 8;
      } else {
        rest.push_back(argv[i]);
      }
    }
    if (g_input.empty()) {
      std::fprintf(stderr, "usage: %s --input=FILE.lzma [benchmark flags] | --pack PLAIN PACKED\n", argv[0]);
      return 2;
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::RegisterBenchmark("unpack_file", BM_UnpackFile)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("unpack_to_file", BM_UnpackToFile)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("unpack_buffer", BM_UnpackBuffer)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (...) {
    std::fprintf(stderr, "%s\n", common::current_diagnostic_text().c_str());
    return 1;
  }
  return 0;
}
