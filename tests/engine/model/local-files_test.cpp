// Local file checks of the update context and the reuse of stored files,
// over revisions that the zone builder signs at test time.
#include "engine/model/context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/error-text.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

const char k_tool_1[] = "tool, first build";
const char k_lib[] = "shared library content that packs well well well well well well";
const char k_readme[] = "read me first";

using test_support::reset_repodb;

const file_info_t& named(const file_list_t& list, const std::string& name) {
  for (const file_info_t& f : list) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no entry " + name);
}

// A repository whose component "core" of version 12 has revision 1
// installed: bin/tool plain, lib/a.so packed, doc/readme plain.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    reset_repodb(ctx.repodb);
    zone_builder::zone_t zone;
    auto& v = zone.add_version("12", "1000");
    v.products.push_back({"suite", {"core"}});
    auto& core = v.add_component("core");
    auto& r1 = core.add_revision(1);
    r1.files = {{"bin/tool", k_tool_1}, {"lib/a.so", k_lib}, {"doc/readme", k_readme}};
    r1.files[1].packed = true;
    zone_builder::build_zone(zone, repo);
    ctx.repository_dir = repo.string();
    installed = make_file_list(revision_xml_t(source / "revision.xml", true).get_files());
    fs::create_directories(target);
  }
  void TearDown() override { reset_repodb(ctx.repodb); }

  std::string src() const { return source.string(); }
  std::string tgt() const { return target.string(); }
  const repodb_record_t* record(const std::string& hash) const {
    const auto it = ctx.repodb.by_hash().find(hash);
    return it == ctx.repodb.by_hash().end() ? nullptr : &it->second;
  }

  test_support::temp_dir_t tmp;
  fs::path repo = tmp / "repo";
  fs::path source = repo / "12/core/1";
  fs::path target = repo / "12/core/2";
  upd_context_t ctx;
  file_list_t installed;
};

TEST_F(LocalFiles, MetaFileHashIsExactAndAMissingCopyNeverCounts) {
  const std::string path = (repo / "12/core/1/revision.xml").string();
  const std::string actual = common::get_file_hash(path, false);
  std::string upper = actual;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  ctx.xml_hashes = {{"12/core/1/revision.xml", actual}, {"upper", upper}, {"empty", ""}};
  const std::string missing = (tmp / "nothing.xml").string();

  struct row_t {
    const char* name;
    std::string path;
    bool expected;
  } rows[] = {
      {"12/core/1/revision.xml", path, true},
      {"not-listed.xml", path, false},      // a name the table lacks never counts
      {"upper", path, false},               // meta-file hashes compare exactly
      {"empty", missing, false},            // nothing there is not "already downloaded"
      {"12/core/1/revision.xml", missing, false},
  };
  for (const row_t& row : rows) {
    test_support::log_capture_t log;
    EXPECT_EQ(row.expected, ctx.check_xml_hash(row.name, row.path, true)) << row.name << " " << row.path;
    EXPECT_EQ(row.expected ? 1 : 0, log.count(5, "[ Loader ] File " + row.path + " Already downloaded!"))
        << row.name;
    EXPECT_EQ(0, log.count_prefix("[ Loader ] file ")) << row.name;
  }
  EXPECT_EQ(upper, ctx.get_hash("upper"));
  EXPECT_EQ("", ctx.get_hash("not-listed.xml"));
  // The file-hash check is the one that ignores case.
  EXPECT_TRUE(ctx.check_file_hash(path, upper));
  EXPECT_FALSE(ctx.check_file_hash(missing, ""));
}

TEST_F(LocalFiles, MetaFileWithAnotherHashRaisesUnlessQuiet) {
  const std::string path = (repo / "12/core/1/revision.xml").string();
  ctx.xml_hashes = {{"m", std::string(64, '0')}};
  test_support::log_capture_t log;
  try {
    ctx.check_xml_hash("m", path, false);
    FAIL() << "no error";
  } catch (const wrong_hash_error& e) {
    EXPECT_EQ("Check XML Hash from versions.xml; invalid hash. Invalid zone build?", test_support::error_text(e));
  }
  EXPECT_TRUE(log.has(2, "[ Loader ] file " + path + " downloaded but has wrong hash!")) << log.all();
  EXPECT_TRUE(log.has(5, "[ Loader ] Hash in XML = " + std::string(64, '0') + ". file hash = " +
                             common::get_file_hash(path, false)))
      << log.all();
}

TEST_F(LocalFiles, EmptyFileMatchesTheHashOfEmptyContent) {
  write_file(tmp / "empty", "");
  EXPECT_TRUE(ctx.check_file_hash((tmp / "empty").string(),
                                  "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

TEST_F(LocalFiles, PackedVariantMissingButPlainValidClearsThePackedVariant) {
  file_info_t lib = named(installed, "lib/a.so");
  ASSERT_TRUE(lib.is_packed());
  EXPECT_TRUE(ctx.check_file(lib, src()));
  EXPECT_EQ("a.so.lzma", last_path_element(lib.lzma_name()));

  fs::remove(source / lib.lzma_name());
  EXPECT_FALSE(ctx.check_file(lib, src()));
  write_file(source / "lib/a.so", k_lib);
  EXPECT_TRUE(ctx.check_file(lib, src()));
  EXPECT_FALSE(lib.is_packed());
  EXPECT_EQ(0u, lib.lzma_size());
  EXPECT_EQ("", lib.lzma_hash());
}

// The same content under another name in the installed revision: copied to
// the caller's own name, the caller's entry kept, the source registered.
TEST_F(LocalFiles, ContentStoredUnderAnotherNameTakesTheCallersName) {
  file_info_t entry = named(installed, "doc/readme");
  entry.name = "doc/renamed";
  entry.optional = true;
  entry.set_patches({{"renamed.1.patch", 3, "aa", "bb", false}});
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()));
  EXPECT_EQ("doc/renamed", entry.name);
  EXPECT_TRUE(entry.optional);
  EXPECT_EQ(1u, entry.patches().size());
  EXPECT_EQ(k_readme, read_file(target / "doc/renamed"));
  EXPECT_FALSE(fs::exists(target / "doc/readme"));
  const repodb_record_t* r = record(entry.hash());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("/12/core/1/doc/readme", r->path);
  EXPECT_FALSE(r->trusted);
  EXPECT_FALSE(r->is_lzma);

  // A packed installed copy never lands under a plain-only name.
  file_info_t plain_lib = named(installed, "lib/a.so");
  plain_lib.name = "lib/b.so";
  plain_lib.set_lzma_name({});
  plain_lib.set_lzma_hash({});
  plain_lib.set_lzma_size(0);
  EXPECT_FALSE(ctx.component_run().reuse_stored_file(plain_lib, installed, src(), tgt()));
  EXPECT_FALSE(fs::exists(target / "lib/b.so"));
}

struct stored_case_t {
  const char* title;
  bool trusted;
  // What happens to the recorded file before the reuse.
  enum { kept, edited, removed } state;
  bool source_copy;  // the installed revision still holds a valid copy
  bool expected;
};

// A database record of a plain file placed elsewhere in the repository.
TEST_F(LocalFiles, StoredRecordsAreUsedCheckedOrDroppedAndTheSearchGoesOn) {
  const stored_case_t rows[] = {
      {"trusted, in place", true, stored_case_t::kept, false, true},
      {"untrusted, in place", false, stored_case_t::kept, false, true},
      {"untrusted, edited, installed copy", false, stored_case_t::edited, true, true},
      {"untrusted, edited, nothing else", false, stored_case_t::edited, false, false},
      {"trusted, gone, installed copy", true, stored_case_t::removed, true, true},
      {"trusted, gone, nothing else", true, stored_case_t::removed, false, false},
  };
  const file_info_t readme = named(installed, "doc/readme");
  for (const stored_case_t& row : rows) {
    SCOPED_TRACE(row.title);
    reset_repodb(ctx.repodb);
    fs::remove_all(target);
    fs::create_directories(repo / "store");
    write_file(repo / "store/readme", k_readme);
    ctx.repodb.register_file(readme.hash(), "/store/readme", readme.hash(), false, row.trusted);
    if (row.state == stored_case_t::edited) write_file(repo / "store/readme", "edited");
    if (row.state == stored_case_t::removed) fs::remove(repo / "store/readme");
    if (row.source_copy)
      write_file(source / "doc/readme", k_readme);
    else
      fs::remove(source / "doc/readme");

    file_info_t entry = readme;
    EXPECT_EQ(row.expected, ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()));
    EXPECT_EQ(row.expected, fs::exists(target / "doc/readme"));
    if (row.expected) {
      EXPECT_EQ(k_readme, read_file(target / "doc/readme"));
    }
    const repodb_record_t* r = record(readme.hash());
    if (row.state == stored_case_t::kept) {
      ASSERT_NE(nullptr, r);
      EXPECT_EQ("/store/readme", r->path);
    } else if (row.source_copy) {
      ASSERT_NE(nullptr, r);
      EXPECT_EQ("/12/core/1/doc/readme", r->path);
      EXPECT_FALSE(r->trusted);
    } else {
      EXPECT_EQ(nullptr, r);
      EXPECT_EQ(nullptr, ctx.repodb.by_path().key_for("/store/readme"));
    }
  }
}

TEST_F(LocalFiles, PackedStoredFileServesOnlyAnEntryWithAPackedVariant) {
  const file_info_t lib = named(installed, "lib/a.so");
  // The packed file kept under a name without ".lzma": its own hash, not
  // its path, says that it is packed.
  fs::create_directories(repo / "store");
  fs::copy_file(source / lib.lzma_name(), repo / "store/a.bin");
  ctx.repodb.register_file(lib.hash(), "/store/a.bin", lib.lzma_hash(), false, true);
  ASSERT_FALSE(record(lib.hash())->is_lzma);

  file_info_t plain = lib;
  plain.set_lzma_name({});
  plain.set_lzma_hash({});
  plain.set_lzma_size(0);
  fs::remove(source / lib.lzma_name());
  EXPECT_FALSE(ctx.component_run().reuse_stored_file(plain, installed, src(), tgt()));
  EXPECT_FALSE(fs::exists(target / "lib/a.so"));
  EXPECT_NE(nullptr, record(lib.hash())) << "a valid record stays";

  file_info_t packed = lib;
  packed.set_lzma_hash("listed-under-another-packing");
  packed.set_lzma_size(1);
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(packed, installed, src(), tgt()));
  EXPECT_EQ(lib.lzma_hash(), packed.lzma_hash());
  EXPECT_EQ(fs::file_size(repo / "store/a.bin"), packed.lzma_size());
  EXPECT_EQ(read_file(repo / "store/a.bin"), read_file(target / lib.lzma_name()));
  EXPECT_FALSE(fs::exists(target / "lib/a.so"));

  // A plain record serves a packed entry as the plain file.
  reset_repodb(ctx.repodb);
  write_file(repo / "store/a.so", k_lib);
  ctx.repodb.register_file(lib.hash(), "/store/a.so.lzma.d", lib.hash(), true, false);  // path only looks packed
  fs::rename(repo / "store/a.so", repo / "store/a.so.lzma.d");
  file_info_t entry = lib;
  fs::remove_all(target);
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()));
  EXPECT_FALSE(entry.is_packed());
  EXPECT_EQ(k_lib, read_file(target / "lib/a.so"));
}

TEST_F(LocalFiles, PlainFileBelowAFolderNamedLikeAPackedOneIsRegisteredPlain) {
  const fs::path odd = repo / "12/core/x.lzma.d";
  fs::create_directories(odd / "doc");
  write_file(odd / "doc/readme", k_readme);
  file_info_t entry = named(installed, "doc/readme");
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, {}, odd.string(), ""));
  const repodb_record_t* r = record(entry.hash());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("/12/core/x.lzma.d/doc/readme", r->path);
  EXPECT_FALSE(r->is_lzma);
}

TEST_F(LocalFiles, SameFolderOnlyRegistersAndFilesOutsideTheRepositoryAreNotRecorded) {
  file_info_t entry = named(installed, "bin/tool");
  const std::time_t before = fs::last_write_time(source / "bin/tool");
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), ""));
  EXPECT_EQ(before, fs::last_write_time(source / "bin/tool"));
  ASSERT_NE(nullptr, record(entry.hash()));
  EXPECT_EQ("/12/core/1/bin/tool", record(entry.hash())->path);

  reset_repodb(ctx.repodb);
  const fs::path outside = tmp / "scripts/12/core/1";
  fs::create_directories(outside / "bin");
  write_file(outside / "bin/tool", k_tool_1);
  entry = named(installed, "bin/tool");
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, {}, outside.string(), tgt()));
  EXPECT_EQ(k_tool_1, read_file(target / "bin/tool"));
  EXPECT_TRUE(ctx.repodb.by_hash().empty());
}

TEST_F(LocalFiles, TargetFolderCopyIsFoundAndRegistered) {
  fs::create_directories(target / "doc");
  write_file(target / "doc/readme", k_readme);
  fs::remove(source / "doc/readme");
  file_info_t entry = named(installed, "doc/readme");
  ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()));
  ASSERT_NE(nullptr, record(entry.hash()));
  EXPECT_EQ("/12/core/2/doc/readme", record(entry.hash())->path);
}

// What an earlier, stopped run left at the copy's name in the target
// folder: a whole copy is kept as it is, anything else gives way to a
// second name of the stored file, and what a link there points to is never
// written. The stored file serves whether its record is trusted or not.
TEST_F(LocalFiles, WhatAnEarlierRunLeftInTheTargetFolderIsCheckedOnceAndReplacedUnlessWhole) {
  enum left_t { nothing, whole, half, link, folder };
  const struct {
    const char* title;
    left_t left;
    bool trusted;
  } rows[] = {
      {"nothing there", nothing, false}, {"a whole copy", whole, false}, {"a half-written copy", half, false},
      {"half-written, trusted record", half, true}, {"a link to another file", link, false},
      {"an empty folder", folder, false},
  };
  const file_info_t readme = named(installed, "doc/readme");
  const fs::path placed = target / "doc/readme";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    reset_repodb(ctx.repodb);
    fs::remove_all(target);
    fs::create_directories(target / "doc");
    write_file(tmp / "elsewhere", "not to be written");
    ctx.repodb.register_file(readme.hash(), "/12/core/1/doc/readme", readme.hash(), false, row.trusted);
    ino_t kept = 0;
    if (row.left == whole || row.left == half) {
      write_file(placed, row.left == whole ? std::string(k_readme) : std::string(k_readme).substr(0, 4));
      struct stat st;
      ASSERT_EQ(0, ::stat(placed.c_str(), &st));
      kept = st.st_ino;
    }
    if (row.left == link) fs::create_symlink(tmp / "elsewhere", placed);
    if (row.left == folder) fs::create_directory(placed);

    file_info_t entry = readme;
    if (row.left == folder) {
      EXPECT_THROW(ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()), fs::filesystem_error);
      continue;
    }
    ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), tgt()));
    struct stat st;
    ASSERT_EQ(0, ::lstat(placed.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(k_readme, read_file(placed));
    struct stat stored;
    ASSERT_EQ(0, ::stat((source / "doc/readme").c_str(), &stored));
    EXPECT_EQ(row.left == whole ? kept : stored.st_ino, st.st_ino);
    EXPECT_EQ("not to be written", read_file(tmp / "elsewhere"));
    EXPECT_EQ(k_readme, read_file(source / "doc/readme"));
    ASSERT_NE(nullptr, record(readme.hash()));
    EXPECT_EQ("/12/core/1/doc/readme", record(readme.hash())->path);
  }
}

// A stored file takes a second name in the target folder only where no one
// else can change it through either name: a file of this user that neither
// the group nor others may write, with both folders in the repository.
// Anything else is copied into a file of its own without those bits.
TEST_F(LocalFiles, AStoredFileIsSharedOnlyWhenNobodyElseMayWriteIt) {
  enum source_t { own, group_writable, others_writable, another_user, target_outside };
  const struct {
    const char* title;
    source_t source;
    bool shared;
  } rows[] = {
      {"this user's file, 0644", own, true},
      {"writable by the group", group_writable, false},
      {"writable by others", others_writable, false},
      {"owned by another user", another_user, false},
      {"target folder outside the repository", target_outside, false},
  };
  const file_info_t readme = named(installed, "doc/readme");
  const fs::path stored = source / "doc/readme";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    if (row.source == another_user && ::geteuid() != 0) {
      std::cout << "row \"" << row.title << "\" not run: only root can give a file to another user\n";
      continue;
    }
    reset_repodb(ctx.repodb);
    const fs::path folder = row.source == target_outside ? tmp / "outside" : target;
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(stored, k_readme);
    const mode_t mode = row.source == group_writable ? 0664 : row.source == others_writable ? 0646 : 0644;
    ASSERT_EQ(0, ::chmod(stored.c_str(), mode));
    if (row.source == another_user) {
      ASSERT_EQ(0, ::chown(stored.c_str(), 65534, 65534));
    }

    file_info_t entry = readme;
    ASSERT_TRUE(ctx.component_run().reuse_stored_file(entry, installed, src(), folder.string()));
    struct stat from, placed;
    ASSERT_EQ(0, ::stat(stored.c_str(), &from));
    ASSERT_EQ(0, ::lstat((folder / "doc/readme").c_str(), &placed));
    EXPECT_EQ(k_readme, read_file(folder / "doc/readme"));
    EXPECT_EQ(row.shared, from.st_ino == placed.st_ino);
    EXPECT_EQ(row.shared ? 2u : 1u, placed.st_nlink);
    EXPECT_EQ(0u, placed.st_mode & 07022) << std::oct << placed.st_mode;
    if (row.source == another_user) {
      ASSERT_EQ(0, ::chown(stored.c_str(), ::geteuid(), ::getegid()));
    }
  }
}

// The installed copy of a changed file is hashed once in a scope: checked
// against the new content, then as the base of its patch where it lies. What
// is at its name by the second check is taken only when it is the file that
// was hashed; a file changed or gone meanwhile is judged as it is then.
TEST_F(LocalFiles, ABaseHashedInTheScopeIsTakenOnlyWhileItIsTheSameFile) {
  enum change_t { none, rewritten, removed };
  const struct {
    const char* title;
    change_t change;
    bool base_found;
  } rows[] = {
      {"unchanged", none, true},
      {"rewritten with other bytes of the same size", rewritten, false},
      {"removed", removed, false},
  };
  const file_info_t tool = named(installed, "bin/tool");
  const fs::path stored = source / "bin/tool";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    reset_repodb(ctx.repodb);
    fs::remove_all(target);
    fs::create_directories(target);
    write_file(stored, k_tool_1);
    repodb_t::reuse_scope_t scope(source.string(), target.string());
    file_info_t changed = tool;
    changed.set_hash(std::string(64, 'b'));
    ASSERT_FALSE(ctx.repodb.reuse_stored_file(changed, installed, scope, repo.string(), false));
    if (row.change == rewritten) {
      std::string other = k_tool_1;
      other[0] = 'T';
      write_file(stored, other);
    }
    if (row.change == removed) fs::remove(stored);
    file_info_t base = tool;
    std::string found_at;
    EXPECT_EQ(row.base_found, ctx.repodb.find_patch_base(base, installed, scope, repo.string(), false, found_at));
    if (row.base_found) {
      EXPECT_EQ(stored.string(), found_at);
    }
  }
}

// A scope told that its source folder is missing looks for no file there,
// and finds all else as a scope that looks: a file the database records
// elsewhere, a valid copy already in the target. Told so of a source that is
// also the target, it looks there all the same.
TEST_F(LocalFiles, AScopeWithoutItsSourceFolderFindsAllElseAsBefore) {
  const fs::path missing = repo / "12/core/0";
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "told the source is missing" : "not told");
    reset_repodb(ctx.repodb);
    fs::remove_all(target);
    fs::create_directories(target / "doc");
    write_file(target / "doc/readme", k_readme);
    const file_info_t tool = named(installed, "bin/tool");
    ctx.repodb.register_stored(tool, (source / "bin/tool").string(), repo.string());
    repodb_t::reuse_scope_t scope(missing.string(), target.string());
    scope.source_missing = told;
    for (const auto& [name, found] : {std::pair<const char*, bool>{"bin/tool", true},
                                      {"doc/readme", true}, {"lib/a.so", false}}) {
      SCOPED_TRACE(name);
      file_info_t entry = named(installed, name);
      EXPECT_EQ(found, ctx.repodb.reuse_stored_file(entry, installed, scope, repo.string(), false));
    }
    EXPECT_EQ(k_tool_1, read_file(target / "bin/tool"));
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_NE(nullptr, record(named(installed, "doc/readme").hash()));
    EXPECT_EQ("/12/core/2/doc/readme", record(named(installed, "doc/readme").hash())->path);
  }
  // The source that is the target is looked in.
  reset_repodb(ctx.repodb);
  repodb_t::reuse_scope_t same(source.string(), source.string());
  same.source_missing = true;
  for (const file_info_t& f : installed) {
    SCOPED_TRACE(f.name);
    file_info_t entry = f;
    EXPECT_TRUE(ctx.repodb.reuse_stored_file(entry, installed, same, repo.string(), false));
  }
}

TEST_F(LocalFiles, DownloadListMarksEveryEntry) {
  file_list_t list = installed;
  std::vector<file_info_t*> pending;
  {
    test_support::log_capture_t log;
    ctx.build_download_list(list, {}, pending, src(), "");
    EXPECT_TRUE(pending.empty());
    for (const file_info_t& f : list) {
      EXPECT_EQ(file_status_t::present, f.status) << f.name;
      EXPECT_TRUE(log.has(5, "[ Loader ]   File " + f.name + " already downloaded")) << log.all();
    }
    EXPECT_EQ(0u, get_download_size(pending));
  }

  reset_repodb(ctx.repodb);
  fs::remove(source / "bin/tool");
  list = installed;
  test_support::log_capture_t log;
  ctx.build_download_list(list, {}, pending, src(), "");
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ("bin/tool", pending[0]->name);
  EXPECT_EQ(file_status_t::to_download, pending[0]->status);
  EXPECT_TRUE(log.has(5, "[ Loader ]   File bin/tool is invalid or missing")) << log.all();
  EXPECT_EQ(sizeof k_tool_1 - 1, get_download_size(pending));
}

}  // namespace
