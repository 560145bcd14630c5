// Runs a program to its end and collects what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace test_support {

struct program_result_t {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// How the program's standard descriptors start. By default 0 reads
// /dev/null and 1 and 2 are captured.
struct program_stdio_t {
  std::vector<int> closed;          // of 0, 1 and 2: started closed
  bool out_to_closed_pipe = false;  // 1 is a pipe whose reader has quit; SIGPIPE at its default
};

// Runs `program` with `args` (without the program name) in the current
// environment, with `env` set on top of it.
program_result_t run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             const program_stdio_t& stdio = {});

}  // namespace test_support
