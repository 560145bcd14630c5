// The host's --log file. Lines gather in a buffer and reach the file in one
// write when the buffer fills, and at once for what a person looks for after
// a stopped or failed run: a warning or error line, the end of a component's
// step (the caller flushes), before an install script runs, at exit (also
// through exit() from a script) and when a signal that ends the process by
// default arrives (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT): the
// handler writes what waits and lets the signal end the process as before.
//
// Lines may come from any thread of the engine. The buffer is held by a
// spin flag, not a mutex, so that the signal handler can tell whether a
// line is half copied: then the holder writes the buffer out and ends the
// process when it lets go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>

class host_log_t {
 public:
  // Opens the file for appending (made when missing); throws with the reason.
  explicit host_log_t(const std::string& path);
  // Writes out what waits.
  ~host_log_t();
  host_log_t(const host_log_t&) = delete;
  host_log_t& operator=(const host_log_t&) = delete;

  // One line of the logger's level (common::level); the line feed is
  // added. A warning or error line, and the lines that continue it (level
  // none), are written out at once with everything before them.
  void line(const char* text, size_t length, int level);
  void line(const std::string& text, int level) { line(text.data(), text.size(), level); }
  // Everything gathered so far to the file.
  void flush();

 private:
  class hold_t;
  static void on_stop_signal(int signal);
  static void flush_open_log();

  // The buffer to the file; called with the flag held. Only write(2):
  // the signal handler calls it too.
  void write_out();
  void write_all(const char* data, size_t size) const;

  int fd_ = -1;
  // The process that opened the file: a forked child neither flushes the
  // parent's lines nor takes its signals for them.
  pid_t owner_ = 0;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  // A stop signal that came while the buffer was held.
  std::atomic<int> stop_signal_{0};
  size_t used_ = 0;
  // The last line was written out at once: a continuation follows it.
  bool last_urgent_ = false;
  char buffer_[64 * 1024];
  // The dispositions the handlers replaced, restored at the end.
  struct saved_action_t {
    int signal;
    bool replaced;
    struct sigaction action;
  };
  saved_action_t saved_[6];
};
