/*
 * Holds the one stream that the run's records go to: dispatch_command opens it before the command
 * starts and main closes it after the command ends. Failures here are logged or returned as text,
 * so the run goes on without the file.
 */
#include "program/out-file.hpp"

#include <fcntl.h>

#include "common/logger.hpp"

common::fd_ostream_t g_out_file;

// Code 4 makes write_out_error write "Error=4;Description=Error execution script!"; codes outside
// 2 to 8 give "Unknown".
const char* out_error_text(int code) {
  switch (code) {
    case 2: return "Error servers synchronization!";
    case 3: return "Error load configuration!";
    case 4: return "Error execution script!";
    case 5: return "Error get local info!";
    case 6: return "Error get info about current revision!";
    case 7: return "Error getting zone list!";
    case 8: return "Error repository is bad!";
    default: return "Unknown";
  }
}

std::string open_out_file(const std::string& path) {
  if (path.empty()) return "";
  std::string failure;
  try {
    g_out_file.close();
    const common::named_file_t file = common::open_named_file("the out file", path, O_WRONLY | O_CREAT | O_TRUNC);
    if (file.fd >= 0) g_out_file.adopt(file.fd);
    failure = file.failure;
  } catch (...) {
    failure = "cannot open the out file " + path;
  }
  // Refusals and exceptions both end here, with the stream left closed.
  if (g_out_file.is_open()) return "";
  VTLOG(warning) << "[WriteOut] " << "Error: Can't open out file progress: " << path;
  return failure;
}

void write_out_error(int code) {
  try {
    if (!g_out_file.is_open()) return;
    g_out_file << "Error=" << code << ";" << "Description=" << out_error_text(code) << "\n";
    // Flushed before the check, so that a full disk shows at this record, not a later one.
    g_out_file.flush();
    check_out_file(common::level::warning, "Error write error out.");
  } catch (...) {
    VTLOG(warning) << "[WriteOut] " << "Error write error out.";
  }
}

void check_out_file(int lvl, const char* failure) {
  if (g_out_file) return;
  g_out_file.clear();
  common::log_line_t(g_logger, lvl) << "[WriteOut] " << failure;
}

void close_out_file() {
  // No file named, or one refused: nothing to close.
  if (!g_out_file.is_open()) return;
  if (!g_out_file.close()) {
    VTLOG(error) << "[WriteOut] " << "Error close out file.";
  }
}
