#include "progress-view.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logger.hpp"
#include "host-log.hpp"
#include "sync-session.hpp"

namespace {

// A line redrawn on a terminal at least this often, so that speed and time
// left move; a line printed to a pipe at least this often while the
// percentage moves.
const std::chrono::seconds k_terminal_refresh(1);
const std::chrono::seconds k_pipe_interval(3);

// "12.3 KiB": bytes for a person to read.
std::string human_bytes(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

// "1:05" or "2:03:09".
std::string clock_text(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

// "0.04 s", "2.5 s" under a minute, else "1:05".
std::string duration_text(double seconds) {
  if (seconds >= 60) return clock_text(static_cast<uint64_t>(seconds));
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
  return text;
}

// The columns of the terminal: COLUMNS when it holds a number, else the
// terminal's own size, else 80.
size_t terminal_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && n > 0 && n < 100000) return static_cast<size_t>(n);
  }
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// UTF-8 text counted and cut by characters, never inside one.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t char_count(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += starts_char(c) ? 1 : 0;
  return count;
}

std::string first_chars(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if (starts_char(text[at]) && seen++ == count) break;
  }
  return text.substr(0, at);
}

std::string last_chars(const std::string& text, size_t count) {
  size_t at = text.size();
  for (size_t seen = 0; at > 0 && seen < count;) {
    --at;
    if (starts_char(text[at])) ++seen;
  }
  return text.substr(at);
}

}  // namespace

// The text of a line in at most width characters: the extras go from the
// last while the tail would keep fewer than 16 of its characters, the tail
// (a file's path, a component's name) loses its start, marked "...", and a
// head that leaves no room for a tail its end.
std::string progress_line_t::fit(size_t width) const {
  const size_t tail_chars = char_count(tail);
  for (size_t kept = extras.size();; --kept) {
    std::string shown_head = head;
    for (size_t i = 0; i < kept; ++i) shown_head += "  " + extras[i];
    const std::string text = tail.empty() ? shown_head : shown_head + separator + tail;
    if (char_count(text) <= width) return text;
    const size_t before_tail = char_count(shown_head) + separator.size() + 3;
    const size_t room = std::min<size_t>(kept == 0 ? 4 : 16, tail_chars);
    if (!tail.empty() && before_tail + room <= width) {
      return shown_head + separator + "..." + last_chars(tail, width - before_tail);
    }
    if (kept == 0) return first_chars(text, width);
  }
}

std::string progress_line_t::whole() const {
  std::string text = head;
  for (const std::string& extra : extras) text += "  " + extra;
  return tail.empty() ? text : text + separator + tail;
}

namespace {

// A transfer error's text: the library's code or the HTTP status, "-" and
// its text ("404-not found").
bool is_transfer_error(const std::string& reason) {
  size_t digits = 0;
  while (digits < reason.size() && reason[digits] >= '0' && reason[digits] <= '9') ++digits;
  return digits > 0 && digits < reason.size() && reason[digits] == '-';
}

const char k_download_line[] = "[ Loader ] Download file ";
const char k_skipped_line[] = "[ Loader ] Update from zone skipped. Error: ";
const char k_failed_line[] = "[ Loader ] Update from server failed(";
const char k_redirect_line[] = "[ Loader ] Reply ";
const char k_redirect_to[] = " redirects to ";
const char k_redirect_end[] = "; not followed";

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

progress_view_t::progress_view_t(bool terminal) : terminal_(terminal) {}

progress_view_t::~progress_view_t() { finish(); }

upd_callbacks_t progress_view_t::callbacks(host_log_t* log) {
  log_ = log;
  upd_callbacks_t block = {};
  block.progress = on_progress;
  // Always: a failure is told from these lines, and with a log callback
  // the engine also logs which zone document it fetches.
  block.log = on_log;
  block.user_data = this;
  return block;
}

void progress_view_t::finish() {
  if (line_open_) std::fputs("\n", stdout);
  line_open_ = false;
  std::fflush(stdout);
}

void progress_view_t::print_summary() {
  finish();
  if (!transferring_) return;
  transferring_ = false;
  const uint64_t bytes = earlier_bytes_ + zone_bytes_;
  const double seconds = std::chrono::duration<double>(last_transfer_ - first_transfer_).count();
  const size_t files = transferred_.size();
  std::string line = "downloaded " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                     human_bytes(bytes) + " in " + duration_text(seconds);
  if (seconds > 0) line += " (" + human_bytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s)";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The engine hands the block's user data back with every progress code and
// every log line.
void progress_view_t::on_progress(void* user_data, int code, const void* info) {
  progress_view_t* view = static_cast<progress_view_t*>(user_data);
  if (view == nullptr || info == nullptr) return;
  // A zone begun or a component's step ended: what the log holds so far
  // reaches the file.
  if (view->log_ != nullptr && code != UPD_PROGRESS_TRANSFER) view->log_->flush();
  switch (code) {
    case UPD_PROGRESS_ZONE:
      view->zone(*static_cast<const char* const*>(info));
      break;
    case UPD_PROGRESS_STAGE:
      view->stage(*static_cast<const upd_stage_info_t*>(info));
      break;
    case UPD_PROGRESS_TRANSFER:
      view->transfer(*static_cast<const upd_transfer_info_t*>(info));
      break;
    default:
      break;
  }
}

void progress_view_t::on_log(void* user_data, int level, const char* text, size_t length) {
  progress_view_t* view = static_cast<progress_view_t*>(user_data);
  if (view == nullptr) return;
  if (view->log_ != nullptr) view->log_->line(text, length, level);
  view->log_line(std::string(text, length));
}

void progress_view_t::log_line(const std::string& text) {
  if (attempts_.empty()) return;
  zone_attempt_t& attempt = attempts_.back();
  if (diagnostic_next_) {
    diagnostic_next_ = false;
    attempt.reason = loader_reason(text.c_str());
  } else if (starts_with(text, k_download_line)) {
    const size_t start = std::strlen(k_download_line);
    const size_t to = text.find(" to ", start);
    attempt.document = text.substr(start, to == std::string::npos ? std::string::npos : to - start);
    attempt.redirect.clear();
  } else if (starts_with(text, k_redirect_line) && text.find(k_redirect_to) != std::string::npos &&
             text.size() >= std::strlen(k_redirect_end) &&
             text.compare(text.size() - std::strlen(k_redirect_end), std::string::npos, k_redirect_end) == 0) {
    // The engine masked the location already.
    const size_t start = text.find(k_redirect_to) + std::strlen(k_redirect_to);
    const size_t end = text.size() - std::strlen(k_redirect_end);
    attempt.redirect = end > start ? text.substr(start, end - start) : "";
  } else if (starts_with(text, k_skipped_line)) {
    // The zone loop's own texts begin with a blank (" zone has no new updates").
    const size_t start = text.find_first_not_of(' ', std::strlen(k_skipped_line));
    attempt.reason = start == std::string::npos ? "" : text.substr(start);
    attempt.about_document = is_transfer_error(attempt.reason);
  } else if (starts_with(text, k_failed_line)) {
    // A wrong hash, signature, packed or XML file; "critical" is a zone
    // without the version.
    diagnostic_next_ = true;
    attempt.about_document = text.compare(std::strlen(k_failed_line), 11, "uncritical)") == 0;
  }
}

void progress_view_t::set_zones(const std::vector<std::string>& zones) {
  given_zones_.clear();
  next_given_zone_ = 0;
  for (const std::string& zone : zones) {
    std::string address, path;
    split_zone_address(zone, address, path);
    if (address.compare(0, 7, "http://") == 0) given_zones_.emplace_back(address, common::address_for_log(zone));
  }
}

void progress_view_t::zone(const char* name) {
  finish();
  zone_attempt_t attempt;
  attempt.zone = name != nullptr ? name : "";
  bool given = false;
  for (size_t i = next_given_zone_; i < given_zones_.size() && !given; ++i) {
    if (given_zones_[i].first != attempt.zone) continue;
    attempt.zone = given_zones_[i].second;
    next_given_zone_ = i + 1;
    given = true;
  }
  // An HTTP zone's name is its address, which may carry a password.
  if (!given && attempt.zone.find("://") != std::string::npos) attempt.zone = common::address_for_log(attempt.zone);
  attempts_.push_back(attempt);
  diagnostic_next_ = false;
  // Each zone counts its transfers afresh.
  earlier_bytes_ += zone_bytes_;
  zone_bytes_ = 0;
  last_percent_ = -1;
  last_file_.clear();
  last_stage_tenth_ = -1;
  std::printf("zone %s\n", attempt.zone.c_str());
  std::fflush(stdout);
}

void progress_view_t::stage(const upd_stage_info_t& stage) {
  progress_line_t line;
  line.head = std::string(stage.stage != nullptr ? stage.stage : "") + " " + std::to_string(stage.index) + "/" +
              std::to_string(stage.count);
  line.separator = " ";
  line.tail = stage.component != nullptr ? stage.component : "";
  if (!terminal_) {
    // Into a pipe, the first and the last component, one at every tenth
    // of the list, or after a pause.
    const auto now = std::chrono::steady_clock::now();
    const int64_t tenth = stage.count > 0 ? stage.index * 10 / stage.count : 0;
    if (stage.index != 1 && stage.index != stage.count && tenth == last_stage_tenth_ &&
        now - last_stage_shown_ < k_pipe_interval)
      return;
    last_stage_tenth_ = tenth;
    last_stage_shown_ = now;
  }
  show(line, !terminal_);
}

void progress_view_t::transfer(const upd_transfer_info_t& transfer) {
  const auto now = std::chrono::steady_clock::now();
  if (!transferring_) first_transfer_ = now;
  transferring_ = true;
  last_transfer_ = now;
  zone_bytes_ = transfer.done;
  const std::string file = transfer.file != nullptr ? transfer.file : "";
  // A file reports every block it receives: it is looked up in the set
  // only when another file reports.
  if (!file.empty() && file != last_recorded_) {
    transferred_.insert(file);
    last_recorded_ = file;
  }
  const uint64_t done = transfer.total != 0 && transfer.done > transfer.total ? transfer.total : transfer.done;
  const int percent = transfer.total != 0 ? static_cast<int>(done * 100 / transfer.total) : 0;
  // Transfers report every block: show only what a person can see change,
  // and into a pipe only every tenth or after a pause, however many files.
  if (last_percent_ >= 0) {
    if (percent == 100 && last_percent_ == 100) return;
    if (terminal_) {
      if (file == last_file_ && percent == last_percent_ && now - last_shown_ < k_terminal_refresh) return;
    } else if (percent != 100 && percent / 10 == last_percent_ / 10 && now - last_shown_ < k_pipe_interval) {
      return;
    }
  }
  last_percent_ = percent;
  last_file_ = file;
  last_shown_ = now;
  char head[64];
  std::snprintf(head, sizeof head, "download %3d%% ", percent);
  progress_line_t line;
  line.head = head + human_bytes(done) + " of " + human_bytes(transfer.total);
  if (transfer.speed != 0) line.extras.push_back(human_bytes(transfer.speed) + "/s");
  if (percent < 100 && transfer.speed != 0) line.extras.push_back(clock_text(transfer.remaining) + " left");
  line.tail = file;
  show(line, !terminal_);
}

void progress_view_t::show(const progress_line_t& line, bool final_line) {
  if (terminal_) {
    // The last column stays free: a line that fills it wraps on some
    // terminals, and the next redraw would leave it behind.
    const size_t width = terminal_width();
    // Back to the line's start, the new text, the rest of the old one cleared.
    std::printf("\r%s\033[K", line.fit(width > 1 ? width - 1 : 1).c_str());
    line_open_ = !final_line;
    if (final_line) std::fputs("\n", stdout);
  } else {
    std::printf("%s\n", line.whole().c_str());
  }
  std::fflush(stdout);
}
