// The terminal view of a sync: the engine's progress reports become one
// progress line that is redrawn in place on a terminal, cut to its width,
// or plain lines when standard output is a file or a pipe: one per zone,
// and for the components and the download one at every tenth or every few
// seconds, whichever comes first. A download ends with one summary line.
//
// The view also follows the engine's log lines, for what a failure must
// name: the zones tried and, per zone, its reason and the document it was
// fetching.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "upd-loader.h"

class host_log_t;

// A zone the sync tried, as its log lines tell it.
struct zone_attempt_t {
  std::string zone;
  // The address or path of the last file the zone was asked for.
  std::string document;
  // Where the server redirected that document with a status other than
  // 204 (masked), which the engine does not follow; "" when it did not.
  std::string redirect;
  // The failure's reason as the zone loop logged it; "" while none.
  std::string reason;
  // The reason is about that document (a transfer, a signature, a damaged
  // file), not about the zone as a whole.
  bool about_document = false;
};

// A progress line: the head, extras that a narrow terminal may drop (speed,
// time left), and the tail after the separator.
struct progress_line_t {
  std::string head;
  std::vector<std::string> extras;
  std::string separator = "  ";
  std::string tail;

  std::string whole() const;
  // At most width characters (UTF-8 counted by characters).
  std::string fit(size_t width) const;
};

class progress_view_t {
 public:
  explicit progress_view_t(bool terminal);
  ~progress_view_t();
  progress_view_t(const progress_view_t&) = delete;
  progress_view_t& operator=(const progress_view_t&) = delete;

  // The callback block for upd_context_set_callbacks: progress reports and
  // log lines go to this view, and the log lines also to log when it
  // is open.
  upd_callbacks_t callbacks(host_log_t* log);

  // The zones as the command line gave them: the engine names an HTTP zone
  // by its server's address alone, and the view shows it as given, with
  // its path (the user information masked).
  void set_zones(const std::vector<std::string>& zones);

  // Ends a progress line that is still open.
  void finish();
  // After the sync: bytes, time and average speed of what the zones
  // transferred, in one line; nothing when they transferred nothing.
  void print_summary();

  // The zone-relative names of every file the zone transferred.
  const std::set<std::string>& transferred() const { return transferred_; }
  const std::vector<zone_attempt_t>& attempts() const { return attempts_; }

 private:
  static void on_progress(void* user_data, int code, const void* info);
  static void on_log(void* user_data, int level, const char* text, size_t length);

  void zone(const char* name);
  void stage(const upd_stage_info_t& stage);
  void transfer(const upd_transfer_info_t& transfer);
  void log_line(const std::string& text);
  // Shows a line: redrawn in place on a terminal, cut to its width, printed
  // once and whole otherwise.
  void show(const progress_line_t& line, bool final_line);

  bool terminal_;
  bool line_open_ = false;
  // Of the last download line shown.
  int last_percent_ = -1;
  std::string last_file_;
  std::chrono::steady_clock::time_point last_shown_;
  // Of the last component line shown.
  int64_t last_stage_tenth_ = -1;
  std::chrono::steady_clock::time_point last_stage_shown_;
  std::set<std::string> transferred_;
  // The file last put in transferred_.
  std::string last_recorded_;
  // Bytes of the zones before the current one, and of the current one.
  uint64_t earlier_bytes_ = 0;
  uint64_t zone_bytes_ = 0;
  bool transferring_ = false;
  std::chrono::steady_clock::time_point first_transfer_;
  std::chrono::steady_clock::time_point last_transfer_;
  std::vector<zone_attempt_t> attempts_;
  // Of each HTTP zone given: the engine's name for it, and the address as
  // given, masked. The sync tries them in this order.
  std::vector<std::pair<std::string, std::string>> given_zones_;
  size_t next_given_zone_ = 0;
  // The zone loop logs a failed zone's diagnostic text in the line after
  // its verdict.
  bool diagnostic_next_ = false;
  host_log_t* log_ = nullptr;
};
