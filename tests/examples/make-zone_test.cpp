// vtupd-make-zone run as a program over a description file of a zone of
// one's own: the example host installs the zone it writes and updates
// through the patch it lists, and a description that is wrong or that names
// a file outside the zone is refused with its line.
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
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string k_make_zone = VTUPD_BINARY_DIR "/tools/vtupd-make-zone";
const std::string k_host = VTUPD_BINARY_DIR "/examples/vtupd-example-host";
const std::string k_key = VTUPD_SOURCE_DIR "/tests/keys/dev-private.key";

class make_zone_test : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    fs::create_directories(tmp_ / "files");
    write_file(tmp_ / "files/tool-1", "#!/bin/sh\necho 'tool, build 1'\n" + std::string(3000, '#') + "\n");
    write_file(tmp_ / "files/tool-2", "#!/bin/sh\necho 'tool, build 2'\n" + std::string(3000, '#') + "\n");
    write_file(tmp_ / "files/notes.txt", "The kit's notes.\n");
    fs::copy_file(VTUPD_SOURCE_DIR "/examples/install.lua", tmp_ / "install.lua");
  }

  test_support::program_result_t make_zone(const std::string& description) {
    write_file(tmp_ / "zone.txt", description);
    const std::string zone = (tmp_ / "zone").string();
    return test_support::run_program(k_make_zone, {"--key", k_key, "--describe", (tmp_ / "zone.txt").string(), zone});
  }

  test_support::program_result_t run_host() {
    return test_support::run_program(k_host, {"--repo", (tmp_ / "repo").string(), "--version", "3", "--product", "kit",
                                              "--group", "main", "--target", (tmp_ / "target").string(),
                                              (tmp_ / "zone").string()});
  }

  test_support::temp_dir_t tmp_;
};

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

const char k_revision_2[] =
    "revision 2\n"
    "file common/bin/tool files/tool-2 patch-from=1\n"
    "file common/doc/notes.txt files/notes.txt packed\n"
    "script install.lua\n";

TEST_F(make_zone_test, a_described_zone_installs_and_updates_through_its_patch) {
  auto r = make_zone(k_revision_1);
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "zone/3/tool/1/common/doc/notes.txt.lzma"));
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ(read_file(tmp_ / "files/tool-1"), read_file(tmp_ / "target/bin/tool"));
  EXPECT_EQ("The kit's notes.\n", read_file(tmp_ / "target/doc/notes.txt"));

  // Revision 2 under newer timestamps; its program only through the patch.
  std::string next = k_revision_1;
  next.replace(next.find("version 3 100"), 13, "version 3 200");
  next.replace(next.find("group main 100"), 14, "group main 200");
  r = make_zone(next + k_revision_2);
  ASSERT_EQ(0, r.exit_code) << r.err;
  ASSERT_TRUE(fs::is_regular_file(tmp_ / "zone/3/tool/2/common/bin/tool.1.patch"));
  fs::remove(tmp_ / "zone/3/tool/2/common/bin/tool");
  r = run_host();
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("tool  revision 1 -> 2: 1 file(s) to install (0 fetched, 1 patched, 0 reused)"));
  EXPECT_EQ(read_file(tmp_ / "files/tool-2"), read_file(tmp_ / "target/bin/tool"));
}

TEST_F(make_zone_test, a_wrong_description_is_refused_with_its_line) {
  const std::string head = "version 3 100\nproduct kit tool\ncomponent tool main\nrevision 1\n";
  const struct {
    std::string description;
    std::string fault;
  } cases[] = {
      {head + "file ../../outside files/tool-1\n", "zone.txt:5: not a name for a zone file: ../../outside"},
      {head + "file /etc/outside files/tool-1\n", "zone.txt:5: not a name for a zone file: /etc/outside"},
      {head + "file common/./x files/tool-1\n", "zone.txt:5: not a name for a zone file: common/./x"},
      {head + "file script.lua files/tool-1\n", "zone.txt:5: not a name for a zone file: script.lua"},
      {head + "file common/x files/tool-1 shiny\n", "zone.txt:5: unknown file flag shiny"},
      {head + "file common/x files/missing\n", "zone.txt:5: "},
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
    EXPECT_FALSE(fs::exists(tmp_ / "outside")) << c.description;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "zone")) << "a refused description writes nothing";
}

}  // namespace
