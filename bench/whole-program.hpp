// Whole processes for the benchmarks: scripts signed for the program, and a
// command started with its wall time and its peak memory. The peak comes from /usr/bin/time, which starts the
// command from its own small process: a child's peak counts the memory of
// the process that forked it, so the benchmark's own would hide small
// figures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sign.hpp"

extern char** environ;

namespace bench {

// Signs a script in place with the development key (the one the default
// build verifies against).
inline void sign_with_dev_key(const std::string& script) {
  std::ifstream key_file(VTUPD_SOURCE_DIR "/tests/keys/dev-private.key");
  std::string key_text;
  key_file >> key_text;
  uint32_t key[8];
  common::stream2array(key, key_text);
  sign_script_file(script, key);
}

struct run_result_t {
  int exit_code = -1;
  double seconds = 0;
  double peak_mib = 0;  // largest resident set of the child
};

// Runs the command with standard output to `out_path` (/dev/null when
// empty) and standard error dropped. Without `with_peak` the command is
// started directly: the wall time of a process of a few milliseconds then
// holds no start of the time tool, and the peak is that of wait4.
inline run_result_t run(const std::vector<std::string>& args, const std::string& out_path = std::string(),
                        bool with_peak = true) {
  static const std::string time_tool = "/usr/bin/time";
  const bool measured = with_peak && ::access(time_tool.c_str(), X_OK) == 0;
  char peak_file[] = "/tmp/vtupd-bench-peak-XXXXXX";
  std::vector<std::string> text;
  if (measured) {
    const int fd = ::mkstemp(peak_file);
    if (fd >= 0) ::close(fd);
    text = {time_tool, "-f", "%M", "-o", peak_file};
  }
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = out_path.empty() ? std::string("/dev/null") : out_path;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  run_result_t result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.seconds = std::chrono::duration<double>(end - start).count();
  double peak_kib = static_cast<double>(usage.ru_maxrss);  // kilobytes on Linux
  if (measured) {
    std::ifstream in(peak_file);
    double figure = 0;
    if (in >> figure) peak_kib = figure;
    ::unlink(peak_file);
  }
  result.peak_mib = peak_kib / 1024.0;
  return result;
}

// Drops the file's pages from the page cache, so that the next reader
// finds them on the disk.
inline void evict_from_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads the file once, so that the next reader finds it in the page cache.
inline void warm_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace bench
