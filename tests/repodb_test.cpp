#include "file-info.hpp"

#include <gtest/gtest.h>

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

TEST(RepodbEntries, RegisteringAPathAgainReplacesItsEntry) {
  repodb_t db;
  db.register_file("aa", "/p", "aa", false);
  db.register_file("bb", "/p", "bb", true);
  ASSERT_EQ(1u, db.by_hash.size());
  EXPECT_EQ(1u, db.by_hash.count("bb"));
  EXPECT_EQ("bb", hash_of_path(db, "/p"));
  ASSERT_EQ(1u, db.by_path.size());
}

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

TEST(RepodbEntries, EraseMatchingKeepsOtherPathsAndRebuildsTheIndex) {
  repodb_t db;
  db.register_file("aa", "/10/core/1/a", "aa", false);
  db.register_file("bb", "/10/core/2/b", "bb", false);
  db.register_file("cc", "/10/core/1/c", "cc", false);
  db.by_path["/stale"] = "aa";
  db.erase_matching("/core/1/");
  ASSERT_EQ(1u, db.by_hash.size());
  EXPECT_EQ(1u, db.by_hash.count("bb"));
  ASSERT_EQ(1u, db.by_path.size());
  EXPECT_EQ("bb", hash_of_path(db, "/10/core/2/b"));

  db.erase_matching("");
  EXPECT_TRUE(db.by_hash.empty());
  EXPECT_TRUE(db.by_path.empty());
}

TEST(RepodbEntries, EraseMatchingGivesASharedPathToTheSmallerKey) {
  repodb_t db;
  db.add_entry("bb", {"/same", "bb", false, false});
  db.add_entry("aa", {"/same", "aa", false, false});
  EXPECT_EQ("bb", hash_of_path(db, "/same"));
  db.erase_matching("nothing");
  EXPECT_EQ("aa", hash_of_path(db, "/same"));
}

}  // namespace
