// The soak driver: syncs a repository again and again, through the loader,
// from a zone that it rebuilds with a new version every few syncs (files
// added, changed with patches, packed, removed), over a zone list whose
// first zone injects faults (tools/soak.sh starts the servers). After every
// sync it checks the repository: every file of the installed revisions
// holds the zone's content, repodb.xml loads and every stored file matches
// the hashes it lists, and no transfer or work file is left behind.
//
//   vtupd-soak-driver ZONE_DIR REPO_DIR FAULT_LOG MINUTES FIRST_ZONE [ZONE...]
//
// Prints the counts and exits 1 when any check failed or a sync failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "common/file-hash.hpp"
#include "common/lzma.hpp"
#include "engine/repository/repodb.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;

namespace {

// The names that publish writes into the zone and sync_once asks for; the version is also the
// folder below the repository that check_repository looks in.
const char* const k_version = "12";
const char* const k_product = "suite";
const char* const k_group = "base";
// next_version singles out "extra" by its name, and the end check in main expects as many
// installed components as are listed here.
const std::vector<std::string> k_components = {"core", "extra"};
// Revisions a zone keeps of each component: an older installed revision
// gets whole files instead of patches.
const uint64_t k_kept_revisions = 3;
// With 3, syncs 1 to 3 see the first version, and the zone changes before sync 4, 7 and so on. The
// later syncs of a version meet a zone that has not changed since the one before.
const int k_syncs_per_version = 3;

typedef std::map<std::string, std::string> files_t;  // name -> content

// Text that packs well but differs from file to file.
std::string make_content(std::mt19937& rng, size_t size) {
  // The modulus 7 below is the number of these words. The random numbers strewn between them are
  // what makes one file differ from another.
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "zone ", "patch ", "0123456789 "};
  std::string out;
  while (out.size() < size) {
    out += words[rng() % 7];
    if (rng() % 5 == 0) out += std::to_string(rng());
  }
  // The last word or number may overshoot, so the text is cut to the exact size.
  out.resize(size);
  return out;
}

// The next revision's files: one to three changed in place, sometimes one
// added and one removed.
files_t evolve(const files_t& before, std::mt19937& rng, uint64_t revision) {
  files_t after = before;
  auto pick = [&]() {
    auto it = after.begin();
    std::advance(it, rng() % after.size());
    return it;
  };
  // The same file may be picked more than once. Text is inserted rather than written over, so what
  // follows it moves, and a patch has to cope with shifted content.
  for (unsigned n = 1 + rng() % 3; n > 0; --n) {
    std::string& changed = pick()->second;
    // The modulus needs a file that is not empty: new files have at least 500 bytes, and a change
    // only makes them longer.
    const size_t at = rng() % changed.size();
    changed.insert(at, "revision " + std::to_string(revision) + " " + make_content(rng, 1 + rng() % 2000));
  }
  // Removing only from more than three files leaves at least three, so the modulus in pick is not
  // zero at the next revision.
  if (after.size() > 3 && rng() % 2 == 0) after.erase(pick());
  if (rng() % 2 == 0 || after.size() < 3)
    after["common/data/file-" + std::to_string(revision) + ".bin"] = make_content(rng, 1000 + rng() % 60000);
  return after;
}

// The map is ordered by revision number: its first entry is the oldest kept revision, its last the
// newest.
struct component_history_t {
  std::map<uint64_t, files_t> revisions;  // the kept ones
};

// The zone and the expected content of each component's revisions.
class changing_zone_t {
 public:
  // Revision 1 of each component has four files of 500 to 40499 bytes. All content comes from the
  // one seeded generator, so the same seed gives the same zones in the same order.
  explicit changing_zone_t(unsigned seed) : rng_(seed) {
    for (const std::string& c : k_components) {
      files_t first;
      for (int i = 0; i < 4; ++i)
        first["common/" + c + "/part-" + std::to_string(i)] = make_content(rng_, 500 + rng_() % 40000);
      history_[c].revisions[1] = first;
    }
  }

  uint64_t generation() const { return generation_; }
  // Starts at 1000 and grows by one with each version, also when only "core" has changed.
  uint64_t timestamp() const { return 1000 + generation_; }
  // Null for a revision that has been dropped. The pointer leads into the history, so use it
  // before next_version, which may erase that revision.
  const files_t* revision(const std::string& c, uint64_t r) const {
    const auto& revs = history_.at(c).revisions;
    const auto it = revs.find(r);
    return it == revs.end() ? nullptr : &it->second;
  }

  // Generation 1 brings "core" to revision 2 and leaves "extra" at 1; generation 2 brings them to
  // 3 and 2. At generation 3 "core" gets revision 4 and loses revision 1, as only three are kept.
  void next_version() {
    ++generation_;
    for (auto& entry : history_) {
      auto& revs = entry.second.revisions;
      const uint64_t last = revs.rbegin()->first;
      // "extra" changes every second version only.
      if (entry.first == "extra" && generation_ % 2 != 0) continue;
      revs[last + 1] = evolve(revs.rbegin()->second, rng_, last + 1);
      while (revs.size() > k_kept_revisions) revs.erase(revs.begin());
    }
  }

  // Builds beside the served folder and swaps it in.
  void publish(const fs::path& root) {
    zone_builder::zone_t zone;
    auto& v = zone.add_version(k_version, std::to_string(timestamp()));
    v.products.push_back({k_product, k_components});
    for (const auto& entry : history_) {
      auto& c = v.add_component(entry.first, k_group);
      for (const auto& rev : entry.second.revisions) {
        auto& r = c.add_revision(rev.first);
        for (const auto& f : rev.second) {
          zone_builder::file_t file(f.first, f.second);
          for (const auto& older : entry.second.revisions) {
            // The revisions come in ascending order, so the first one that is not older ends the
            // search.
            if (older.first >= rev.first) break;
            const auto it = older.second.find(f.first);
            // A patch is offered from each kept older revision that has the file with other
            // content. If "core" keeps 2, 3 and 4 and a file changed only in 4, then 4 offers
            // patches from 2 and 3, and 3 offers none.
            if (it != older.second.end() && it->second != f.second) file.patch_from.push_back(older.first);
          }
          // A published revision keeps its form from version to version.
          std::seed_seq form_seed(f.first.begin(), f.first.end());
          // A generator of its own, seeded by the file's name and advanced by the revision number,
          // so the choices depend on those two alone. Drawing from rng_ would change the form at
          // each publish and shift the contents that follow.
          std::mt19937 form(form_seed);
          form.discard(rev.first);
          file.packed = form() % 3 == 0;
          file.packed_patches = form() % 2 == 0;
          file.patch_format = static_cast<zone_builder::patch_format_t>(form() % 3);
          r.files.push_back(file);
        }
      }
    }
    // Both names are siblings of the served folder, so that the swap is two renames and no
    // copying. Leftovers of an earlier run are removed first.
    const fs::path next = root.string() + ".next";
    const fs::path old = root.string() + ".old";
    fs::remove_all(next);
    fs::remove_all(old);
    zone_builder::build_zone(zone, next);
    // The first publish may find no folder to move away. Between the two renames the root does not
    // exist; main syncs only after publish has returned.
    if (fs::exists(root)) fs::rename(root, old);
    fs::rename(next, root);
    fs::remove_all(old);
  }

 private:
  std::mt19937 rng_;
  uint64_t generation_ = 0;
  std::map<std::string, component_history_t> history_;
};

// What the driver remembers of a component from one sync to the next, since each sync starts with
// a new context.
struct installed_t {
  uint64_t rev = 0;
  uint64_t ts = 0;
};

// Gets the log string of the running sync as user_data. The text is taken by its length, so it
// need not end in a zero.
void collect_log(void* user_data, int, const char* text, size_t length) {
  static_cast<std::string*>(user_data)->append(text, length).append("\n");
}

// One sync as a host runs it: a new context told what is installed.
int sync_once(const fs::path& repo, upd_zonelist_t* zones, std::map<std::string, installed_t>& installed,
              std::string& log) {
  upd_context_t* ctx = upd_context_create();
  log.clear();
  const upd_callbacks_t callbacks = {nullptr, collect_log, &log};
  // The first call that fails sets the result, and the steps after it are skipped; the log still
  // gets the result and the error message, and the context is freed.
  int result = upd_context_set_version(ctx, k_version);
  if (result == 0) result = upd_context_set_repository(ctx, repo.c_str(), "");
  if (result == 0) result = upd_context_set_callbacks(ctx, &callbacks);
  if (result == 0) result = upd_context_add_product(ctx, k_product, k_group);
  // Empty at the first sync, which therefore names only the product. Later syncs report the
  // revision and timestamp kept from the last one that returned 3 or 5.
  for (const auto& entry : installed) {
    if (result != 0) break;
    upd_comp_info_t info = {};
    info.name = entry.first.c_str();
    info.group = k_group;
    info.current_rev = entry.second.rev;
    info.old_ts = entry.second.ts;
    result = upd_context_add_component(ctx, &info, k_product);
  }
  if (result == 0) result = upd_context_sync(ctx, zones);
  log += std::string("result ") + std::to_string(result) + ": " + upd_get_last_error_message() + "\n";
  // Only after these two results are the components read back. After 1, which main accepts as
  // well, the installed map stays as it was.
  if (result == 3 || result == 5) {
    const int count = upd_context_get_component_count(ctx);
    for (int i = 0; i < count; ++i) {
      upd_comp_t* c = nullptr;
      upd_comp_info_t info = {};
      uint64_t ts = 0;
      if (upd_context_get_component(ctx, i, &c) != 0 || upd_comp_get_info(c, &info) != 0 ||
          upd_comp_fix_revision(c, &ts) != 0) {
        log += std::string("reading the components failed: ") + upd_get_last_error_message() + "\n";
        // Not among the results main accepts, so the sync counts as failed. Components read before
        // this one keep their new entries.
        result = -100;
        break;
      }
      // Done before the context is freed. The timestamp from upd_comp_fix_revision goes back in as
      // old_ts at the next sync.
      installed[info.name] = {info.target_rev, ts};
    }
  }
  upd_context_free(ctx);
  return result;
}

// Name patterns of work files that must be gone once a sync has returned, whether it succeeded or
// failed.
bool is_leftover(const std::string& name) {
  return name.find(".cache;") != std::string::npos || boost::starts_with(name, ".patching-") ||
         boost::ends_with(name, ".part") || boost::ends_with(name, ".tmp") || boost::ends_with(name, ".place") ||
         boost::ends_with(name, ".inst") || boost::ends_with(name, ".unverified");
}

std::string plain_content(const fs::path& path, bool packed) {
  if (!packed) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<char> out;
  common::lzma::unpack(path.string().c_str(), out);
  return std::string(out.begin(), out.end());
}

// Every problem of the repository, one line each; empty when it is sound.
std::vector<std::string> check_repository(const fs::path& repo, const changing_zone_t& zone,
                                          const std::map<std::string, installed_t>& installed) {
  std::vector<std::string> problems;
  for (fs::recursive_directory_iterator it(repo), end; it != end; ++it)
    if (is_leftover(it->path().filename().string())) problems.push_back("left behind: " + it->path().string());

  for (const auto& entry : installed) {
    const files_t* files = zone.revision(entry.first, entry.second.rev);
    if (files == nullptr) continue;  // gone from the zone: nothing to compare with
    // For example REPO/12/core/2, below which the file has its zone name: common/core/part-0.
    const fs::path folder = repo / k_version / entry.first / std::to_string(entry.second.rev);
    for (const auto& f : *files) {
      const fs::path plain = folder / f.first;
      const fs::path packed = plain.string() + ".lzma";
      // A file may be stored plain or packed with ".lzma" added to its name. The plain one is read
      // when both exist, and the content is compared unpacked in either case.
      const bool has_plain = fs::is_regular_file(plain);
      if (!has_plain && !fs::is_regular_file(packed)) {
        problems.push_back("missing: " + plain.string());
        continue;
      }
      // An exception becomes one more problem line, so that one unreadable file does not end the
      // check of the others.
      try {
        if (plain_content(has_plain ? plain : packed, !has_plain) != f.second)
          problems.push_back("wrong content: " + plain.string());
      } catch (const std::exception& e) {
        problems.push_back("unreadable: " + plain.string() + ": " + e.what());
      }
    }
  }

  repodb_t db;
  if (!db.load(repo.string())) {
    problems.push_back("repodb.xml does not load");
    return problems;
  }
  for (const auto& entry : db.by_hash()) {
    // Joined as strings, so the listed path has to bring its own leading separator unless REPO_DIR
    // ends in one.
    const fs::path path = repo.string() + entry.second.path;
    try {
      if (!fs::is_regular_file(path)) {
        problems.push_back("repodb.xml lists a missing file: " + path.string());
      } else if (!boost::iequals(common::get_file_hash(path.string(), false), entry.second.current_hash.str())) {
        // current_hash is that of the bytes as stored. For a packed file the key of the entry is
        // compared too, with the hash of the unpacked content.
        problems.push_back("stored file does not match repodb.xml: " + path.string());
      } else if (entry.second.is_lzma) {
        std::vector<char> out;
        common::lzma::unpack(path.string().c_str(), out);
        // The hash function takes a path, so the unpacked bytes go through a file in the
        // repository, removed again before the next entry.
        const fs::path unpacked = repo / ".soak-unpacked";
        // The stream is a temporary: it is closed at the end of this statement, so the file is
        // complete when it is hashed.
        std::ofstream(unpacked.string(), std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
        const std::string hash = common::get_file_hash(unpacked.string(), false);
        fs::remove(unpacked);
        if (!boost::iequals(hash, entry.first.str())) problems.push_back("packed content does not match: " + path.string());
      }
    } catch (const std::exception& e) {
      problems.push_back("cannot check " + path.string() + ": " + e.what());
    }
  }
  return problems;
}

// Counts the fault lines the server has appended since the last call.
class fault_counter_t {
 public:
  explicit fault_counter_t(const fs::path& log) : log_(log) {}
  size_t total() {
    std::ifstream in(log_.string());
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line) && !in.eof()) {  // a last line without its end is read next time
      // Adds the line break that getline drops: a line of 20 characters moves the offset by 21.
      // The next call then starts at the first line not yet counted.
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      if (boost::starts_with(line, "FAULT\t")) ++total_;
    }
    return total_;
  }

 private:
  fs::path log_;
  std::streamoff offset_ = 0;
  size_t total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: " << argv[0] << " ZONE_DIR REPO_DIR FAULT_LOG MINUTES FIRST_ZONE [ZONE...]\n";
    return 2;
  }
  const fs::path zone_dir = argv[1];
  const fs::path repo = argv[2];
  const fs::path fault_log = argv[3];
  // May be a fraction: 0.5 runs for 30000 milliseconds. The time is looked at between syncs, so a
  // sync that has begun is finished.
  const double minutes = std::atof(argv[4]);
  const unsigned seed = std::getenv("SOAK_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("SOAK_SEED"))) : 14;

  changing_zone_t zone(seed);
  // The zone has to be in place before the first sync asks for it.
  zone.publish(zone_dir);
  fs::create_directories(repo);
  upd_zonelist_t* zones = upd_zonelist_create();
  for (int i = 5; i < argc; ++i) {
    if (upd_zonelist_add_zone(zones, argv[i], "") != 0) {
      std::cerr << "zone " << argv[i] << ": " << upd_get_last_error_message() << "\n";
      return 2;
    }
  }

  fault_counter_t fault_count(fault_log);
  std::map<std::string, installed_t> installed;
  size_t syncs = 0, failed_syncs = 0, broken_checks = 0, survived = 0, versions = 1;
  std::map<int, size_t> results;
  std::string log;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  while (std::chrono::steady_clock::now() < end) {
    if (syncs > 0 && syncs % k_syncs_per_version == 0) {
      zone.next_version();
      zone.publish(zone_dir);
      ++versions;
    }
    // The counter gives a running total, so the faults of this sync are the difference between the
    // totals before and after it.
    const size_t faults_before = fault_count.total();
    const int result = sync_once(repo, zones, installed, log);
    const size_t faults = fault_count.total() - faults_before;
    ++syncs;
    ++results[result];
    const bool ok = result == 1 || result == 3 || result == 5;
    if (!ok) {
      ++failed_syncs;
      std::cout << "sync " << syncs << " failed (result " << result << ")\n" << log << "\n";
    }
    // Checked after a failed sync as well: a failure must not damage what was installed before.
    const std::vector<std::string> problems = check_repository(repo, zone, installed);
    if (!problems.empty()) {
      ++broken_checks;
      std::cout << "sync " << syncs << " left a broken repository:\n";
      for (const std::string& p : problems) std::cout << "  " << p << "\n";
      std::cout << "--- log of the sync:\n" << log << "\n";
    }
    // Faults count as survived only when the sync succeeded and the repository passed every check.
    if (ok && problems.empty()) survived += faults;
    // A sync that fails and also leaves a broken repository counts twice here, so three such syncs
    // are enough to stop.
    if (broken_checks + failed_syncs >= 5) break;  // enough to look at
  }
  upd_zonelist_free(zones);

  // The end state once more, after the last sync.
  const std::vector<std::string> problems = check_repository(repo, zone, installed);
  for (const std::string& p : problems) std::cout << "end state: " + p << "\n";
  bool current = true;
  for (const auto& entry : installed)
    std::cout << "installed " << entry.first << " revision " << entry.second.rev << " (zone timestamp "
              << entry.second.ts << ")\n";
  // Catches a run in which a component was never installed. With MINUTES 0 no sync runs, the map
  // stays empty and the end state is reported as broken.
  if (installed.size() != k_components.size()) current = false;

  std::cout << "syncs: " << syncs << " (zone versions: " << versions << ")\n";
  std::cout << "results:";
  for (const auto& r : results) std::cout << " " << r.first << " x" << r.second;
  std::cout << "\nfaults injected: " << fault_count.total() << "\n";
  std::cout << "faults survived: " << survived << "\n";
  std::cout << "failed syncs: " << failed_syncs << ", broken repository states: " << broken_checks << "\n";
  // One failed sync or broken check during the run is enough for exit code 1, even if a later sync
  // repaired the repository.
  const bool sound = failed_syncs == 0 && broken_checks == 0 && problems.empty() && current;
  std::cout << (sound ? "soak: sound end state\n" : "soak: BROKEN\n");
  return sound ? 0 : 1;
}
