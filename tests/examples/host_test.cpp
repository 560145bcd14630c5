// The example host run as a program: it syncs the sample zone (from a
// directory and over nginx), runs the component's merged install script, and
// the target tree is checked file by file after a fresh install, after an
// update through a patch and after runs that find nothing new.
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dev-key.hpp"
#include "support/fifo-writer.hpp"
#include "support/file-tree.hpp"
#include "support/http-servers.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"
#include "tools/sample-zone/sample-zone.hpp"

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_file;

namespace {

const std::string k_host = VTUPD_BINARY_DIR "/examples/vtupd-example-host";

std::string install_script() { return read_file(VTUPD_SOURCE_DIR "/examples/install.lua"); }

// What the target must hold after installing the revision: its files below
// "common/" at the same places, and their folders.
std::map<std::string, std::string> expected_files(uint64_t revision) {
  std::map<std::string, std::string> files;
  for (const auto& f : sample_zone::revision_files(revision)) files[f.first.substr(7)] = f.second;
  return files;
}

std::set<std::string> expected_tree(uint64_t revision) {
  std::set<std::string> tree;
  for (const auto& f : expected_files(revision)) {
    tree.insert(f.first);
    for (fs::path p = fs::path(f.first).parent_path(); !p.empty(); p = p.parent_path())
      tree.insert(p.generic_string() + "/");
  }
  return tree;
}

enum class zone_kind_t { directory, nginx };

class example_host_test : public ::testing::TestWithParam<zone_kind_t> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_ = tmp_ / "zone";
    target_ = tmp_ / "target";
    fs::create_directories(zone_);
    if (GetParam() == zone_kind_t::nginx) {
      nginx_.reset(new test_support::nginx_server_t(zone_, tmp_.path()));
      REQUIRE_SERVER(nginx_->running(), nginx_->failure());
      address_ = "http://" + nginx_->address();
    } else {
      address_ = zone_.string();
    }
  }

  // The sample zone up to the revision, written over what the folder holds.
  void build_zone(uint64_t revision, const std::string& script_body) {
    zone_builder::build_zone(sample_zone::make(revision, test_support::dev_signed_script(script_body)), zone_);
  }

  test_support::program_result_t run_host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--repo",  (tmp_ / "repo").string(), "--version", "12",
                                     "--product", "suite", "--group", "base",
                                     "--target", target_.string(), "--log", (tmp_ / "host.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(address_);
    return test_support::run_program(k_host, args);
  }

  // The target holds exactly the revision's files with their contents, and
  // nothing placed for the script is left beside it.
  void expect_installed(uint64_t revision) {
    EXPECT_EQ(expected_tree(revision), test_support::tree(target_));
    for (const auto& f : expected_files(revision)) EXPECT_EQ(f.second, read_file(target_ / f.first)) << f.first;
    for (const std::string& name : test_support::tree(tmp_.path()))
      EXPECT_THAT(name, Not(HasSubstr(".placing-"))) << "left behind";
  }

  static std::string shown(const test_support::program_result_t& r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- out:\n" + r.out + "--- err:\n" + r.err;
  }

  test_support::temp_dir_t tmp_;
  fs::path zone_;
  fs::path target_;
  std::string address_;
  std::unique_ptr<test_support::nginx_server_t> nginx_;
};

TEST_P(example_host_test, installs_updates_through_a_patch_and_finds_nothing_new) {
  build_zone(1, install_script());
  auto r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("prepare_download 1/1 hello\n"));
  EXPECT_THAT(r.out, HasSubstr("download 100% "));
  EXPECT_THAT(r.out, HasSubstr("hello  new, revision 1: 3 file(s) to install (3 fetched, 0 patched, 0 reused), "
                               "0 to remove\n"));
  EXPECT_THAT(r.out, HasSubstr("  installed bin/hello\n"));
  EXPECT_THAT(r.out, HasSubstr("  installed share/notes.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("hello: revision 1 installed\n"));
  expect_installed(1);

  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("install script")));
  expect_installed(1);

  // Revision 2's program only through its patch from revision 1.
  build_zone(2, install_script());
  fs::remove(zone_ / "12/hello/2/common/bin/hello");
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  // The news file fetched, the program patched, the moved notes taken from
  // the repository, the old notes removed.
  EXPECT_THAT(r.out, HasSubstr("hello  revision 1 -> 2: 3 file(s) to install (1 fetched, 1 patched, 1 reused), "
                               "1 to remove\n"));
  EXPECT_THAT(r.out, HasSubstr("  removed   share/notes.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("  installed doc/notes.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("hello: revision 2 installed\n"));
  expect_installed(2);

  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
  expect_installed(2);
}

TEST_P(example_host_test, a_fresh_install_takes_the_newest_revision) {
  build_zone(2, install_script());
  const auto r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello  new, revision 2: 4 file(s) to install (4 fetched, 0 patched, 0 reused)"));
  expect_installed(2);
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_test, ::testing::Values(zone_kind_t::directory, zone_kind_t::nginx),
                         [](const ::testing::TestParamInfo<zone_kind_t>& info) {
                           return std::string(info.param == zone_kind_t::nginx ? "Nginx" : "Directory");
                         });

// Progress in a pipe over HTTP, where a file arrives block by block: a line
// at least every tenth of the download, with speed and time left, and a
// file continued from what an earlier run left counted whole to 100 %.
class example_host_http_test : public example_host_test {
 protected:
  // The sample zone of revision 1 with a large file beside its own.
  void build_zone_with(const std::string& big) {
    zone_builder::zone_t zone = sample_zone::make(1, test_support::dev_signed_script(install_script()));
    zone.versions[0].components[0].revisions[0].files.push_back({"common/share/big.bin", big});
    zone_builder::build_zone(zone, zone_);
  }

  static std::vector<std::string> download_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (line.compare(0, 9, "download ") == 0) lines.push_back(line);
    }
    return lines;
  }
  static int percent_of(const std::string& line) { return std::stoi(line.substr(9, 3)); }
};

TEST_P(example_host_http_test, a_pipe_gets_a_line_every_tenth_and_a_continued_file_counts_whole) {
  std::string big;
  for (uint64_t i = 0; big.size() < (4u << 20); ++i) {
    big += "block " + std::to_string(i * 104729) + " of the large file\n";
  }
  build_zone_with(big);

  auto r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  std::vector<std::string> lines = download_lines(r.out);
  ASSERT_GE(lines.size(), 11u) << r.out;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(percent_of(lines[i]) - percent_of(lines[i - 1]), 10) << lines[i - 1] << "\n" << lines[i];
    if (percent_of(lines[i]) > 0 && percent_of(lines[i]) < 100) {
      EXPECT_THAT(lines[i], ::testing::MatchesRegex("download +[0-9]+% .* of .*/s  [0-9]+:[0-9][0-9] left  .*"));
    }
  }
  EXPECT_THAT(lines.back(), ::testing::StartsWith("download 100% "));
  EXPECT_EQ(big, read_file(target_ / "share/big.bin"));

  // Another repository that holds the first third of the large file from a
  // stopped run: its transfer continues it, and the download ends whole.
  const fs::path repo = tmp_ / "repo-continued";
  const fs::path leftover = repo / ("12/hello/1/common/share/big.bin.cache;" +
                                    zone_builder::file_hash(zone_ / "12/hello/1/common/share/big.bin"));
  fs::create_directories(leftover.parent_path());
  test_support::write_file(leftover, big.substr(0, big.size() / 3));
  r = run_host({"--repo", repo.string(), "--target", (tmp_ / "target-continued").string()});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_FALSE(fs::exists(leftover)) << "the transfer did not use what the stopped run left";
  lines = download_lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  const std::string last = lines.back();
  EXPECT_THAT(last, ::testing::StartsWith("download 100% "));
  const size_t of = last.find(" of ");
  ASSERT_NE(std::string::npos, of) << last;
  EXPECT_EQ(last.substr(14, of - 14), last.substr(of + 4, of - 14)) << last;
  EXPECT_EQ(big, read_file(tmp_ / "target-continued/share/big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_http_test, ::testing::Values(zone_kind_t::nginx),
                         [](const ::testing::TestParamInfo<zone_kind_t>&) { return std::string("Nginx"); });

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

// Many components of many small files: into a pipe the components and the
// download still take a line at every tenth (or after a pause), not one
// each, and the download ends with one summary line.
TEST_P(example_host_test, a_pipe_gets_a_line_every_tenth_however_many_files) {
  const int components = 30, files = 10;
  zone_builder::zone_t zone;
  auto& version = zone.add_version("12", "1000");
  version.groups["base"] = 1000;
  zone_builder::product_t product;
  product.name = "suite";
  for (int c = 0; c < components; ++c) {
    const std::string name = "part" + std::to_string(c);
    product.components.push_back(name);
    auto& revision = version.add_component(name, "base").add_revision(1);
    for (int f = 0; f < files; ++f) {
      revision.files.push_back({"common/share/" + name + "/file" + std::to_string(f) + ".txt",
                                "file " + std::to_string(f) + " of " + name + "\n"});
    }
    revision.files.push_back({"script.lua", test_support::dev_signed_script(install_script())});
  }
  version.products.push_back(product);
  zone_builder::build_zone(zone, zone_);

  const auto started = std::chrono::steady_clock::now();
  const auto r = run_host();
  const auto pauses = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                          .count() / 3;
  ASSERT_EQ(0, r.exit_code) << shown(r);
  size_t stage_lines = 0, download_lines = 0, summaries = 0;
  std::string last_download;
  for (const std::string& line : lines_of(r.out)) {
    if (line.compare(0, 17, "prepare_download ") == 0) ++stage_lines;
    if (line.compare(0, 9, "download ") == 0) {
      ++download_lines;
      last_download = line;
      EXPECT_EQ(0u, summaries) << "a download line after the summary:\n" << r.out;
    }
    if (line.compare(0, 11, "downloaded ") == 0) {
      ++summaries;
      EXPECT_THAT(line, ::testing::MatchesRegex("downloaded 330 files, [0-9.]+ KiB in "
                                                "([0-9]+\\.[0-9]+ s|[0-9]+:[0-9][0-9]) \\(.* (B|KiB|MiB)/s\\)"));
    }
  }
  // The first and the last component, and one at each tenth between.
  EXPECT_GE(stage_lines, 2u) << r.out;
  EXPECT_LE(stage_lines, 11u + pauses) << r.out;
  EXPECT_GE(download_lines, 2u) << r.out;
  EXPECT_LE(download_lines, 11u + pauses) << r.out;
  EXPECT_THAT(last_download, ::testing::StartsWith("download 100% "));
  EXPECT_EQ(1u, summaries) << r.out;
  EXPECT_EQ("file 9 of part29\n", read_file(target_ / "share/part29/file9.txt"));
}

// The host on a terminal of its own: what it wrote, as the terminal got it.
struct terminal_run_t {
  int exit_code = -1;
  std::string screen;
};

terminal_run_t run_in_terminal(const std::vector<std::string>& args, unsigned short columns,
                               const char* columns_variable) {
  std::vector<std::string> argv_text{k_host};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "COLUMNS=", 8) != 0) env_text.push_back(*e);
  }
  if (columns_variable != nullptr) env_text.push_back(std::string("COLUMNS=") + columns_variable);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  int terminal = -1;
  terminal_run_t result;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) {
    result.screen = std::string("forkpty: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  char block[4096];
  for (;;) {
    const ssize_t n = read(terminal, block, sizeof block);
    if (n > 0) result.screen.append(block, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the host has closed its side
  }
  close(terminal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

class example_host_terminal_test : public example_host_test {};

// A progress line that is redrawn in place never reaches the last column
// of the terminal, whose width comes from COLUMNS or the terminal itself:
// a longer line would wrap and leave a stale line at every redraw. The
// file's name loses its start, so its end stays in view.
TEST_P(example_host_terminal_test, the_progress_line_fits_the_terminal) {
  const std::string long_name = "a-file-whose-name-is-longer-than-the-progress-line-has-room-for-"
                                "on-a-terminal-of-eighty-columns.txt";
  zone_builder::zone_t zone = sample_zone::make(1, test_support::dev_signed_script(install_script()));
  zone.versions[0].components[0].revisions[0].files.push_back({"common/share/" + long_name, "long\n"});
  zone_builder::build_zone(zone, zone_);
  const struct {
    unsigned short columns;
    const char* variable;
    size_t width;
  } cases[] = {{80, nullptr, 80}, {200, "50", 50}, {60, "", 60}};
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.columns) + " columns, COLUMNS=" + (c.variable ? c.variable : "(unset)");
    const fs::path target = tmp_ / ("target-" + std::to_string(c.width));
    const terminal_run_t r = run_in_terminal(
        {"--repo", (tmp_ / ("repo-" + std::to_string(c.width))).string(), "--version", "12", "--product", "suite",
         "--group", "base", "--target", target.string(), address_}, c.columns, c.variable);
    ASSERT_EQ(0, r.exit_code) << name << "\n" << r.screen;
    bool tail_shown = false;
    size_t start = 0;
    while (start <= r.screen.size()) {
      size_t end = r.screen.find_first_of("\r\n", start);
      if (end == std::string::npos) end = r.screen.size();
      std::string segment = r.screen.substr(start, end - start);
      start = end + 1;
      for (size_t k; (k = segment.find("\033[K")) != std::string::npos;) segment.erase(k, 3);
      // Lines printed once may wrap: only what is redrawn must fit.
      if (segment.compare(0, 9, "download ") != 0 && segment.compare(0, 17, "prepare_download ") != 0) continue;
      EXPECT_LT(segment.size(), c.width) << name << ": " << segment;
      const size_t cut = segment.rfind("...");
      if (cut != std::string::npos && segment.size() - cut > 8 &&
          long_name.size() >= segment.size() - cut - 3 &&
          long_name.compare(long_name.size() - (segment.size() - cut - 3), std::string::npos, segment, cut + 3,
                            std::string::npos) == 0)
        tail_shown = true;
    }
    EXPECT_TRUE(tail_shown) << name << "\n" << r.screen;
    EXPECT_THAT(r.screen, HasSubstr("\ndownloaded 5 files, ")) << name;
    EXPECT_EQ("long\n", read_file(target / "share" / long_name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_terminal_test, ::testing::Values(zone_kind_t::directory),
                         [](const ::testing::TestParamInfo<zone_kind_t>&) { return std::string("Directory"); });

class example_host_failure_test : public example_host_test {};

// A script that fails leaves nothing recorded: the next run tries again.
// Standard error gets the script's own error lines and the failure in one
// line; the interpreter's report with the Lua stack and the diagnostic go
// to the log.
TEST_P(example_host_failure_test, a_failing_script_fails_the_run_and_is_not_recorded) {
  build_zone(1, install_script() + "\nprint('[SCRIPT ERR]the sample complains on purpose')\n" +
                    "error('the sample install failed on purpose')\n");
  for (int run = 0; run < 2; ++run) {
    const auto r = run_host();
    EXPECT_EQ(1, r.exit_code) << shown(r);
    EXPECT_THAT(r.err, ::testing::MatchesRegex("  \\[ Script \\] the sample complains on purpose\n"
                                               "install script of hello failed: runtime error: hello install "
                                               "script:[0-9]+: the sample install failed on purpose\n"));
    EXPECT_THAT(r.out, HasSubstr("hello  new, revision 1"));
  }
  EXPECT_THAT(read_file(tmp_ / "target.installed"), Not(HasSubstr("hello")));
  const std::string log = read_file(tmp_ / "host.log");
  EXPECT_THAT(log, HasSubstr("[ Script ] Lua error <hello install script:"));
  EXPECT_THAT(log, HasSubstr("> stack:\n"));
  EXPECT_THAT(log, HasSubstr("Throw in function"));
}

// What the host prints of a loader error is its reason, never the throw
// location, the exception type or an internal file name.
void expect_clean_reason(const std::string& err) {
  for (const char* internal : {"Throw in function", ".cpp(", ".hpp(", "Dynamic exception type", ".cache;"})
    EXPECT_THAT(err, Not(HasSubstr(internal))) << err;
}

TEST_P(example_host_failure_test, errors_end_with_the_loaders_reason) {
  // A script segment whose signature does not match its bytes.
  const std::string forged = " " + test_support::dev_signed_script(install_script());
  zone_builder::build_zone(sample_zone::make(1, forged), zone_);
  auto r = run_host();
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("install script of hello failed: no install script: invalid sign for script"));
  expect_clean_reason(r.err);

  // A version the zone does not carry: the loader's code and description.
  build_zone(1, install_script());
  r = run_host({"--version", "13"});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("sync failed with code 6: specified version not exists in versions.xml\n"));
  expect_clean_reason(r.err);
  EXPECT_TRUE(test_support::tree(target_).empty());

  // The system's text of an errno, not its number.
  const fs::path repo = tmp_ / "repo-with-a-folder-for-a-lock";
  fs::create_directories(repo / "repository.lock");
  r = run_host({"--repo", repo.string()});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_EQ("vtupd-example-host: sync failed with code 20: cannot open the repository lock: " +
                (repo / "repository.lock").string() + ": Is a directory\n",
            r.err);

  // Zone folders without a zone in them.
  fs::create_directories(tmp_ / "empty");
  for (const fs::path& nowhere : {tmp_ / "nowhere", tmp_ / "empty"}) {
    address_ = nowhere.string();
    r = run_host();
    EXPECT_EQ(1, r.exit_code) << shown(r);
    EXPECT_THAT(r.err, HasSubstr("no zone at " + nowhere.string() + ": ")) << nowhere;
    expect_clean_reason(r.err);
  }
}

// A mistyped product is no "no new updates": the zone says it has none such,
// fresh or over an installed target, and the record of what is installed
// stays as it was.
TEST_P(example_host_failure_test, a_product_the_zone_does_not_offer_is_named) {
  build_zone(1, install_script());
  auto r = run_host({"--product", "suit"});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("the zone offers no product \"suit\" in version 12\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("no new updates")));

  r = run_host();
  ASSERT_EQ(0, r.exit_code) << shown(r);
  const std::string recorded = read_file(tmp_ / "target.installed");
  build_zone(2, install_script());
  r = run_host({"--product", "suit"});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("the zone offers no product \"suit\""));
  EXPECT_EQ(recorded, read_file(tmp_ / "target.installed"));
  expect_installed(1);
}

// A state file that cannot be written fails the run before it installs.
TEST_P(example_host_failure_test, an_unwritable_state_file_fails_before_anything_is_installed) {
  build_zone(1, install_script());
  const std::string state = (tmp_ / "no-such-folder" / "state").string();
  const auto r = run_host({"--state", state});
  EXPECT_EQ(1, r.exit_code) << shown(r);
  EXPECT_THAT(r.err, HasSubstr("cannot write the state file " + state + ": No such file or directory"));
  EXPECT_THAT(r.out, Not(HasSubstr("install script")));
  EXPECT_TRUE(test_support::tree(target_).empty());
}

// Every wrong command line names what is wrong, then the usage; the group
// is required, since without it a later revision is never seen.
TEST(example_host_command_line_test, a_bad_command_line_names_its_fault) {
  const std::vector<std::string> full = {"--repo", "r", "--version", "12", "--product", "suite",
                                         "--group", "base", "--target", "t"};
  auto without = [&](const std::string& option) {
    std::vector<std::string> args;
    for (size_t i = 0; i < full.size(); i += 2) {
      if (full[i] != option) args.insert(args.end(), {full[i], full[i + 1]});
    }
    args.push_back("zone");
    return args;
  };
  std::vector<std::string> with_bad_option = full;
  with_bad_option.insert(with_bad_option.end(), {"--grup", "base", "zone"});
  std::vector<std::string> no_zone = full;
  auto with_zone = [&](const std::string& zone) {
    std::vector<std::string> args = full;
    args.insert(args.end(), {"zone", zone});
    return args;
  };
  std::vector<std::string> empty_value = full;
  empty_value[1] = "";
  const struct {
    std::vector<std::string> args;
    std::string fault;
  } cases[] = {
      {without("--group"), "missing --group"},
      {without("--repo"), "missing --repo"},
      {without("--version"), "missing --version"},
      {without("--product"), "missing --product"},
      {without("--target"), "missing --target"},
      {with_bad_option, "unknown option --grup"},
      {no_zone, "no zone given"},
      {empty_value, "option --repo needs a value"},
      {{"--repo", "r", "zone", "--log"}, "option --log needs a value"},
      {with_zone("https://127.0.0.1:1/zone"),
       "zone https://127.0.0.1:1/zone: https:// is not supported (a zone is http://HOST[:PORT][/PATH], "
       "file://DIR or a directory)"},
      {with_zone("ftp://user:secret@127.0.0.1/zone"),
       "zone ftp://***@127.0.0.1/zone: ftp:// is not supported (a zone is http://HOST[:PORT][/PATH], "
       "file://DIR or a directory)"},
  };
  for (const auto& c : cases) {
    const auto r = test_support::run_program(k_host, c.args);
    EXPECT_EQ(2, r.exit_code) << c.fault;
    EXPECT_THAT(r.err, HasSubstr("vtupd-example-host: " + c.fault + "\nusage: vtupd-example-host --repo DIR"))
        << c.fault;
    EXPECT_THAT(r.err, HasSubstr("--product NAME --group GROUP\n")) << c.fault;
  }
}

// A first zone whose versions.xml never ends is given up at the document
// size cap, and the next zone serves the run.
TEST_P(example_host_failure_test, an_endless_zone_document_sends_the_run_to_the_next_zone) {
  build_zone(1, install_script());
  fs::create_directories(tmp_ / "endless");
  fs::create_directories(tmp_ / "endless-work");
  test_support::fault_server_t endless(tmp_ / "endless", tmp_ / "endless-work");
  ASSERT_TRUE(endless.running()) << endless.failure();
  endless.set_rules("{\"/versions.xml\": {\"kind\": \"endless\"}}");
  const auto r = run_host({"http://" + endless.address()});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("hello: revision 1 installed\n"));
  expect_installed(1);
  EXPECT_THAT(read_file(tmp_ / "host.log"), HasSubstr("zone document versions.xml is larger than "));
}

// Files and folders that another user could have prepared, in a folder open
// to all with the sticky bit (as /tmp is).
class example_host_local_files_test : public example_host_test {
 protected:
  void SetUp() override {
    example_host_test::SetUp();
    if (IsSkipped()) return;
    shared_ = tmp_ / "shared";
    outside_ = tmp_ / "outside";
    build_zone(1, install_script());
  }
  // A fresh shared folder, a victim file and an empty folder outside.
  void lay_out() {
    fs::remove_all(shared_);
    fs::remove_all(outside_);
    fs::remove_all(target_);
    fs::remove(tmp_ / "target.installed");
    fs::create_directories(shared_);
    ASSERT_EQ(0, ::chmod(shared_.c_str(), 01777));
    fs::create_directories(outside_);
    test_support::write_file(victim(), "victim\n");
  }
  fs::path victim() const { return tmp_ / "victim"; }
  // Nothing reached the victim, the folder outside or the target.
  void expect_untouched() {
    EXPECT_EQ("victim\n", read_file(victim()));
    EXPECT_TRUE(fs::is_empty(outside_)) << *fs::directory_iterator(outside_);
    EXPECT_TRUE(!fs::exists(target_) || test_support::tree(target_).empty());
  }

  fs::path shared_;
  fs::path outside_;
};

// --log and --state name files as the person wishes: a link, a FIFO (the run
// must not block on it) or a file of another user there is refused in one
// line that names it, and nothing is written through it.
TEST_P(example_host_local_files_test, a_named_log_or_state_that_is_not_the_users_own_is_refused) {
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be made by this user
    const char* reason;
  } plants[] = {
      {"link", [&](const fs::path& at) { fs::create_symlink(victim(), at); return true; }, "is a symbolic link"},
      {"FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666) == 0; }, "is not a regular file"},
      {"another user's file",
       [](const fs::path& at) {
         test_support::write_file(at, "theirs\n");
         return ::chown(at.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  std::string not_made;
  for (const char* option : {"--log", "--state"}) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(option) + " " + p.name);
      lay_out();
      const fs::path file = shared_ / "file";
      if (!p.plant(file)) {
        not_made += std::string(" ") + p.name;
        continue;
      }
      test_support::program_result_t r;
      {
        // An open that blocked on the FIFO, either way, is let through.
        const test_support::fifo_reader_t reader(file);
        const test_support::fifo_writer_t writer(file);
        r = run_host({option, file.string()});
      }
      EXPECT_EQ(1, r.exit_code) << shown(r);
      const std::string role = std::string(option) == "--log" ? "log" : "state";
      EXPECT_EQ("vtupd-example-host: the " + role + " file " + file.string() + " " + p.reason +
                    "; refusing to use it\n",
                r.err);
      expect_untouched();
      if (fs::symlink_status(file).type() == fs::regular_file) {
        EXPECT_EQ("theirs\n", read_file(file));
      }
    }
  }
  if (!not_made.empty()) GTEST_SKIP() << "cannot plant without privileges:" << not_made;
}

// What the rule must still take: a log of the user's own that holds earlier
// runs, and a state file named relative to the working folder.
TEST_P(example_host_local_files_test, a_log_and_state_of_the_users_own_are_taken) {
  lay_out();
  const fs::path log = shared_ / "host.log";
  test_support::write_file(log, "an earlier run\n");
  const std::string state = fs::relative(shared_ / "state", fs::current_path()).string();
  ASSERT_TRUE(fs::path(state).is_relative());
  auto r = run_host({"--log", log.string(), "--state", state});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_EQ(0u, read_file(log).find("an earlier run\n"));
  EXPECT_GT(read_file(log).size(), std::string("an earlier run\n").size());
  EXPECT_THAT(read_file(shared_ / "state"), HasSubstr("hello 1 "));
  expect_installed(1);
  r = run_host({"--log", log.string(), "--state", state});
  ASSERT_EQ(0, r.exit_code) << shown(r);
  EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
}

// The repository and every folder the engine enters below it: not a link,
// the user's own, not writable by all. Anything else fails with code 20 and
// the folder and the reason, before anything is written through it.
TEST_P(example_host_local_files_test, a_repository_that_another_user_could_change_is_refused) {
  const fs::path repo = shared_ / "repo";
  const auto own_repo = [&] { fs::create_directories(repo); };
  const struct {
    const char* name;
    std::function<bool()> plant;  // false: cannot be made by this user
    fs::path refused;
    const char* reason;
  } cases[] = {
      {"open to all", [&] { own_repo(); return ::chmod(repo.c_str(), 0777) == 0; }, repo,
       "is writable by all users"},
      // As another user prepares it for a victim: open to all, with the
      // version folder a link to a folder of the victim's.
      {"another user's, with a planted link",
       [&] {
         own_repo();
         fs::create_directory_symlink(outside_, repo / "12");
         return ::chmod(repo.c_str(), 0777) == 0 && ::lchown(repo.c_str(), 65534, 65534) == 0;
       },
       repo, "belongs to another user"},
      {"a link", [&] { fs::create_directory_symlink(outside_, repo); return true; }, repo, "is a symbolic link"},
      {"the version folder a link",
       [&] {
         own_repo();
         fs::create_directory_symlink(outside_, repo / "12");
         return true;
       },
       repo / "12", "is a symbolic link"},
      {"a component folder of another user",
       [&] {
         fs::create_directories(repo / "12" / "hello");
         return ::chown((repo / "12" / "hello").c_str(), 65534, 65534) == 0;
       },
       repo / "12" / "hello", "belongs to another user"},
      {"the revision folder a link",
       [&] {
         fs::create_directories(repo / "12" / "hello");
         fs::create_directory_symlink(outside_, repo / "12" / "hello" / "1");
         return true;
       },
       repo / "12" / "hello" / "1", "is a symbolic link"},
      {"a folder of the revision's files a link",
       [&] {
         fs::create_directories(repo / "12" / "hello" / "1");
         fs::create_directory_symlink(outside_, repo / "12" / "hello" / "1" / "common");
         return true;
       },
       repo / "12" / "hello" / "1" / "common", "is a symbolic link"},
  };
  std::string not_made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    if (!c.plant()) {
      not_made += std::string(" ") + c.name;
      continue;
    }
    const auto r = run_host({"--repo", repo.string()});
    EXPECT_EQ(1, r.exit_code) << shown(r);
    EXPECT_THAT(r.err, HasSubstr("sync failed with code 20: the repository folder " + c.refused.string() + " " +
                                 c.reason + "; refusing to use it"));
    expect_clean_reason(r.err);
    expect_untouched();
  }
  if (!not_made.empty()) GTEST_SKIP() << "cannot plant without privileges:" << not_made;
}

// What the rule must still take: a repository of the user's own, owner-only
// or readable by all, in a folder open to all (the rule stops at the
// repository), and one named relative to the working folder.
TEST_P(example_host_local_files_test, a_repository_of_the_users_own_is_taken) {
  const struct {
    const char* name;
    std::string repo;
    unsigned mode;
  } cases[] = {
      {"owner-only", (shared_ / "private").string(), 0700},
      {"readable by all", (shared_ / "readable").string(), 0755},
      {"relative", fs::relative(shared_ / "relative", fs::current_path()).string(), 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    fs::create_directories(c.repo);
    ASSERT_EQ(0, ::chmod(c.repo.c_str(), c.mode));
    auto r = run_host({"--repo", c.repo});
    ASSERT_EQ(0, r.exit_code) << shown(r);
    expect_installed(1);
    EXPECT_TRUE(fs::is_regular_file(fs::path(c.repo) / "12" / "hello" / "1" / "common" / "bin" / "hello"));
    r = run_host({"--repo", c.repo});
    ASSERT_EQ(0, r.exit_code) << shown(r);
    EXPECT_THAT(r.out, HasSubstr("no new updates\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, example_host_local_files_test,
                         ::testing::Values(zone_kind_t::directory, zone_kind_t::nginx),
                         [](const ::testing::TestParamInfo<zone_kind_t>& info) {
                           return std::string(info.param == zone_kind_t::nginx ? "Nginx" : "Directory");
                         });

INSTANTIATE_TEST_SUITE_P(Zones, example_host_failure_test, ::testing::Values(zone_kind_t::directory),
                         [](const ::testing::TestParamInfo<zone_kind_t>&) { return std::string("Directory"); });

}  // namespace
