// The component file functions of vtupd and the component's file tables:
// over a component listed by hand (names, local checks, installs) and over
// one prepared by the engine from a zone-builder zone (the tables, placing
// files, and an install script run over the update).
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"
#include "common/file-hash.hpp"
#include "common/file-remover.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::read_file;
using test_support::write_file;

namespace {

// Finds a file of the component by its name: F(name).
const char* const k_find_file =
    "function F(name) for i = 0, #vtupd.all_files do local f = vtupd.all_files[i] "
    "if f and vtupd.get_name_from_finfo(f) == name then return f end end end";

// A component whose file list the test writes, registered with the host's
// records in a fresh state.
class component_files_test : public test::script_test_t {
 protected:
  // Replaces the SetUp of script_test_t with nothing, because the tests have to list their files
  // before the component is registered.
  void SetUp() override {}

  // Takes the hash from a temporary file with the engine's own function, so the listed size and
  // hash match the content. The file is removed again and leaves nothing in tmp_ for a test to
  // trip over.
  void add(const std::string& name, const std::string& content) {
    const fs::path p = tmp_ / "contents.tmp";
    write_file(p, content);
    add(name, content.size(), common::get_file_hash(p.string(), false));
    fs::remove(p);
  }
  // Takes size and hash as given, so a test can list a pair that no content has. all_files is
  // assigned again after each push, so that it covers the zone_files entries up to the new one.
  void add(const std::string& name, uint64_t size, const std::string& hash) {
    file_info_t f;
    f.name = name;
    f.size = size;
    f.set_hash(hash);
    engine_.zone_files.push_back(f);
    engine_.all_files.assign(record_list_id_t::zone_files, engine_.zone_files.size());
  }
  // Call it after the last add, since the script's tables come from the lists as they are at
  // registration. The ASSERT inside leaves this function alone; the calling test would go on.
  void register_component() {
    record_.name = "core";
    record_.path = "/opt/core";
    record_.engine_comp = &engine_;
    vm_.register_api(nullptr, nullptr, &record_, {}, 1, 1, script_settings_t());
    lua_pushstring(vm_.state(), tmp_.string().c_str());
    lua_setglobal(vm_.state(), "TMP");
    ASSERT_THAT(run(k_find_file), IsEmpty());
  }

  // record_ points here through engine_comp, so it must stay in place while scripts run.
  upd_comp_t engine_;
  component_t record_;
};

// What follows the element "common" goes below the base, whatever stands before it:
// x86/common/lib/a.so gives /opt/x/lib/a.so. A name without that element, or with nothing after it
// as in lib/common, is refused.
TEST_F(component_files_test, build_path_takes_every_element_after_common) {
  for (const char* name : {"common/bin/tool", "x86/common/lib/a.so", "bin/tool", "lib/common", "common/../../etc/x",
                           "common/bin/../../../x"}) {
    // The content plays no part here; the names alone are under test.
    add(name, "x");
  }
  register_component();
  struct row_t {
    const char* name;
    std::vector<std::string> result;
  };
  const row_t rows[] = {
      {"common/bin/tool", {"'/opt/x/bin/tool'"}},
      {"x86/common/lib/a.so", {"'/opt/x/lib/a.so'"}},
      {"bin/tool", {"nil", "'bad finfo path'"}},
      {"lib/common", {"nil", "'bad finfo path'"}},
      // A name never leads out of the base.
      {"common/../../etc/x", {"nil", "'bad finfo path'"}},
      {"common/bin/../../../x", {"nil", "'bad finfo path'"}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    // Cuts an expected error down to its fixed words, so the rows need not spell out the whole
    // text; any other error comes back in full and shows in the failure. Without an error one
    // value is returned, which is why those rows hold one element.
    const auto out = run(std::string("local p, e = vtupd.build_path(F('") + row.name +
                         "'), '/opt/x') if e then return p, e:match('bad finfo path') or e end return p");
    EXPECT_EQ(row.result, out);
  }
  EXPECT_THAT(run("return vtupd.get_name_from_finfo(F('x86/common/lib/a.so'))"), ElementsAre("'x86/common/lib/a.so'"));
  // Only the handles the engine gave are file information.
  EXPECT_THAT(run("return vtupd.build_path(vtupd, '/opt/x')"),
              ElementsAre("nil", HasSubstr("incorrect argument (type pointer required)")));
  // The right name as a string is still no handle and is refused.
  EXPECT_THAT(run("return vtupd.get_name_from_finfo('common/bin/tool')"),
              ElementsAre("nil", HasSubstr("incorrect argument (type pointer required)")));
}

// A wrong size and a wrong hash are tried apart: "other size" has 10 bytes against the listed 9,
// while "tool DATA" has the listed 9 and can be told from the original by its hash alone.
TEST_F(component_files_test, check_local_file_compares_size_and_hash_and_deletes_a_bad_copy) {
  add("common/tool.dat", "tool data");
  add("common/bin/tool", "the tool");
  add("common/empty", "");
  // Size 0 matches an empty local file, but its hash is not 64 times the letter a, so the row
  // fails if the hash comparison is skipped for empty files.
  add("common/empty-listed-with-hash", 0, std::string(64, 'a'));
  add("common/upper", "upper");
  // A recorded hash in upper case.
  std::string upper = engine_.zone_files.back().hash();
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  engine_.zone_files.back().set_hash(upper);
  register_component();
  const fs::path base = tmp_ / "base";
  struct row_t {
    const char* name;
    const char* local;  // relative to the base; null: none written
    const char* content;
    const char* result;
    const char* log_line;  // level 5 or 0
  };
  const row_t rows[] = {
      {"common/tool.dat", "tool.dat", "tool data", "true", " ... OK"},
      {"common/tool.dat", "tool.dat", "other size", "false", "[ChckFile]  -size: 10 control size: 9"},
      {"common/tool.dat", "tool.dat", "tool DATA", "false", nullptr},
      {"common/tool.dat", nullptr, nullptr, "false", nullptr},
      // The whole name after "common" is the local path.
      {"common/bin/tool", "bin/tool", "the tool", "true", " ... OK"},
      {"common/upper", "upper", "upper", "true", " ... OK"},
      {"common/empty", "empty", "", "true", " ... OK"},
      {"common/empty-listed-with-hash", "empty-listed-with-hash", "", "false", nullptr},
  };
  // Each row starts from an emptied base: valid copies stay after a check, and one left over would
  // spoil the row that expects tool.dat to be missing.
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + (row.content ? row.content : "(none)"));
    fs::remove_all(base);
    fs::create_directories(base / "bin");
    // A row without a local copy still needs the path, to look for it in the log line.
    const fs::path local = base / (row.local ? row.local : "tool.dat");
    if (row.local) write_file(local, row.content);
    // Made anew for each row, so that a line logged for an earlier row cannot satisfy this one.
    test::log_capture_t log;
    EXPECT_THAT(run(std::string("return vtupd.check_local_file(F('") + row.name + "'), '" + base.string() + "')"),
                ElementsAre(row.result));
    if (std::string(row.result) == "true") {
      EXPECT_TRUE(log.has(0, " ... OK")) << log.all();
      EXPECT_TRUE(fs::exists(local));
      continue;
    }
    EXPECT_TRUE(log.has(0, " ... FAILED")) << log.all();
    // For the rows that wrote a copy, this shows that the failed check deleted it.
    EXPECT_FALSE(fs::exists(local));
    if (!row.local) {
      EXPECT_TRUE(log.has(5, "[ChckFile] File " + local.string() + " was not found ")) << log.all();
      continue;
    }
    // The rows with a wrong hash name no line here; the hash line is checked once after the loop.
    if (row.log_line) {
      EXPECT_TRUE(log.has(5, row.log_line)) << log.all();
    }
    EXPECT_TRUE(log.has(3, "[ChckFile] File " + local.string() + " is invalid!")) << log.all();
  }
  const fs::path tool = base / "tool.dat";
  // Written again because the loop emptied the base. It has the right length and the wrong
  // content, so the check gets as far as the hash.
  write_file(tool, "tool DATA");
  test::log_capture_t log;
  run("vtupd.check_local_file(F('common/tool.dat'), '" + base.string() + "')");
  // Entry 0 is common/tool.dat, the first file added, so its listed hash is the one expected in
  // the line.
  const std::string hash = engine_.record(engine_.all_files[0]).hash();
  EXPECT_TRUE(log.contains("[ChckFile]  -hash: " + hash + " control hash: ")) << log.all();
}

// inst_file answers true when it changed the destination, false when that was already current, nil
// and a text on failure, and nothing when there was nothing to do. A source that was given is gone
// afterwards.
TEST_F(component_files_test, inst_file_moves_compares_and_removes) {
  add("common/listed", "listed content");
  register_component();
  struct row_t {
    const char* what;
    const char* dest_content;    // null: no destination
    const char* source_content;  // null: no source argument; "-": a missing source
    bool with_finfo;
    std::vector<std::string> result;
    const char* dest_after;  // null: no destination afterwards
  };
  const row_t rows[] = {
      {"nothing to do", nullptr, nullptr, false, {}, nullptr},
      {"destination only", "old", nullptr, false, {"true"}, nullptr},
      {"identical", "same", "same", false, {"false"}, "same"},
      {"replaced", "old", "new", false, {"true"}, "new"},
      {"new destination", nullptr, "new", false, {"true"}, "new"},
      {"current by the listed size and hash", "listed content", "other", true, {"false"}, "listed content"},
      {"not current by the listed hash", "same", "same", true, {"true"}, "same"},
      {"missing source", "old", "-", false, {"nil", "'bad source path (not exists)'"}, "old"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(tmp_ / "t");
    // The parent folders are made just for rows with old content, so in "new destination"
    // inst_file has to create them itself.
    const fs::path dest = tmp_ / "t/deep/er/dest";
    const fs::path source = tmp_ / "t/source";
    fs::create_directories(source.parent_path());
    if (row.dest_content) {
      fs::create_directories(dest.parent_path());
      write_file(dest, row.dest_content);
    }
    std::string call = "vtupd.inst_file('" + dest.string() + "'";
    if (row.source_content) {
      // For "-" the path is passed on but no file is written there.
      if (std::string(row.source_content) != "-") write_file(source, row.source_content);
      call += ", '" + source.string() + "'";
    }
    // With a file handle the listed size and hash decide, not the source: "listed content" stays
    // although the source says "other", and "same" is installed over "same" because neither is the
    // listed content.
    if (row.with_finfo) call += ", F('common/listed')";
    // Set back before each call, so that a false read afterwards comes from this row.
    run("vtupd.success = true");
    // The percent signs escape the parentheses in the Lua pattern. Two nils are turned into no
    // result at all, which is what the empty result of "nothing to do" stands for.
    auto out = run("local a, b = " + call + ") if b then b = b:match('bad source path %(not exists%)') or b end "
                   "if a == nil and b == nil then return end return a, b");
    // The chunk returns b even when it is nil, so a plain true or false arrives as two values; the
    // extra nil is dropped before the comparison.
    if (out.size() == 2 && out[1] == "nil") out.pop_back();
    EXPECT_EQ(row.result, out);
    // Two expected values mean nil and a text, the failure that must also turn vtupd.success to
    // false.
    EXPECT_THAT(run("return vtupd.success"), ElementsAre(row.result.size() == 2 ? "false" : "true"));
    EXPECT_FALSE(fs::exists(source));
    if (row.dest_after) {
      EXPECT_EQ(row.dest_after, read_file(dest));
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  EXPECT_THAT(run("return vtupd.inst_file(1, 2, 3, 4)"),
              ElementsAre("nil", HasSubstr("incorrect argument count 4, must be in range [1, 3]")));
  EXPECT_THAT(run("return vtupd.success"), ElementsAre("false"));
}

// Installing a file onto itself keeps it, under any spelling of its path.
TEST_F(component_files_test, inst_file_of_one_file_onto_itself_keeps_it) {
  register_component();
  const fs::path file = tmp_ / "d/file";
  fs::create_directories(file.parent_path());
  // The link is made before its target exists, which a symlink allows; the first round of the loop
  // writes the file behind it.
  fs::create_symlink(file, tmp_ / "link");
  // Equal content normally means that the source is removed as superfluous. Here the source is the
  // destination, so comparing the path strings would not be enough: "d/./file" and the link differ
  // from it in spelling and would cost the one copy.
  for (const fs::path& source : {file, tmp_ / "d/./file", tmp_ / "link"}) {
    SCOPED_TRACE(source.string());
    write_file(file, "the only copy");
    EXPECT_THAT(run("return vtupd.inst_file('" + file.string() + "', '" + source.string() + "')"),
                ElementsAre("false"));
    EXPECT_EQ("the only copy", read_file(file));
  }
}

// A source on another file system is copied beside the destination and
// renamed into place; only then is the source removed.
TEST_F(component_files_test, inst_file_across_file_systems_keeps_the_content) {
  register_component();
  struct stat a, b;
  // A rename works within one file system only, so the test needs two different device numbers.
  // They are compared last, after both stat calls have filled their structures.
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system beside the temporary directory (/dev/shm)";
  }
  const fs::path source = fs::path("/dev/shm") / fs::unique_path("vtupd-inst-%%%%%%%%");
  common::file_remover_t cleanup(source);
  write_file(source, "moved across");
  const fs::path dest = tmp_ / "target/dest";
  fs::create_directories(dest.parent_path());
  write_file(dest, "old");
  EXPECT_THAT(run("return vtupd.inst_file('" + dest.string() + "', '" + source.string() + "')"), ElementsAre("true"));
  EXPECT_EQ("moved across", read_file(dest));
  EXPECT_FALSE(fs::exists(source));
  // The intermediate copy beside the destination must have gone with the rename, leaving dest as
  // the sole entry.
  EXPECT_EQ(std::set<std::string>{"dest"}, test_support::tree(dest.parent_path()));
}

TEST_F(component_files_test, a_component_the_loader_cannot_read_fails_the_registration) {
  record_.name = "broken";
  // Registers directly, since register_component would set engine_comp and the name "core".
  const std::string text = test_support::error_text(
      [&] { vm_.register_api(nullptr, nullptr, &record_, {}, 1, 1, script_settings_t()); });
  EXPECT_EQ("cannot get info for component", text);
}

// Adds no SetUp, so the one of script_test_t runs, and no component gets registered.
class component_files_exec_test : public test::script_test_t {};

TEST_F(component_files_exec_test, acquire_file_without_a_component_returns_nil_and_a_text) {
  // Gives a pointer that is valid but leads to no file record: the call has to notice the absent
  // component before it reads anything through it.
  static int not_a_file = 0;
  lua_pushlightuserdata(vm_.state(), &not_a_file);
  lua_setglobal(vm_.state(), "P");
  EXPECT_THAT(run("return vtupd.acquire_file(P)"),
              ElementsAre("nil", HasSubstr("cannot acquire file because no component is registered")));
  EXPECT_THAT(run("return vtupd.release_file()"),
              ElementsAre(HasSubstr("incorrect argument count 0, must be in range [1, 1]")));
}

}  // namespace
