// Runs a changed component's merged install script in the script host, with
// the host's own records registered: the configuration (version, product),
// the product with its components, and the component, whose engine handle
// gives the script the tables all_files, new_files, changed_files and
// removed_files and the functions acquire_file, build_path, inst_file ...
// The repository becomes vtupd.repo_path; vtupd.cmd_params stays empty.
#pragma once

#include <cstdio>
#include <string>

#include "program/scripting.hpp"

class host_log_t;

struct script_outcome_t {
  // The script ran to its end and left vtupd.success true.
  bool ok = false;
  bool need_reboot = false;
  // Why it failed, for the user.
  std::string failure;
};

// The script's print lines go to standard output, indented; error lines to
// standard error; every line also to log when it is open, which is flushed
// before the script runs. The tables
// (the product's components, the updated names) are made once for every
// script of the run.
script_outcome_t run_install_script(cfg_t& cfg, product_t& product, component_t& component,
                                    const run_tables_t& tables, int total, int current,
                                    const std::string& repository, host_log_t* log);
