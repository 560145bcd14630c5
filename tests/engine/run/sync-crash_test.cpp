// The update run killed at random points: a child process runs the sync
// through the loader and is killed (SIGKILL) while it fetches metadata,
// downloads, patches or saves the repository database; again and again
// on the state the last kill left. After every kill no file at its final
// name in the repository holds anything but a version the zones give,
// and repodb.xml is absent or loads. A last sync in this process then
// completes with every file matching its hash and no temporary file left.
//
// The seed of a run is printed with every failure; VTUPD_CRASH_SEED sets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "common/sha2.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "engine/repository/repo-lock.hpp"
#include "support/dev-key.hpp"
#include "support/file-tree.hpp"
#include "support/http-servers.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

std::string hash_of(const std::string& content) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(content.data(), content.size(), text);
  return boost::to_lower_copy(std::string(text));
}

std::string hash_of_file(const fs::path& path) {
  return fs::file_size(path) == 0 ? hash_of("") : boost::to_lower_copy(zone_builder::file_hash(path));
}

// Content of a fixed pseudo-random form, so that the zones are the same in
// every run: incompressible bytes or compressible text.
std::string random_bytes(std::mt19937& gen, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string text_lines(std::mt19937& gen, size_t size) {
  static const char* const words[] = {"update", "zone", "revision", "patch", "file", "hash", "component", "group"};
  std::string out;
  while (out.size() < size) {
    out += words[gen() % 8];
    out += (gen() % 9 == 0) ? "\n" : " ";
  }
  out.resize(size);
  return out;
}

// A few bytes changed in places and a tail appended: what a new build of a
// file looks like to a binary patch.
std::string edited(std::mt19937& gen, std::string content) {
  for (int i = 0; i < 12; ++i) content[gen() % content.size()] = static_cast<char>(gen() & 0xff);
  return content + random_bytes(gen, 3000);
}

// Both zones: "old" has revision 1 of each component, "new" revision 2
// beside it, with patches from revision 1 (plain, packed and in another
// layout), files changed without a patch, a file removed and one added,
// a large file that stays (copied from the installed revision), and
// changed global and version files.
struct zones_t {
  zone_builder::zone_t old_zone;
  zone_builder::zone_t new_zone;
};

zones_t make_zones() {
  std::mt19937 gen(12345);
  zones_t z;

  std::vector<zone_builder::file_t> core1, core2, extra1, extra2;
  const std::string tool = random_bytes(gen, 256 * 1024);
  const std::string big = random_bytes(gen, 1024 * 1024);
  const std::string text = text_lines(gen, 400 * 1024);
  core1 = {{"common/bin/tool", tool}, {"common/lib/big.dat", big}, {"common/lib/text.dat", text}};
  core1[2].packed = true;
  core2 = {{"common/bin/tool", edited(gen, tool)}, {"common/lib/big.dat", big},
           {"common/lib/text.dat", text_lines(gen, 8000) + text}};
  core2[0].patch_from = {1};
  core2[2].packed = true;
  core2[2].patch_from = {1};
  core2[2].packed_patches = true;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "common/share/s" + std::to_string(i);
    const std::string content = random_bytes(gen, 4096 + 5000 * static_cast<size_t>(i));
    core1.push_back({name, content});
    if (i < 4) core2.push_back({name, random_bytes(gen, 6000 + 3000 * static_cast<size_t>(i))});
    if (i >= 4 && i < 7) core2.push_back({name, content});
  }
  core2.push_back({"common/share/s8", random_bytes(gen, 20000)});

  for (int i = 0; i < 4; ++i) {
    const std::string name = "common/extra/e" + std::to_string(i);
    const std::string content = random_bytes(gen, 64 * 1024);
    extra1.push_back({name, content});
    extra2.push_back({name, i < 2 ? edited(gen, content) : content});
  }
  extra2[0].patch_from = {1};
  extra2[0].patch_format = zone_builder::patch_format_t::bsdiff30;
  extra2[1].packed = true;

  const std::string global = random_bytes(gen, 100 * 1024);
  const std::string notes = text_lines(gen, 50 * 1024);
  auto fill = [&](zone_builder::zone_t& zone, uint64_t ts, bool second) {
    auto& v = zone.add_version("12", std::to_string(ts));
    v.products.push_back({"suite", {"core", "extra"}});
    auto& core = v.add_component("core", "base");
    auto& extra = v.add_component("extra", "base");
    core.add_revision(1).files = core1;
    extra.add_revision(1).files = extra1;
    if (second) {
      core.add_revision(2).files = core2;
      extra.add_revision(2).files = extra2;
    }
    v.groups["base"] = ts;
    zone.files = {{"global.dat", second ? edited(gen, global) : global}};
    v.files = {{"notes.txt", second ? notes + "second" : notes}};
  };
  fill(z.old_zone, 1000, false);
  fill(z.new_zone, 2000, true);
  return z;
}

// Names that only a run in progress may leave: download caches (also of
// copies), the database's and the unpacker's temporary files, patch work
// folders, the side files of placed or installed files and of metadata
// waiting for its signature check.
bool is_temporary_name(const std::string& name) {
  return name.find(".cache;") != std::string::npos || boost::ends_with(name, ".tmp") ||
         boost::ends_with(name, ".part") || boost::ends_with(name, ".place") || boost::ends_with(name, ".inst") ||
         boost::ends_with(name, ".unverified") || boost::starts_with(name, ".patching-");
}

bool is_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For each name in the repository, the contents (hashes) the zones give
// it: every file of both zones at its own place, the plain content of
// every revision file (a patch result is stored plain), and for a
// revision folder's file also the other revisions' versions of it (the
// installed copy is put there as a patch base). A fetched component
// revisions.xml or revision.xml waits under "<timestamp>.xml".
class known_contents_t {
 public:
  void add_zone(const zone_builder::zone_t& zone, const fs::path& root) {
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      if (!fs::is_regular_file(it->path())) continue;
      add(fs::relative(it->path(), root).generic_string(), hash_of_file(it->path()));
    }
    for (const auto& v : zone.versions) {
      for (const auto& c : v.components) {
        for (const auto& r : c.revisions) {
          for (const auto& f : r.files) {
            add(v.name + "/" + c.name + "/" + std::to_string(r.number) + "/" + f.name, hash_of(f.content));
          }
        }
      }
    }
  }

  // "" when the file's content is one the zones give its name; otherwise
  // what is wrong.
  std::string check(const std::string& relative, const fs::path& file) const {
    const std::string hash = hash_of_file(file);
    for (const std::string& name : candidates(relative)) {
      const auto it = hashes_.find(name);
      if (it != hashes_.end() && it->second.count(hash) != 0) return "";
    }
    return relative + ": content matches no version the zones give (" + std::to_string(fs::file_size(file)) +
           " bytes)";
  }

 private:
  void add(const std::string& name, const std::string& hash) { hashes_[name].insert(hash); }

  // The zone names whose contents may stand at the repository name.
  std::vector<std::string> candidates(const std::string& relative) const {
    std::vector<std::string> out = {relative};
    std::vector<std::string> parts;
    std::stringstream in(relative);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    if (parts.size() == 3 && boost::ends_with(parts[2], ".xml") && is_digits(parts[2].substr(0, parts[2].size() - 4)))
      out.push_back(parts[0] + "/" + parts[1] + "/revisions.xml");
    if (parts.size() >= 4 && is_digits(parts[2])) {
      std::string rest;
      for (size_t i = 3; i < parts.size(); ++i) rest += "/" + parts[i];
      if (parts.size() == 4 && boost::ends_with(parts[3], ".xml") && is_digits(parts[3].substr(0, parts[3].size() - 4)))
        rest = "/revision.xml";
      for (const std::string rev : {"1", "2"}) out.push_back(parts[0] + "/" + parts[1] + "/" + rev + rest);
    }
    return out;
  }

  std::map<std::string, std::set<std::string>> hashes_;
};

// Every problem of the repository as a kill may leave it: files at final
// names with unknown content and a repodb.xml that does not load.
std::vector<std::string> check_after_kill(const fs::path& repo, const known_contents_t& known) {
  std::vector<std::string> problems;
  if (!fs::exists(repo)) return problems;
  for (fs::recursive_directory_iterator it(repo), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (is_temporary_name(name)) {
      if (fs::is_directory(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(it->symlink_status())) continue;
    const std::string relative = fs::relative(it->path(), repo).generic_string();
    // The database, and the empty lock file that stays in the root.
    if (relative == "repodb.xml" || relative == repository_lock_t::file_name) continue;
    const std::string problem = known.check(relative, it->path());
    if (!problem.empty()) problems.push_back(problem);
  }
  if (fs::exists(repo / "repodb.xml")) {
    repodb_t db;
    if (!db.load(repo.string())) problems.push_back("repodb.xml does not load");
  }
  return problems;
}

std::vector<std::string> temporary_files(const fs::path& repo) {
  std::vector<std::string> found;
  for (fs::recursive_directory_iterator it(repo), end; it != end; ++it) {
    if (is_temporary_name(it->path().filename().string()))
      found.push_back(fs::relative(it->path(), repo).generic_string());
  }
  return found;
}

// Every file the zone's newest revisions, version and root list is in
// place with the listed content (a packed file plain or packed).
std::vector<std::string> check_complete(const fs::path& repo, const zone_builder::zone_t& zone,
                                        const fs::path& zone_root) {
  std::vector<std::string> problems;
  auto expect = [&](const std::string& relative, const zone_builder::file_t& f) {
    const fs::path plain = repo / relative;
    if (fs::exists(plain) && hash_of_file(plain) == hash_of(f.content)) return;
    const fs::path packed = repo / (relative + ".lzma");
    if (f.packed && fs::exists(packed) && hash_of_file(packed) == hash_of_file(zone_root / (relative + ".lzma")))
      return;
    problems.push_back(relative + ": missing or not the listed content");
  };
  for (const auto& f : zone.files) expect(f.name, f);
  for (const auto& v : zone.versions) {
    for (const auto& f : v.files) expect(v.name + "/" + f.name, f);
    for (const auto& c : v.components) {
      const auto& r = c.revisions.back();
      for (const auto& f : r.files) expect(v.name + "/" + c.name + "/" + std::to_string(r.number) + "/" + f.name, f);
    }
  }
  return problems;
}

// The child's log lines go straight to a file that the parent watches.
void log_to_fd(void* user_data, int, const char* text, size_t length) {
  const int fd = *static_cast<int*>(user_data);
  std::string line(text, length);
  line += '\n';
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
}

// How one run is set up: the zone address, and the installed revision of
// both components (0 for a fresh install).
struct run_setup_t {
  std::string address;
  std::string path;
  uint64_t installed_rev = 0;
  uint64_t installed_ts = 0;
};

// A child's log with the line a kill aims at: the nth line holding the
// text ("" is in every line). There the child tells the parent and waits
// for it, so the kill falls at that line or a chosen moment after it,
// however fast or slow either process runs.
struct aim_t {
  int log_fd = -1;
  const char* text = nullptr;  // no aim
  size_t nth = 0;
  std::atomic<size_t> seen{0};
  int reached_fd = -1;  // a byte to the parent: the line has come
  int go_fd = -1;       // a byte from the parent: go on
};

void log_and_stop_at_aim(void* user_data, int level, const char* text, size_t length) {
  aim_t& aim = *static_cast<aim_t*>(user_data);
  log_to_fd(&aim.log_fd, level, text, length);
  if (aim.text == nullptr || std::string(text, length).find(aim.text) == std::string::npos) return;
  if (++aim.seen != aim.nth) return;
  char c = 'r';
  if (::write(aim.reached_fd, &c, 1) != 1) return;
  while (::read(aim.go_fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// One sync through the loader; the log goes to log_fd when it is >= 0, and
// the run stops at the aim's line when one is given.
int run_sync(const run_setup_t& setup, const fs::path& repo, int log_fd, std::string* message = nullptr,
             aim_t* aim = nullptr) {
  upd_context_t* ctx = upd_context_create();
  upd_context_set_version(ctx, "12");
  upd_context_set_repository(ctx, repo.c_str(), "");
  upd_context_add_product(ctx, "suite", "base");
  int fd = log_fd;
  const upd_callbacks_t callbacks = aim != nullptr ? upd_callbacks_t{nullptr, log_and_stop_at_aim, aim}
                                                   : upd_callbacks_t{nullptr, log_fd >= 0 ? log_to_fd : nullptr, &fd};
  upd_context_set_callbacks(ctx, &callbacks);
  if (setup.installed_rev != 0) {
    for (const char* name : {"core", "extra"}) {
      upd_comp_info_t info = {};
      info.name = name;
      info.group = "base";
      info.current_rev = setup.installed_rev;
      info.old_ts = setup.installed_ts;
      upd_context_add_component(ctx, &info, "suite");
    }
  }
  upd_zonelist_t* list = upd_zonelist_create();
  upd_zonelist_add_zone(list, setup.address.c_str(), setup.path.c_str());
  const int result = upd_context_sync(ctx, list);
  if (message) *message = upd_get_last_error_message();
  upd_zonelist_free(list);
  upd_context_free(ctx);
  return result;
}

// The log texts that open each phase of a run; a kill aims at the n-th
// line holding one of them, or at the n-th line of the run.
const char* const k_phases[] = {
    "Download component",      // a component's revision files
    "Download file",           // metadata and file transfers
    "Patching file",           // unpacking and patching
    "Saving file repodb.xml",  // the database written at the end
    "",                        // any line
};
constexpr size_t k_phase_count = sizeof k_phases / sizeof k_phases[0];

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class sync_crash_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::build_uses_dev_key()) return;
    dir_ = new test_support::temp_dir_t();
    zones_ = new zones_t(make_zones());
    zone_builder::build_zone(zones_->old_zone, dir_->path() / "zones" / "old");
    zone_builder::build_zone(zones_->new_zone, dir_->path() / "zones" / "new");
    known_ = new known_contents_t();
    known_->add_zone(zones_->old_zone, dir_->path() / "zones" / "old");
    known_->add_zone(zones_->new_zone, dir_->path() / "zones" / "new");
  }
  static void TearDownTestSuite() {
    delete known_;
    delete zones_;
    delete dir_;
    known_ = nullptr;
    zones_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    const char* fixed = std::getenv("VTUPD_CRASH_SEED");
    seed_ = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                             : static_cast<uint32_t>(std::random_device()());
  }

  fs::path zone_dir(const char* name) const { return dir_->path() / "zones" / name; }

  // The fault server over the zones, sending the large files slowly.
  bool start_http(const test_support::temp_dir_t& work) {
    fault_ = std::make_unique<test_support::fault_server_t>(dir_->path() / "zones", work.path());
    if (!fault_->running()) return false;
    std::string rules = "{";
    for (const char* zone : {"old", "new"}) {
      const fs::path root = zone_dir(zone);
      for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (!fs::is_regular_file(it->path()) || fs::file_size(it->path()) < 32 * 1024) continue;
        if (rules.size() > 1) rules += ", ";
        rules += "\"/" + std::string(zone) + "/" + fs::relative(it->path(), root).generic_string() +
                 "\": {\"kind\": \"slow\", \"chunk\": 32768, \"pause\": 0.002}";
      }
    }
    fault_->set_rules(rules + "}");
    return true;
  }

  // Kills children running the sync from start_state, again and again on
  // what each kill leaves, checking the repository after each; then a
  // sync in this process must complete it.
  void kill_many_times(const run_setup_t& setup, const fs::path& start_state, const zone_builder::zone_t& target,
                       const fs::path& target_root, int rounds, int kills_per_round) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (VTUPD_CRASH_SEED repeats it)");
    std::mt19937 gen(seed_);
    test_support::temp_dir_t work;

    // One undisturbed run: how often each phase's line comes.
    const fs::path probe_repo = work / "probe";
    if (fs::exists(start_state)) test_support::copy_tree(start_state, probe_repo);
    const fs::path probe_log = work / "probe.log";
    ASSERT_EQ(run_child(setup, probe_repo, probe_log, nullptr, 0, 0), 0) << test_support::read_file(probe_log);
    const std::string probe_text = test_support::read_file(probe_log);
    size_t occurrences[k_phase_count] = {};
    for (size_t p = 0; p + 1 < k_phase_count; ++p) occurrences[p] = count_of(probe_text, k_phases[p]);
    occurrences[k_phase_count - 1] = count_of(probe_text, "\n");
    ASSERT_GT(occurrences[1], 10u) << probe_text;

    int landed[k_phase_count] = {};
    int aimed[k_phase_count] = {};
    for (int round = 0; round < rounds; ++round) {
      const fs::path repo = work / ("repo-" + std::to_string(round));
      if (fs::exists(start_state)) test_support::copy_tree(start_state, repo);
      for (int k = 0; k < kills_per_round; ++k) {
        size_t phase = gen() % k_phase_count;
        if (occurrences[phase] == 0) phase = k_phase_count - 1;
        // What earlier kills left is not fetched again: later kills aim
        // at earlier lines.
        const size_t nth = 1 + gen() % std::max<size_t>(1, occurrences[phase] / (1 + k));
        // At the line itself, or up to 0.8 ms after it.
        const auto delay_us = static_cast<long>(gen() % 4 == 0 ? 0 : gen() % 800);
        ++aimed[phase];
        const fs::path log = work / ("kill-" + std::to_string(round) + "-" + std::to_string(k) + ".log");
        const int status = run_child(setup, repo, log, k_phases[phase], nth, delay_us);
        if (status == -SIGKILL) ++landed[phase];
        const std::vector<std::string> problems = check_after_kill(repo, *known_);
        EXPECT_TRUE(problems.empty()) << "round " << round << ", kill " << k << " aimed at \"" << k_phases[phase]
                                      << "\" #" << nth << " + " << delay_us << " us:\n"
                                      << ::testing::PrintToString(problems) << "\n--- the killed run's log:\n"
                                      << test_support::read_file(log);
        if (!problems.empty()) return;
      }
      std::string message;
      const fs::path final_log = work / ("final-" + std::to_string(round) + ".log");
      const int log_fd = ::open(final_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      const int result = run_sync(setup, repo, log_fd, &message);
      ::close(log_fd);
      const std::string context = "round " + std::to_string(round) + "; the last sync's log:\n" +
                                  test_support::read_file(final_log);
      ASSERT_EQ(result, 3) << message << "\n" << context;
      EXPECT_EQ(check_complete(repo, target, target_root), std::vector<std::string>()) << context;
      EXPECT_EQ(temporary_files(repo), std::vector<std::string>()) << context;
      EXPECT_EQ(check_after_kill(repo, *known_), std::vector<std::string>()) << context;
      if (HasFailure()) return;
    }
    int total_landed = 0;
    std::string summary;
    for (size_t p = 0; p < k_phase_count; ++p) {
      total_landed += landed[p];
      summary += std::string(" [") + (k_phases[p][0] ? k_phases[p] : "any line") + "] " +
                 std::to_string(landed[p]) + "/" + std::to_string(aimed[p]);
    }
    std::cout << "kills that landed, by aim:" << summary << "\n";
    // Kills must hit a running sync, or the test proves little. A child
    // that reaches its line waits there for the kill, so only a run that
    // ends before that line (what earlier kills left needs fewer lines)
    // or within the delay after it escapes one.
    EXPECT_GT(total_landed, 0) << summary;
  }

  // Runs the sync in a child with its log in log_path. Without a phase it
  // runs to its end; otherwise the child stops at the nth line holding the
  // phase's text ("" counts every line) and is killed there, or delay_us
  // after it goes on. -SIGKILL when the kill landed; otherwise 0 when the
  // run succeeded and 1 when it failed.
  int run_child(const run_setup_t& setup, const fs::path& repo, const fs::path& log_path, const char* phase,
                size_t nth, long delay_us) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    int reached[2] = {-1, -1}, go[2] = {-1, -1};
    if (phase != nullptr && (::pipe(reached) != 0 || ::pipe(go) != 0)) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // What a killed run leaves in the temporary folder goes with the test's.
      const fs::path tmp = repo.parent_path() / "tmp";
      fs::create_directories(tmp);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      aim_t aim;
      aim.log_fd = fd;
      if (phase != nullptr) {
        ::close(reached[0]);
        ::close(go[1]);
        aim.text = phase;
        aim.nth = nth;
        aim.reached_fd = reached[1];
        aim.go_fd = go[0];
      }
      const int result = run_sync(setup, repo, fd, nullptr, &aim);
      ::_exit(result == 1 || result == 3 || result == 5 ? 0 : 1);
    }
    ::close(fd);
    if (phase != nullptr) {
      ::close(reached[1]);
      ::close(go[0]);
    }
    if (pid < 0) {
      for (int end : {reached[0], go[1]})
        if (end >= 0) ::close(end);
      return 2;
    }
    if (phase != nullptr) {
      // A byte when the child is at its line; the end of the pipe when it
      // ended before it.
      char c = 0;
      ssize_t got;
      while ((got = ::read(reached[0], &c, 1)) < 0 && errno == EINTR) {
      }
      if (got == 1) {
        if (delay_us > 0) {
          if (::write(go[1], "g", 1) == 1) ::usleep(static_cast<useconds_t>(delay_us));
        }
        ::kill(pid, SIGKILL);
      }
      ::close(reached[0]);
      ::close(go[1]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return 2;
    }
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }

  int rounds() const { return k_sanitized ? 2 : 4; }
  int kills() const { return k_sanitized ? 8 : 12; }

  static test_support::temp_dir_t* dir_;
  static zones_t* zones_;
  static known_contents_t* known_;
  std::unique_ptr<test_support::fault_server_t> fault_;
  uint32_t seed_ = 0;
};

test_support::temp_dir_t* sync_crash_test::dir_ = nullptr;
zones_t* sync_crash_test::zones_ = nullptr;
known_contents_t* sync_crash_test::known_ = nullptr;

TEST_F(sync_crash_test, fresh_install_from_a_directory_zone) {
  const run_setup_t setup = {"file://" + zone_dir("old").string(), "", 0, 0};
  kill_many_times(setup, fs::path(), zones_->old_zone, zone_dir("old"), rounds(), kills());
}

TEST_F(sync_crash_test, update_with_patches_from_a_directory_zone) {
  test_support::temp_dir_t installed;
  const run_setup_t fresh = {"file://" + zone_dir("old").string(), "", 0, 0};
  ASSERT_EQ(run_sync(fresh, installed / "repo", -1), 3);
  const run_setup_t setup = {"file://" + zone_dir("new").string(), "", 1, 1000};
  kill_many_times(setup, installed / "repo", zones_->new_zone, zone_dir("new"), rounds(), kills());
}

TEST_F(sync_crash_test, fresh_install_over_http) {
  test_support::temp_dir_t work;
  REQUIRE_SERVER(start_http(work), fault_->failure());
  const run_setup_t setup = {"http://" + fault_->address(), "old", 0, 0};
  kill_many_times(setup, fs::path(), zones_->old_zone, zone_dir("old"), rounds(), kills());
}

TEST_F(sync_crash_test, update_with_patches_over_http) {
  test_support::temp_dir_t work;
  REQUIRE_SERVER(start_http(work), fault_->failure());
  test_support::temp_dir_t installed;
  const run_setup_t fresh = {"file://" + zone_dir("old").string(), "", 0, 0};
  ASSERT_EQ(run_sync(fresh, installed / "repo", -1), 3);
  const run_setup_t setup = {"http://" + fault_->address(), "new", 1, 1000};
  kill_many_times(setup, installed / "repo", zones_->new_zone, zone_dir("new"), rounds(), kills());
}

}  // namespace

namespace {

// What a stopped run may leave, one case at a time, and the next run over
// the new zone: it completes and leaves nothing of it.
TEST_F(sync_crash_test, the_next_run_clears_or_uses_what_a_stopped_run_left) {
  const fs::path zone = zone_dir("new");
  const run_setup_t fresh = {"file://" + zone_dir("old").string(), "", 0, 0};
  const run_setup_t update = {"file://" + zone.string(), "", 1, 1000};
  struct row_t {
    const char* what;
    std::function<void(const fs::path& repo)> leave;
  } rows[] = {
      {"a patch work folder",
       [](const fs::path& repo) {
         test_support::write_in(repo / "12" / "core" / "2" / ".patching-0123456789abcdef" / "base", "old base");
       }},
      {"patch work files",
       [](const fs::path& repo) {
         for (const char* suffix : {".base", ".patch", ".new", ".base.0123-4567-89ab.part"})
           test_support::write_in(repo / "12" / "core" / "2" / (std::string(".patching-fedcba9876543210") + suffix),
                                  "old work");
       }},
      {"half a copy placed from the installed revision",
       [](const fs::path& repo) {
         const std::string big = test_support::read_file(repo / "12" / "core" / "1" / "common" / "lib" / "big.dat");
         test_support::write_in(repo / "12" / "core" / "2" / "common" / "lib" / "big.dat", big.substr(0, big.size() / 3));
       }},
      {"a database temporary",
       [](const fs::path& repo) { test_support::write_file(repo / "repodb.xml.0123abcd.tmp", "<files><fi"); }},
      {"half a copy of a stored file",
       [&](const fs::path& repo) {
         const std::string big = test_support::read_file(repo / "12" / "core" / "1" / "common" / "lib" / "big.dat");
         test_support::write_in(repo / "12" / "core" / "2" / "common" / "lib" / ("big.dat.cache;" + hash_of(big)),
                                big.substr(0, big.size() / 2));
       }},
      {"a patch fetched, its file not yet patched",
       [&](const fs::path& repo) {
         std::string message;
         ASSERT_EQ(run_sync(update, repo, -1, &message), 3) << message;
         fs::remove(repo / "12" / "extra" / "2" / "common" / "extra" / "e0");
         test_support::copy_into(zone / "12" / "extra" / "2" / "common" / "extra" / "e0.1.patch",
                                 repo / "12" / "extra" / "2" / "common" / "extra" / "e0.1.patch");
       }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::temp_dir_t work;
    const fs::path repo = work / "repo";
    ASSERT_EQ(run_sync(fresh, repo, -1), 3);
    row.leave(repo);
    const fs::path log = work / "log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    std::string message;
    const int result = run_sync(update, repo, fd, &message);
    ::close(fd);
    EXPECT_EQ(result, 3) << message;
    EXPECT_EQ(check_complete(repo, zones_->new_zone, zone), std::vector<std::string>()) << test_support::read_file(log);
    EXPECT_EQ(temporary_files(repo), std::vector<std::string>()) << test_support::read_file(log);
  }
}

}  // namespace
