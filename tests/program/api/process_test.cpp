// Processes, time, identifiers, whole files, LZMA, file comparison, progress
// and print.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"
#include "program/cmd-line.hpp"
#include "program/out-file.hpp"
#include "common/lzma.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace fs = boost::filesystem;

namespace {

class process_test : public test::script_test_t {
 protected:
  std::string read(const std::string& rel) {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void open_out_file() {
    g_out_file.close();
    g_out_file.clear();
    g_out_file.adopt(::open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(g_out_file.is_open());
  }
  // Registers again, with progress records on standard output too.
  void print_progress() {
    script_settings_t settings;
    settings.progress_to_console = true;
    vm_.register_api(nullptr, nullptr, nullptr, {}, 0, 0, settings);
  }
  void TearDown() override {
    g_out_file.close();
    g_out_file.clear();
    test::script_test_t::TearDown();
  }
};

TEST_F(process_test, execute_returns_the_raw_wait_status) {
  struct row_t {
    const char* args;
    const char* status;
  };
  const row_t rows[] = {
      {"'sh', '-c', 'exit 3'", "768"},
      {"'true'", "0"},
      {"'/no/such/program'", "65280"},
      // A value that is not a text fails the child only.
      {"'sh', {}, 'exit 3'", "65280"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.args);
    EXPECT_THAT(run(std::string("return vtupd.execute(") + r.args + ")"), ElementsAre(r.status));
  }
}

// The child never runs the rest of the script, whatever its arguments.
TEST_F(process_test, the_child_of_execute_never_returns_into_the_script) {
  EXPECT_THAT(run("local s = vtupd.execute('sh', {}) "
                  "local f = io.open(TMP .. '/after', 'a') f:write('x') f:close() return s"),
              ElementsAre("65280"));
  EXPECT_EQ(read("after"), "x");
}

// No shell sits between the script and the program: shell syntax in an
// argument arrives as it was written.
TEST_F(process_test, execute_passes_arguments_literally) {
  const std::string out = path("args.txt");
  EXPECT_THAT(run("return vtupd.execute('sh', '-c', 'printf \"%s|\" \"$@\" > \"$0\"', '" + out +
                  "', '$HOME', 'a;b', '`x`', '> y', 7)"),
              ElementsAre("0"));
  EXPECT_EQ(read("args.txt"), "$HOME|a;b|`x`|> y|7|");
  EXPECT_FALSE(fs::exists(path("y")));
}

// The updater ignores SIGPIPE; its children start with the default again,
// so that a child writing into a closed pipe ends as it expects.
TEST_F(process_test, execute_gives_the_child_the_default_sigpipe) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const std::vector<std::string> got =
      run("return vtupd.execute('sh', '-c', 'grep ^SigIgn: /proc/$$/status > \"$0\"', TMP .. '/ignored')");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_THAT(got, ElementsAre("0"));
  const std::string line = read("ignored");
  ASSERT_EQ(line.compare(0, 7, "SigIgn:"), 0) << line;
  const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

// With SIGCHLD ignored the system reaps the child itself and waitpid has
// nothing to wait for: the wait text names the program and the reason.
TEST_F(process_test, execute_reports_a_failed_wait) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const std::vector<std::string> got = run("return vtupd.execute('true')");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_THAT(got, ElementsAre("nil", HasSubstr(std::string("Cannot wait for `true' because of ") + std::strerror(ECHILD))));
}

TEST_F(process_test, timestamp_and_uuid_forms) {
  const std::vector<std::string> t = run("return vtupd.now_timestamp('ignored')");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_THAT(t[0], MatchesRegex("'20[0-9]{12}000'"));
  const std::vector<std::string> u = run("return vtupd.uuid(), vtupd.uuid()");
  ASSERT_EQ(u.size(), 2u);
  for (const std::string& s : u) {
    EXPECT_THAT(s, MatchesRegex("'[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'"));
  }
  EXPECT_NE(u[0], u[1]);
}

TEST_F(process_test, spit_and_slurp_round_trip_every_byte) {
  EXPECT_THAT(run("local s = 'a\\0b\\255\\n' "
                  "local ok = vtupd.spit(s, TMP .. '/f') "
                  "local back = vtupd.slurp(TMP .. '/f') "
                  "return ok, #back, back == s"),
              ElementsAre("true", "5", "true"));
  EXPECT_EQ(read("f"), std::string("a\0b\xff\n", 5));
  EXPECT_THAT(run("vtupd.spit('', TMP .. '/e') return vtupd.slurp(TMP .. '/e')"), ElementsAre("''"));
  // nil and the stream library's text, whatever its wording.
  EXPECT_THAT(run("return vtupd.slurp(TMP .. '/none')"), ElementsAre("nil", MatchesRegex("'.+'")));
  EXPECT_THAT(run("return vtupd.spit('x', TMP .. '/none/f')"), ElementsAre("nil", MatchesRegex("'.+'")));
  EXPECT_FALSE(fs::exists(path("none")));
}

TEST_F(process_test, lzma_unpack_reports_a_missing_or_bad_file) {
  EXPECT_THAT(run("return vtupd.lzma_unpack(TMP .. '/none.lzma', TMP .. '/out')"), ElementsAre("nil", ::testing::_));
  std::ofstream(path("bad.lzma"), std::ios::binary) << "not lzma";
  const std::vector<std::string> got = run("return vtupd.lzma_unpack(TMP .. '/bad.lzma', TMP .. '/out')");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "nil");
}

TEST_F(process_test, lzma_unpack_restores_a_packed_file) {
  const std::string text = "hello hello hello hello";
  common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             path("f.lzma").c_str());
  EXPECT_THAT(run("return vtupd.lzma_unpack(TMP .. '/f.lzma', TMP .. '/f')"), ElementsAre("true"));
  EXPECT_EQ(read("f"), text);
}

TEST_F(process_test, are_files_equal_by_size_then_hash) {
  std::ofstream(path("a"), std::ios::binary) << "same";
  std::ofstream(path("b"), std::ios::binary) << "same";
  std::ofstream(path("c"), std::ios::binary) << "diff";
  std::ofstream(path("d"), std::ios::binary) << "longer";
  std::ofstream(path("e1"), std::ios::binary);
  std::ofstream(path("e2"), std::ios::binary);
  EXPECT_THAT(run("local p = function(n) return TMP .. '/' .. n end "
                  "return vtupd.are_files_equal(p'a', p'b'), vtupd.are_files_equal(p'a', p'c'), "
                  "vtupd.are_files_equal(p'a', p'd'), vtupd.are_files_equal(p'e1', p'e2')"),
              ElementsAre("true", "false", "false", "true"));
  EXPECT_THAT(run("return vtupd.are_files_equal(TMP .. '/a', TMP .. '/none')"),
              ElementsAre(HasSubstr("error: ")));
}

TEST_F(process_test, progress_records_on_the_console_and_in_the_out_file) {
  open_out_file();
  print_progress();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run("vtupd.progress(10, 3, 'copying') vtupd.progress(10, 4) vtupd.progress(2.5, '7', nil)").empty());
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string expected =
      "operation=exec;components_total=0;component_current=0;component_name=<unknown>;total_steps=10;"
      "current_step=3;copying\n"
      "operation=exec;components_total=0;component_current=0;component_name=<unknown>;total_steps=10;"
      "current_step=4;\n"
      "operation=exec;components_total=0;component_current=0;component_name=<unknown>;total_steps=0;"
      "current_step=7;\n";
  EXPECT_EQ(console, expected);
  EXPECT_EQ(read("out.txt"), expected);
}

// A full out file: every lost record is logged, the print records when the
// buffer is written, and the script goes on.
TEST_F(process_test, out_file_write_failures_are_logged) {
  g_out_file.close();
  g_out_file.clear();
  g_out_file.adopt(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(g_out_file.is_open());
  EXPECT_THAT(run("vtupd.progress(2, 1, 'one') vtupd.progress(2, 2, 'two') return 'on'"), ElementsAre("'on'"));
  int progress_failures = 0;
  for (const auto& r : log_.records) {
    if (r.level == common::level::error && r.text == "[WriteOut] Error write progress out.") ++progress_failures;
  }
  EXPECT_EQ(progress_failures, 2) << log_.all();
  // Print records are not flushed each: a long enough text fills the buffer.
  EXPECT_THAT(run("print(string.rep('x', 1 << 16)) return 'on'"), ElementsAre("'on'"));
  EXPECT_TRUE(log_.has(common::level::error, "[WriteOut] Error write print out.")) << log_.all();
}

TEST_F(process_test, progress_checks_every_argument_before_it_writes) {
  open_out_file();
  print_progress();
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> got = run("return vtupd.progress(10, 3, {})");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("incorrect argument (string required)"));
  EXPECT_EQ(read("out.txt"), "");
}

TEST_F(process_test, progress_reads_the_component_counters_back) {
  open_out_file();
  run("vtupd.comp_total = 4 vtupd.comp_current = 2 vtupd.progress(1, 1)");
  run("vtupd.comp_total = {} vtupd.progress(1, 1)");
  EXPECT_EQ(read("out.txt"),
            "operation=exec;components_total=4;component_current=2;component_name=<unknown>;total_steps=1;"
            "current_step=1;\n"
            "operation=exec;components_total=-1;component_current=-1;component_name=<unknown>;total_steps=1;"
            "current_step=1;\n");
}

TEST_F(process_test, print_levels_by_tag_and_one_line_per_value) {
  open_out_file();
  EXPECT_TRUE(run("print('[SCRIPT WRN]disk low') print('[SCRIPT INF]done') print('[SCRIPT ERR]bad', "
                  "'[SCRIPT DBG]dbg') print('') print('[SCRIPT') print(1, nil, true)")
                  .empty());
  g_out_file.flush();
  EXPECT_TRUE(log_.has(common::level::warning, "[ Script ] disk low")) << log_.all();
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] done"));
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] bad"));
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] dbg"));
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] "));
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] [SCRIPT"));
  for (const char* v : {"1", "nil", "true"}) {
    EXPECT_TRUE(log_.has(common::level::debug_short, std::string("[ Script ] ") + v)) << v;
  }
  EXPECT_EQ(read("out.txt"), "disk low\ndone\nbad\ndbg\n\n[SCRIPT\n1\nnil\ntrue\n");
}

TEST_F(process_test, print_raises_when_tostring_gives_no_text) {
  open_out_file();
  const std::vector<std::string> got =
      run("local real = tostring "
          "tostring = function(v) if v == 'bad' then return {} end return real(v) end "
          "print('before', 'bad', 'after')");
  g_out_file.flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("tostring must return a string to print"));
  EXPECT_EQ(read("out.txt"), "before\n");
}

}  // namespace
