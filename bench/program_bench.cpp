// The paths a user takes, through the whole program: a signed script run by
// `vtupdater -c exec` that calls vtupd.are_files_equal on two equal files,
// or vtupd.lzma_unpack of a packed file, each beside its reference tool on
// the same files (openssl dgst -sha256, xz --format=lzma -dc into a file).
//
//   bench_program --dir=DIR [--pairs=N] [--program=VTUPDATER] [benchmark flags]
//
// DIR holds the data that bench/program.py makes: hash-a.bin and hash-b.bin
// (one content twice), and pairs NAME.lzma / NAME.bin of packed files and
// their plain content. Every repetition runs the program and the reference
// once each, taking turns at going first: the manual time is the program's; the counters hold the
// reference's time, the ratio (reference time / program time: 1 is equal
// speed, above 1 faster than the reference) and the peak memory of each.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "bench/whole-program.hpp"
#include "common/exceptions.hpp"
#include "common/sign.hpp"

namespace fs = boost::filesystem;

namespace {

std::string g_dir;
std::string g_program = VTUPD_BINARY_DIR "/vtupdater";

// A signed script of one statement, and the program's command line for it.
std::vector<std::string> program_running(const std::string& name, const std::string& statement) {
  const std::string script = (fs::path(g_dir) / (name + ".lua")).string();
  std::ofstream(script) << statement << "\n";
  bench::sign_with_dev_key(script);
  return {g_program, "-c", "exec", "-s", script, "-d", (fs::path(g_dir) / "data").string()};
}

std::string lua_text(const std::string& s) { return "[==[" + s + "]==]"; }

struct pair_t {
  std::vector<std::string> program;
  std::vector<std::string> reference;
  std::string reference_out;           // standard output of the reference
  std::function<void()> before_each;   // not timed
  std::function<bool()> check;         // the program did the job
};

void run_pair(benchmark::State& state, const pair_t& pair) {
  // Who goes first changes from one pair to the next, so that neither
  // always finds the machine as the other left it.
  static int pair_number = 0;
  const bool reference_first = (pair_number++ % 2) == 1;
  double ratio = 0, reference_s = 0, peak = 0, reference_peak = 0;
  for (auto _ : state) {
    bench::run_result_t ours, theirs;
    bool done = false;
    for (int turn = 0; turn < 2; ++turn) {
      pair.before_each();
      if ((turn == 0) == reference_first) {
        theirs = bench::run(pair.reference, pair.reference_out);
      } else {
        ours = bench::run(pair.program);
        done = ours.exit_code == 0 && (!pair.check || pair.check());
      }
    }
    if (!done) {
      state.SkipWithError("the program failed (is the script verified in this build?)");
      break;
    }
    if (theirs.exit_code != 0) {
      state.SkipWithError("the reference tool failed");
      break;
    }
    state.SetIterationTime(ours.seconds);
    ratio = theirs.seconds / ours.seconds;
    reference_s = theirs.seconds;
    peak = ours.peak_mib;
    reference_peak = theirs.peak_mib;
  }
  state.counters["ratio"] = ratio;
  state.counters["reference_s"] = reference_s;
  state.counters["peak_mib"] = peak;
  state.counters["reference_peak_mib"] = reference_peak;
}

void register_pair(const std::string& name, const pair_t& pair, int repetitions) {
  benchmark::RegisterBenchmark(name.c_str(), [pair](benchmark::State& state) { run_pair(state, pair); })
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void register_hashes(int repetitions) {
  const std::string a = (fs::path(g_dir) / "hash-a.bin").string();
  const std::string b = (fs::path(g_dir) / "hash-b.bin").string();
  if (!fs::exists(a) || !fs::exists(b)) return;
  pair_t pair;
  pair.program = program_running("hash", "assert(vtupd.are_files_equal(" + lua_text(a) + ", " + lua_text(b) +
                                             "), 'the files differ')");
  pair.reference = {"openssl", "dgst", "-sha256", a, b};
  pair.before_each = [a, b] {
    bench::warm_cache(a);
    bench::warm_cache(b);
  };
  register_pair("sha256_are_files_equal/warm", pair, repetitions);
  pair.before_each = [a, b] {
    bench::evict_from_cache(a);
    bench::evict_from_cache(b);
  };
  register_pair("sha256_are_files_equal/cold", pair, repetitions);
}

void register_unpacking(int repetitions) {
  for (const fs::directory_entry& e : fs::directory_iterator(g_dir)) {
    if (e.path().extension() != ".lzma") continue;
    const std::string name = e.path().stem().string();
    const std::string packed = e.path().string();
    const std::string plain = (fs::path(g_dir) / (name + ".bin")).string();
    const std::string ours_out = (fs::path(g_dir) / (name + ".ours.out")).string();
    const std::string xz_out = (fs::path(g_dir) / (name + ".xz.out")).string();
    pair_t pair;
    pair.program = program_running("unpack-" + name, "assert(vtupd.lzma_unpack(" + lua_text(packed) + ", " +
                                                         lua_text(ours_out) + "))");
    pair.reference = {"xz", "--format=lzma", "-dc", packed};
    pair.reference_out = xz_out;
    pair.before_each = [packed, ours_out, xz_out] {
      boost::system::error_code ec;
      fs::remove(ours_out, ec);
      fs::remove(xz_out, ec);
      bench::warm_cache(packed);
    };
    pair.check = [ours_out, plain] {
      boost::system::error_code ec;
      return fs::file_size(ours_out, ec) == fs::file_size(plain, ec) && !ec;
    };
    register_pair("lzma_unpack/" + name, pair, repetitions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  int repetitions = 5;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--program=", 10) == 0) {
      g_program = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + 8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_dir.empty() || !fs::is_directory(g_dir)) {
    std::fprintf(stderr, "usage: %s --dir=DATA-DIR [--pairs=N] [--program=VTUPDATER] [benchmark flags]\n", argv[0]);
    return 2;
  }
  try {
    fs::create_directories(fs::path(g_dir) / "data");
    register_hashes(repetitions);
    register_unpacking(repetitions);
  } catch (...) {
    std::fprintf(stderr, "%s\n", common::current_diagnostic_text().c_str());
    return 1;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
