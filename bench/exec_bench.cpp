// The whole program running a small signed script, from process start to
// exit, beside the bare Lua interpreter starting and ending (lua5.3 -e '').
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench/whole-program.hpp"
#include "common/sign.hpp"

namespace {

namespace fs = boost::filesystem;

int run(const std::vector<std::string>& args) { return bench::run(args).exit_code; }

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

void BM_vtupdater_exec_small_script(benchmark::State& state) {
  const std::vector<std::string> args{VTUPD_BINARY_DIR "/vtupdater", "-c", "exec", "-s", setup().script,
                                      "-d", (setup().dir / "data").string()};
  if (run(args) != 0) {
    state.SkipWithError("the script did not run (is it verified in this build?)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run(args));
}
BENCHMARK(BM_vtupdater_exec_small_script)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reference_lua_empty(benchmark::State& state) {
  const std::vector<std::string> args{"lua5.3", "-e", ""};
  for (auto _ : state) benchmark::DoNotOptimize(run(args));
}
BENCHMARK(BM_reference_lua_empty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
