// The program: parses the command line, sets up the log, runs the command and
// ends with the exit code. The first non-zero exit code stays.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "program/cmd-line.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "program/exec.hpp"
#include "program/log-setup.hpp"
#include "program/out-file.hpp"

namespace {

// Exit status of the run. Every step that sets the code clears the info.
int g_exit_code = 0;
std::string g_exit_info;

}  // namespace

void dispatch_command(const char* command) {
  const std::string out_file_failure = open_out_file(g_cmd_params.out_file());
  if (!out_file_failure.empty()) report_on_console(out_file_failure);
  int result = 0;
  if (boost::iequals(command, "exec")) {
    result = exec_script_command();
  } else {
    VTLOG(error) << "[ Repodb ] " << "Unimplemented command: " << command;
    // A caller would otherwise take the exit code 0 for work done.
    report_on_console(std::string("Unimplemented command: ") + command + " (this program carries out only exec)");
  }
  if (g_exit_code == 0) {
    g_exit_code = result;
    g_exit_info.clear();
  }
}

void run_updater(int argc, const char* const argv[]) {
  bool parsed = true;
  std::string error;
  std::string reason;
  try {
    g_cmd_params.parse(argc, argv);
  } catch (const boost::exception& e) {
    parsed = false;
    error = common::diagnostic_text(e);
    reason = common::current_error_reason();
  } catch (const std::exception& e) {
    parsed = false;
    error = e.what();
    reason = common::current_error_reason();
  } catch (...) {
    parsed = false;
    error = "Unknown error!";
    reason = error;
  }

  if (!parsed) {
    // The parser's messages quote arguments as given.
    const cmd_params_t::strings_t args(argv, argv + argc);
    error = masked_text(error, args);
    reason = masked_text(reason, args);
  }

  init_loggers();
  // The run goes on without its log; the person who named it learns why.
  if (!g_log_setup_failure.empty()) report_on_console(g_log_setup_failure);

  if (!parsed || g_cmd_params.help()) {
    if (!parsed) {
      VTLOG(error) << "[  Main  ] " << "Invalid command line!";
      VTLOG(debug_short) << "[  Main  ] " << error;
      // The usage alone would not say which argument was wrong.
      report_on_console(reason);
    }
    g_cmd_params.print_usage();
    common::check_console();
    if (g_exit_code != 2) {
      g_exit_code = 4;
      g_exit_info.clear();
    }
    return;
  }

  VTLOG(debug_short) << "[  Main  ] " << "Successfully has parsed command line and initialized loggers";
  if (common::get_program_arch() != common::get_system_arch()) {
    VTLOG(warning) << "[  Main  ] " << "Bit programs and systems do not match!";
  }
  dispatch_command(g_cmd_params.command().c_str());
}

namespace {

// Standard descriptors the caller left closed would be taken by the next
// files opened (the log first), and console lines and the output of every
// child would land in them: each gets /dev/null instead.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || null_fd == fd) continue;
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  open_missing_standard_descriptors();
  // A reader of standard output that quits must not end the run in the
  // middle of a script: the failed write is logged instead.
  ::signal(SIGPIPE, SIG_IGN);
  store_command_line(argc, argv);
  std::string reason;
  try {
    run_updater(argc, argv);
  } catch (...) {
    VTLOG(error) << "[Updater ] " << "Updater failed. " << g_exit_info;
    if (g_exit_code == 0) {
      g_exit_code = 2;
      g_exit_info.clear();
    }
    if (g_exit_code == 2) {
      VTLOG(debug_short) << "[Updater ] " << "\n" << common::current_diagnostic_text();
    }
    // A short reason for standard error when the log could not take it.
    reason = common::current_error_reason();
  }

  // Closed here, not at exit, so that a failure to write its last records
  // reaches the log.
  close_out_file();
  VTLOG(info) << "[  Main  ] " << "Updater has finished. Exit code = " << g_exit_code;
  if (!g_exit_info.empty()) VTLOG(none) << ". Info: " << g_exit_info;
  VTLOG(always) << std::string(77, '=');

  // Without a log the failure would go unseen. (Why the log was refused was
  // said when it was.)
  if (g_exit_code == 2 && !g_log_file.is_open() && !reason.empty()) report_on_console(reason);
  return g_exit_code;
}
