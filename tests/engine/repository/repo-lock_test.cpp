// The repository lock through the loader: a second run of one repository
// fails at once with code 20 while the first holds it, whether the first is
// another context of this process or another process, and leaves the
// repository as it was; the lock ends with the run that took it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "engine/repository/repo-lock.hpp"
#include "support/dev-key.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::host_t;
using test_support::served_zones_t;
using test_support::transport_t;

namespace {

// Searched for as a part of the message, since the full text also names the repository.
const char k_in_use[] = "the repository is in use by another run";

// v refers to the version inside zone, so what is filled in through it is part of the returned
// zone.
zone_builder::zone_t core_zone() {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"core"}});
  v.add_component("core", "base").add_revision(1).files = {{"common/bin/tool", "tool, first build"}};
  v.groups["base"] = 1000;
  return zone;
}

bool in_use(const std::string& message) { return message.find(k_in_use) != std::string::npos; }

// Another process that holds the lock of a repository until the object ends.
class other_process_lock_t {
 public:
  // Forks a child that takes the lock and reports the outcome as one byte through the ready pipe.
  // The constructor waits for that byte, so held() is settled when it returns. The child then
  // blocks on the release pipe until the parent's end is closed.
  explicit other_process_lock_t(const fs::path& repository) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    const std::string path = (repository / repository_lock_t::file_name).string();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end: while it stayed open, the read below
      // would never see the end of the pipe.
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // LOCK_NB makes the child report '0' when the lock is already taken, instead of waiting
      // while the parent waits for its byte.
      char c = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // Until the parent closes its end (or ends).
      while (read(release[0], &c, 1) > 0) {
      }
      // Ends without running the exit handlers or flushing the output buffers inherited from the
      // test process. The descriptor closes with the process, and the lock goes with it.
      _exit(0);
    }
    // With this end closed in the parent, a child that dies before reporting makes the read below
    // return 0 rather than block.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = '0';
    held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == '1';
    close(ready[0]);
  }
  ~other_process_lock_t() { release(); }
  other_process_lock_t(const other_process_lock_t&) = delete;
  other_process_lock_t& operator=(const other_process_lock_t&) = delete;

  bool held() const { return held_; }
  // The pipe is closed before the wait, as the child exits only after that; the other way round
  // both would wait forever. Once waitpid returns the child is gone and the lock is free. Both
  // members are reset, so the destructor does nothing after an explicit call.
  void release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // Write end of the release pipe, -1 when there is none to close.
  int release_ = -1;
  bool held_ = false;
};

// Every file below the folder with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    // symlink_status looks at the link itself, so symbolic links are left out and not read
    // through.
    if (fs::is_regular_file(it->symlink_status()))
      out[fs::relative(it->path(), folder).generic_string()] = test_support::read_file(it->path());
  }
  return out;
}

// A sync from a progress callback of another context's sync of the same
// repository: the two runs at once.
struct nested_run_t {
  // Not owned; it has to outlive the first context's sync.
  host_t* second = nullptr;
  bool ran = false;
  int result = 0;
  int code = 0;
  std::string message;
};

// Runs inside the first context's sync and starts the second one at the first zone progress event;
// later events find ran set and return. The error code and message are copied at once, before the
// first run goes on.
void run_second(void* user_data, int code, const void*) {
  auto* nested = static_cast<nested_run_t*>(user_data);
  if (code != UPD_PROGRESS_ZONE || nested->ran) return;
  nested->ran = true;
  nested->result = nested->second->sync();
  nested->code = upd_get_last_error_code();
  nested->message = upd_get_last_error_message();
}

class RepositoryLock : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_builder::build_zone(core_zone(), served.root() / "zone");
  }

  // Declared first because served and repo build their paths from it; it is also destroyed last.
  test_support::temp_dir_t tmp;
  served_zones_t served{transport_t::directory, tmp / "served", tmp / "work"};
  fs::path repo = tmp / "repo";
};

TEST_F(RepositoryLock, ASecondContextFailsWhileTheFirstRuns) {
  host_t first(repo), second(repo);
  first.add_zone(served, "zone");
  second.add_zone(served, "zone");
  nested_run_t nested;
  nested.second = &second;
  const upd_callbacks_t callbacks = {run_second, nullptr, &nested};
  ASSERT_EQ(0, upd_context_set_callbacks(first.context(), &callbacks));

  // The nested sync happens within this call, so nested is filled in when it returns. The refused
  // run must not disturb this one, which ends with 3, as the second does later on its own.
  EXPECT_EQ(3, first.sync()) << first.trace();
  ASSERT_TRUE(nested.ran);
  EXPECT_EQ(UPD_E_OTHER, nested.result);
  EXPECT_EQ(UPD_E_OTHER, nested.code);
  EXPECT_TRUE(in_use(nested.message)) << nested.message;
  EXPECT_NE(std::string::npos, nested.message.find(repo.string())) << nested.message;
  EXPECT_EQ("", test_support::repodb_mismatches(repo));

  // The first run's lock ended with it.
  EXPECT_EQ(3, second.sync()) << second.trace();
}

TEST_F(RepositoryLock, EveryRunThatWritesFailsAtOnceWhileAnotherProcessHoldsIt) {
  const std::vector<test_support::installed_t> installed = test_support::install_from(served.root() / "zone", repo);
  host_t host(repo);
  host.add_installed(installed);
  host.add_zone(served, "zone");
  // Nothing new: the repository check then has a zone to check.
  ASSERT_EQ(1, host.sync()) << host.trace();
  // Set by the context to its first component and used by the fix revision entry below.
  upd_comp_t* core = nullptr;
  ASSERT_EQ(0, upd_context_get_component(host.context(), 0, &core));
  ASSERT_EQ(0, upd_context_add_file(host.context(), "versions.xml"));
  ASSERT_EQ(0, upd_context_set_alternate_root(host.context(), (tmp / "alternate").c_str()));

  // The expected result is kept for each call because two of them return -1, while the last error
  // code is UPD_E_OTHER for all.
  struct entry_t {
    const char* name;
    std::function<int()> call;
    int result;
  };
  // The calls below write to names and ts through references, so both must live as long as the
  // entries.
  const char* names = nullptr;
  uint64_t ts = 0;
  const std::vector<entry_t> entries = {
      {"sync", [&] { return upd_context_sync(host.context(), host.zones()); }, UPD_E_OTHER},
      {"update", [&] { return upd_context_update(host.context(), host.zones()); }, UPD_E_OTHER},
      {"repository check", [&] { return upd_context_check_repository(host.context()); }, UPD_E_OTHER},
      {"update info", [&] { return upd_context_get_info_update(host.context(), host.zones()); }, UPD_E_OTHER},
      {"named downloads", [&] { return upd_context_download_files(host.context(), host.zones()); }, UPD_E_OTHER},
      {"version names", [&] { return upd_context_get_version_names(host.context(), host.zones(), &names); },
       UPD_E_OTHER},
      {"component names", [&] { return upd_context_get_component_names(host.context(), host.zones(), &names); },
       UPD_E_OTHER},
      {"revision names",
       [&] { return upd_context_get_revision_names(host.context(), host.zones(), "core", &names); }, -1},
      {"fix revision", [&] { return upd_comp_fix_revision(core, &ts); }, UPD_E_OTHER},
      {"rebuild", [&] { return upd_repodb_rebuild(repo.c_str(), 1, 1); }, -1},
  };

  // The snapshot does not leave out the lock file, and the child would create a missing one. The
  // comparison therefore relies on the earlier sync having left it in place.
  const std::map<std::string, std::string> before = contents(repo);
  other_process_lock_t other(repo);
  // If the child did not get the lock, the calls below would meet no obstacle and the test would
  // say nothing about locking.
  ASSERT_TRUE(other.held());
  for (const entry_t& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.result, e.call());
    EXPECT_EQ(UPD_E_OTHER, upd_get_last_error_code());
    EXPECT_TRUE(in_use(upd_get_last_error_message())) << upd_get_last_error_message();
  }
  // Comparing inside EXPECT_TRUE prints only the message on a difference, not the content of every
  // file.
  EXPECT_TRUE(before == contents(repo)) << "a run that could not lock changed the repository";

  // Released: the runs go on, and the lock file is none of the
  // repository's files.
  other.release();
  // release() has waited for the child to end, so these calls cannot race with its lock.
  EXPECT_EQ(0, upd_comp_fix_revision(core, &ts)) << upd_get_last_error_message();
  EXPECT_EQ(0, upd_repodb_rebuild(repo.c_str(), 1, 1)) << upd_get_last_error_message();
  EXPECT_EQ("", test_support::repodb_mismatches(repo));
  EXPECT_EQ(1, host.sync()) << host.trace();
  EXPECT_EQ(1, upd_context_check_repository(host.context())) << upd_get_last_error_message();
}

TEST_F(RepositoryLock, ALinkAtTheLockNameIsNotFollowed) {
  // The fixture only names the repository folder; it has to exist before a link can be placed in
  // it.
  fs::create_directories(repo);
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_symlink(elsewhere, repo / repository_lock_t::file_name);
  host_t host(repo);
  host.add_zone(served, "zone");
  EXPECT_EQ(UPD_E_OTHER, host.sync());
  EXPECT_NE(std::string::npos, std::string(upd_get_last_error_message()).find("cannot open the repository lock"))
      << upd_get_last_error_message();
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(repo / "repodb.xml"));
}

}  // namespace
