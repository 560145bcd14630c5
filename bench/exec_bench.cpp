// The whole program running a small signed script, from process start to
// exit, beside the bare Lua interpreter starting and ending (lua5.3 -e '').
//
//   bench_exec [--pairs=N] [benchmark flags]
//
// BM_exec_beside_lua runs N pairs, the program and lua taking turns at going
// first, each started directly (no time tool in the timed runs). Its time is
// the median of the program's runs; the counters hold the median of lua's,
// the median of the pair ratios (program / lua) with their range, and the
// peak memory of the program on the script, of `vtupdater --help` and of
// lua, each from /usr/bin/time in runs of their own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench/whole-program.hpp"

namespace {

namespace fs = boost::filesystem;

int g_pairs = 101;

struct setup_t {
  fs::path dir;
  std::string script;

  setup_t() {
    dir = fs::temp_directory_path() / fs::unique_path("vtupd-bench-%%%%-%%%%");
    fs::create_directories(dir);
    script = (dir / "small.lua").string();
    std::ofstream(script) << "local t = {}\n"
                             "for i = 1, 100 do t[i] = i * i end\n"
                             "vtupd.need_reboot = #t ~= 100\n";
    bench::sign_with_dev_key(script);
  }
  ~setup_t() {
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
  }
};

setup_t& setup() {
  static setup_t s;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_exec_beside_lua(benchmark::State& state) {
  const std::string data = (setup().dir / "data").string();
  const std::vector<std::string> ours{VTUPD_BINARY_DIR "/vtupdater", "-c", "exec", "-s", setup().script, "-d", data};
  const std::vector<std::string> help{VTUPD_BINARY_DIR "/vtupdater", "--help", "-d", data};
  const std::vector<std::string> lua{"lua5.3", "-e", ""};
  if (bench::run(ours, "", false).exit_code != 0) {
    state.SkipWithError("the script did not run (is it verified in this build?)");
    return;
  }
  if (bench::run(lua, "", false).exit_code != 0) {
    state.SkipWithError("lua5.3 did not run");
    return;
  }
  for (auto _ : state) {
    std::vector<double> ours_s, lua_s, ratios;
    for (int i = 0; i < g_pairs; ++i) {
      double o = 0, l = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (i % 2 == 0)) {
          o = bench::run(ours, "", false).seconds;
        } else {
          l = bench::run(lua, "", false).seconds;
        }
      }
      ours_s.push_back(o);
      lua_s.push_back(l);
      ratios.push_back(o / l);
    }
    state.SetIterationTime(median(ours_s));
    state.counters["lua_ms"] = median(lua_s) * 1e3;
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = g_pairs;
  }
  // The largest of a few runs each: the peak hardly varies.
  double exec_peak = 0, help_peak = 0, lua_peak = 0;
  for (int i = 0; i < 3; ++i) {
    exec_peak = std::max(exec_peak, bench::run(ours).peak_mib);
    help_peak = std::max(help_peak, bench::run(help).peak_mib);
    lua_peak = std::max(lua_peak, bench::run(lua).peak_mib);
  }
  state.counters["exec_peak_mib"] = exec_peak;
  state.counters["help_peak_mib"] = help_peak;
  state.counters["lua_peak_mib"] = lua_peak;
}
BENCHMARK(BM_exec_beside_lua)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      g_pairs = std::max(1, std::atoi(argv[i] + 8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
