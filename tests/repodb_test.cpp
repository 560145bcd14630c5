/*
 * Exercises repodb_t, which keeps records in by_hash and a path-to-hash index in by_path, and
 * checks that the two stay in step through registering, erasing, saving and loading. The first
 * group works on a local database in memory. The RepodbFile group writes repodb.xml into a
 * temporary directory, reads it back into the shared g_repodb, and uses log_lines_t to see which
 * messages a save or load emits. The last test forks a child that saves in a loop and kills it, so
 * the parent can inspect what is left on disk.
 */
#include "file-info.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "support/dev-key.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

std::string hash_of_path(const repodb_t& db, const std::string& path) {
  const auto it = db.by_path.find(path);
  return it == db.by_path.end() ? "<none>" : it->second;
}

TEST(RepodbEntries, RegisterRecordsPathHashAndPackedForm) {
  repodb_t db;
  db.register_file("aa", "/1/c/2/x.so.lzma", "pk", true);
  db.register_file("bb", "/1/c/2/y.so", "bb", false);
  ASSERT_EQ(2u, db.by_hash.size());
  const repodb_record_t& packed = db.by_hash.at("aa");
  EXPECT_EQ("/1/c/2/x.so.lzma", packed.path);
  EXPECT_EQ("pk", packed.current_hash);
  EXPECT_TRUE(packed.is_lzma);
  EXPECT_TRUE(packed.trusted);
  EXPECT_FALSE(db.by_hash.at("bb").is_lzma);
  EXPECT_FALSE(db.by_hash.at("bb").trusted);
  EXPECT_EQ("aa", hash_of_path(db, "/1/c/2/x.so.lzma"));
  EXPECT_EQ("bb", hash_of_path(db, "/1/c/2/y.so"));
}

// The record holds one path, but the index can hold several for the same hash. Erasing "/second"
// goes through the index to "aa" and removes that record, even though the record itself names
// "/first".
TEST(RepodbEntries, SecondPathForAKnownHashKeepsTheFirstRecordAndDropsItLater) {
  repodb_t db;
  db.register_file("aa", "/first", "aa", true);
  db.register_file("aa", "/second", "aa", false);
  ASSERT_EQ(1u, db.by_hash.size());
  EXPECT_EQ("/first", db.by_hash.at("aa").path);
  EXPECT_EQ("aa", hash_of_path(db, "/second"));
  db.erase_by_path("/second");
  EXPECT_TRUE(db.by_hash.empty());
  EXPECT_EQ("<none>", hash_of_path(db, "/second"));
}

// The hash that the path had before must go too, otherwise "aa" would stay in by_hash with a path
// that now leads to "bb".
TEST(RepodbEntries, RegisteringAPathAgainReplacesItsEntry) {
  repodb_t db;
  db.register_file("aa", "/p", "aa", false);
  db.register_file("bb", "/p", "bb", true);
  ASSERT_EQ(1u, db.by_hash.size());
  EXPECT_EQ(1u, db.by_hash.count("bb"));
  EXPECT_EQ("bb", hash_of_path(db, "/p"));
  ASSERT_EQ(1u, db.by_path.size());
}

// The returned iterator lets a caller erase while walking by_hash: removing "bb" from aa, bb, cc
// gives the position of "cc". An unknown hash gives end() and changes nothing, as does an unknown
// path.
TEST(RepodbEntries, EraseByHashDropsBothSidesAndReturnsTheNextEntry) {
  repodb_t db;
  db.register_file("aa", "/a", "aa", false);
  db.register_file("bb", "/b", "bb", false);
  db.register_file("cc", "/c", "cc", false);
  auto next = db.erase_by_hash("bb");
  ASSERT_NE(db.by_hash.end(), next);
  EXPECT_EQ("cc", next->first);
  EXPECT_EQ("<none>", hash_of_path(db, "/b"));
  EXPECT_EQ(db.by_hash.end(), db.erase_by_hash("zz"));
  EXPECT_EQ(2u, db.by_hash.size());
  EXPECT_EQ(2u, db.by_path.size());
  db.erase_by_path("/nowhere");
  EXPECT_EQ(2u, db.by_hash.size());
}

// The pattern is matched as a substring of the path, so "/core/1/" takes "aa" and "cc" and leaves
// "bb".
TEST(RepodbEntries, EraseMatchingKeepsOtherPathsAndRebuildsTheIndex) {
  repodb_t db;
  db.register_file("aa", "/10/core/1/a", "aa", false);
  db.register_file("bb", "/10/core/2/b", "bb", false);
  db.register_file("cc", "/10/core/1/c", "cc", false);
  // Planted directly in the index with no record behind its path. It would survive if only the
  // paths of erased records were removed, so its absence shows that the index is built anew from
  // by_hash.
  db.by_path["/stale"] = "aa";
  db.erase_matching("/core/1/");
  ASSERT_EQ(1u, db.by_hash.size());
  EXPECT_EQ(1u, db.by_hash.count("bb"));
  ASSERT_EQ(1u, db.by_path.size());
  EXPECT_EQ("bb", hash_of_path(db, "/10/core/2/b"));

  // An empty pattern is contained in every path, so this clears the database.
  db.erase_matching("");
  EXPECT_TRUE(db.by_hash.empty());
  EXPECT_TRUE(db.by_path.empty());
}

// Adding does not overwrite an index entry that exists, so "bb", added first, owns the path. After
// a rebuild "aa" owns it, as its key sorts first, even though the pattern matched no record.
TEST(RepodbEntries, EraseMatchingGivesASharedPathToTheSmallerKey) {
  repodb_t db;
  db.add_entry("bb", {"/same", "bb", false, false});
  db.add_entry("aa", {"/same", "aa", false, false});
  EXPECT_EQ("bb", hash_of_path(db, "/same"));
  db.erase_matching("nothing");
  EXPECT_EQ("aa", hash_of_path(db, "/same"));
}

// The texts the logger emits while it lives, at the full debug level.
class log_lines_t {
 public:
  // Remembers the old threshold before lowering the bar to debug, so the destructor can put it
  // back for later tests. The slot captures this, so the object must stay where it was built.
  log_lines_t() : threshold_(g_logger.threshold) {
    g_logger.threshold = common::level::debug;
    connection_ = g_logger.signal.connect(
        [this](common::level::log_level_t level, const std::string& text) { lines.emplace_back(level, text); });
  }
  // A plain signals2 connection does not disconnect when destroyed. Without this call the logger
  // would later append to a vector that no longer exists.
  ~log_lines_t() {
    connection_.disconnect();
    g_logger.threshold = threshold_;
  }
  // Compares the whole text, not a part of it; each comparison adds 0 or 1.
  int count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& l : lines) n += l.first == level && l.second == text;
    return n;
  }
  std::vector<std::pair<int, std::string>> lines;

 private:
  int threshold_;
  boost::signals2::connection connection_;
};

// The global database is shared by the whole process: every test starts
// and ends with it empty.
class RepodbFile : public ::testing::Test {
 protected:
  // Assigning a fresh object also resets repository_dir, which load uses to decide whether earlier
  // entries are kept.
  void SetUp() override { g_repodb = repodb_t(); }
  void TearDown() override { g_repodb = repodb_t(); }

  fs::path repo_dir(const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    return p;
  }

  test_support::temp_dir_t dir;
};

// "bb" is registered first to show that the file order comes from the keys. The XML has no
// attribute for trust or packing: both records were trusted when saved and come back untrusted,
// while is_lzma is worked out again on load.
TEST_F(RepodbFile, SavedInKeyOrderAndLoadedBackUntrusted) {
  const fs::path repo = repo_dir("repo");
  repodb_t db;
  db.register_file("bb", "/12/core/1/b", "bb", true);
  db.register_file("aa", "/12/core/1/a.lzma", "a1", true);
  log_lines_t log;
  db.save(repo.string());
  EXPECT_EQ(1, log.count(common::level::info, "[ Repodb ] Saving file repodb.xml"));
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<files>\n"
      "  <file hash=\"aa\" current_hash=\"a1\" path=\"/12/core/1/a.lzma\"/>\n"
      "  <file hash=\"bb\" current_hash=\"bb\" path=\"/12/core/1/b\"/>\n"
      "</files>\n",
      read_file(repo / "repodb.xml"));

  ASSERT_TRUE(g_repodb.load(repo.string()));
  EXPECT_EQ(repo.string(), g_repodb.repository_dir);
  ASSERT_EQ(2u, g_repodb.by_hash.size());
  const repodb_record_t& a = g_repodb.by_hash.at("aa");
  EXPECT_EQ("/12/core/1/a.lzma", a.path);
  EXPECT_EQ("a1", a.current_hash);
  EXPECT_TRUE(a.is_lzma);
  EXPECT_FALSE(a.trusted);
  EXPECT_FALSE(g_repodb.by_hash.at("bb").is_lzma);
  EXPECT_FALSE(g_repodb.by_hash.at("bb").trusted);
  EXPECT_EQ(2u, g_repodb.by_path.size());
}

// Ten file elements go in: three are kept and x1 to x7 are dropped, one warning each. The root's
// name does not matter and the "other" element is skipped. A missing path is accepted as empty,
// though a path of just "/" is refused.
TEST_F(RepodbFile, LoadTakesMissingAttributesAsEmptyAndDropsPathsOutsideTheRepository) {
  const fs::path repo = repo_dir("repo");
  write_file(repo / "repodb.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<anything>\n"
             "<file hash=\"h1\" path=\"/12/core/1/ok\"/>\n"
             "<file current_hash=\"c2\" path=\"/12/core/1/no-hash\"/>\n"
             "<file hash=\"h3\" current_hash=\"c3\"/>\n"
             "<other hash=\"h4\" path=\"/12/other\"/>\n"
             "<file hash=\"x1\" path=\"//etc/passwd\"/>\n"
             "<file hash=\"x2\" path=\"/12/../../outside\"/>\n"
             "<file hash=\"x3\" path=\"/12//core\"/>\n"
             "<file hash=\"x4\" path=\"12/core/1/ok\"/>\n"
             "<file hash=\"x5\" path=\"/12/core/\"/>\n"
             "<file hash=\"x6\" path=\"/..\"/>\n"
             "<file hash=\"x7\" path=\"/\"/>\n"
             "</anything>\n");
  log_lines_t log;
  ASSERT_TRUE(g_repodb.load(repo.string()));
  std::vector<std::string> keys;
  for (const auto& e : g_repodb.by_hash) keys.push_back(e.first);
  EXPECT_EQ((std::vector<std::string>{"", "h1", "h3"}), keys);
  EXPECT_EQ("", g_repodb.by_hash.at("h1").current_hash);
  EXPECT_EQ("c2", g_repodb.by_hash.at("").current_hash);
  EXPECT_EQ("", g_repodb.by_hash.at("h3").path);
  int dropped = 0;
  // Finding the prefix at position 0 means the text starts with it.
  for (const auto& l : log.lines)
    dropped += l.first == common::level::warning && l.second.find("[ Repodb ] ") == 0;
  EXPECT_EQ(7, dropped);
}

// The text breaks off inside the second element, so the load as a whole returns false although the
// first element is complete.
TEST_F(RepodbFile, UnreadableDatabaseFailsTheLoadAndKeepsWhatCameBefore) {
  const fs::path repo = repo_dir("repo");
  write_file(repo / "repodb.xml", "<files><file hash=\"h1\" current_hash=\"h1\" path=\"/a\"/><file hash=");
  log_lines_t log;
  EXPECT_FALSE(g_repodb.load(repo.string()));
  EXPECT_EQ(1, log.count(common::level::error, "Unable load data bases files of repo!"));

  // A directory in place of the file is just as unreadable.
  fs::remove(repo / "repodb.xml");
  fs::create_directory(repo / "repodb.xml");
  EXPECT_FALSE(g_repodb.load(repo.string()));
  // The same log object spans both loads, hence two messages in total.
  EXPECT_EQ(2, log.count(common::level::error, "Unable load data bases files of repo!"));
}

// A regular file stands where a parent directory is needed, so the save cannot succeed whatever
// the user's permissions.
TEST_F(RepodbFile, SaveFailureIsLoggedAndNotRaised) {
  write_file(dir / "plain-file", "x");
  repodb_t db;
  db.register_file("aa", "/a", "aa", false);
  log_lines_t log;
  EXPECT_NO_THROW(db.save((dir / "plain-file" / "repo").string()));
  EXPECT_EQ(1, log.count(common::level::error, "Unable save data bases files of repo!"));
}

TEST_F(RepodbFile, LoadingAnotherRepositoryForgetsTheEntriesOfTheFirst) {
  const fs::path first = repo_dir("first");
  const fs::path second = repo_dir("second");
  repodb_t a, b;
  a.register_file("aa", "/a", "aa", false);
  b.register_file("bb", "/b", "bb", false);
  a.save(first.string());
  b.save(second.string());

  ASSERT_TRUE(g_repodb.load(first.string()));
  // Lives only in memory and is never saved. Finding it, still trusted, after the next two loads
  // proves that they kept the existing entries.
  g_repodb.register_file("cc", "/c", "cc", true);
  // The same repository under another spelling keeps what the run added.
  ASSERT_TRUE(g_repodb.load(first.string() + "/"));
  ASSERT_TRUE(g_repodb.load((dir / "." / "first").string()));
  EXPECT_EQ(2u, g_repodb.by_hash.size());
  EXPECT_TRUE(g_repodb.by_hash.at("cc").trusted);

  ASSERT_TRUE(g_repodb.load(second.string()));
  ASSERT_EQ(1u, g_repodb.by_hash.size());
  EXPECT_EQ(1u, g_repodb.by_hash.count("bb"));
  ASSERT_EQ(1u, g_repodb.by_path.size());
  EXPECT_EQ(second.string(), g_repodb.repository_dir);

  // Entries registered before any load belong to no repository.
  g_repodb = repodb_t();
  g_repodb.register_file("zz", "/z", "zz", true);
  ASSERT_TRUE(g_repodb.load(first.string()));
  EXPECT_EQ(0u, g_repodb.by_hash.count("zz"));
}

// A process stopped while it saves leaves the old database or the new one,
// never a mix or a cut: a child saves two databases in turn and is killed
// at random moments.
TEST_F(RepodbFile, KillDuringSaveLeavesTheOldOrTheNewFile) {
  const fs::path repo = repo_dir("repo");
  repodb_t a, b;
  // Many entries make each save long enough for a kill to land within it. The two sets differ in
  // hashes and paths, so their files cannot be mistaken for each other.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    a.register_file("a" + n, "/12/core/1/file-" + n, "a" + n, false);
    b.register_file("b" + n, "/12/core/2/other-file-" + n + ".lzma", "c" + n, false);
  }
  // Reference texts come from undisturbed saves into separate directories; the comparison below
  // relies on the same database always giving the same bytes.
  a.save(repo_dir("a").string());
  b.save(repo_dir("b").string());
  const std::string text_a = read_file(dir / "a" / "repodb.xml");
  const std::string text_b = read_file(dir / "b" / "repodb.xml");
  ASSERT_FALSE(text_a.empty());
  ASSERT_FALSE(text_b.empty());
  // Ensures a complete file exists even if the first child dies before it has saved anything.
  a.save(repo.string());

  // The fixed seed repeats the same delays of 0 to 30 ms on each run, though where a kill lands
  // still depends on scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int seen_a = 0, seen_b = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child never leaves this loop, so it cannot go on to run the fixture's teardown or the
    // remaining tests.
    if (child == 0) {
      for (;;) {
        b.save(repo.string());
        a.save(repo.string());
      }
    }
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    // Waiting reaps the child and guarantees that it has stopped writing before the file is read.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    const std::string now = read_file(repo / "repodb.xml");
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    (now == text_a ? seen_a : seen_b)++;
  }
  // Both outcomes happen, so the kills do land inside the saves.
  EXPECT_GT(seen_a, 0);
  EXPECT_GT(seen_b, 0);
  // Either outcome holds 3000 distinct hashes, so the count is right whichever database was left
  // last.
  ASSERT_TRUE(g_repodb.load(repo.string()));
  EXPECT_EQ(3000u, g_repodb.by_hash.size());
}

}  // namespace
