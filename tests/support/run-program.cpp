/*
 * Starts a program with posix_spawn, waits for its end and returns its exit code and output.
 * Output goes to temporary files, not pipes, so a program that writes a lot cannot block on a
 * reader, and the files are read only after the wait.
 */
#include "support/run-program.hpp"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "support/temp-dir.hpp"

extern char** environ;

namespace test_support {

program_result_t run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const program_stdio_t& stdio) {
  temp_dir_t io;
  const std::string out_path = (io / "stdout").string(), err_path = (io / "stderr").string();

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must not change until the spawn is done.
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The map keeps one entry per name, so a value from env replaces the inherited one.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Split at the first '=': "A=b=c" gives the name A and the value "b=c".
    if (eq) all[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  for (const auto& kv : env) all[kv.first] = kv.second;
  std::vector<std::string> env_text;
  for (const auto& kv : all) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added, so later ones override these
  // opens.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int pipe_fds[2] = {-1, -1};
  if (stdio.out_to_closed_pipe && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    // The reader is gone before the program starts: its first write to
    // standard output meets a broken pipe.
    close(pipe_fds[0]);
    // Takes the place of the file opened on 1, so result.out stays empty.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // An ignored signal stays ignored across exec, so the default is set explicitly.
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  for (int fd : stdio.closed) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  program_result_t result;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  // posix_spawn returns the error number itself; exit_code keeps its -1.
  if (rc != 0) {
    result.err = std::string("cannot start ") + program + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace test_support
