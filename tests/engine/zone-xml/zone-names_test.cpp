// The one rule for the names a zone gives its files and folders: a table of
// names with the reason each is refused, the repository's own names as the
// engine makes them, and the script rule against every name the project
// writes.
#include "engine/zone-xml/zone-names.hpp"

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/lzma.hpp"
#include "engine/repository/repo-lock.hpp"
#include "engine/run/signed-fetch.hpp"
#include "engine/transfers/zones.hpp"
#include "engine/zone-xml/versions_xml.hpp"
#include "zone-fixture.hpp"

namespace fs = boost::filesystem;

namespace {

using use = zone_name_use_t;

const char k_own[] = "a name the repository keeps for its own files";
const char k_component[] = "a name the component's folder keeps for its own files";
const char k_control[] = "a control character";

struct name_row_t {
  std::string name;
  zone_name_use_t use;
  // nullptr: the name may be used.
  const char* fault;
};

TEST(ZoneNames, WhatEachNameMayBeAndWhyNot) {
  const name_row_t rows[] = {
      // What zones carry, and what the zone maker and the test zones write.
      {"a", use::file, nullptr},
      {"common/bin/tool", use::revision_file, nullptr},
      {"common/bin/tool.lzma", use::component_file, nullptr},
      {"common/bin/tool.1.patch.lzma", use::component_file, nullptr},
      {"x86/unix/common/lib/a.so", use::revision_file, nullptr},
      {"x64/common/a", use::revision_file, nullptr},
      {"script.lua", use::revision_file, nullptr},
      {"script.lua.lzma", use::component_file, nullptr},
      {"common.txt", use::component_file, nullptr},
      {"data/big0.bin", use::file, nullptr},
      {"12/core/3/common/bin/tool", use::file, nullptr},
      {"common/revisions.xml", use::component_file, nullptr},
      {"common/data/2024.xml", use::revision_file, nullptr},
      {"2024.xml", use::file, nullptr},
      // Near the repository's own names, but not one.
      {"repository.lock.txt", use::file, nullptr},
      {"my.repodb.xml", use::file, nullptr},
      {"repodb.xml.bak", use::file, nullptr},
      {"repodb.xml.0123abcd.tmp.old", use::file, nullptr},
      {"notes.unverified.txt", use::file, nullptr},
      {"video.part", use::file, nullptr},
      {"a.0123-4567-89ag.part", use::file, nullptr},
      {"a.place", use::file, nullptr},
      {".patching-0123", use::file, nullptr},
      {".patching-0123456789abcdefX.new", use::file, nullptr},
      {"a \"quoted\" 'name'", use::file, nullptr},
      {"tab\\less", use::file, nullptr},
      // Where it would lead.
      {"", use::file, "an empty name"},
      {"/etc/passwd", use::file, "an absolute name"},
      {"a//b", use::file, "an empty element"},
      {"a/", use::file, "an empty element"},
      {"a/./b", use::file, "a \".\" element"},
      {".", use::file, "a \".\" element"},
      {"../x", use::file, "a \"..\" element"},
      {"common/..", use::revision_file, "a \"..\" element"},
      // What it would do to a log line, the name itself or a signature.
      {"a\nb", use::file, k_control},
      {"common/a\r", use::file, k_control},
      {"a\tb", use::file, k_control},
      {std::string("a\0b", 3), use::file, k_control},
      {"a\x1f", use::file, k_control},
      {"a\x7f", use::file, k_control},
      {"a;b", use::file, "a ';', which no signed zone document holds"},
      // The repository's own names, as any element.
      {"repository.lock", use::file, k_own},
      {"repodb.xml", use::file, k_own},
      {"common/etc/repodb.xml", use::revision_file, k_own},
      {"repodb.xml.0123abcd.tmp", use::file, k_own},
      {"common/bin/tool.cache;" + std::string(64, 'a'), use::revision_file, k_own},
      {"tool.cache;", use::file, k_own},
      {"versions.xml.unverified", use::file, k_own},
      {"common/a.unverified/b", use::revision_file, k_own},
      {"common/a.0123-4567-89ab.part", use::revision_file, k_own},
      {".patching-0123456789abcdef", use::component_file, k_own},
      {"common/.patching-0123456789abcdef.base", use::revision_file, k_own},
      {".patching-0123456789abcdef.new.0123-4567-89ab.part", use::file, k_own},
      {"common/a.0123456789abcdef.place", use::revision_file, k_own},
      // What a component's folders hold besides its files.
      {"revisions.xml", use::component_file, k_component},
      {"revision.xml", use::revision_file, k_component},
      {"1000.xml", use::component_file, k_component},
      {"3", use::component_file, k_component},
      {"3/common/a", use::revision_file, k_component},
      {"revision.xml", use::file, nullptr},
      // A revision file lies below common/ or is a single element.
      {"data/big0.bin", use::revision_file, "there is no common directory in path"},
      {"x86/common", use::revision_file, "there is no common directory in path"},
      {"x86/unix/mycommon/a", use::revision_file, "there is no common directory in path"},
      {"data/big0.bin", use::component_file, nullptr},
  };
  for (const auto& row : rows) {
    const char* fault = zone_name_fault(row.name, row.use);
    EXPECT_STREQ(row.fault, fault) << printable_name(row.name) << " as use " << static_cast<int>(row.use);
  }
}

TEST(ZoneNames, FolderNamesAreOneElementOfTheSameRule) {
  EXPECT_EQ(nullptr, zone_folder_name_fault("12"));
  EXPECT_EQ(nullptr, zone_folder_name_fault("core-1.0"));
  EXPECT_STREQ("a \"/\"", zone_folder_name_fault("a/b"));
  EXPECT_STREQ("an empty name", zone_folder_name_fault(""));
  EXPECT_STREQ("a \"..\" element", zone_folder_name_fault(".."));
  EXPECT_STREQ(k_control, zone_folder_name_fault("12\n[ERR] forged"));
  EXPECT_STREQ(k_own, zone_folder_name_fault("repodb.xml"));
  EXPECT_STREQ(k_own, zone_folder_name_fault("repository.lock"));
}

// The names as the engine's own code makes them, not as the rule spells them.
TEST(ZoneNames, TheRepositorysOwnNamesAsTheEngineMakesThem) {
  const std::string hash(64, 'e');
  const std::string made[] = {
      repository_lock_t::file_name,
      transfer_temp_file("repo/12/core/1/common/bin/tool", hash).filename().string(),
      transfer_temp_file("repo/tool", "").filename().string(),
      signed_fetch::side_file_of("repo/versions.xml").filename().string(),
      signed_fetch::side_file_of("repo/12/core/revisions.xml").filename().string(),
      fs::unique_path(std::string("tool") + common::lzma::unpack_temp_suffix).string(),
      fs::unique_path(repository_names::patch_work_folder).string(),
      fs::unique_path(std::string("tool") + repository_names::place_suffix).string(),
      fs::unique_path(repository_names::database_temp).string(),
      repository_names::database,
  };
  for (const std::string& name : made) {
    EXPECT_TRUE(repository_names::is_own_name(name)) << name;
    EXPECT_STREQ(k_own, zone_name_fault("common/" + name, use::revision_file)) << name;
  }
}

// A script piece is a name that ends in "script.lua": every name the project
// gives its scripts, and none that only holds it.
TEST(ZoneNames, ScriptPiecesByTheEndOfTheirName) {
  for (const char* name : {"script.lua", "common/install/script.lua", "install/new-script.lua", "global-script.lua",
                           "common-script.lua", "install.script.lua", "v/script.lua"}) {
    EXPECT_TRUE(is_script_name(name)) << name;
  }
  for (const char* name : {"common/doc/myscript.lua.txt", "v/install-script.lua.txt", "script.lua.lzma",
                           "script.luac", "common/script.lua/readme", "script.lu", ""}) {
    EXPECT_FALSE(is_script_name(name)) << name;
  }
}

TEST(ZoneNames, APrintableNameIsOneLineAndTellsTheBytes) {
  EXPECT_EQ("common/bin/tool", printable_name("common/bin/tool"));
  EXPECT_EQ("a\\x0a[ERR] b\\x5cc\\x00\\x7f", printable_name(std::string("a\n[ERR] b\\c\0\x7f", 13)));
}

TEST(ZoneNames, TheCommonFolderOfARevisionFile) {
  EXPECT_EQ(0u, common_folder_position("common/a"));
  EXPECT_EQ(9u, common_folder_position("x86/unix/common/lib"));
  // The last one counts, as the architecture filter reads it.
  EXPECT_EQ(9u, common_folder_position("common/x/common/y"));
  EXPECT_EQ(4u, common_folder_position("x86/common/mycommon/a"));
  EXPECT_EQ(std::string::npos, common_folder_position("x86/mycommon/a"));
  EXPECT_EQ(std::string::npos, common_folder_position("x86/common"));
  EXPECT_EQ(std::string::npos, common_folder_position("a"));
}

typedef zone_test_t ZoneNamesRead;

// A global or version file may take a name that only a component's folder
// keeps for itself, never one the repository keeps. (What a component's
// documents refuse: FileTags.UnsafeNamesAreRejected.)
TEST_F(ZoneNamesRead, AGlobalFileMayTakeAComponentFoldersNameNotTheRepositorys) {
  SKIP_UNLESS_DEV_KEY();
  const auto versions = [&](const std::string& name) {
    return signed_file("versions.xml", "<versions><version name=\"12\"/><file name=\"" + name +
                                           "\" size=\"1\" hash=\"h\"/></versions>");
  };
  EXPECT_EQ(1u, versions_xml_t(versions("revision.xml"), true).get_files().size());
  EXPECT_EQ(12, result_code([&] { versions_xml_t(versions("repodb.xml"), true).get_files(); }));
  EXPECT_EQ(12, result_code([&] { versions_xml_t(versions("repository.lock"), true).get_files(); }));
}

}  // namespace
