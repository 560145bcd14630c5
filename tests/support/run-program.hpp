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

// Runs `program` with `args` (without the program name) in the current
// environment, with `env` set on top of it.
program_result_t run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {});

}  // namespace test_support
