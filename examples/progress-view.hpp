// The terminal view of a sync: the engine's progress reports become one
// progress line that is redrawn in place on a terminal, or plain lines when
// standard output is a file or a pipe: one per zone, component and file, and
// one for every tenth of the download or every few seconds, whichever comes
// first.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "upd-loader.h"

class progress_view_t {
 public:
  explicit progress_view_t(bool terminal);
  ~progress_view_t();
  progress_view_t(const progress_view_t&) = delete;
  progress_view_t& operator=(const progress_view_t&) = delete;

  // The callback block for upd_context_set_callbacks: progress reports go to
  // this view, and the engine's log lines to log_file when it is open.
  upd_callbacks_t callbacks(std::FILE* log_file);

  // Ends a progress line that is still open.
  void finish();

  // The zone-relative names of every file the zone transferred.
  const std::set<std::string>& transferred() const { return transferred_; }

 private:
  static void on_progress(void* user_data, int code, const void* info);
  static void on_log(void* user_data, int level, const char* text, size_t length);

  void zone(const char* name);
  void stage(const upd_stage_info_t& stage);
  void transfer(const upd_transfer_info_t& transfer);
  // Shows a line: redrawn in place on a terminal, printed once otherwise.
  void show(const std::string& line, bool final_line);

  bool terminal_;
  bool line_open_ = false;
  // Of the last download line shown.
  int last_percent_ = -1;
  std::string last_file_;
  std::chrono::steady_clock::time_point last_shown_;
  std::set<std::string> transferred_;
  std::FILE* log_file_ = nullptr;
};
