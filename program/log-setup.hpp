// Log set-up: places vtupdater.log, keeps it within the size limit of the log
// level by cutting whole runs off its front, opens it and heads the run.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "common/own-files.hpp"

// The log file, appended to. It is opened by the rule for files a person
// names (common/own-files.hpp): its directory may have been open to other
// users before the program made it owner-only.
class log_file_t : public common::fd_ostream_t {
 public:
  // "" when the log is open for appending, else why not.
  std::string open_log(const boost::filesystem::path& path);
};

extern log_file_t g_log_file;

// Why the log could not be set up, for standard error; empty while it could.
extern std::string g_log_setup_failure;

// Sets up the log from g_cmd_params. Throws when the directories cannot be
// made or are refused; every other failure is absorbed.
void init_loggers();

// The size limit of the log for a log level; "none" is the largest value.
uint64_t log_size_limit(int level);

// Shrinks the log to `limit` bytes, cutting only before a run's header line.
// A log whose excess is 5 MiB or more is removed. When a trimming pass cannot
// open or write its files, the old log is put back unchanged.
void trim_log_file(const boost::filesystem::path& log, uint64_t limit, int level);
