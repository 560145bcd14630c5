// Fetching one large file from a web server through the HTTP zone: the
// verified download a user reaches (transfer, hash check, rename) and the
// bare transfer, in MiB/s.
//
//   bench_http --url=http://127.0.0.1:PORT --name=FILE --hash=SHA256 --size=BYTES --dir=DIR [benchmark flags]
//   bench_http --once ...same flags...    one verified download, then the peak memory in KiB
//
// http.sh runs it beside curl -o on the same file and prints the ratio and
// the peak memory of both.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

std::string g_url, g_name, g_hash, g_dir;
uint64_t g_size = 0;

long peak_kib() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void verified_download() {
  std::unique_ptr<if_zone_t> zone(create_zone_from_uri(g_url, ""));
  zone->bind(zone_settings_t());
  zone->download_file(g_name, fs::path(g_dir) / "fetched.bin", g_hash, g_size);
}

void BM_VerifiedDownload(benchmark::State& state) {
  for (auto _ : state) {
    // A new file, as curl -o makes one: replacing a large file would add
    // the freeing of its blocks.
    state.PauseTiming();
    fs::remove(fs::path(g_dir) / "fetched.bin");
    state.ResumeTiming();
    verified_download();
  }
  fs::remove(fs::path(g_dir) / "fetched.bin");
  state.SetBytesProcessed(static_cast<int64_t>(g_size * state.iterations()));
  state.counters["peak_kib"] = static_cast<double>(peak_kib());
}

void BM_Transfer(benchmark::State& state) {
  std::unique_ptr<if_zone_t> zone(create_zone_from_uri(g_url, ""));
  zone->bind(zone_settings_t());
  const fs::path temp = fs::path(g_dir) / "transfer.tmp";
  for (auto _ : state) zone->download_file_impl(g_name, temp, temp, g_size, false);
  fs::remove(temp);
  state.SetBytesProcessed(static_cast<int64_t>(g_size * state.iterations()));
}

BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  try {
    bool once = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&arg](const char* key) { return arg.substr(std::strlen(key)); };
      if (arg.rfind("--url=", 0) == 0) {
        g_url = value("--url=");
      } else if (arg.rfind("--name=", 0) == 0) {
        g_name = value("--name=");
      } else if (arg.rfind("--hash=", 0) == 0) {
        g_hash = value("--hash=");
      } else if (arg.rfind("--size=", 0) == 0) {
        g_size = std::strtoull(value("--size=").c_str(), nullptr, 10);
      } else if (arg.rfind("--dir=", 0) == 0) {
        g_dir = value("--dir=");
      } else if (arg == "--once") {
        once = true;
      } else {
        rest.push_back(argv[i]);
      }
    }
    if (g_url.empty() || g_name.empty() || g_dir.empty()) {
      std::fprintf(stderr, "usage: bench_http --url=URL --name=FILE --hash=H --size=N --dir=DIR [--once]\n");
      return 2;
    }
    if (once) {
      verified_download();
      std::printf("%ld\n", peak_kib());
      return 0;
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (...) {
    std::fprintf(stderr, "%s\n", common::current_diagnostic_text().c_str());
    return 1;
  }
}
