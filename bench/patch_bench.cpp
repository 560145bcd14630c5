// Patch apply speed, in MiB/s of new file.
//
//   bench_patch --make OLD NEW SIZE_MIB [SPOTS_PER_MIB]
//       writes a binary-like old file of SIZE_MIB MiB and a new one changed
//       at SPOTS_PER_MIB places per MiB (8 by default); the same bytes on
//       every machine
//   bench_patch --relay BSDIFF-OUTPUT OLD NEW FORMAT OUT
//       writes bsdiff's output for OLD -> NEW in the engine's layout FORMAT
//       ("BSDIFF40", "BSDIFF30" or "QSUFDIFF"); an OUT ending in ".lzma" is
//       packed as a zone ships it
//   bench_patch --apply OLD PATCH NEW HASH
//       what the engine does with a fetched patch: a packed one (".lzma" in
//       its name) is applied as it is unpacked; the result is checked
//       against HASH
//   bench_patch --old=OLD --patch=PATCH [benchmark flags]
//
// patch.sh runs --apply beside Debian's bspatch on bsdiff's own patch of the
// same change and prints the ratio and the peak memory.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/repository/bspatch.hpp"
#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/file-io.hpp"
#include "common/lzma.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace {

std::string g_old, g_patch, g_new, g_new_hash;

std::string read_whole(const char* path) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  return std::string(bytes.begin(), bytes.end());
}

uint64_t size_on_disk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool is_packed(const std::string& path) { return path.find(".lzma") != std::string::npos; }

// The engine's steps for one patched file.
bool apply_as_engine(const std::string& old_path, const std::string& patch, const std::string& hash,
                     const std::string& new_path) {
  return is_packed(patch) ? apply_packed_patch(old_path, patch, hash, new_path)
                          : apply_patch(old_path, patch, hash, new_path);
}

// splitmix64: the same sequence everywhere.
struct random_t {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
};

void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Machine code: common opcodes, register bytes and short relative
// displacements.
void code(random_t& r, std::string& out, size_t n) {
  static const unsigned char ops[] = {0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x85, 0x84, 0x74, 0x75, 0xeb, 0xc3, 0x41,
                                      0x4c, 0x83, 0xc7, 0x31, 0xff, 0x5d, 0x55, 0x53, 0x90, 0x66, 0x39, 0x01};
  const size_t end = out.size() + n;
  while (out.size() < end) {
    out.push_back(static_cast<char>(ops[r.below(sizeof ops)]));
    const uint64_t kind = r.below(8);
    if (kind < 3) {
      out.push_back(static_cast<char>(0xc0 + r.below(64)));
    } else if (kind == 3) {
      put_le(out, r.below(1 << 16), 4);
    }
  }
  out.resize(end);
}

// Tables of addresses that rise by small strides.
void pointers(random_t& r, std::string& out, size_t n) {
  const size_t end = out.size() + n;
  uint64_t address = 0x400000 + r.below(1 << 24);
  while (out.size() < end) {
    address += 8 * r.between(1, 32);
    put_le(out, address, 8);
  }
  out.resize(end);
}

// Symbol names.
void strings(random_t& r, std::string& out, size_t n) {
  static const char* parts[] = {"get", "set", "file", "zone", "_init", "list", "error", "std", "::", "size",
                                "read", "write", "_t", "hash", "node", "path", "open", "close", "@@GLIBC_2.2.5"};
  const size_t end = out.size() + n;
  while (out.size() < end) {
    for (uint64_t k = r.between(1, 4); k > 0; --k) out += parts[r.below(sizeof parts / sizeof *parts)];
    out.push_back('\0');
  }
  out.resize(end);
}

void noise(random_t& r, std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(r.next() >> 56));
}

// Sections of the kinds a shared library holds, 4 to 64 KiB each.
std::string binary_like(random_t& r, size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const size_t n = std::min<size_t>(size - out.size(), r.between(4096, 65536));
    const uint64_t kind = r.below(20);
    if (kind < 10) {
      code(r, out, n);
    } else if (kind < 14) {
      pointers(r, out, n);
    } else if (kind < 17) {
      strings(r, out, n);
    } else if (kind < 19) {
      out.append(n, '\0');
    } else {
      noise(r, out, n);
    }
  }
  return out;
}

// A rebuild of the old file: code inserted and removed here and there, and
// stretches where addresses moved (a byte changed every few bytes).
std::string changed(random_t& r, const std::string& old, size_t spots) {
  std::vector<size_t> at;
  for (size_t i = 0; i < spots; ++i) at.push_back(r.below(old.size()));
  std::sort(at.begin(), at.end());
  std::string out;
  out.reserve(old.size() + old.size() / 16);
  size_t pos = 0;
  for (size_t spot : at) {
    if (spot < pos) continue;
    out.append(old, pos, spot - pos);
    const uint64_t kind = r.below(10);
    if (kind < 3) {
      code(r, out, r.between(16, 4096));
      pos = spot;
    } else if (kind < 5) {
      pos = std::min(old.size(), spot + r.between(16, 4096));
    } else {
      const size_t end = std::min(old.size(), spot + r.between(1024, 65536));
      std::string chunk = old.substr(spot, end - spot);
      for (size_t i = 0; i + 4 < chunk.size(); i += r.between(8, 64)) chunk[i] = static_cast<char>(chunk[i] + 16);
      out += chunk;
      pos = end;
    }
  }
  out.append(old, pos, std::string::npos);
  return out;
}

void make_files(const char* old_path, const char* new_path, size_t mib, size_t spots_per_mib) {
  random_t r{uint64_t(mib) * 1000003u + spots_per_mib};
  const std::string old = binary_like(r, mib << 20);
  const std::string now = changed(r, old, std::max<size_t>(1, mib * spots_per_mib));
  common::vector2file(old_path, old.data(), old.size());
  common::vector2file(new_path, now.data(), now.size());
}

// The applier on its own, as bspatch does it: files in, file out.
void BM_BspatchFile(benchmark::State& state) {
  for (auto _ : state) {
    const int code = bspatch_file(g_old.c_str(), g_new.c_str(), g_patch.c_str());
    if (code != bspatch_success) state.SkipWithError(bspatch_error_text(code));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size_on_disk(g_new)));
}

// What the engine runs for a patched file: unpacking when packed, the
// applier and the hash check.
void BM_ApplyPatch(benchmark::State& state) {
  for (auto _ : state) {
    if (!apply_as_engine(g_old, g_patch, g_new_hash, g_new)) state.SkipWithError("apply_patch failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size_on_disk(g_new)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--make") == 0) {
      const size_t spots = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 8;
      make_files(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), spots);
      return 0;
    }
    if (argc == 7 && std::strcmp(argv[1], "--relay") == 0) {
      zone_builder::patch_format_t format = zone_builder::patch_format_t::bsdiff40;
      if (std::strcmp(argv[5], "BSDIFF30") == 0) format = zone_builder::patch_format_t::bsdiff30;
      if (std::strcmp(argv[5], "QSUFDIFF") == 0) format = zone_builder::patch_format_t::qsufdiff;
      const std::string patch =
          zone_builder::relay_bsdiff_patch(read_whole(argv[2]), read_whole(argv[3]), read_whole(argv[4]), format);
      if (is_packed(argv[6])) {
        common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(), argv[6]);
      } else {
        common::vector2file(argv[6], patch.data(), patch.size());
      }
      return 0;
    }
    if (argc == 6 && std::strcmp(argv[1], "--apply") == 0) {
      if (apply_as_engine(argv[2], argv[3], argv[5], argv[4])) return 0;
      std::fprintf(stderr, "the patch did not apply or gave another content\n");
      return 1;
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
      std::fprintf(stderr,
                   "usage: %s --old=OLD --patch=PATCH [benchmark flags] | --make ... | --relay ... | --apply ...\n",
                   argv[0]);
      return 2;
    }
    g_new = g_patch + ".out";
    const std::string plain = is_packed(g_patch) ? g_new + ".plain-patch" : g_patch;
    if (is_packed(g_patch)) common::lzma::unpack(g_patch.c_str(), plain.c_str());
    const int code = bspatch_file(g_old.c_str(), g_new.c_str(), plain.c_str());
    if (plain != g_patch) std::remove(plain.c_str());
    if (code != bspatch_success) {
      std::fprintf(stderr, "the patch does not apply\n");
      return 1;
    }
    g_new_hash = common::get_file_hash_fast(g_new);
    int rest_count = static_cast<int>(rest.size());
    if (!is_packed(g_patch)) {
      benchmark::RegisterBenchmark("bspatch_file", BM_BspatchFile)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(is_packed(g_patch) ? "apply_packed_patch" : "apply_patch", BM_ApplyPatch)
        ->Unit(benchmark::kMillisecond);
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
