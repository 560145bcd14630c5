// The out file named on the command line (--out-file): the progress records
// and the printed lines of the script, and error records, for the program
// that started the run. Neither the engine nor the common library writes it.
#pragma once

#include <string>

#include "common/own-files.hpp"

extern common::fd_ostream_t g_out_file;

// Opening takes the file by the rule for files a person names (no link, no
// FIFO or device, no file of another user; common/own-files.hpp) and
// returns why a named file could not be opened or was refused, "" when it
// was opened or when no file was named.
std::string open_out_file(const std::string& path);
// "Error=<code>;Description=<text>".
void write_out_error(int code);
const char* out_error_text(int code);
// After a record: when the out file did not take it (a full disk, a write
// error), logs "[WriteOut] " and the failure text at the level and clears
// the stream, so that the next record is tried again.
void check_out_file(int lvl, const char* failure);
// Closes the out file at the end of the run, logging a failure to write what
// was still buffered.
void close_out_file();
