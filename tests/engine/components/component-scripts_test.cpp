// A component's merged install script, the files it places for the host,
// the marking of its revision files and the deletion of old revision folders.
#include "engine/model/components.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/sign.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using test_support::error_text;
using test_support::file_entry;
using test_support::read_file;
using test_support::write_file;
using test_support::write_in;
using test_support::write_packed;

namespace {

// Scripts below {scripts}: the global piece, the version's, the component's
// common one and two of revision 3 (one packed).
class MergedScript : public ::testing::Test {
 protected:
  // Some tests call this again for each of their rows, so it must set every list and rewrite every
  // file that a row may have changed. It leaves comp.script alone, which the test of failures
  // relies on.
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    ctx.scripts_dir = tmp.str();
    ctx.version = "12";
    comp.owner = ctx.owner_link();
    comp.name = "core";
    comp.target_rev = 3;
    // Of the three global files only script.lua is merged. The text of other/script.lua has no
    // signature, so reading it as a piece would fail every merge with "invalid sign for script".
    ctx.global_files = {file_entry("readme"), file_entry("script.lua"), file_entry("other/script.lua")};
    ctx.version_files = {file_entry("v/script.lua")};
    comp.common_files = {file_entry("common-script.lua")};
    // The first record names a packed form, and only that form is on disk. The second has a plain
    // file, so one merge covers both ways of reading a piece.
    comp.zone_files = {file_entry("a/script.lua", "a/script.lua.lzma"), file_entry("b/script.lua")};
    comp.scripts.assign(record_list_id_t::zone_files, comp.zone_files.size());
    write_in(tmp / "script.lua", test_support::dev_signed_script("global()"));
    write_in(tmp / "other/script.lua", "never read");
    write_in(tmp / "12/v/script.lua", test_support::dev_signed_script("version()"));
    write_in(tmp / "12/core/common-script.lua", test_support::dev_signed_script("common()"));
    write_packed(tmp / "12/core/3/a/script.lua.lzma", test_support::dev_signed_script("a()"));
    write_in(tmp / "12/core/3/b/script.lua", test_support::dev_signed_script("b()"));
  }

  // Runs one merge and returns its text as a copy. The pointer handed out leads into comp.script
  // itself, so it holds only until that string changes; the copy lets a test compare the results
  // of two merges.
  std::string merge() {
    const char* text = nullptr;
    uint64_t size = 0;
    comp.get_script(ctx.component_run(), text, size);
    EXPECT_EQ(comp.script.c_str(), text);
    return std::string(text, size);
  }

  test_support::temp_dir_t tmp;
  upd_context_t ctx;
  upd_comp_t comp;
};

TEST_F(MergedScript, PiecesInOrderWithoutTheirTrailers) {
  // Each piece loses its signature trailer and gains two line feeds, the last one too. The order
  // goes from the widest scope to the narrowest: global, version, component, then the revision's
  // scripts as listed.
  EXPECT_EQ("global()\n\nversion()\n\ncommon()\n\na()\n\nb()\n\n", merge());
}

TEST_F(MergedScript, FailuresKeepTheLastScript) {
  // In the first rows the bad piece is the last one merged, after four good ones. The merge may
  // therefore not build its text in comp.script directly, or a part of it would replace "earlier".
  comp.script = "earlier";
  struct row_t {
    const char* title;
    std::function<void()> change;
    std::string error;
  } rows[] = {
      {"an unsigned piece", [&] { write_in(tmp / "12/core/3/b/script.lua", "b()"); }, "invalid sign for script"},
      {"a piece whose bytes changed after signing",
       [&] {
         // The length and the trailer stay as signed and only one byte of the text differs, so
         // nothing but the signature check itself can notice.
         std::string text = test_support::dev_signed_script("b()");
         text[0] = 'c';
         write_in(tmp / "12/core/3/b/script.lua", text);
       },
       "invalid sign for script"},
      {"a missing piece", [&] { fs::remove(tmp / "12/v/script.lua"); },
       "File " + (tmp / "12/v/script.lua").string() + " not found!"},
      {"no piece at all",
       [&] {
         ctx.global_files.clear();
         ctx.version_files.clear();
         comp.common_files.clear();
         comp.scripts.clear();
       },
       "merged script is empty"},
      {"only empty pieces",
       [&] {
         // These files have no bytes at all, not even a trailer. They are skipped without a
         // signature check, which leaves nothing merged; a signed empty text is another case and
         // gives two line feeds.
         comp.scripts.clear();
         for (const char* p : {"script.lua", "12/v/script.lua", "12/core/common-script.lua"}) write_in(tmp / p, "");
       },
       "merged script is empty"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.title);
    // Undoes what the row before changed: restores the cleared lists and the removed or
    // overwritten files.
    SetUp();
    row.change();
    EXPECT_EQ(row.error, error_text([&] { merge(); }));
    EXPECT_EQ("earlier", comp.script);
  }
}

// Every component's merge checks the global piece; a pass kept from an
// earlier merge must not carry over to bytes changed since.
TEST_F(MergedScript, APieceThatPassedIsCheckedAgainOnceItsBytesChange) {
  const std::string signed_global = test_support::dev_signed_script("global()");
  write_in(tmp / "script.lua", signed_global);
  const std::string merged = merge();
  EXPECT_EQ(merged, merge());
  // The two offsets are the first byte of the piece and the last one before its trailer. A check
  // that covered only part of the text would miss one of them.
  for (const size_t at : {size_t(0), signed_global.size() - SCRIPT_SIGN_TRAILER_LENGTH - 1}) {
    std::string changed = signed_global;
    changed[at] = 'X';
    write_in(tmp / "script.lua", changed);
    EXPECT_EQ("invalid sign for script", error_text([&] { merge(); })) << at;
  }
  // With the signed bytes back the merge passes again, so a failed check is not held against the
  // file either.
  write_in(tmp / "script.lua", signed_global);
  EXPECT_EQ(merged, merge());
}

// Every component's merge reuses the global piece while its file shows
// what it showed when it was read; one replaced since with bytes of the
// same size, its times within the same second, is read and checked anew.
TEST_F(MergedScript, AGlobalPieceReplacedBetweenTwoMergesIsReadAnew) {
  const fs::path global = tmp / "script.lua";
  // One letter differs from global(), so both signed texts have the same size and the size cannot
  // give the change away.
  const std::string other = test_support::dev_signed_script("globaX()");
  const auto stamp = [&] {
    struct stat st = {};
    EXPECT_EQ(0, ::stat(global.c_str(), &st));
    return st;
  };
  const auto set_modified = [&](const fs::path& path, timespec modified) {
    // The access time is left as it is. Setting the modification time also moves the change time
    // to now, and a program cannot set that one back this way, so it still shows the rewrite.
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  };
  struct row_t {
    const char* title;
    std::function<void(const struct stat&)> replace;
  } rows[] = {
      {"rewritten in place, the modification time set back",
       [&](const struct stat& was) {
         // Same file, same size and same modification time: only the change time differs.
         write_in(global, other);
         set_modified(global, was.st_mtim);
       }},
      {"a file of the same size and modification time renamed over it",
       [&](const struct stat& was) {
         // The new content arrives as another file, so the inode number differs as well, while the
         // size and the modification time match.
         write_in(tmp / "new.lua", other);
         set_modified(tmp / "new.lua", was.st_mtim);
         fs::rename(tmp / "new.lua", global);
       }},
      {"rewritten in place and touched within the same second",
       [&](const struct stat& was) {
         write_in(global, other);
         // Moves the modification time by one nanosecond and keeps the second: 5 becomes 6, and
         // 999999999 wraps to 0 rather than giving an invalid value. Comparing whole seconds would
         // see no difference.
         set_modified(global, {was.st_mtim.tv_sec, (was.st_mtim.tv_nsec + 1) % 1000000000});
       }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.title);
    SetUp();
    ASSERT_EQ(other.size(), fs::file_size(global));
    // Until the file system's clock has moved past the file's change, a
    // merge keeps nothing: another change within that tick would not show.
    for (;;) {
      // File times are stamped from this coarse clock, which moves in ticks. The precise clock
      // runs ahead of it and would end the wait while a new change could still get the same stamp.
      timespec now = {};
      ASSERT_EQ(0, ::clock_gettime(CLOCK_REALTIME_COARSE, &now));
      const struct stat st = stamp();
      if (st.st_ctim.tv_sec < now.tv_sec || (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec < now.tv_nsec))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string first = merge();
    // Nothing changed in between, so this merge may reuse the global piece. The replacement has to
    // come after it to meet a piece that is already kept.
    EXPECT_EQ(first, merge());
    row.replace(stamp());
    const std::string second = merge();
    // The 8 is the length of "global()", so the rest of the first result, from its line feeds on,
    // must come back unchanged after the new piece.
    EXPECT_EQ("globaX()" + first.substr(8), second);
    // What the second merge read is what a third one shows.
    EXPECT_EQ(second, merge());
  }
}

TEST_F(MergedScript, AnEmptySignedPieceGivesTwoLineFeeds) {
  ctx.global_files.clear();
  ctx.version_files.clear();
  comp.common_files.clear();
  // The records are replaced before the entries are made, because the entries are counted from the
  // new size. The old two entries would point past the single record.
  comp.zone_files = {file_entry("b/script.lua")};
  comp.scripts.assign(record_list_id_t::zone_files, comp.zone_files.size());
  // The file holds a trailer and nothing before it. It is not empty, so it is checked and appended
  // like any other piece: no text, then the two line feeds.
  write_in(tmp / "12/core/3/b/script.lua", test_support::dev_signed_script(""));
  EXPECT_EQ("\n\n", merge());
}

TEST(ScriptAppender, SkipsEmptyPiecesAndChecksTheRest) {
  SKIP_UNLESS_DEV_KEY();
  const script_appender_t append;
  std::string merged = "x\n\n";
  // An empty piece is skipped before the signature check, so it neither fails nor adds line feeds.
  append({}, merged);
  const std::string piece = test_support::dev_signed_script("y()");
  append(std::vector<char>(piece.begin(), piece.end()), merged);
  EXPECT_EQ("x\n\ny()\n\n", merged);
  // Text without a trailer, a signed piece that lost its first byte, and one with a byte added
  // after its trailer. The last shows that the trailer must end the piece.
  for (const std::string& bad : {std::string("short"), piece.substr(1), piece + " "}) {
    EXPECT_EQ("invalid sign for script",
              error_text([&] { append(std::vector<char>(bad.begin(), bad.end()), merged); }));
  }
  // The three failures added nothing, so the check comes before the text is appended.
  EXPECT_EQ("x\n\ny()\n\n", merged);
}

// Files of revision 2 of {root}/12/core placed into {alternate}.
class PlaceFile : public ::testing::Test {
 protected:
  // Nothing placed here is signed, so these tests need no key. The target folder is created up
  // front, and target_rev selects the folder 2 that stored() writes to.
  void SetUp() override {
    ctx.repository_dir = (tmp / "repo").string();
    ctx.alternate_root = (tmp / "placed").string();
    ctx.version = "12";
    fs::create_directories(ctx.alternate_root);
    comp.owner = ctx.owner_link();
    comp.name = "core";
    comp.target_rev = 2;
  }
  fs::path stored(const std::string& name) const { return tmp / "repo/12/core/2" / name; }

  test_support::temp_dir_t tmp;
  upd_context_t ctx;
  upd_comp_t comp;
};

TEST_F(PlaceFile, PlainPackedAndPatchedFilesUnderTheirLastName) {
  write_in(stored("bin/x.dll"), "plain");
  write_packed(stored("lib/y.so.lzma"), "unpacked");
  // A patched file is stored plain although its record lists the packed form.
  write_in(stored("lib/z.so"), "patched");
  // Kept as a reference on purpose: the text has to stay valid while the component lives, however
  // many files are placed after it.
  const std::string& first = comp.unpack_file(ctx, file_entry("bin/x.dll"));
  EXPECT_EQ(ctx.alternate_root + "/x.dll", first);
  EXPECT_EQ("plain", read_file(first));
  EXPECT_EQ("unpacked", read_file(comp.unpack_file(ctx, file_entry("lib/y.so", "lib/y.so.lzma"))));
  EXPECT_EQ("patched", read_file(comp.unpack_file(ctx, file_entry("lib/z.so", "lib/z.so.lzma"))));
  // Forty more entries would make a growing vector move its strings, and the reference taken above
  // would then dangle.
  for (int i = 0; i < 40; ++i) comp.unpack_file(ctx, file_entry("bin/x.dll"));
  // The text handed out first is still the one kept.
  EXPECT_EQ(ctx.alternate_root + "/x.dll", first);
  // Three placements and the forty repeats. Each call adds an entry, even for a name placed
  // before.
  EXPECT_EQ(43u, comp.placed_files.size());
  // The 43 placements leave three files, since only the last part of a name is used and a repeat
  // replaces the file. The exact set also shows that no helper file stays behind.
  EXPECT_EQ((std::set<std::string>{"x.dll", "y.so", "z.so"}), [&] {
    std::set<std::string> names;
    for (fs::directory_iterator it(ctx.alternate_root), end; it != end; ++it)
      names.insert(it->path().filename().string());
    return names;
  }());
}

TEST_F(PlaceFile, NoStaleContentAndNothingWrittenThroughALink) {
  // Both names end in "same", so they share one destination and the second placement has to
  // replace the first.
  write_in(stored("a/same"), "from a");
  write_in(stored("b/same"), "from b");
  EXPECT_EQ("from a", read_file(comp.unpack_file(ctx, file_entry("a/same"))));
  EXPECT_EQ("from b", read_file(comp.unpack_file(ctx, file_entry("b/same"))));

  // A placement that fails leaves nothing of the earlier one under the name.
  const std::string dest = ctx.alternate_root + "/same";
  EXPECT_EQ("File " + stored("c/same").string() + " not found!",
            error_text([&] { comp.unpack_file(ctx, file_entry("c/same")); }));
  // The file held "from b" until now. It is gone because the old file is removed even when the new
  // one cannot be placed; otherwise the host could load content of another record.
  EXPECT_FALSE(fs::exists(dest));
  // With neither form on disk, the message names the packed file rather than the plain one.
  EXPECT_EQ("File " + stored("c/same.lzma").string() + " not found!",
            error_text([&] { comp.unpack_file(ctx, file_entry("c/same", "c/same.lzma")); }));
  // Only the two placements that succeeded are listed.
  EXPECT_EQ(2u, comp.placed_files.size());

  // A link under the name is replaced, not written through.
  write_in(tmp / "elsewhere", "keep me");
  // Creating the link works only because the failed placements left the name free.
  fs::create_symlink(tmp / "elsewhere", dest);
  // Packed, so that the unpacked output is written to the destination. Opened through the link, it
  // would overwrite "keep me".
  write_packed(stored("d/same.lzma"), "from d");
  EXPECT_EQ("from d", read_file(comp.unpack_file(ctx, file_entry("d/same", "d/same.lzma"))));
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ("keep me", read_file(tmp / "elsewhere"));
}

TEST_F(PlaceFile, NothingLandsOutsideTheHostsFolder) {
  write_in(tmp / "repo/12/core/secret", "outside");
  // The last part of each name is "..", "." or nothing, so none gives a file name below the target
  // folder. They are refused with the name as it was listed.
  for (const char* name : {"..", "a/..", "a/.", "a/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::string("File ") + name + " cannot be placed",
              error_text([&] { comp.unpack_file(ctx, file_entry(name)); }));
  }
  // The source exists, so the error can only come from the missing root. Joined as for the other
  // files, an empty root would give /x, at the top of the file system.
  write_in(stored("x"), "x");
  ctx.alternate_root.clear();
  EXPECT_EQ("alternate root is not set", error_text([&] { comp.unpack_file(ctx, file_entry("x")); }));
  EXPECT_TRUE(comp.placed_files.empty());
}

TEST(MarkRevisionFiles, AllFilesJoinNewOrRemoved) {
  upd_comp_t comp;
  comp.zone_files = {file_entry("a"), file_entry("b")};
  comp.all_files.assign(record_list_id_t::zone_files, comp.zone_files.size());
  comp.local_files = {file_entry("n")};
  comp.new_files.assign(record_list_id_t::local_files, comp.local_files.size());
  // A 0 adds the files of all_files to new_files, and the 7 adds them to removed_files. Entries
  // are appended: new_files already names "n", so "a" and "b" become its second and third.
  comp.mark_revision_files(0);
  comp.mark_revision_files(7);
  ASSERT_EQ(3u, comp.new_files.size());
  EXPECT_EQ("b", comp.record(comp.new_files[2]).name);
  ASSERT_EQ(2u, comp.removed_files.size());
  EXPECT_EQ("a", comp.record(comp.removed_files[0]).name);
  // The same records: a status set through one list shows in the others.
  EXPECT_EQ(&comp.record(comp.all_files[0]), &comp.record(comp.removed_files[0]));
  // The files are added to the other lists, not moved, so all_files keeps both entries.
  EXPECT_EQ(2u, comp.all_files.size());
}

// Revision folders of {root}/12/core with records of the files below them.
class OldRevisions : public ::testing::Test {
 protected:
  // Each folder gets one file and one record. The folder name is part of the hash, so no two
  // records share a key and the size of by_hash() equals the number of folders made.
  void make(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) {
      write_in(component / f / "file", f);
      db.register_file("h" + f, "/12/core/" + f + "/file", "h" + f, false, true);
    }
  }
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (fs::directory_iterator it(component), end; it != end; ++it) out.insert(it->path().filename().string());
    return out;
  }
  std::set<std::string> recorded() const {
    std::set<std::string> out;
    for (const auto& e : db.by_hash()) out.insert(e.second.path);
    return out;
  }

  // The order of the last three members matters: root is built from tmp and component from root,
  // and members are initialised in the order they are declared.
  repodb_t db;
  test_support::temp_dir_t tmp;
  fs::path root = tmp / "repo";
  fs::path component = root / "12/core";
};

TEST_F(OldRevisions, UnlistedRevisionFoldersGoWithTheirRecordsAlone) {
  // 30 begins like 3, so it shows whether records are matched by whole folder names. 012 has the
  // value of the listed 12 but is not the folder of that name, so it goes.
  make({"3", "4", "6", "30", "012"});
  // Not revision folders: a name that is no number, a link, a file.
  write_in(component / "tmp/file", "kept");
  // The link's name is an unlisted number, yet it stays, and the folder 6 behind it keeps its
  // file.
  fs::create_directory_symlink(component / "6", component / "7");
  write_in(component / "8", "a file");
  // This path contains /12/core/3/file but does not start with it, so it must outlive the records
  // of folder 3.
  db.register_file("other", "/x/12/core/3/file", "other", false, true);
  db.register_file("revisions", "/12/core/revisions.xml", "revisions", false, true);

  test_support::log_capture_t log;
  // Once there are more revision folders than the number kept, every unlisted one goes, not just
  // the surplus: 3, 4 and 012 are all deleted although the number is 1.
  upd_comp_t::delete_old_revisions(db, component.string(), root.string(), {5, 6, 12, 30}, 1);
  EXPECT_EQ((std::set<std::string>{"6", "30", "tmp", "7", "8"}), folders());
  EXPECT_EQ(
      (std::set<std::string>{"/12/core/6/file", "/12/core/30/file", "/x/12/core/3/file", "/12/core/revisions.xml"}),
      recorded());
  EXPECT_TRUE(log.has(5, "[ Loader ] Deleting directory " + (component / "3").string()));
  EXPECT_TRUE(log.has(5, "[ Loader ] Deleting directory " + (component / "012").string()));
  EXPECT_TRUE(fs::exists(component / "6/file"));
}

TEST_F(OldRevisions, NothingGoesWithinTheNumberKept) {
  struct row_t {
    std::vector<std::string> folders;
    size_t kept;
  } rows[] = {
      {{"3"}, 1},              // a single unlisted revision folder
      {{"3", "4"}, 2},         // as many as are kept
      {{"3", "tmp", "x1"}, 1}  // other folders do not count
  };
  for (const row_t& row : rows) {
    // Folders and records of the row before would count for the next one: a 4 left over from the
    // second row would exceed the 1 kept in the third.
    fs::remove_all(root);
    db = repodb_t();
    make(row.folders);
    const std::set<std::string> before = folders();
    upd_comp_t::delete_old_revisions(db, component.string(), root.string(), {5}, row.kept);
    EXPECT_EQ(before, folders());
    EXPECT_EQ(row.folders.size(), db.by_hash().size());
  }
  // A folder that does not exist, or a file, is left alone.
  upd_comp_t::delete_old_revisions(db, (tmp / "none").string(), root.string(), {}, 0);
  write_in(tmp / "file", "x");
  upd_comp_t::delete_old_revisions(db, (tmp / "file").string(), root.string(), {}, 0);
  EXPECT_TRUE(fs::exists(tmp / "file"));
}

TEST(RepodbEraseBelow, FolderAndItsContentOnly) {
  repodb_t db;
  for (const char* p :
       {"/12/core/3", "/12/core/3/a", "/12/core/3/b/c", "/12/core/30/a", "/12/core/3.xml", "/x/12/core/3/a"})
    db.register_file(std::string("h") + p, p, "", false, false);
  // Takes the folder's own record and those below it, three of the six. 30/a and 3.xml begin with
  // the same text but do not continue with a slash, and the /x path only contains it.
  db.erase_below("/12/core/3");
  std::set<std::string> left;
  for (const auto& e : db.by_path().pairs()) left.insert(e.first);
  EXPECT_EQ((std::set<std::string>{"/12/core/30/a", "/12/core/3.xml", "/x/12/core/3/a"}), left);
  EXPECT_EQ(3u, db.by_hash().size());
  // An empty path erases nothing. Treated as a prefix, it would match every record.
  db.erase_below("");
  EXPECT_EQ(3u, db.by_hash().size());
}

}  // namespace
