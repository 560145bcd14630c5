// The program itself, run as a child with its own temporary directories.
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/fifo-writer.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

typedef std::vector<std::string> args_t;

const std::string k_program = VTUPD_BINARY_DIR "/vtupdater";
const std::string k_separator(77, '=');
const uint64_t k_mib = 1048576;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class Program : public ::testing::Test {
 protected:
  // TMPDIR points into the test's own directory, so the default data
  // directory never collides with another test.
  test_support::program_result_t run(const args_t& args, const test_support::program_stdio_t& stdio = {}) {
    return test_support::run_program(k_program, args, {{"TMPDIR", tmp_.str()}}, stdio);
  }
  // Runs with -d inside the test's directory.
  test_support::program_result_t run_in_data(args_t args) {
    args.insert(args.end(), {"-d", data_.str()});
    return run(args);
  }
  std::string data_log() const { return test_support::read_file(data_ / "log" / "vtupdater.log"); }
  fs::path default_log() const { return tmp_ / "vantu" / "updater" / "log" / "vtupdater.log"; }

  test_support::temp_dir_t tmp_;
  test_support::temp_dir_t data_;
};

TEST_F(Program, NoArgumentsRunsTheDefaultCommand) {
  const auto r = run({});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.out);
  const std::string log = test_support::read_file(default_log());
  const std::regex header("^\nUpdater version: 12\\.1\\.0\\.11250, x(86|64), Time : [0-9]{2} [A-Z][a-z]+ [0-9]{4}  "
                          "[0-9:]{8}\nCommand line   : " +
                          k_program + " \n" + k_separator + "\n");
  EXPECT_TRUE(std::regex_search(log, header)) << log;
  EXPECT_TRUE(contains(log, "[INF] [  Main  ] Logfile: \"" + default_log().string() + "\"")) << log;
  EXPECT_TRUE(contains(log, "[ERR] [ Repodb ] Unimplemented command: update")) << log;
  EXPECT_TRUE(ends_with(log, "[INF] [  Main  ] Updater has finished. Exit code = 0\n" + k_separator)) << log;
}

TEST_F(Program, HelpPrintsUsageAndExitsFour) {
  const auto r = run_in_data({"--help"});
  EXPECT_EQ(4, r.exit_code);
  EXPECT_TRUE(contains(r.out, "Common options:")) << r.out;
  EXPECT_TRUE(contains(r.out, "exec command specific options:")) << r.out;
  const std::string log = data_log();
  EXPECT_TRUE(contains(log, "Updater version: ")) << log;
  EXPECT_FALSE(contains(log, "Invalid command line!")) << log;
  EXPECT_FALSE(contains(log, "Unimplemented command")) << log;
  EXPECT_TRUE(ends_with(log, "Updater has finished. Exit code = 4\n" + k_separator)) << log;
}

// A reader of the usage that quits: the failed write is logged, the run
// ends as usual.
TEST_F(Program, HelpIntoAClosedPipeEndsNormally) {
  test_support::program_stdio_t stdio;
  stdio.out_to_closed_pipe = true;
  args_t args{"--help", "-d", data_.str()};
  const auto r = run(args, stdio);
  EXPECT_EQ(4, r.exit_code);
  const std::string log = data_log();
  EXPECT_TRUE(contains(log, "[WRN] [  Main  ] Error write to standard output.")) << log;
  EXPECT_TRUE(ends_with(log, "Updater has finished. Exit code = 4\n" + k_separator)) << log;
}

struct outcome_case_t {
  args_t args;
  int exit_code;
  std::vector<std::string> logged;      // parts the log holds
  std::vector<std::string> not_logged;  // parts it must not hold
};

TEST_F(Program, CommandLinesAndOutcomes) {
  const std::string invalid = "[ERR] [  Main  ] Invalid command line!";
  const outcome_case_t cases[] = {
      {{"-c", "bogus"}, 4, {invalid}, {"Unknown action specified", "Unimplemented"}},
      {{"-c", "bogus", "-v", "debug"}, 4, {invalid, "[DBG] [  Main  ] ", "Unknown action specified"}, {}},
      {{"-c", "getrevisions", "-v", "debug"}, 4, {invalid, "version not specified"}, {}},
      {{"-c", "exec", "--script"}, 4, {invalid}, {}},
      {{"-v", "info", "-v", "debug"}, 4, {invalid}, {}},
      {{"-c", "update", "--script", "a.lua"}, 4, {invalid}, {}},
      {{"-c", "Download"}, 0, {"Unimplemented command: Download"}, {invalid}},
      {{"-c", "getrevisions", "-s", "1", "-n", "core", "-v", "debug"},
       0,
       {"[DBG] [  Main  ] Successfully has parsed command line and initialized loggers"},
       {"Bit programs and systems do not match!"}},
      {{"-c", "EXEC", "-s", "missing.lua"}, 2, {"[ERR] [ Script ] Script execution failed", "Exit code = 2"}, {}},
      // Help wins over the command: nothing runs.
      {{"-c", "exec", "-s", "missing.lua", "--help"}, 4, {"Exit code = 4"}, {"Script execution failed"}},
      {{"-v", "error"}, 0, {"Updater version: ", "[ERR] [ Repodb ] Unimplemented command: update"},
       {"Logfile:", "Updater has finished."}},
  };
  for (const outcome_case_t& c : cases) {
    test_support::temp_dir_t data;
    args_t args = c.args;
    args.insert(args.end(), {"-d", data.str()});
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const auto r = run(args);
    const std::string log = test_support::read_file(data / "log" / "vtupdater.log");
    EXPECT_EQ(c.exit_code, r.exit_code) << line << "\n" << log;
    EXPECT_EQ(c.exit_code == 4, contains(r.out, "Common options:")) << line;
    for (const std::string& part : c.logged) EXPECT_TRUE(contains(log, part)) << line << ": " << part << "\n" << log;
    for (const std::string& part : c.not_logged) EXPECT_FALSE(contains(log, part)) << line << ": " << part;
  }
}

// A refused command line is named on standard error, in one line before the
// usage; the usage alone goes to standard output.
TEST_F(Program, RefusedCommandLineNamesTheReasonOnStandardError) {
  const std::pair<args_t, std::string> cases[] = {
      {{"--bogus"}, "unrecognised option '--bogus'"},
      {{"-c", "bogus"}, "Unknown action specified: bogus"},
      {{"-v"}, "'--verbosity'"},
      {{"-c", "getrevisions"}, "version not specified"},
      {{"-c", "exec", "-s", "a", "-s", "b"}, "'--script'"},
      // Secrets stay masked here as in the log.
      {{"-c", "uninstall", "-kSecret5"}, "unrecognised option '-k***'"},
  };
  for (const auto& c : cases) {
    const auto r = run_in_data(c.first);
    SCOPED_TRACE(c.second);
    EXPECT_EQ(4, r.exit_code);
    EXPECT_EQ(0u, r.err.find("vtupdater: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.second)) << r.err;
    // One line.
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
    EXPECT_FALSE(contains(r.err, "Secret")) << r.err;
    EXPECT_TRUE(contains(r.out, "Common options:"));
  }
  // Asking for help is no error.
  EXPECT_EQ("", run_in_data({"--help"}).err);
}

// What a caller must know without reading the log gets one line on standard
// error, beside what the log says; --silent keeps the console quiet.
TEST_F(Program, ReasonsOnStandardErrorHonourSilent) {
  test_support::write_file(data_ / "file", "x");
  const std::string file = (data_ / "file").string();
  const std::string no_out = (data_ / "no" / "out.txt").string();
  const struct {
    args_t args;
    int exit_code;
    std::string line;  // the line on standard error, without "vtupdater: "
    std::string logged;
  } cases[] = {
      {{"-c", "update"}, 0, "Unimplemented command: update (this program carries out only exec)",
       "[ERR] [ Repodb ] Unimplemented command: update"},
      {{"-c", "Download"}, 0, "Unimplemented command: Download (this program carries out only exec)",
       "Unimplemented command: Download"},
      {{"-c", "exec", "-O", no_out}, 2, "cannot open the out file " + no_out + ": No such file or directory",
       "[WRN] [WriteOut] Error: Can't open out file progress: " + no_out},
      {{"-c", "bogus"}, 4, "Unknown action specified: bogus", "Invalid command line!"},
      // Refused before the options are known.
      {{"-v"}, 4, "Parsing command line failed: the required argument for option '--verbosity' is missing",
       "Invalid command line!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = run_in_data(c.args);
    EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, "vtupdater: " + c.line + "\n")) << r.err;
    EXPECT_TRUE(contains(data_log(), c.logged)) << data_log();
    args_t silent{"--silent"};
    silent.insert(silent.end(), c.args.begin(), c.args.end());
    const auto quiet = run_in_data(silent);
    EXPECT_EQ(c.exit_code, quiet.exit_code);
    EXPECT_EQ("", quiet.err);
  }

  // A data directory that names a file: why, in one line, and no log.
  for (const args_t& args : {args_t{"-d", file}, args_t{"--silent", "-d", file}}) {
    const auto r = run(args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ(args[0] == "--silent" ? "" : "vtupdater: Cannot create directory: " + file + "/tmp: Not a directory\n",
              r.err);
  }
}

TEST_F(Program, VerbosityNoneWritesNothing) {
  const auto r = run_in_data({"-v", "NONE"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_TRUE(fs::exists(data_ / "log" / "vtupdater.log"));
  EXPECT_EQ("", data_log());
}

// Something planted at the default log's name, in a log directory that was
// open to others: never written through, trimmed or removed, and the reason
// is shown when the run fails.
TEST_F(Program, PlantedLogIsNeitherFollowedNorRemoved) {
  const fs::path log = default_log();
  const fs::path victim = data_ / "victim";
  const fs::path missing = data_ / "missing";
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be made by this user
    const char* reason;
    const char* kept;  // what a planted regular file still holds
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, log); return true; },
       "is a symbolic link; refusing to use it", nullptr},
      {"dangling link", [&] { fs::create_symlink(missing, log); return true; },
       "is a symbolic link; refusing to use it", nullptr},
      {"FIFO",
       [&] {
         EXPECT_EQ(0, ::mkfifo(log.c_str(), 0666));
         return true;
       },
       "is not a regular file; refusing to use it", nullptr},
      {"hard link", [&] { fs::create_hard_link(victim, log); return true; },
       "has more than one link; refusing to use it", "victim\n"},
      // Large enough to be trimmed, were it taken.
      {"another user's log",
       [&] {
         test_support::write_file(log, "planted\n");
         fs::resize_file(log, 12 * k_mib);
         return ::chown(log.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user; refusing to use it", "planted\n"},
  };
  std::string not_made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "vantu");
    fs::create_directories(log.parent_path());
    ASSERT_EQ(0, ::chmod(log.parent_path().c_str(), 0777));
    test_support::write_file(victim, "victim\n");
    if (!c.plant()) {
      not_made += std::string(" ") + c.name;
      continue;
    }
    const uintmax_t planted_size = fs::symlink_status(log).type() == fs::regular_file ? fs::file_size(log) : 0;

    // Said at once, also when the run goes on to succeed.
    const auto succeeded = run({"-c", "update"});
    EXPECT_EQ(0, succeeded.exit_code);
    EXPECT_TRUE(contains(succeeded.err, "vtupdater: the log file " + log.string() + " " + c.reason)) << succeeded.err;
    const auto failed = run({"-c", "exec", "-s", (data_ / "no-such-script.lua").string()});
    EXPECT_EQ(2, failed.exit_code);
    EXPECT_TRUE(contains(failed.err, c.reason)) << failed.err;
    EXPECT_EQ("victim\n", test_support::read_file(victim));
    EXPECT_FALSE(fs::exists(missing));
    const fs::file_type planted = fs::symlink_status(log).type();
    if (c.kept) {
      ASSERT_EQ(fs::regular_file, planted);
      EXPECT_EQ(planted_size, fs::file_size(log));
      EXPECT_EQ(0u, test_support::read_file(log).find(c.kept));
    } else {
      EXPECT_TRUE(planted != fs::regular_file && planted != fs::file_not_found) << planted;
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(log.parent_path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
  if (!not_made.empty()) GTEST_SKIP() << "cannot plant without privileges:" << not_made;
}

TEST_F(Program, SecretsNeverReachTheLog) {
  const auto r = run_in_data({"-c", "update", "-k", "Secret1", "--cpass=Secret2", "-v", "debug", "-O",
                              (data_ / "out").string(), "--proxy", "http://pu:Secret6@127.0.0.1:1", "-z",
                              "http://zu:Secret7@127.0.0.1:2"});
  EXPECT_EQ(0, r.exit_code);
  const std::string log = data_log();
  EXPECT_FALSE(contains(log, "Secret")) << log;
  EXPECT_TRUE(contains(log, "-c update -k *** --cpass=*** -v debug")) << log;
  EXPECT_TRUE(contains(log, "--proxy http://***@127.0.0.1:1 -z http://***@127.0.0.1:2")) << log;

  // Also when the command line is refused.
  const auto bad = run_in_data({"-c", "update", "--password", "Secret3", "--password", "Secret4", "-v", "debug"});
  EXPECT_EQ(4, bad.exit_code);
  // The parser's own message quotes the argument it refused.
  const auto refused = run_in_data({"-c", "uninstall", "-kSecret5", "-v", "debug"});
  EXPECT_EQ(4, refused.exit_code);
  EXPECT_TRUE(contains(data_log(), "unrecognised option '-k***'")) << data_log();
  EXPECT_FALSE(contains(data_log(), "Secret"));
}

TEST_F(Program, FailedParseLogsWhereTheCommandLineSaid) {
  const fs::path logs = data_ / "elsewhere";
  const auto r = run({"--log-dir", logs.string(), "--log-file", "my.log", "-c", "getrevisions"});
  EXPECT_EQ(4, r.exit_code);
  EXPECT_TRUE(contains(test_support::read_file(logs / "my.log"), "Invalid command line!"));
  EXPECT_FALSE(fs::exists(default_log()));
}

TEST_F(Program, OutFile) {
  const fs::path out = data_ / "out.txt";
  EXPECT_EQ(0, run_in_data({"-O", out.string()}).exit_code);
  EXPECT_TRUE(fs::exists(out));

  const std::string unreachable = (data_ / "no" / "out.txt").string();
  EXPECT_EQ(0, run_in_data({"--out-file", unreachable}).exit_code);
  EXPECT_TRUE(contains(data_log(), "[WRN] [WriteOut] Error: Can't open out file progress: " + unreachable));
}

// The out file is named by the caller, perhaps in a folder that other users
// write too: never written through a link, into a FIFO (the run must not
// block on it), a file of another user or a second name of a file. The run
// goes on without it, and one line on standard error names it and says why.
TEST_F(Program, OutFileThatIsNotTheUsersOwnIsRefused) {
  const fs::path shared = data_ / "shared";
  const fs::path out = shared / "out";
  const fs::path victim = data_ / "victim";
  const fs::path missing = data_ / "missing";
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be made by this user
    const char* reason;
    const char* kept;  // what a planted regular file still holds
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, out); return true; }, "is a symbolic link", nullptr},
      {"dangling link", [&] { fs::create_symlink(missing, out); return true; }, "is a symbolic link", nullptr},
      {"FIFO", [&] { return ::mkfifo(out.c_str(), 0666) == 0; }, "is not a regular file", nullptr},
      {"hard link", [&] { fs::create_hard_link(victim, out); return true; }, "has more than one link", "victim\n"},
      {"another user's file",
       [&] {
         test_support::write_file(out, "theirs\n");
         return ::chown(out.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user", "theirs\n"},
  };
  std::string not_made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    test_support::write_file(victim, "victim\n");
    if (!c.plant()) {
      not_made += std::string(" ") + c.name;
      continue;
    }
    test_support::program_result_t r;
    {
      // A writer that blocked on the FIFO would be let through and fail.
      const test_support::fifo_reader_t reader(out);
      r = run_in_data({"-c", "exec", "-s", (data_ / "no-such-script.lua").string(), "-O", out.string()});
    }
    EXPECT_EQ(2, r.exit_code);
    const std::string line = "vtupdater: the out file " + out.string() + " " + c.reason + "; refusing to use it\n";
    EXPECT_TRUE(contains(r.err, line)) << r.err;
    EXPECT_EQ(r.err.find("out file"), r.err.rfind("out file")) << r.err;
    EXPECT_EQ("victim\n", test_support::read_file(victim));
    EXPECT_FALSE(fs::exists(missing));
    if (c.kept) {
      EXPECT_EQ(c.kept, test_support::read_file(out));
    }
  }
  if (!not_made.empty()) GTEST_SKIP() << "cannot plant without privileges:" << not_made;
}

// What the rule must still take: the user's own file (emptied first), a new
// one in a folder open to all with the sticky bit, as /tmp is, and a
// relative name.
TEST_F(Program, OutFileOfTheUsersOwnIsTaken) {
  const fs::path shared = data_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const fs::path own = data_ / "own";
  test_support::write_file(own, "an earlier run's records\n");
  const std::string relative = fs::relative(data_ / "relative", fs::current_path()).string();
  ASSERT_TRUE(fs::path(relative).is_relative());
  for (const std::string& out : {own.string(), (shared / "new").string(), relative}) {
    SCOPED_TRACE(out);
    const auto r = run_in_data({"-O", out});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_FALSE(contains(r.err, "out file")) << r.err;
    ASSERT_TRUE(fs::is_regular_file(out));
    EXPECT_FALSE(contains(test_support::read_file(out), "earlier"));
  }
  EXPECT_TRUE(fs::exists(data_ / "relative"));
}

TEST_F(Program, UnsafeDefaultDirectoryEndsWithTwoAndSaysWhy) {
  test_support::temp_dir_t elsewhere;
  fs::create_directory_symlink(elsewhere.path(), tmp_ / "vantu");
  const auto r = run({});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_TRUE(contains(r.err, "symbolic link")) << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A failed parse would give 4: the earlier 2 stays.
  EXPECT_EQ(2, run({"-c", "bogus"}).exit_code);
}

TEST_F(Program, LogDirectoryThatCannotBeMadeEndsWithTwo) {
  test_support::write_file(data_ / "file", "x");
  const auto r = run_in_data({"--log-dir", (data_ / "file" / "log").string()});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_TRUE(contains(r.err, (data_ / "file" / "log").string())) << r.err;
}

TEST_F(Program, TrimmingFollowsTheVerbosity) {
  const fs::path log = data_ / "log" / "vtupdater.log";
  fs::create_directories(log.parent_path());
  const auto sized_log = [&](uint64_t size) {
    test_support::write_file(log, "");
    fs::resize_file(log, size);
  };
  // Over the info limit by less than 5 MiB, without any header: emptied.
  sized_log(12 * k_mib);
  EXPECT_EQ(0, run_in_data({}).exit_code);
  EXPECT_LT(fs::file_size(log), 10000u);
  EXPECT_EQ(0u, data_log().find("\nUpdater version: "));

  // Warning has no limit.
  sized_log(12 * k_mib);
  EXPECT_EQ(0, run_in_data({"-v", "warning"}).exit_code);
  EXPECT_GT(fs::file_size(log), 12 * k_mib);

  // Over by 6 MiB: a new log.
  sized_log(16 * k_mib);
  EXPECT_EQ(0, run_in_data({}).exit_code);
  EXPECT_EQ(0u, data_log().find("\nUpdater version: "));
}

}  // namespace
