// Hashes and signatures: SHA-256 of a file (both routines), SHA-256 in
// memory on each engine, the GOST-style hash, and signature checks.
//
// The file is VTUPD_BENCH_FILE when set (bench/compare.py sets it, so that
// the reference tools hash the same file), else a temporary 64 MiB file.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "common/file-hash.hpp"
#include "common/gost-hash.hpp"
#include "common/sha2.hpp"
#include "common/sign.hpp"

namespace fs = boost::filesystem;

namespace {

class bench_file_t {
 public:
  bench_file_t() {
    const char* given = std::getenv("VTUPD_BENCH_FILE");
    if (given && *given) {
      path_ = given;
    } else {
      path_ = (fs::temp_directory_path() / fs::unique_path("vtupd-bench-%%%%%%")).string();
      owned_ = true;
      std::vector<char> block(1 << 20);
      std::mt19937 random(1);
      for (char& c : block) c = char(random());
      FILE* f = std::fopen(path_.c_str(), "wb");
      for (int i = 0; i < 64 && f; ++i) std::fwrite(block.data(), 1, block.size(), f);
      if (f) std::fclose(f);
    }
    size_ = fs::file_size(path_);
  }
  ~bench_file_t() {
    if (owned_) fs::remove(path_);
  }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  uint64_t size_ = 0;
  bool owned_ = false;
};

const bench_file_t& bench_file() {
  static const bench_file_t file;
  return file;
}

void BM_Sha256FileFast(benchmark::State& state) {
  const bench_file_t& file = bench_file();
  for (auto _ : state) benchmark::DoNotOptimize(common::get_file_hash(file.path(), true));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Sha256FileFast)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256FileSlow(benchmark::State& state) {
  const bench_file_t& file = bench_file();
  for (auto _ : state) benchmark::DoNotOptimize(common::get_file_hash(file.path(), false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Sha256FileSlow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Memory(benchmark::State& state) {
  const auto engine = common::sha256_engine_t(state.range(0));
  if (!common::sha256_engine_available(engine)) {
    state.SkipWithError("engine not available on this processor");
    return;
  }
  const common::sha256_engine_t previous = common::sha256_active_engine();
  common::sha256_select_engine(engine);
  std::vector<char> data(1 << 20, 'x');
  char text[SHA256_DIGEST_STRING_LENGTH];
  for (auto _ : state) {
    sha256_data(data.data(), data.size(), text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.SetLabel(engine == common::sha256_engine_t::sha_ni ? "sha-ni" : "portable");
  common::sha256_select_engine(previous);
}
BENCHMARK(BM_Sha256Memory)
    ->Arg(int(common::sha256_engine_t::portable))
    ->Arg(int(common::sha256_engine_t::sha_ni));

void BM_GostHash(benchmark::State& state) {
  std::vector<char> data(1 << 20, 'x');
  uint32_t out[8];
  for (auto _ : state) {
    gost_hash_ctx_t ctx;
    gost_hash_init(&ctx);
    gost_hash_update(&ctx, data.data(), data.size());
    gost_hash_final(&ctx, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_GostHash)->Unit(benchmark::kMillisecond);

// A key made for the benchmark: signing needs a private key, and the one
// the build verifies against stays outside the program.
struct bench_key_t {
  uint32_t d[8] = {0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834, 0x1082276B, 0xF3A27251, 0xF86C6A11, 0x0D1E2F3A};
  uint32_t qx[8], qy[8];
  bench_key_t() { gost_make_public_key(d, qx, qy); }
};

void BM_VerifySignature(benchmark::State& state) {
  static const bench_key_t key;
  // More documents than check_sign keeps passes of, taken in turn: every
  // check does the curve's work.
  std::vector<std::string> documents, signs;
  for (size_t i = 0; i < 2 * common::PASSED_SIGN_CHECKS_KEPT; ++i) {
    documents.push_back(std::string(1024, 'd') + std::to_string(i));
    signs.push_back(common::make_sign(documents.back(), key.d));
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::check_sign(documents[next], signs[next], key.qx, key.qy));
    next = (next + 1) % documents.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

// The check as the program makes it against its built-in key: the digest,
// then the curve's work over the key's table of point sums (made once, as the
// build makes the built-in key's).
void BM_VerifySignatureWithTable(benchmark::State& state) {
  static const bench_key_t key;
  static const gost_point_table_t* const table = [] {
    gost_point_table_t* made = new gost_point_table_t;
    gost_precompute_table(key.qx, key.qy, made);
    return made;
  }();
  struct check_t {
    std::string document;
    uint32_t r[8], s[8];
  };
  std::vector<check_t> checks(2 * common::PASSED_SIGN_CHECKS_KEPT);
  for (size_t i = 0; i < checks.size(); ++i) {
    checks[i].document = std::string(1024, 'd') + std::to_string(i);
    const std::string sign = common::make_sign(checks[i].document, key.d);
    common::stream2array(checks[i].r, sign.substr(0, 64));
    common::stream2array(checks[i].s, sign.substr(64, 64));
  }
  size_t next = 0;
  for (auto _ : state) {
    const check_t& check = checks[next];
    gost_hash_ctx_t ctx;
    uint32_t digest[8];
    gost_hash_init(&ctx);
    gost_hash_update(&ctx, check.document.data(), check.document.size());
    gost_hash_final(&ctx, digest);
    benchmark::DoNotOptimize(gost_verify_with_table(digest, check.r, check.s, table));
    next = (next + 1) % checks.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_VerifySignatureWithTable)->Unit(benchmark::kMicrosecond);

void BM_Sign(benchmark::State& state) {
  static const bench_key_t key;
  const std::string document(1024, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(common::make_sign(document, key.d));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
