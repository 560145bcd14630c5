#include "program/exec.hpp"

#include <memory>
#include <string>
#include <vector>

#include "program/cmd-line.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/sign.hpp"
#include "program/scripting.hpp"

namespace {

// The log takes the reason at the default level, and the caller sees it in
// one line on standard error without having to look into the log.
void report_failure(const std::string& reason) {
  VTLOG(error) << "[ Script ] " << reason;
  report_on_console("Script execution failed: " + reason);
}

}  // namespace

int exec_script_command() {
  std::unique_ptr<lua_vm_t> vm;
  const std::string& script = g_cmd_params.script();
  // The function of -f while it runs: its failure names it.
  const std::string* calling = nullptr;
  try {
    if (script.empty()) {
      BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("No script named")
                                        << common::tag_error_desc("the option --script (-s) is missing"));
    }
    std::vector<char> bytes;
    // Only a regular file: a pipe named by -s would block forever, a
    // device like /dev/zero would be read until memory runs out.
    common::regular_file2vector(script.c_str(), bytes, SCRIPT_FILE_MAX_SIZE);
    // The verified bytes are the bytes that run: the file is not read again.
    if (!check_script_sign(bytes.data(), bytes.size())) {
      // One line for every script that does not verify, which log monitors
      // look for; the reason tells a missing trailer from a changed script
      // or another key.
      VTLOG(error) << "[ Script ] " << "Script execution failed; Unsigned script.\n";
      if (get_script_sign(bytes.data(), bytes.size()).empty()) {
        report_failure("Unsigned script (no signature trailer): " + script);
      } else {
        report_failure("Script signature does not verify: " + script);
      }
      return 2;
    }
    vm.reset(new lua_vm_t());
    if (!vm->state()) BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc_c("Out of memory"));
    vm->open_libraries();
    script_settings_t settings;
    settings.repo_path = g_cmd_params.repo_dir().string();
    settings.params = g_cmd_params.script_params();
    settings.fast_hash = g_cmd_params.interactive();
    settings.progress_to_console = g_cmd_params.progress_to_console();
    vm->register_api(nullptr, nullptr, nullptr, std::vector<std::string>(), 0, 0, settings);
    if (!bytes.empty()) vm->run_buffer(bytes.data(), bytes.size(), script.c_str());
    const std::string& func = g_cmd_params.func();
    if (!func.empty()) {
      calling = &func;
      vm->call_function(func);
      calling = nullptr;
    }
    const bool reboot = vm->get_from_global_table<bool>("vtupd", "need_reboot");
    vm.reset();
    return reboot ? 1 : 0;
  } catch (...) {
    VTLOG(error) << "[ Script ] " << "Script execution failed\n";
    VTLOG(debug_short) << "[ Script ] " << common::current_diagnostic_text() << "\n";
    const std::string reason = common::current_error_reason();
    report_failure(calling ? "Function " + *calling + ": " + reason : reason);
    vm.reset();
    return 2;
  }
}
