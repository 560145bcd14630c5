#include "install-script.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include "common/logger.hpp"
#include "host-log.hpp"
#include "sync-session.hpp"
#include "upd-loader.h"

namespace {

const char k_script_tag[] = "[ Script ] ";

// The first line of the script host's report of a script's failure: its
// error with the Lua stack, line by line. The log keeps the report; the
// user gets the failure's reason in one line.
bool starts_failure_report(const std::string& text) {
  if (text.compare(0, sizeof k_script_tag - 1, k_script_tag) != 0) return false;
  const std::string rest = text.substr(sizeof k_script_tag - 1);
  for (const char* opening : {"Lua error", "Unknown Lua error", "Lua runtime error: ", "Syntax error: "}) {
    if (rest.compare(0, std::strlen(opening), opening) == 0) return true;
  }
  return false;
}

// The script host logs through the global logger: while a script runs, its
// lines are shown and written to the log file.
class script_output_t {
 public:
  explicit script_output_t(host_log_t* log)
      : connection_(g_logger.signal.connect([this, log](common::level::log_level_t level, const std::string& text) {
          if (log != nullptr) log->line(text, level);
          if (level == common::level::error) {
            if (!in_report_) in_report_ = starts_failure_report(text);
            if (!in_report_) std::fprintf(stderr, "  %s\n", text.c_str());
          } else if (text.compare(0, sizeof k_script_tag - 1, k_script_tag) == 0) {
            std::printf("  %s\n", text.c_str() + sizeof k_script_tag - 1);
          }
        })) {
    // print() logs at short-debug level.
    saved_threshold_ = g_logger.threshold;
    g_logger.threshold = common::level::debug_short;
  }
  ~script_output_t() {
    g_logger.threshold = saved_threshold_;
    std::fflush(stdout);
  }

 private:
  bool in_report_ = false;
  boost::signals2::scoped_connection connection_;
  int saved_threshold_ = common::level::info;
};

}  // namespace

script_outcome_t run_install_script(cfg_t& cfg, product_t& product, component_t& component,
                                    const run_tables_t& tables, int total, int current,
                                    const std::string& repository, host_log_t* log) {
  script_outcome_t outcome;
  // The pieces of the merged script were each verified against their
  // signature when the engine merged them.
  const char* script = nullptr;
  uint64_t size = 0;
  if (upd_comp_get_script(component.engine_comp, &script, &size) != 0) {
    outcome.failure = "no install script: " + loader_reason(upd_get_last_error_message());
    return outcome;
  }
  const std::string chunk_name = "=" + component.name + " install script";
  script_output_t output(log);
  // A script may end the process (os.exit, a crash in what it runs).
  if (log != nullptr) log->flush();
  try {
    lua_vm_t vm;
    if (vm.state() == nullptr) throw std::bad_alloc();
    vm.open_libraries();
    script_settings_t settings;
    settings.repo_path = repository;
    vm.register_api(&cfg, &product, &component, tables, total, current, settings);
    vm.run_buffer(script, static_cast<size_t>(size), chunk_name.c_str());
    outcome.need_reboot = vm.get_from_global_table<bool>("vtupd", "need_reboot");
    outcome.ok = vm.get_from_global_table<bool>("vtupd", "success");
    if (!outcome.ok) outcome.failure = "the script reported a failed install (vtupd.success is false)";
  } catch (...) {
    outcome.ok = false;
    outcome.failure = common::current_error_reason();
    if (log != nullptr) {
      log->line("install script of " + component.name + " failed: " + common::current_diagnostic_text(),
                common::level::error);
    }
  }
  return outcome;
}
