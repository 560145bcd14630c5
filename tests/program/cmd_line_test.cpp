#include "program/cmd-line.hpp"

#include <cstdlib>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include "support/error-text.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

typedef std::vector<std::string> args_t;

// The description of a parse failure: the tag of our own errors, the message
// of the option library's.
using test_support::error_text;

struct parse_case_t {
  args_t args;
  const char* error;  // a part of the failure's text; null when the parse succeeds
  std::function<void(const cmd_params_t&)> check;
  // The failure is the option library's, passed on as it raised it; `error`
  // is then the option its message names, whatever the library's wording.
  bool from_option_library = false;
};

TEST(CmdLine, OptionTable) {
  typedef const cmd_params_t& P;
  const parse_case_t cases[] = {
      {{}, nullptr,
       [](P p) {
         EXPECT_EQ("update", p.command());
         EXPECT_EQ(4, p.level());
         EXPECT_EQ("INFO", p.verbosity());
         EXPECT_EQ("vtupdater.log", p.log_file());
         EXPECT_EQ("yes", p.update().selfrestart);
         EXPECT_EQ("normal", p.update().type);
         EXPECT_EQ("", p.out_file());
         EXPECT_FALSE(p.help());
       }},
      {{"--help"}, nullptr, [](P p) { EXPECT_TRUE(p.help()); }},
      {{"-c", "EXEC", "--script", "a.lua", "-f", "main", "x=1", "y=2", "z=3"}, nullptr,
       [](P p) {
         EXPECT_EQ("EXEC", p.command());
         EXPECT_EQ("a.lua", p.script());
         EXPECT_EQ("main", p.func());
         EXPECT_EQ(args_t({"x=1", "y=2", "z=3"}), p.exec().params);
         EXPECT_EQ(args_t({"x=1", "y=2", "z=3"}), p.script_params());
         // "--script" names exec's option, not a prefix of scripts-dir.
         EXPECT_EQ(p.repo_dir(), p.scripts_dir());
       }},
      {{"-c", "exec", "-s", "a.lua", "-p", "k=v", "-l"}, nullptr,
       [](P p) {
         EXPECT_EQ(args_t({"k=v"}), p.script_params());
         EXPECT_TRUE(p.progress_to_console());
       }},
      {{"--script", "a.lua"}, "--script", nullptr, true},
      {{"-c", "exec", "-s", "a", "-s", "b"}, "--script", nullptr, true},
      {{"-c", "exec", "--script"}, "--script", nullptr, true},
      {{"-c", "exec", "--scr", "a"}, "Ambiguous option", nullptr},
      // A prefix is matched against the options of the command given.
      {{"-c", "download-file", "--pa", "x", "-w", "/dst", "f"}, nullptr,
       [](P p) { EXPECT_EQ("x", p.update().password); }},
      {{"-c", "update", "--pa", "x"}, "Ambiguous option", nullptr},
      {{"--ver", "debug", "--e"}, nullptr,
       [](P p) {
         EXPECT_EQ(6, p.level());
         EXPECT_TRUE(p.enable_runcopy());
       }},
      {{"-c", "getcomponents", "--ver", "1"}, "Ambiguous option", nullptr},
      {{"--s"}, "Parsing command line failed", nullptr},
      {{"--comm", "getrevisions", "--vers", "1", "--comp", "core"}, nullptr,
       [](P p) { EXPECT_EQ("core", p.grev().component); }},
      {{"-c", "getrevisions"}, "version not specified", nullptr},
      {{"-c", "getrevisions", "-s", "1.0"}, "component not specified", nullptr},
      {{"-c", "getrevisions", "-s", "1.0", "-n", "core"}, nullptr,
       [](P p) {
         EXPECT_EQ("1.0", p.grev().version);
         EXPECT_EQ("core", p.grev().component);
       }},
      {{"-c", "getcomponents"}, "version not specified", nullptr},
      {{"-c", "getcomponents", "-s", "2", "-p", "suite"}, nullptr,
       [](P p) { EXPECT_EQ("suite", p.gcomp().product); }},
      {{"-c", "getversions"}, nullptr, nullptr},
      {{"-c", "add-product"}, "version not specified", nullptr},
      {{"-c", "add-product", "-s", "1"}, "product not specified", nullptr},
      {{"-c", "add-product", "-s", "1", "-p", "x"}, "product path not specified or incorrect ", nullptr},
      {{"-c", "add-product", "-M", "-p", "x", "-e", "c1", "-e", "c2"}, nullptr,
       [](P p) {
         EXPECT_TRUE(p.add_product().merge);
         EXPECT_EQ(args_t({"c1", "c2"}), p.add_product().excludes);
       }},
      {{"-c", "download-file"}, "Destination file path not specified", nullptr},
      {{"-c", "download-file", "-w", "/dst"}, "Files not specified", nullptr},
      {{"-c", "download-file", "-w", "/dst", "a", "-f", "b"}, nullptr,
       [](P p) { EXPECT_EQ(args_t({"a", "b"}), p.download_file().files); }},
      {{"-c", "download", "-s", "1", "-p", "a", "--zones", "z.xml", "-g", "h:1", "-u", "me", "-k", "pw", "-e", "cp"},
       nullptr,
       [](P p) {
         EXPECT_EQ("1", p.add_product().version);
         EXPECT_EQ(args_t({"a"}), p.update().products);
         EXPECT_EQ("z.xml", p.download().zones);
         EXPECT_EQ("h:1", p.update().proxy);
         EXPECT_EQ("me", p.update().user);
         EXPECT_EQ("pw", p.update().password);
         EXPECT_EQ("cp", p.update().cpass);
       }},
      {{"-c", "Bogus"}, "Unknown action specified", nullptr},
      {{"-c", "update", "-p", "a", "--product", "b", "c1", "c2", "-z", "z1", "-z", "z2"}, nullptr,
       [](P p) {
         EXPECT_EQ(args_t({"a", "b"}), p.update().products);
         EXPECT_EQ(args_t({"c1", "c2"}), p.update().components);
         EXPECT_EQ(args_t({"z1", "z2"}), p.zones());
       }},
      {{"-c", "postupdate", "--selfrestart", "no", "--type", "reset-all", "-S"}, nullptr,
       [](P p) {
         EXPECT_EQ("no", p.update().selfrestart);
         EXPECT_EQ("reset-all", p.update().type);
         EXPECT_TRUE(p.update().synchronization);
       }},
      {{"-c", "uninstall", "-k", "pw"}, "-k", nullptr, true},
      {{"-c", "install", "-e", "comp"}, nullptr,
       [](P p) {
         EXPECT_TRUE(p.update().add_to_exclude);
         EXPECT_EQ(args_t({"comp"}), p.update().components);
       }},
      {{"-c", "update-info", "-a"}, nullptr, [](P p) { EXPECT_TRUE(p.update().all); }},
      {{"-c", "update", "-a"}, "-a", nullptr, true},
      {{"-c", "getconfig", "-A", "-E"}, nullptr,
       [](P p) {
         EXPECT_TRUE(p.getinstalled_all());
         EXPECT_TRUE(p.getinstalled_extension());
       }},
      {{"-c", "repodb", "--check-hash", "-e"}, nullptr,
       [](P p) {
         EXPECT_TRUE(p.update().check_hash);
         EXPECT_TRUE(p.update().extract);
       }},
      {{"-c", "clean-components", "--param", "a=b"}, nullptr,
       [](P p) { EXPECT_EQ(args_t({"a=b"}), p.script_params()); }},
      {{"-c", "exec", "extra"}, nullptr, [](P p) { EXPECT_EQ(args_t({"extra"}), p.exec().params); }},
      // Too many positional arguments: a failure of the option library, which names no option.
      {{"-c", "getversions", "extra"}, "", nullptr, true},
      {{"-v", "a", "-v", "b"}, "Parsing command line failed", nullptr},
      {{"--verb", "debug", "-O", "/x/out", "-i", "--instsrv", "--silent", "--enable-runcopy", "-t"}, nullptr,
       [](P p) {
         EXPECT_EQ(6, p.level());
         EXPECT_EQ("/x/out", p.out_file());
         EXPECT_TRUE(p.interactive() && p.instsrv() && p.silent() && p.enable_runcopy() && p.trace());
       }},
  };
  for (const parse_case_t& c : cases) {
    test_support::temp_dir_t dir;
    args_t args = c.args;
    args.insert(args.end(), {"-d", dir.str()});
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    cmd_params_t p;
    try {
      p.parse(args);
      EXPECT_EQ(nullptr, c.error) << line;
      if (c.check) c.check(p);
    } catch (const std::exception& e) {
      EXPECT_NE(nullptr, c.error) << line << ": " << error_text(e);
      if (c.error) {
        EXPECT_NE(std::string::npos, error_text(e).find(c.error)) << line << ": " << error_text(e);
        EXPECT_EQ(c.from_option_library, dynamic_cast<const boost::program_options::error*>(&e) != nullptr)
            << line << ": " << error_text(e);
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "in row: " << line;
      return;
    }
  }
}

TEST(CmdLine, LevelNames) {
  const struct {
    const char* name;
    int level;
  } cases[] = {{"NONE", 0}, {"none", 0}, {"ERROR", 2}, {"Warning", 3}, {"info", 4},
               {"DEBUG_SHORT", 5}, {"debug", 6}, {"chatty", 4}, {"", 4}, {"ALWAYS", 4}};
  for (const auto& c : cases) EXPECT_EQ(c.level, log_level_from_name(c.name)) << c.name;
}

TEST(CmdLine, ExplicitDirectories) {
  test_support::temp_dir_t dir;
  cmd_params_t p;
  p.parse(args_t{"-d", dir.str(), "--log-dir", (dir / "logs").string(), "-r", (dir / "r").string()});
  EXPECT_EQ(dir.path(), p.data_dir());
  EXPECT_EQ(dir / "logs", p.log_dir());
  EXPECT_EQ(dir / "tmp", p.tmp_dir());
  EXPECT_EQ(dir / "r", p.repo_dir());
  EXPECT_EQ(dir / "r", p.scripts_dir());
  for (const fs::path& d : {dir / "logs", dir / "tmp", dir / "r"}) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_FALSE(fs::exists(dir / "log"));
}

TEST(CmdLine, FailedParseKeepsTheDirectoriesItNamed) {
  const args_t failing[] = {
      {"-c", "getrevisions"},          // validation
      {"-c", "update", "--bogus"},     // second pass
      {"-v", "info", "--verbosity", "debug"},  // first pass
      {"--verbosity"},                 // first pass, value missing
  };
  for (const args_t& f : failing) {
    test_support::temp_dir_t dir;
    args_t args = {"--log-dir", (dir / "logs").string(), "-d", dir.str()};
    args.insert(args.end(), f.begin(), f.end());
    cmd_params_t p;
    EXPECT_ANY_THROW(p.parse(args)) << f[0];
    p.set_default_dirs();
    EXPECT_EQ(dir / "logs", p.log_dir()) << f.back();
    EXPECT_EQ(dir.path(), p.data_dir()) << f.back();
  }
}

// The default data directory lies below the temporary directory named by TMPDIR.
class DefaultDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  static unsigned mode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::string refusal(const args_t& args) {
    cmd_params_t p;
    try {
      p.parse(args);
    } catch (const srv_error& e) {
      return common::error_description(e);
    }
    return "accepted";
  }
  test_support::temp_dir_t tmp_;
  test_support::temp_dir_t elsewhere_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(DefaultDirs, MadeOwnerOnly) {
  cmd_params_t p;
  p.parse(args_t{});
  const fs::path data = tmp_ / "vantu" / "updater";
  EXPECT_EQ(data, p.data_dir());
  EXPECT_EQ(data / "log", p.log_dir());
  EXPECT_EQ(data / "tmp", p.tmp_dir());
  EXPECT_EQ(data / "repo", p.repo_dir());
  EXPECT_EQ(p.repo_dir(), p.scripts_dir());
  for (const fs::path& d : {tmp_ / "vantu", data, data / "log", data / "tmp", data / "repo"}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(0700u, mode(d) & 0777) << d;
  }
}

// Ours but open to others (made by an older run or another program): made
// owner-only before use; a directory the caller named is left as it is.
TEST_F(DefaultDirs, OpenDirectoriesOfOursAreMadeOwnerOnly) {
  const fs::path data = tmp_ / "vantu" / "updater";
  const fs::path dirs[] = {tmp_ / "vantu", data, data / "log", data / "tmp", data / "repo"};
  for (const fs::path& d : dirs) {
    fs::create_directories(d);
    ASSERT_EQ(0, ::chmod(d.c_str(), 0777)) << d;
  }
  ASSERT_EQ(0, ::chmod((data / "repo").c_str(), 01775));
  EXPECT_EQ("accepted", refusal({}));
  for (const fs::path& d : dirs) EXPECT_EQ(0700u, mode(d)) << d;

  const fs::path named = elsewhere_ / "log";
  fs::create_directories(named);
  ASSERT_EQ(0, ::chmod(named.c_str(), 0777));
  EXPECT_EQ("accepted", refusal({"--log-dir", named.string()}));
  EXPECT_EQ(0777u, mode(named));
}

TEST_F(DefaultDirs, SymbolicLinkIsRefused) {
  fs::create_directory_symlink(elsewhere_.path(), tmp_ / "vantu");
  EXPECT_NE(std::string::npos, refusal({}).find("symbolic link"));
  EXPECT_FALSE(fs::exists(elsewhere_ / "updater"));

  // The same link named on the command line is the caller's choice.
  EXPECT_EQ("accepted", refusal({"-d", (tmp_ / "vantu").string()}));
}

TEST_F(DefaultDirs, DirectoryOfAnotherUserIsRefused) {
  fs::create_directories(tmp_ / "vantu" / "updater" / "log");
  if (::chown((tmp_ / "vantu" / "updater" / "log").c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a directory away without privileges";
  }
  EXPECT_NE(std::string::npos, refusal({}).find("another user"));
  EXPECT_EQ("accepted", refusal({"--log-dir", (tmp_ / "vantu" / "updater" / "log").string()}));
}

TEST(CmdLine, MaskedSecrets) {
  const struct {
    args_t args;
    const char* text;
  } cases[] = {
      {{"-c", "update", "--password", "S", "-p", "prod"}, "-c update --password *** -p prod "},
      {{"--password=S"}, "--password=*** "},
      {{"-kS"}, "-k*** "},
      {{"-k", "S"}, "-k *** "},
      {{"--pass", "S"}, "--pass *** "},
      {{"--pas=S"}, "--pas=*** "},
      {{"--cpass", "S", "--cp=T", "-eU"}, "--cpass *** --cp=*** -e*** "},
      {{"-lkS"}, "-lk*** "},
      {{"-k", "-"}, "-k *** "},
      {{"--password", "S", "--password", "T"}, "--password *** --password *** "},
      {{"-c", "download", "-kS", "-e", "T"}, "-c download -k*** -e *** "},
      {{"-c", "download-file", "--passw", "S"}, "-c download-file --passw *** "},
      {{"-c", "update", "--pa", "S"}, "-c update --pa *** "},
      {{"-c", "install", "-e", "comp"}, "-c install -e comp "},
      {{"-c", "add-product", "-e", "comp"}, "-c add-product -e comp "},
      {{"-c", "exec", "-k", "S"}, "-c exec -k *** "},
      {{"-c", "bogus", "--password", "S", "-lkT"}, "-c bogus --password *** -lk*** "},
      {{"-v", "a", "-v", "b", "-kS"}, "-v a -v b -k*** "},
      {{"--password", "-d", "x"}, "--password -d x "},
      // The parser takes any next token but a known short option as the value.
      {{"--password", "-q"}, "--password *** "},
      {{"-k", "--trace", "-v", "info"}, "-k *** -v info "},
      {{"-c", "exec", "--password", "-S", "-s", "a.lua"}, "-c exec --password *** -s a.lua "},
      {{"-c", "bogus", "-k", "-S"}, "-c bogus -k *** "},
      {{"-c", "download-file", "--pa", "S"}, "-c download-file --pa *** "},
      {{"-c", "update", "--", "-k", "comp"}, "-c update -- -k comp "},
      // Addresses keep everything but their user information.
      {{"-c", "update", "--proxy", "http://pu:S@h:1"}, "-c update --proxy http://***@h:1 "},
      {{"-c", "update", "--proxy=pu:S@h:1"}, "-c update --proxy=***@h:1 "},
      {{"-c", "update", "-gpu:S@h:1", "-z", "http://zu:T@h/p"}, "-c update -g***@h:1 -z http://***@h/p "},
      {{"-c", "update", "--prox", "pu:S@h"}, "-c update --prox ***@h "},
      {{"-c", "bogus", "--proxy", "pu:S@h", "-g", "pu:T@h"}, "-c bogus --proxy ***@h -g ***@h "},
      {{"-c", "exec", "-s", "a.lua", "url=http://u:S@h/x", "mail=a@b"},
       "-c exec -s a.lua url=http://***@h/x mail=a@b "},
      {{"-c", "update", "--", "http://u:S@h"}, "-c update -- http://***@h "},
      {{"-c", "update", "--proxy", "h:3128"}, "-c update --proxy h:3128 "},
      // A password holding "/", "?" or "#" is masked through the last "@".
      {{"-c", "update", "-z", "http://zb:s2/secret@host/zA"}, "-c update -z http://***@host/zA "},
      // A password that holds "://", with a scheme and without one.
      {{"-c", "update", "-z", "http://U:PA://SECRET@host/zA"}, "-c update -z http://***@host/zA "},
      {{"-c", "update", "--proxy", "U:PA://SECRET@h:1"}, "-c update --proxy ***@h:1 "},
      {{"-c", "update", "--proxy=http://U:PA://SECRET@h:1"}, "-c update --proxy=http://***@h:1 "},
      {{"-c", "update", "--proxy=http://pu:s?x#y@h:1", "-z", "http://zb:s2#secret@host/zA"},
       "-c update --proxy=http://***@h:1 -z http://***@host/zA "},
      {{"-c", "update", "-g", "pu:s2/secret@h:3128"}, "-c update -g ***@h:3128 "},
      // Each name that can hold a secret alone on a line without "://".
      {{"-g", "user:SECRET@proxy:3128"}, "-g ***@proxy:3128 "},
      {{"-lgu:S@h:1"}, "-lg***@h:1 "},
      {{"-c", "update", "-eS"}, "-c update -e*** "},
      {{"--cp", "S"}, "--cp *** "},
      {{"--pr=u:S@h"}, "--pr=***@h "},
      // Names that stand for a secret only in a form of their own.
      {{"--k", "S"}, "--k *** "},
      {{"-ik", "S"}, "-ik *** "},
      {{"---k", "S"}, "---k *** "},
      // "--" taken as the value of -v ends no options.
      {{"-v", "--", "-kS"}, "-v -- -k*** "},
      {{"-c", "exec", "-s", "a.lua", "-d", "dir", "-v", "debug", "x=y"}, "-c exec -s a.lua -d dir -v debug x=y "},
  };
  for (const auto& c : cases) {
    args_t args = {"vtupdater"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(std::string("vtupdater ") + c.text, masked_command_line(args));
  }
}

TEST(CmdLine, UsageShowsTheGroupsInOrder) {
  const std::string usage = cmd_params_t().usage_text();
  const char* const captions[] = {
      "Common options:", "update command specific options:", "exec command specific options:",
      "getcomponents command specific options:", "getrevisions command specific options:",
      "install command specific options:", "uninstall command specific options:",
      "download command specific options:", "add product from products.xml:",
      "getinstalled command specific options:", "Download file(s):", "Removing components not owned products:"};
  size_t at = 0;
  for (const char* caption : captions) {
    const size_t found = usage.find(caption, at);
    EXPECT_NE(std::string::npos, found) << caption;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(std::string::npos, usage.find("Create file repodb.xml"));
  EXPECT_EQ(std::string::npos, usage.find("Download full zone."));
  EXPECT_NE(std::string::npos, usage.find("-c [ --command ] arg (=update)"));
}

}  // namespace
