#include "progress-view.hpp"

#include <cstdio>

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

}  // namespace

progress_view_t::progress_view_t(bool terminal) : terminal_(terminal) {}

progress_view_t::~progress_view_t() { finish(); }

upd_callbacks_t progress_view_t::callbacks(std::FILE* log_file) {
  log_file_ = log_file;
  upd_callbacks_t block = {};
  block.progress = on_progress;
  block.log = log_file != nullptr ? on_log : nullptr;
  block.user_data = this;
  return block;
}

void progress_view_t::finish() {
  if (line_open_) std::fputs("\n", stdout);
  line_open_ = false;
  std::fflush(stdout);
}

// The engine hands the block's user data back with every progress code and
// every log line.
void progress_view_t::on_progress(void* user_data, int code, const void* info) {
  progress_view_t* view = static_cast<progress_view_t*>(user_data);
  if (view == nullptr || info == nullptr) return;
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

void progress_view_t::on_log(void* user_data, int, const char* text, size_t length) {
  progress_view_t* view = static_cast<progress_view_t*>(user_data);
  if (view == nullptr || view->log_file_ == nullptr) return;
  std::fwrite(text, 1, length, view->log_file_);
  std::fputc('\n', view->log_file_);
}

void progress_view_t::zone(const char* name) {
  finish();
  std::printf("zone %s\n", name != nullptr ? name : "");
  std::fflush(stdout);
}

void progress_view_t::stage(const upd_stage_info_t& stage) {
  const std::string line = std::string(stage.stage != nullptr ? stage.stage : "") + " " +
                           std::to_string(stage.index) + "/" + std::to_string(stage.count) + " " +
                           (stage.component != nullptr ? stage.component : "");
  show(line, !terminal_);
}

void progress_view_t::transfer(const upd_transfer_info_t& transfer) {
  const std::string file = transfer.file != nullptr ? transfer.file : "";
  if (!file.empty()) transferred_.insert(file);
  const uint64_t done = transfer.total != 0 && transfer.done > transfer.total ? transfer.total : transfer.done;
  const int percent = transfer.total != 0 ? static_cast<int>(done * 100 / transfer.total) : 0;
  // Transfers report every block: show only what a person can see change.
  const auto now = std::chrono::steady_clock::now();
  const bool new_file = file != last_file_;
  if (!new_file) {
    if (percent == 100 && last_percent_ == 100) return;
    if (terminal_ && percent == last_percent_ && now - last_shown_ < k_terminal_refresh) return;
    if (!terminal_ && percent != 100 && percent / 10 == last_percent_ / 10 && now - last_shown_ < k_pipe_interval)
      return;
  }
  last_percent_ = percent;
  last_file_ = file;
  last_shown_ = now;
  char head[64];
  std::snprintf(head, sizeof head, "download %3d%% ", percent);
  std::string line = head + human_bytes(done) + " of " + human_bytes(transfer.total);
  if (transfer.speed != 0) line += "  " + human_bytes(transfer.speed) + "/s";
  if (percent < 100 && transfer.speed != 0) line += "  " + clock_text(transfer.remaining) + " left";
  show(line + "  " + file, !terminal_);
}

void progress_view_t::show(const std::string& line, bool final_line) {
  if (terminal_) {
    // Back to the line's start, the new text, the rest of the old one cleared.
    std::printf("\r%s\033[K", line.c_str());
    line_open_ = !final_line;
    if (final_line) std::fputs("\n", stdout);
  } else {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}
