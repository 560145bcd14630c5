/*
 * Forks a child that gives itself a full-disk condition, runs the work there and sends the outcome
 * back through a pipe. The parent reads that pipe to its end, reaps the child and splits the bytes
 * into the two result fields. Mounts, limits and ignored signals stay in the child, so the calling
 * test process keeps its own view of the folder.
 */
#include "support/small-disk.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

#include "support/temp-dir.hpp"

namespace test_support {
namespace {

// False when the system allows neither a mount namespace nor a user one.
bool mount_small_tmpfs(const boost::filesystem::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Read before the unshare: in a new user namespace without a map, both calls return the
    // overflow ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel refuses an unprivileged gid_map write until setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Without private propagation the tmpfs could also appear in the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Owner-only, as a folder of the test's own: a tmpfs root is open to all.
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

}  // namespace

small_disk_run_t run_on_small_disk(const boost::filesystem::path& folder, const std::function<std::string()>& work) {
  small_disk_run_t run;
  int fds[2];
  if (::pipe(fds) != 0) {
    run.report = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.report = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    int full = ENOSPC;
    if (!mount_small_tmpfs(folder)) {
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
      // child.
      full = EFBIG;
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The first line: the text of a full write; then the work's report.
    std::string out = std::string(std::strerror(full)) + "\n";
    try {
      out += work();
    } catch (const std::exception& e) {
      out += std::string("the work threw: ") + e.what();
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buffer[4096];
  // Drained before waitpid, since a report larger than the pipe's buffer would block the child
  // forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // "No space left on device\nok" gives that first line as full_text and "ok" as report.
  const size_t line_end = all.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line_end == std::string::npos) {
    run.report = "the child ended without a report (status " + std::to_string(status) + "): " + all;
    return run;
  }
  run.full_text = all.substr(0, line_end);
  run.report = all.substr(line_end + 1);
  return run;
}

}  // namespace test_support
