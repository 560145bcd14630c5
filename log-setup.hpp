// Log set-up: places vtupdater.log, keeps it within the size limit of the log
// level by cutting whole runs off its front, opens it and heads the run.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem/path.hpp>

extern std::ofstream g_log_file;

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
