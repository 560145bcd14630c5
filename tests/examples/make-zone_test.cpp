// vtupd-make-zone run as a program over a description file of a zone of
// one's own: the example host installs the zone it writes and updates
// through the packed patch it lists, a patch that would cost more than the
// file is left out, and a description that is wrong, that could never
// install or that names a file outside the zone is refused in one line that
// names its line.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dev-key.hpp"
#include "support/file-tree.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_file;
using test_support::write_file;

namespace {

// Each test drives two built programs in turn against one temporary directory. The fixture's
// make_zone turns a text description into a signed zone there, and run_host then installs from
// that zone into a target beside it. Because the host's repository and target stay in place within
// a test, a second run_host after a second make_zone is an update rather than a first install.
// Results are judged from outside: exit codes, printed text, the files in the zone and the target,
// and the patch list that listed_patches reads out of a revision.xml.
const std::string k_make_zone = VTUPD_BINARY_DIR "/tools/vtupd-make-zone";
const std::string k_host = VTUPD_BINARY_DIR "/examples/vtupd-example-host";
const std::string k_key = VTUPD_SOURCE_DIR "/tests/keys/dev-private.key";

// GoogleTest builds a new fixture object for each test, so the zone, repository and target left by
// one test are not seen by the next. Within one test they persist, and the update tests depend on
// that.
class make_zone_test : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    fs::create_directories(tmp_ / "files");
    // The two builds differ in a single digit and are 3032 bytes each. The padding matters: it
    // makes the stored file large enough for a patch between the builds to be worth listing,
    // unlike the four-byte files of the left-out test.
    write_file(tmp_ / "files/tool-1", "#!/bin/sh\necho 'tool, build 1'\n" + std::string(3000, '#') + "\n");
    write_file(tmp_ / "files/tool-2", "#!/bin/sh\necho 'tool, build 2'\n" + std::string(3000, '#') + "\n");
    write_file(tmp_ / "files/notes.txt", "The kit's notes.\n");
    // The descriptions say "script install.lua", a name relative to tmp_, so the script has to lie
    // next to zone.txt.
    fs::copy_file(VTUPD_SOURCE_DIR "/examples/install.lua", tmp_ / "install.lua");
  }

  // Overwrites zone.txt with the description and writes to the same zone directory on each call,
  // so a later call in a test works over what an earlier one left. The fixed name zone.txt is also
  // what the expected error texts begin with. The caller must check the exit code, as a refusal is
  // an ordinary result here.
  test_support::program_result_t make_zone(const std::string& description) {
    write_file(tmp_ / "zone.txt", description);
    const std::string zone = (tmp_ / "zone").string();
    return test_support::run_program(k_make_zone, {"--key", k_key, "--describe", (tmp_ / "zone.txt").string(), zone});
  }

  // Version 3, product kit and group main are fixed, so a description meant to be installed must
  // declare those names. The repository and target directories are the same on each call, which is
  // how the second run finds revision 1 already installed.
  test_support::program_result_t run_host() {
    return test_support::run_program(k_host, {"--repo", (tmp_ / "repo").string(), "--version", "3", "--product", "kit",
                                              "--group", "main", "--target", (tmp_ / "target").string(),
                                              (tmp_ / "zone").string()});
  }

  test_support::temp_dir_t tmp_;
};

// A complete description with one revision. The leading common/ does not reach the target:
// common/bin/tool is installed as bin/tool. The first test raises both timestamps by searching for
// the exact texts "version 3 100" and "group main 100", so changing those lines here breaks it.
const char k_revision_1[] =
    "# the kit, revision 1\n"
    "version 3 100\n"
    "product kit tool\n"
    "component tool main\n"
    "group main 100\n"
    "revision 1\n"
    "file common/bin/tool files/tool-1\n"
    "file common/doc/notes.txt files/notes.txt packed   # stored as .lzma\n"
    "script install.lua\n";

// Not a description by itself: it is appended to k_revision_1, where the component tool is still
// the current one. The notes are unchanged from revision 1, so the update counts one file to
// install, not two.
const char k_revision_2[] =
    "revision 2\n"
    "file common/bin/tool files/tool-2 patch-from=1\n"
    "file common/doc/notes.txt files/notes.txt packed\n"
    "script install.lua\n";

// The patches that a revision.xml lists: name to size as stored.
std::vector<std::pair<std::string, uint64_t>> listed_patches(const fs::path& revision_xml) {
  // Returns the patches in document order, empty when none is listed. The pattern needs size to
  // follow name directly after one space; an entry written in another way would be missed without
  // an error.
  std::vector<std::pair<std::string, uint64_t>> out;
  // The text and the pattern must be named variables that outlive the loop, since the regex
  // iterator refers to both instead of copying them.
  const std::string text = read_file(revision_xml);
  const std::regex patch("<patch name=\"([^\"]*)\" size=\"([0-9]+)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), patch), end; it != end; ++it) {
    out.emplace_back((*it)[1].str(), std::stoull((*it)[2].str()));
  }
  return out;
}

// Bytes that LZMA cannot shrink, the same on every run.
std::string noise(size_t size, uint32_t seed) {
  // A linear congruential generator whose unsigned arithmetic wraps at 32 bits by definition, so a
  // seed gives the same bytes on every platform.
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // cycles; the lowest bit merely alternates, which would give LZMA a pattern to shrink.
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The flags go at the end of the revision 2 file line, after patch-from=1; an empty string leaves
// just a trailing space. The timestamps are 200, so a host that has already installed a zone
// stamped 100 sees a newer one.
std::string two_revisions(const std::string& file_flags) {
  return "version 3 200\nproduct kit tool\ncomponent tool main\ngroup main 200\n"
         "revision 1\nfile common/bin/tool files/tool-1\nscript install.lua\n"
         "revision 2\nfile common/bin/tool files/tool-2 patch-from=1 " + file_flags + "\nscript install.lua\n";
}

TEST_F(make_zone_test, a_described_zone_installs_and_updates_through_its_patch) {
  auto r = make_zone(k_revision_1);
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "zone/3/tool/1/common/doc/notes.txt.lzma"));
  // Revision 1 has to be installed first: the patch of revision 2 is applied to that content.
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ(read_file(tmp_ / "files/tool-1"), read_file(tmp_ / "target/bin/tool"));
  EXPECT_EQ("The kit's notes.\n", read_file(tmp_ / "target/doc/notes.txt"));

  // Revision 2 under newer timestamps; its program only through the patch.
  std::string next = k_revision_1;
  // The lengths 13 and 14 are those of the searched texts. Should a text not be found, replace
  // throws std::out_of_range, so a changed description cannot slip by with its old timestamp.
  next.replace(next.find("version 3 100"), 13, "version 3 200");
  next.replace(next.find("group main 100"), 14, "group main 200");
  r = make_zone(next + k_revision_2);
  ASSERT_EQ(0, r.exit_code) << r.err;
  ASSERT_TRUE(fs::is_regular_file(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch.lzma"));
  EXPECT_FALSE(fs::exists(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch"));
  // With the whole file gone from the zone, fetching it cannot succeed, so a good result proves
  // that the patch was used.
  fs::remove(tmp_ / "zone/3/tool/2/common/bin/tool");
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("tool  revision 1 -> 2: 1 file(s) to install (0 fetched, 1 patched, 0 reused)"));
  EXPECT_EQ(read_file(tmp_ / "files/tool-2"), read_file(tmp_ / "target/bin/tool"));
}

TEST_F(make_zone_test, a_small_change_of_a_large_file_costs_a_small_packed_patch) {
  // 151,344 bytes with 12 of them changed.
  const std::string old_content = noise(151344, 7);
  std::string new_content = old_content;
  // XOR with a nonzero value changes each of the bytes 75000 to 75011 for certain, whatever the
  // noise held there.
  for (size_t i = 75000; i < 75012; ++i) new_content[i] = static_cast<char>(new_content[i] ^ 0x5a);
  write_file(tmp_ / "files/tool-1", old_content);
  auto r = make_zone("version 3 100\nproduct kit tool\ncomponent tool main\ngroup main 100\n"
                     "revision 1\nfile common/bin/tool files/tool-1\nscript install.lua\n");
  ASSERT_EQ(0, r.exit_code) << r.err;
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;

  write_file(tmp_ / "files/tool-2", new_content);
  r = make_zone(two_revisions(""));
  ASSERT_EQ(0, r.exit_code) << r.err;
  const auto patches = listed_patches(tmp_ / "zone/3/tool/2/revision.xml");
  ASSERT_EQ(1u, patches.size());
  EXPECT_EQ("common/bin/tool.1.patch.lzma", patches[0].first);
  // The size listed must be that of the packed patch as it lies in the zone, not its unpacked
  // size.
  EXPECT_EQ(patches[0].second, fs::file_size(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch.lzma"));
  // As the content does not compress, a size this low shows that the patch holds the change and
  // not a packed copy of the file.
  EXPECT_LT(patches[0].second, 1024u) << "a 12-byte change";
  std::cout << "patch for a 12-byte change of a 151344-byte file: " << patches[0].second << " bytes\n";

  // The sync can only take the patch: the engine unpacks and applies it.
  fs::remove(tmp_ / "zone/3/tool/2/common/bin/tool");
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("tool  revision 1 -> 2: 1 file(s) to install (0 fetched, 1 patched, 0 reused)"));
  // EXPECT_TRUE on the comparison keeps a failure from printing two binary strings of 151,344
  // bytes, as EXPECT_EQ would.
  EXPECT_TRUE(new_content == read_file(tmp_ / "target/bin/tool"));
}

TEST_F(make_zone_test, a_patch_not_smaller_than_the_stored_file_is_left_out) {
  // A patch carries a header, records and, packed, its container on top of
  // the changed bytes: for a small file it costs more than the file.
  write_file(tmp_ / "files/tool-1", "one\n");
  write_file(tmp_ / "files/tool-2", "two\n");
  for (const char* flags : {"", "packed"}) {
    SCOPED_TRACE(flags);
    // Clears the zone of the previous pass, so that the checks for absent patch files concern this
    // pass alone.
    fs::remove_all(tmp_ / "zone");
    const auto r = make_zone(two_revisions(flags));
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(listed_patches(tmp_ / "zone/3/tool/2/revision.xml").empty());
    EXPECT_FALSE(fs::exists(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch.lzma"));
    EXPECT_FALSE(fs::exists(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch"));
  }

  // Without a patch the update fetches the file whole.
  auto r = make_zone(std::string(k_revision_1));
  ASSERT_EQ(0, r.exit_code) << r.err;
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  r = make_zone(two_revisions(""));
  ASSERT_EQ(0, r.exit_code) << r.err;
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("tool  revision 1 -> 2: 1 file(s) to install (1 fetched, 0 patched, 0 reused)"));
  EXPECT_EQ("two\n", read_file(tmp_ / "target/bin/tool"));
}

TEST_F(make_zone_test, a_wrong_description_is_refused_with_its_line) {
  // Four lines long, so a line added after it is number 5. In the case that adds a file, "revision
  // 2" and a second file, the faulty line is therefore number 7.
  const std::string head = "version 3 100\nproduct kit tool\ncomponent tool main\nrevision 1\n";
  const struct {
    std::string description;
    std::string fault;
  } cases[] = {
      {head + "file ../../outside files/tool-1\n", "zone.txt:5: not a name for a zone file: ../../outside"},
      {head + "file /etc/outside files/tool-1\n", "zone.txt:5: not a name for a zone file: /etc/outside"},
      {head + "file common/./x files/tool-1\n", "zone.txt:5: not a name for a zone file: common/./x"},
      {head + "file script.lua files/tool-1\n", "zone.txt:5: not a name for a zone file: script.lua"},
      // What a host of the zone would refuse, with the engine's reason.
      {head + "file data/big0.bin files/tool-1\n",
       "zone.txt:5: not a name for a zone file: data/big0.bin (there is no common directory in path)"},
      {head + "file common/x\x01y files/tool-1\n",
       "zone.txt:5: not a name for a zone file: common/x\\x01y (a control character)"},
      {head + "file common/etc/repository.lock files/tool-1\n",
       "zone.txt:5: not a name for a zone file: common/etc/repository.lock (a name the repository keeps for its own "
       "files)"},
      {head + "file common/bin/tool.unverified files/tool-1\n",
       "zone.txt:5: not a name for a zone file: common/bin/tool.unverified (a name the repository keeps"},
      {head + "file revision.xml files/tool-1\n",
       "zone.txt:5: not a name for a zone file: revision.xml (a name the component's folder keeps"},
      {head + "file common/a;b files/tool-1\n", "zone.txt:5: not a name for a zone file: common/a;b (a ';'"},
      // A name the engine would take for an install script, which only a
      // script line signs.
      {head + "file common/install/setup-script.lua files/tool-1\n",
       "zone.txt:5: not a name for a zone file: common/install/setup-script.lua (a name ending in script.lua"},
      {head + "file common/x files/tool-1 shiny\n", "zone.txt:5: unknown file flag shiny"},
      {head + "file common/x files/missing\n", "zone.txt:5: no file files/missing"},
      {head + "file common/x files\n", "zone.txt:5: no file files (not a regular file)"},
      {head + "file common/x files/tool-1\nscript missing.lua\n", "zone.txt:6: no file missing.lua"},
      {head + "file common/x files/tool-1\nfile common/x files/tool-2\n",
       "zone.txt:6: file common/x is listed twice in the revision"},
      {head + "script install.lua\nscript install.lua\n", "zone.txt:6: the revision has a script already"},
      {head + "revision 1\n", "zone.txt:5: revision 1 of tool is declared twice"},
      {head + "file common/x files/tool-1\ncomponent tool\n", "zone.txt:6: component tool is declared twice"},
      {"version 3 100\nversion 3 200\n", "zone.txt:2: version 3 is declared twice"},
      // Zones that no host could install from.
      {head + "file common/x files/tool-1\nrevision 2\nfile common/y files/tool-2 patch-from=1\n",
       "zone.txt:7: patch-from=1: revision 1 of tool has no file common/y"},
      {head + "file common/x files/tool-1 patch-from=4\n", "zone.txt:5: patch-from=4: no revision 4 of tool"},
      {"version 3 100\nproduct kit tool other\ncomponent tool\nrevision 1\nfile common/x files/tool-1\n",
       "zone.txt:2: product kit names a component never declared: other"},
      {"version 3 100\nproduct kit tool\ncomponent tool\n", "zone.txt:3: component tool has no revision"},
      {"product kit tool\n", "zone.txt:1: expected a version line first"},
      {"version ../3 100\n", "zone.txt:1: expected version NAME TIMESTAMP"},
      {"version 3 soon\n", "zone.txt:1: the timestamp is not a number: soon"},
      {"version 3 100\nrevision 1\n", "zone.txt:2: expected revision NUMBER after a component line"},
      {"version 3 100\ncomponent tool\nrevision one\n", "zone.txt:3: the revision is not a number: one"},
      {"version 3 100\nrelease 1\n", "zone.txt:2: unknown statement release"},
      {"# nothing\n", "zone.txt: no version"},
  };
  for (const auto& c : cases) {
    const auto r = make_zone(c.description);
    EXPECT_EQ(1, r.exit_code) << c.fault;
    EXPECT_THAT(r.err, HasSubstr(c.fault)) << c.description;
    // Counts line ends, so the one message must finish with a newline and contain no other, even
    // when it quotes a name with a control character.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_FALSE(fs::exists(tmp_ / "outside")) << c.description;
  }
  // Checked after the loop because all cases share one directory: a single case that wrote a zone
  // would leave it here. It also covers descriptions whose first lines are valid and whose fault
  // comes later.
  EXPECT_FALSE(fs::exists(tmp_ / "zone")) << "a refused description writes nothing";
}

TEST_F(make_zone_test, sample_zone_options_are_refused_with_their_reason) {
  write_file(tmp_ / "zone.txt", k_revision_1);
  const std::string script = (tmp_ / "install.lua").string();
  // Exit code 2 stands for options that are wrong in themselves, 1 for a run that fails on what
  // the options name, such as a script that does not exist.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string fault;
  } cases[] = {
      {{"--script", script, "--revision", "3"}, 2,
       "vtupd-make-zone: --revision 3: the sample zone has revisions 1 and 2 only (--revision 2 writes both)"},
      {{"--script", script, "--revision", "two"}, 2, "--revision two: the sample zone has revisions 1 and 2 only"},
      {{"--describe", (tmp_ / "zone.txt").string(), "--revision", "2"}, 2,
       "--revision is for the sample zone: a description names its own revisions"},
      {{"--script", (tmp_ / "missing.lua").string()}, 1, "vtupd-make-zone: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--key", k_key};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The zone directory is the positional argument and goes after the options of the case.
    args.push_back((tmp_ / "zone").string());
    const auto r = test_support::run_program(k_make_zone, args);
    EXPECT_EQ(c.exit_code, r.exit_code) << c.fault;
    EXPECT_THAT(r.err, HasSubstr(c.fault));
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    // "Throw in function" is part of Boost's diagnostic text for an exception; its absence shows
    // that the user gets the reason without the internals.
    EXPECT_THAT(r.err, Not(HasSubstr("Throw in function"))) << r.err;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "zone")) << "a refused command line writes nothing";

  // The sample zone of revision 2 ships its program's patch packed.
  const auto r = test_support::run_program(k_make_zone, {"--key", k_key, "--script", script, "--revision", "2",
                                                          (tmp_ / "zone").string()});
  ASSERT_EQ(0, r.exit_code) << r.err;
  const auto patches = listed_patches(tmp_ / "zone/12/hello/2/revision.xml");
  ASSERT_EQ(1u, patches.size());
  EXPECT_EQ("common/bin/hello.1.patch.lzma", patches[0].first);
}

}  // namespace
