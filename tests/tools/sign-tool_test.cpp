// The signing tool run as a program: what it refuses to sign (with a one-line
// reason and exit code 1, leaving every file as it was) and how it answers a
// bad command line.
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sign.hpp"
#include "support/dev-key.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

namespace {

const std::string k_tool = VTUPD_BINARY_DIR "/tools/vtupd-sign";
const std::string k_program = VTUPD_BINARY_DIR "/vtupdater";
const std::string k_key = VTUPD_TESTS_DIR "/keys/dev-private.key";

// A refusal: exit code 1 and one line on standard error that names the file
// and says why.
void expect_refused(const test_support::program_result_t& r, const std::string& file, const std::string& why) {
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(0u, r.err.find("vtupd-sign: " + file + ": ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr(why));
  EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
  EXPECT_EQ("", r.out);
}

TEST(SignTool, ZoneDocumentsThatCanNeverVerifyAreRefused) {
  struct row_t {
    const char* xml;
    const char* why;
  };
  const row_t rows[] = {
      {"<versions xmlns=\"urn:x\"><version name=\"12\"/></versions>", "a namespace"},
      {"<versions xmlns:p=\"urn:x\"><version p:name=\"12\"/></versions>", "a namespace"},
      {"<!DOCTYPE versions><versions><version name=\"12\"/></versions>", "a DTD"},
      {"<!DOCTYPE versions [<!ENTITY v \"12\">]><versions><version name=\"&v;\"/></versions>", "a DTD"},
      {"<versions><version name=\"12;13\"/></versions>", "a ';' in an attribute value"},
      {"<sign value=\"\"/>", "a root element named sign"},
      // Not XML at all: the parser's reason.
      {"<versions><version", "versions.xml"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.xml);
    test_support::temp_dir_t dir;
    const fs::path doc = dir / "versions.xml";
    write_file(doc, row.xml);
    expect_refused(run_program(k_tool, {"sign-zone", "--key", k_key, doc.string()}), doc.string(), row.why);
    EXPECT_EQ(row.xml, read_file(doc));
  }
}

TEST(SignTool, OneRefusedZoneDocumentLeavesTheOthersUnsigned) {
  test_support::temp_dir_t dir;
  const std::string good = "<products><product name=\"suite\"/></products>";
  const std::string bad = "<versions xmlns=\"urn:x\"/>";
  write_file(dir / "products.xml", good);
  write_file(dir / "versions.xml", bad);
  const auto r = run_program(k_tool, {"sign-zone", "--key", k_key, (dir / "products.xml").string(),
                                      (dir / "versions.xml").string()});
  expect_refused(r, (dir / "versions.xml").string(), "a namespace");
  EXPECT_EQ(good, read_file(dir / "products.xml"));

  const auto alone = run_program(k_tool, {"sign-zone", "--key", k_key, (dir / "products.xml").string()});
  EXPECT_EQ(0, alone.exit_code) << alone.err;
  EXPECT_THAT(read_file(dir / "products.xml"), HasSubstr("<sign value=\""));
}

// The program runs a script file of at most SCRIPT_FILE_MAX_SIZE bytes,
// trailer included: the tool signs nothing larger.
TEST(SignTool, ScriptsTheProgramWouldRefuseStayUnsigned) {
  test_support::temp_dir_t dir;
  const fs::path script = dir / "big.lua";
  write_file(script, "");
  fs::resize_file(script, SCRIPT_FILE_MAX_SIZE - SCRIPT_SIGN_TRAILER_LENGTH + 1);
  expect_refused(run_program(k_tool, {"sign-script", "--key", k_key, script.string()}), script.string(),
                 std::to_string(SCRIPT_FILE_MAX_SIZE));
  EXPECT_EQ(SCRIPT_FILE_MAX_SIZE - SCRIPT_SIGN_TRAILER_LENGTH + 1, fs::file_size(script));

  expect_refused(run_program(k_tool, {"sign-script", "--key", k_key, "/dev/null"}), "/dev/null",
                 "not a regular file");

  // The largest script that fits is signed, renewed in place, and verifies.
  fs::resize_file(script, SCRIPT_FILE_MAX_SIZE - SCRIPT_SIGN_TRAILER_LENGTH);
  for (int round = 0; round < 2; ++round) {
    const auto r = run_program(k_tool, {"sign-script", "--key", k_key, script.string()});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(SCRIPT_FILE_MAX_SIZE, fs::file_size(script));
  }
  if (test_support::build_uses_dev_key()) {
    // Zero bytes are no Lua: the run gets past the signature to the syntax error.
    const auto run = run_program(k_program, {"-c", "exec", "-s", script.string(), "-d", (dir / "data").string()});
    EXPECT_EQ(2, run.exit_code);
    EXPECT_THAT(run.err, HasSubstr("syntax error"));
  }
}

TEST(SignTool, KeygenNeverReplacesAFileAndSaysSoInOneLine) {
  test_support::temp_dir_t dir;
  const fs::path key = dir / "new.key";
  write_file(key, "kept");
  const auto r = run_program(k_tool, {"keygen", "--key", key.string()});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("vtupd-sign: cannot create the key file: " + key.string() + ": File exists\n", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kept", read_file(key));
}

TEST(SignTool, UnknownCommandsGetTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign"}, std::vector<std::string>{"bogus", "--key", k_key, "x"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = run_program(k_tool, args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ(0u, r.err.find("vtupd-sign: unknown command '" + args[0] + "'\n")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("usage:"));
    EXPECT_THAT(r.err, Not(HasSubstr("--key FILE is required")));
  }
}

}  // namespace
