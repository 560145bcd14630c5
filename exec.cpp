#include "exec.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd-line.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/sign.hpp"
#include "scripting.hpp"

namespace {

// Far beyond any install script; a larger file is refused before it is read.
const uint64_t k_max_script_size = 64u << 20;

}  // namespace

int exec_script_command() {
  std::unique_ptr<lua_vm_t> vm;
  try {
    const std::string& script = g_cmd_params.script();
    std::vector<char> bytes;
    // Only a regular file: a pipe named by -s would block forever, a
    // device like /dev/zero would be read until memory runs out.
    common::regular_file2vector(script.c_str(), bytes, k_max_script_size);
    // The verified bytes are the bytes that run: the file is not read again.
    if (!check_script_sign(bytes.data(), bytes.size())) {
      VTLOG(error) << "[ Script ] " << "Script execution failed; Unsigned script.\n";
      return 2;
    }
    vm.reset(new lua_vm_t(luaL_newstate(), true));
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
    if (!func.empty()) vm->call_function(func);
    const bool reboot = vm->get_from_global_table<bool>("vtupd", "need_reboot");
    vm.reset();
    return reboot ? 1 : 0;
  } catch (...) {
    VTLOG(error) << "[ Script ] " << "Script execution failed\n";
    VTLOG(debug_short) << "[ Script ] " << common::current_diagnostic_text() << "\n";
    vm.reset();
    return 2;
  }
}
