// The exec command through the real program: signed scripts made at test
// time with the development key, their exit codes, log lines and out files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dev-key.hpp"
#include "support/run-program.hpp"
#include "support/small-disk.hpp"
#include "support/temp-dir.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string program = VTUPD_BINARY_DIR "/vtupdater";

const std::string signing_tool = VTUPD_BINARY_DIR "/tools/vtupd-sign";
const std::string dev_key = VTUPD_TESTS_DIR "/keys/dev-private.key";

// The one line logged for a script without a trailer or whose signature does
// not verify.
const std::string k_unsigned = "[ERR] [ Script ] Script execution failed; Unsigned script.";

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}


class exec_test : public ::testing::Test {
 protected:

  // Writes the script and signs it with the signing tool and the development key.
  std::string signed_script(const std::string& body, const std::string& name = "script.lua") {
    const std::string path = (dir_ / name).string();
    test_support::write_file(path, body);
    const auto signing = test_support::run_program(signing_tool, {"sign-script", "--key", dev_key, path});
    EXPECT_EQ(signing.exit_code, 0) << signing.err;
    return path;
  }

  // Runs "exec" on the script with debug logging into this test's data directory.
  test_support::program_result_t exec(const std::string& script, std::vector<std::string> extra = {},
                                      const std::map<std::string, std::string>& env = {},
                                      const test_support::program_stdio_t& stdio = {}) {
    std::vector<std::string> args{"-c", "exec", "-s", script, "-d", (dir_ / "data").string(), "-v", "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_support::run_program(program, args, env, stdio);
  }

  std::string log() const { return test_support::read_file(dir_ / "data/log/vtupdater.log"); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  test_support::temp_dir_t dir_;
};

TEST_F(exec_test, exit_code_follows_need_reboot_and_failures) {
  SKIP_UNLESS_DEV_KEY();
  struct row_t {
    const char* body;
    int code;
  };
  const row_t rows[] = {
      {"", 0},
      {"vtupd.need_reboot = true\n", 1},
      {"vtupd.need_reboot = 0\n", 1},
      {"vtupd.need_reboot = nil\n", 0},
      {"vtupd.need_reboot = true vtupd.need_reboot = false\n", 0},
      {"vtupd = nil\n", 2},
      {"vtupd = 5\n", 2},
      {"error('stop')\n", 2},
      // A failing finaliser fails the run.
      {"setmetatable({}, {__gc = function() error('late') end}) collectgarbage()\n", 2},
      {"x = = 1\n", 2},
      // The final read runs protected: a raising __index is a failure, not an abort.
      {"vtupd.need_reboot = nil setmetatable(vtupd, {__index = function() error('no') end})\n", 2},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.body);
    const auto result = exec(signed_script(r.body));
    EXPECT_EQ(result.exit_code, r.code) << result.err;
  }
}

TEST_F(exec_test, a_changed_or_extended_script_is_unsigned_and_nothing_runs) {
  SKIP_UNLESS_DEV_KEY();
  const std::string body = "vtupd.spit('ran', '" + path("marker") + "')\n";
  const std::string script = signed_script(body);
  ASSERT_EQ(exec(script).exit_code, 0);
  ASSERT_EQ(test_support::read_file(path("marker")), "ran");
  boost::filesystem::remove(path("marker"));
  boost::filesystem::remove(dir_ / "data/log/vtupdater.log");

  const std::string good = test_support::read_file(script);
  std::string changed = good;
  changed[2] = changed[2] == 'p' ? 'P' : 'p';
  const std::vector<std::string> variants = {changed, good + "\n", good.substr(0, good.size() - 1), body};
  for (const std::string& bytes : variants) {
    test_support::write_file(script, bytes);
    const auto result = exec(script);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_FALSE(boost::filesystem::exists(path("marker")));
  }
  // Each is logged alike; the changed byte left the trailer in place, and the
  // reason says that its signature does not verify.
  EXPECT_EQ(count_of(log(), k_unsigned), variants.size()) << log();
  EXPECT_THAT(log(), HasSubstr("[ERR] [ Script ] Script signature does not verify: " + script));
  EXPECT_THAT(log(), HasSubstr("[ERR] [ Script ] Unsigned script (no signature trailer): " + script));
  EXPECT_THAT(log(), Not(HasSubstr("Scripts loaded and compiled")));

  // A trailer that is not hexadecimal is refused as malformed: logged as any
  // other failure, with its diagnostic, and not as unsigned.
  boost::filesystem::remove(dir_ / "data/log/vtupdater.log");
  test_support::write_file(script, good.substr(0, good.size() - 128) + std::string(128, 'Z'));
  EXPECT_EQ(exec(script).exit_code, 2);
  EXPECT_EQ(count_of(log(), "[ERR] [ Script ] Script execution failed\n"), 1u) << log();
  EXPECT_EQ(count_of(log(), k_unsigned), 0u) << log();
  EXPECT_THAT(log(), HasSubstr("invalid serialized signature"));
  EXPECT_THAT(log(), Not(HasSubstr("Scripts loaded and compiled")));
}

// A build made with another key runs no script that the development key signed.
TEST_F(exec_test, a_development_signed_script_runs_only_under_the_development_key) {
  const std::string script = signed_script("vtupd.spit('ran', '" + path("marker") + "')\n");
  const auto result = exec(script);
  if (test_support::build_uses_dev_key()) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(test_support::read_file(path("marker")), "ran");
  } else {
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_FALSE(boost::filesystem::exists(path("marker")));
    EXPECT_THAT(log(), HasSubstr(k_unsigned));
    EXPECT_THAT(log(), HasSubstr("[ERR] [ Script ] Script signature does not verify: " + script));
  }
}

TEST_F(exec_test, a_missing_script_fails_with_the_open_error) {
  const auto result = exec(path("none.lua"));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(log(), HasSubstr("[ Script ] Script execution failed"));
  EXPECT_THAT(log(), HasSubstr("Open file error"));
  // Without the option the empty path cannot be read either.
  const auto none = test_support::run_program(program, {"-c", "exec", "-d", (dir_ / "data").string()});
  EXPECT_EQ(none.exit_code, 2);
}

// At the default log level a failed run still says why, in the log and in one
// line on standard error; a trailer that does not verify is told from none.
TEST_F(exec_test, a_failure_names_its_reason_at_the_default_level) {
  const std::string other_key = path("other.key");
  ASSERT_EQ(0, test_support::run_program(signing_tool, {"keygen", "--key", other_key}).exit_code);
  const std::string other = path("other.lua");
  test_support::write_file(other, "vtupd.need_reboot = true\n");
  ASSERT_EQ(0, test_support::run_program(signing_tool, {"sign-script", "--key", other_key, other}).exit_code);
  const std::string plain = path("plain.lua");
  test_support::write_file(plain, "vtupd.need_reboot = true\n");

  struct row_t {
    std::vector<std::string> args;  // after "-c exec"
    std::string log_line;           // the failure's own line
    std::string reason;             // in the log and on standard error
    std::string not_logged;
  };
  std::vector<row_t> rows = {
      {{"-s", path("none.lua")}, "[ERR] [ Script ] Script execution failed",
       "Open file error: No such file or directory: " + path("none.lua"), "Unsigned"},
      {{"-s", plain}, k_unsigned, "Unsigned script (no signature trailer): " + plain, "does not verify"},
      {{"-s", other}, k_unsigned, "Script signature does not verify: " + other, "no signature trailer"},
      // Without -s nothing can be read: the missing option is named.
      {{}, "[ERR] [ Script ] Script execution failed", "No script named: the option --script (-s) is missing",
       "Open file error"},
  };
  if (test_support::build_uses_dev_key()) {
    const std::string broken = signed_script("local function f()\n  error('broken')\nend\nf()\n", "broken.lua");
    rows.push_back({{"-s", broken}, "[ERR] [ Script ] Script execution failed",
                    "runtime error: [string \"" + broken + "\"]:2: broken", "Unsigned"});
    // The function of -f is named, whether missing or failing.
    const std::string lib = signed_script("function fails() error('inside') end\n", "lib.lua");
    rows.push_back({{"-s", lib, "-f", "nosuch"}, "[ERR] [ Script ] Script execution failed",
                    "Function nosuch: runtime error: attempt to call a nil value", "Unsigned"});
    rows.push_back({{"-s", lib, "-f", "fails"}, "[ERR] [ Script ] Script execution failed",
                    "Function fails: runtime error: [string \"" + lib + "\"]:1: inside", "Unsigned"});
  }
  for (const row_t& r : rows) {
    std::vector<std::string> args{"-c", "exec", "-d", path("data")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.reason);
    boost::filesystem::remove(dir_ / "data/log/vtupdater.log");
    const auto result = test_support::run_program(program, args);
    EXPECT_EQ(2, result.exit_code);
    EXPECT_EQ("vtupdater: Script execution failed: " + r.reason + "\n", result.err);
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(r.log_line));
    EXPECT_THAT(text, HasSubstr("[ERR] [ Script ] " + r.reason));
    EXPECT_THAT(text, Not(HasSubstr(r.not_logged)));
    EXPECT_THAT(text, Not(HasSubstr("[DBG]")));
    // Asked for no console, the run says nothing there.
    args.push_back("--silent");
    const auto silent = test_support::run_program(program, args);
    EXPECT_EQ(2, silent.exit_code);
    EXPECT_EQ("", silent.err);
  }
}

TEST_F(exec_test, syntax_and_runtime_errors_are_logged_with_the_stack) {
  SKIP_UNLESS_DEV_KEY();
  const std::string syntax = signed_script("x = = 1\n", "syntax.lua");
  EXPECT_EQ(exec(syntax).exit_code, 2);
  EXPECT_THAT(log(), HasSubstr("[ Script ] Syntax error: [string \"" + syntax + "\"]:1:"));
  EXPECT_THAT(log(), HasSubstr("[ Script ] Script execution failed"));
  EXPECT_THAT(log(), HasSubstr("syntax error: [string"));
  EXPECT_THAT(log(), HasSubstr("Updater has finished. Exit code = 2"));

  const std::string runtime = signed_script("local function f()\n  error('broken')\nend\nf()\n", "runtime.lua");
  EXPECT_EQ(exec(runtime).exit_code, 2);
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[ Script ] Lua error <[string \"" + runtime + "\"]:2: broken> stack:"));
  EXPECT_THAT(text, HasSubstr("[ Script ] 1. \"global\" C-function (error)"));
  EXPECT_THAT(text, HasSubstr("[ Script ] 2. \"local\" Lua-function (f), line 2 (1-3) \"" + runtime + "\""));
  EXPECT_THAT(text, HasSubstr("[ Script ] Lua runtime error: [string \"" + runtime + "\"]:2: broken"));
}

TEST_F(exec_test, func_runs_after_the_main_chunk) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "order = 'main'\n"
      "function install() order = order .. ',install' vtupd.need_reboot = (order == 'main,install') end\n");
  EXPECT_EQ(exec(script).exit_code, 0);
  EXPECT_EQ(exec(script, {"-f", "install"}).exit_code, 1);
  EXPECT_THAT(log(), HasSubstr("[ Script ] Function install successfully executed"));
  EXPECT_EQ(exec(script, {"-f", "missing"}).exit_code, 2);
  EXPECT_THAT(log(), HasSubstr("attempt to call a nil value"));
  // The lookup runs protected too.
  const std::string strict = signed_script("setmetatable(_G, {__index = function() error('strict') end})\n", "s.lua");
  EXPECT_EQ(exec(strict, {"-f", "missing"}).exit_code, 2);
}

TEST_F(exec_test, out_file_takes_print_and_progress_records) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "print('[SCRIPT INF]starting', 2)\n"
      "vtupd.progress(3, 1, 'copying')\n"
      "print('[SCRIPT ERR]oops')\n");
  const auto result = exec(script, {"-O", path("out.txt"), "-l"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(test_support::read_file(path("out.txt")),
            "starting\n2\n"
            "operation=exec;components_total=0;component_current=0;component_name=<unknown>;total_steps=3;"
            "current_step=1;copying\n"
            "oops\n");
  EXPECT_EQ(result.out,
            "operation=exec;components_total=0;component_current=0;component_name=<unknown>;total_steps=3;"
            "current_step=1;copying\n");
  EXPECT_THAT(log(), HasSubstr("[ERR] [ Script ] oops"));
  EXPECT_THAT(log(), HasSubstr("[DBG] [ Script ] starting"));
}

TEST_F(exec_test, name_value_parameters_and_the_repository_reach_the_script) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "local p = vtupd.cmd_params\n"
      "vtupd.spit(p.mode .. '|' .. p.flag .. '|' .. p.expr .. '|' .. vtupd.repo_path, '" +
      path("params") + "')\n");
  EXPECT_EQ(exec(script, {"mode=fast", "flag", "-p", "expr=a=b"}).exit_code, 0);
  EXPECT_EQ(test_support::read_file(path("params")), "fast|flag|a=b|" + (dir_ / "data" / "repo").string());
}

// The module search takes nothing from LUA_PATH or LUA_CPATH.
TEST_F(exec_test, module_search_ignores_the_environment) {
  SKIP_UNLESS_DEV_KEY();
  test_support::write_file(path("mods/evil.lua"), "return 'unsigned code'\n");
  const std::string script = signed_script(
      "local ok = pcall(require, 'evil')\n"
      "vtupd.need_reboot = ok or package.path:find('mods', 1, true) ~= nil or package.cpath:find('mods', 1, true) ~= nil\n");
  const auto result =
      exec(script, {}, {{"LUA_PATH", path("mods") + "/?.lua"}, {"LUA_PATH_5_3", path("mods") + "/?.lua"},
                        {"LUA_CPATH", path("mods") + "/?.so"}});
  EXPECT_EQ(result.exit_code, 0);
}

// Nor from the current directory: unsigned mod.lua and mod.so there are not
// loaded, and require reports the modules as not found.
TEST_F(exec_test, module_search_skips_the_current_directory) {
  SKIP_UNLESS_DEV_KEY();
  boost::filesystem::create_directories(path("cwd"));
  test_support::write_file(path("cwd/mod.lua"), "io.open('" + path("loaded") + "', 'w'):close() return 1\n");
  test_support::write_file(path("cwd/cmod.so"), "not a library");
  const std::string script = signed_script(
      "local ok, err = pcall(require, 'mod')\n"
      "local c_ok, c_err = pcall(require, 'cmod')\n"
      "print(tostring(err), tostring(c_err))\n"
      "vtupd.need_reboot = ok or c_ok or not err:find(\"module 'mod' not found\", 1, true) or\n"
      "  not c_err:find(\"module 'cmod' not found\", 1, true)\n");
  const auto result = test_support::run_program(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -c exec -s \"$3\" -d \"$4\" -v debug", "sh", path("cwd"), program,
                  script, path("data")});
  EXPECT_EQ(result.exit_code, 0) << result.err << log();
  EXPECT_FALSE(boost::filesystem::exists(path("loaded")));
}

// An installed C module takes the Lua API from the program that loads it.
TEST_F(exec_test, a_c_module_binds_to_the_programs_lua) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "package.cpath = '" VTUPD_BINARY_DIR "/tests/?.so'\n"
      "local ok, module = pcall(require, 'vtupd_test_module')\n"
      "print(tostring(module))\n"
      "vtupd.need_reboot = ok and module.answer() == 42\n");
  const auto result = exec(script);
  EXPECT_EQ(result.exit_code, 1) << result.err << log();
}

TEST_F(exec_test, the_interface_works_for_real) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "local dir = '" + path("work") + "'\n"
      "assert(vtupd.mkdir(dir .. '/sub'))\n"
      "assert(vtupd.spit('payload', dir .. '/sub/a.txt'))\n"
      "assert(vtupd.copy_dir(dir, '" + path("copy") + "'))\n"
      "assert(vtupd.are_files_equal(dir .. '/sub/a.txt', '" + path("copy") + "/sub/a.txt'))\n"
      "assert(vtupd.execute('sh', '-c', 'exit 4') == 1024)\n"
      "vtupd.need_reboot = vtupd.slurp('" + path("copy") + "/sub/a.txt') == 'payload'\n");
  const auto result = exec(script);
  EXPECT_EQ(result.exit_code, 1) << log();
}

const std::string k_finished = "[INF] [  Main  ] Updater has finished. Exit code = ";

// A reader of standard output that quits ends nothing: the failed console
// write is logged once and the script runs to its end.
TEST_F(exec_test, a_reader_that_quits_does_not_stop_the_script) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "vtupd.progress(2, 1, 'one')\n"
      "vtupd.progress(2, 2, 'two')\n"
      "vtupd.spit('done', '" + path("marker") + "')\n");
  test_support::program_stdio_t stdio;
  stdio.out_to_closed_pipe = true;
  const auto result = exec(script, {"-l"}, {}, stdio);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(test_support::read_file(path("marker")), "done");
  const std::string text = log();
  EXPECT_EQ(count_of(text, "[WRN] [  Main  ] Error write to standard output."), 1u) << text;
  EXPECT_THAT(text, HasSubstr(k_finished + "0\n" + std::string(77, '=')));
}

// Descriptors 0 to 2 closed at start get /dev/null: the log never becomes
// standard output or error of the program or of its children.
TEST_F(exec_test, closed_standard_descriptors_never_reach_the_log) {
  SKIP_UNLESS_DEV_KEY();
  const std::string script = signed_script(
      "vtupd.progress(1, 1, 'console line')\n"
      "io.stdout:write('script stdout\\n') io.stdout:flush()\n"
      "assert(vtupd.execute('sh', '-c', 'echo child out; echo child err >&2; "
      "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2); "
      "printf \"%s\\n\" \"$a\" \"$b\" \"$c\" > \"$0\"', '" + path("fds") + "') == 0)\n");
  const std::vector<std::vector<int>> rows = {{0}, {1}, {2}, {0, 1, 2}, {1, 2}};
  for (const std::vector<int>& closed : rows) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    boost::filesystem::remove(dir_ / "data/log/vtupdater.log");
    test_support::program_stdio_t stdio;
    stdio.closed = closed;
    const auto result = exec(script, {"-l"}, {}, stdio);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string text = log();
    for (const char* line : {"console line", "script stdout", "child out", "child err"}) {
      EXPECT_THAT(text, Not(HasSubstr(line))) << line;
    }
    EXPECT_THAT(text, HasSubstr(k_finished + "0"));
    const std::string fds = test_support::read_file(path("fds"));
    std::vector<std::string> targets;
    for (size_t start = 0, end; (end = fds.find('\n', start)) != std::string::npos; start = end + 1) {
      targets.push_back(fds.substr(start, end - start));
    }
    ASSERT_EQ(targets.size(), 3u) << fds;
    for (int fd : closed) EXPECT_EQ(targets[fd], "/dev/null") << fd;
  }
}

// An out file that takes nothing: the lost records are logged, those still
// buffered when the run ends too.
TEST_F(exec_test, out_file_write_failures_reach_the_log) {
  SKIP_UNLESS_DEV_KEY();
  struct row_t {
    const char* body;
    const char* logged;
  };
  const row_t rows[] = {
      {"vtupd.progress(1, 1, 'step')\n", "[ERR] [WriteOut] Error write progress out."},
      {"print('kept in the buffer')\n", "[ERR] [WriteOut] Error close out file."},
  };
  // A device is never taken as the out file: a regular one on a full disk.
  const boost::filesystem::path disk = dir_ / "disk";
  boost::filesystem::create_directories(disk);
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.body);
    boost::filesystem::remove(dir_ / "data/log/vtupdater.log");
    const std::string script = signed_script(r.body);
    const auto run = test_support::run_on_small_disk(disk, [&] {
      {
        // Every block taken: the out file is made but takes nothing.
        std::ofstream fill((disk / "fill").string(), std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
      }
      const auto result = exec(script, {"-O", (disk / "out").string()});
      return std::to_string(result.exit_code) + "\n" + result.err + "\n" + log();
    });
    if (run.full_text != std::strerror(ENOSPC)) GTEST_SKIP() << "no small disk here: " << run.full_text;
    EXPECT_EQ(0u, run.report.find("0\n")) << run.report;
    EXPECT_THAT(run.report, HasSubstr(r.logged));
  }
}

// Scripts are read only from regular files of a bounded size: a pipe would
// block the run for ever, a device could fill the memory.
TEST_F(exec_test, a_script_that_is_no_regular_file_or_too_large_fails_at_once) {
  const std::string fifo = path("fifo.lua");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = path("large.lua");
  test_support::write_file(large, "-- large\n");
  ASSERT_EQ(::truncate(large.c_str(), (64 << 20) + 1), 0);
  struct row_t {
    std::string script;
    const char* logged;
  };
  const row_t rows[] = {
      {fifo, "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {path(""), "Not a regular file"},
      {large, "File is larger than 67108864 bytes"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.script);
    boost::filesystem::remove(dir_ / "data/log/vtupdater.log");
    const auto result = exec(r.script);
    EXPECT_EQ(result.exit_code, 2);
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[ERR] [ Script ] Script execution failed\n"));
    EXPECT_THAT(text, HasSubstr(r.logged));
    EXPECT_THAT(text, HasSubstr(r.script));
  }
}

}  // namespace
