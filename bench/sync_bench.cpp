// The update run a host reaches through the loader (upd_context_sync) over
// a large zone served by a web server: a full sync into an empty repository,
// and a second sync that finds nothing new.
//
//   bench_sync --make-zone=DIR [--components=N] [--files=M] [--write-state=FILE]
//       builds the zone: product "suite" of version "12" with N components of
//       group "base", one revision each, M files in all (sizes 512 B to 12 KiB),
//       and a global install script that installs nothing (a host runs it
//       for every component);
//       FILE receives the installed state a full sync of it leaves (every
//       component at revision 1 with the zone's timestamp)
//   bench_sync --make-zone=DIR --update [--components=N] [--files=M]
//       the same zone with a revision 2 of every component under newer
//       timestamps: about 30% of the files changed, half of them by a few
//       bytes with a packed patch from revision 1, half to new content
//   bench_sync --url=http://127.0.0.1:PORT --repo=DIR --state=FILE [benchmark flags]
//       BM_FullSync: the repository is removed (untimed), then synced; the
//       installed state the host learns is written to FILE; the counter
//       cpu_ms is the sync's CPU time (user and system, every thread).
//       BM_NoChangeSync: the host adds the components of FILE as installed
//       and syncs again (result 1, "no new updates"); one sync per
//       repetition.
//   bench_sync --url=... --repo=DIR --state=FILE --no-change-once
//       one no-change sync in this process, as a host starting afresh makes
//       it; exits 0 when the sync found nothing new.
//
// sync.sh runs it beside curl fetching the same files over one connection,
// counts the requests in the server's access log, and prints the ratio and
// the peak memory of both.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/sign.hpp"
#include "engine/repository/repodb.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;

namespace {

const char k_version[] = "12";
const char k_product[] = "suite";
const char k_group[] = "base";
const uint64_t k_zone_ts = 1000;
const uint64_t k_update_ts = 2000;

std::string g_url, g_repo, g_state;

// Milliseconds from the start of the last sync to the end of its
// preparation (the line that gives the total to download): the metadata
// part of a full sync, the rest being the file transfers.
std::chrono::steady_clock::time_point g_sync_start;
double g_prepare_ms = 0;

void note_phase(void*, int, const char* text, size_t length) {
  static const char k_total[] = "TOTAL SIZE TO DOWNLOAD IS";
  if (std::string(text, length).find(k_total) != std::string::npos) {
    g_prepare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_sync_start).count();
  }
}

// Random-looking bytes (they do not compress), the same on every build.
std::string file_content(uint64_t& seed, size_t size) {
  std::string text(size, '\0');
  for (char& c : text) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(seed >> 56);
  }
  return text;
}

// What make_zone put into revision 2.
struct made_t {
  unsigned components = 0;
  unsigned changed = 0;
  unsigned patched = 0;
} g_made;

// The zone's revision 1, and with `update` also a revision 2 of every
// component under newer timestamps, in which about 30% of the files change:
// half of those by a few bytes, listed with a packed patch from revision 1
// (about a hundred bytes), the others to new content, fetched whole.
// Revision 1 is the same with and without it, so a repository installed
// from the one zone updates from the other.
void make_zone(const fs::path& root, unsigned components, unsigned files, bool update = false) {
  zone_builder::zone_t zone;
  const uint64_t ts = update ? k_update_ts : k_zone_ts;
  auto& v = zone.add_version(k_version, std::to_string(ts));
  v.products.push_back({k_product, {}});
  v.groups[k_group] = ts;
  uint64_t seed = 12345;
  uint64_t change_seed = 777;
  for (unsigned i = 0; i < components; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "comp%04u", i);
    v.products.front().components.push_back(name);
    auto& component = v.add_component(name, k_group);
    auto& rev = component.add_revision(1);
    // The files spread evenly; the first components take the remainder.
    const unsigned count = files / components + (i < files % components ? 1 : 0);
    for (unsigned k = 0; k < count; ++k) {
      char file[64];
      std::snprintf(file, sizeof file, "common/part%u/file%04u.bin", k % 4, k);
      const size_t size = 512 + static_cast<size_t>((seed >> 33) % (12 * 1024 - 512));
      rev.files.push_back({file, file_content(seed, size)});
    }
    if (!update) continue;
    auto& next = component.add_revision(2);
    ++g_made.components;
    next.files = component.revisions.front().files;
    for (zone_builder::file_t& f : next.files) {
      change_seed = change_seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const unsigned draw = static_cast<unsigned>((change_seed >> 33) % 20);
      if (draw < 3) {
        // A few bytes changed in the middle: a small patch.
        const size_t at = f.content.size() / 2;
        for (size_t b = 0; b < 16 && at + b < f.content.size(); ++b) f.content[at + b] ^= 0x5a;
        f.patch_from = {1};
        f.packed_patches = true;
        f.only_smaller_patches = true;
        ++g_made.changed;
        ++g_made.patched;
      } else if (draw < 6) {
        f.content = file_content(change_seed, f.content.size());
        ++g_made.changed;
      }
    }
  }
  // Every component's merged script is this one: the example host runs it
  // for each and exits 0, and the run stays a sync.
  const std::string script = "-- The benchmark zone's install script: it installs nothing.\n";
  zone.files.push_back({"script.lua", script + "--sign=" + common::make_sign(script, zone_builder::development_key().data())});
  zone_builder::build_zone(zone, root);
}

void check(int code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + ": " + upd_get_last_error_message());
}

struct installed_t {
  std::string name;
  uint64_t rev = 0;
  uint64_t ts = 0;
};

// One upd_context_sync over the zone; installed lists the components
// as installed before the run and receives them as they are after it.
int sync_once(std::vector<installed_t>& installed) {
  upd_context_t* context = upd_context_create();
  upd_zonelist_t* zones = upd_zonelist_create();
  int result = -1;
  try {
    check(upd_context_set_version(context, k_version), "version");
    check(upd_context_set_repository(context, g_repo.c_str(), ""), "repository");
    check(upd_context_add_product(context, k_product, k_group), "product");
    const upd_callbacks_t callbacks = {nullptr, note_phase, nullptr};
    check(upd_context_set_callbacks(context, &callbacks), "callbacks");
    for (const installed_t& c : installed) {
      upd_comp_info_t info = {};
      info.name = c.name.c_str();
      info.group = k_group;
      info.current_rev = c.rev;
      info.old_ts = c.ts;
      check(upd_context_add_component(context, &info, k_product), "component");
    }
    if (upd_zonelist_add_zone(zones, g_url.c_str(), "") != 0) check(-1, "zone");
    g_sync_start = std::chrono::steady_clock::now();
    result = upd_context_sync(context, zones);
    if (result != 1 && result != 3 && result != 5) check(result, "sync");
    if (result != 1) {
      installed.clear();
      const int n = upd_context_get_component_count(context);
      for (int i = 0; i < n; ++i) {
        upd_comp_t* component = nullptr;
        check(upd_context_get_component(context, i, &component), "component");
        upd_comp_info_t info = {};
        check(upd_comp_get_info(component, &info), "component info");
        installed_t c;
        c.name = info.name;
        c.rev = info.target_rev;
        check(upd_comp_fix_revision(component, &c.ts), "fix revision");
        installed.push_back(c);
      }
    }
  } catch (...) {
    upd_zonelist_free(zones);
    upd_context_free(context);
    throw;
  }
  upd_zonelist_free(zones);
  upd_context_free(context);
  return result;
}

void save_state(const std::vector<installed_t>& installed) {
  std::ofstream out(g_state, std::ios::trunc);
  for (const installed_t& c : installed) out << c.name << ' ' << c.rev << ' ' << c.ts << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + g_state);
}

std::vector<installed_t> load_state() {
  std::ifstream in(g_state);
  if (!in) throw std::runtime_error("no state in " + g_state + ": run BM_FullSync first");
  std::vector<installed_t> installed;
  installed_t c;
  while (in >> c.name >> c.rev >> c.ts) installed.push_back(c);
  return installed;
}

// The CPU time of the process (every thread, user and system) in ms.
double cpu_ms() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_FullSync(benchmark::State& state) {
  std::vector<installed_t> installed;
  int result = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_repo);
    installed.clear();
    state.ResumeTiming();
    const double before = cpu_ms();
    result = sync_once(installed);
    cpu += cpu_ms() - before;
  }
  if (result != 3) {
    state.SkipWithError(("full sync gave " + std::to_string(result)).c_str());
    return;
  }
  save_state(installed);
  state.counters["components"] = static_cast<double>(installed.size());
  state.counters["prepare_ms"] = g_prepare_ms;
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_NoChangeSync(benchmark::State& state) {
  const std::vector<installed_t> before = load_state();
  int result = 0;
  for (auto _ : state) {
    // Each sync as a host process starting afresh makes it: nothing of the
    // repository database kept in memory from the run before.
    state.PauseTiming();
    std::vector<installed_t> installed = before;
    state.ResumeTiming();
    result = sync_once(installed);
  }
  if (result != 1) state.SkipWithError(("no-change sync gave " + std::to_string(result)).c_str());
}

BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NoChangeSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string zone_dir, write_state;
    bool no_change_once = false;
    bool update = false;
    unsigned components = 1000, files = 20000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&arg](const char* key) { return arg.substr(std::strlen(key)); };
      if (arg.rfind("--url=", 0) == 0) {
        g_url = value("--url=");
      } else if (arg.rfind("--repo=", 0) == 0) {
        g_repo = value("--repo=");
      } else if (arg.rfind("--state=", 0) == 0) {
        g_state = value("--state=");
      } else if (arg.rfind("--make-zone=", 0) == 0) {
        zone_dir = value("--make-zone=");
      } else if (arg.rfind("--components=", 0) == 0) {
        components = static_cast<unsigned>(std::strtoul(value("--components=").c_str(), nullptr, 10));
      } else if (arg.rfind("--write-state=", 0) == 0) {
        write_state = value("--write-state=");
      } else if (arg == "--update") {
        update = true;
      } else if (arg == "--no-change-once") {
        no_change_once = true;
      } else if (arg.rfind("--files=", 0) == 0) {
        files = static_cast<unsigned>(std::strtoul(value("--files=").c_str(), nullptr, 10));
      } else {
        rest.push_back(argv[i]);
      }
    }
    if (!zone_dir.empty()) {
      if (components == 0) throw std::runtime_error("--components must be at least 1");
      make_zone(zone_dir, components, files, update);
      if (update) {
        std::printf("revision 2 of %u components: %u of %u files changed, %u of them with a patch\n",
                    g_made.components, g_made.changed, files, g_made.patched);
      }
      if (!write_state.empty()) {
        std::vector<installed_t> installed;
        for (unsigned i = 0; i < components; ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "comp%04u", i);
          installed.push_back({name, 1, k_zone_ts});
        }
        g_state = write_state;
        save_state(installed);
      }
      return 0;
    }
    if (g_url.empty() || g_repo.empty() || g_state.empty()) {
      std::fprintf(stderr,
                   "usage: bench_sync --make-zone=DIR [--components=N] [--files=M]\n"
                   "       bench_sync --url=URL --repo=DIR --state=FILE [benchmark flags]\n");
      return 2;
    }
    if (no_change_once) {
      std::vector<installed_t> installed = load_state();
      return sync_once(installed) == 1 ? 0 : 1;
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
