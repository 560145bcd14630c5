#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "common/simple-xml-tree.hpp"
#include "common/utilities.hpp"
#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/errors.hpp"
#include "engine/zone-xml/zone-fixture.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// One database that lives across the tests, as a context's does across runs.
repodb_t g_db;

std::string hash_of_path(const repodb_t& db, const std::string& path) {
  const hash_key_t* key = db.by_path().key_for(path);
  return key ? key->str() : "<none>";
}

TEST(RepodbEntries, RegisterRecordsPathHashAndPackedForm) {
  repodb_t db;
  db.register_file("aa", "/1/c/2/x.so.lzma", "pk", true, true);
  db.register_file("bb", "/1/c/2/y.so", "bb", false, false);
  ASSERT_EQ(2u, db.by_hash().size());
  const repodb_record_t& packed = db.by_hash().at("aa");
  EXPECT_EQ("/1/c/2/x.so.lzma", packed.path);
  EXPECT_EQ("pk", packed.current_hash);
  EXPECT_TRUE(packed.is_lzma);
  EXPECT_TRUE(packed.trusted);
  EXPECT_FALSE(db.by_hash().at("bb").is_lzma);
  EXPECT_FALSE(db.by_hash().at("bb").trusted);
  EXPECT_EQ("aa", hash_of_path(db, "/1/c/2/x.so.lzma"));
  // The caller says what the stored file is; its name is not asked.
  db.register_file("cc", "/1/c/2/packed.bin", "pc", true, false);
  db.register_file("dd", "/1/c/2/plain.lzma", "dd", false, false);
  EXPECT_TRUE(db.by_hash().at("cc").is_lzma);
  EXPECT_FALSE(db.by_hash().at("dd").is_lzma);
  EXPECT_EQ("bb", hash_of_path(db, "/1/c/2/y.so"));
}

TEST(RepodbEntries, SecondPathForAKnownHashKeepsTheFirstRecordAndDropsItLater) {
  repodb_t db;
  db.register_file("aa", "/first", "aa", false, true);
  db.register_file("aa", "/second", "aa", false, false);
  ASSERT_EQ(1u, db.by_hash().size());
  EXPECT_EQ("/first", db.by_hash().at("aa").path);
  EXPECT_EQ("aa", hash_of_path(db, "/second"));
  db.erase_by_path("/second");
  EXPECT_TRUE(db.by_hash().empty());
  EXPECT_EQ("<none>", hash_of_path(db, "/second"));
}

TEST(RepodbEntries, RegisteringAPathAgainReplacesItsEntry) {
  repodb_t db;
  db.register_file("aa", "/p", "aa", false, false);
  db.register_file("bb", "/p", "bb", false, true);
  ASSERT_EQ(1u, db.by_hash().size());
  EXPECT_EQ(1u, db.by_hash().count("bb"));
  EXPECT_EQ("bb", hash_of_path(db, "/p"));
  ASSERT_EQ(1u, db.by_path().size());
}

TEST(RepodbEntries, EraseByHashDropsBothSidesAndReturnsTheNextEntry) {
  repodb_t db;
  db.register_file("aa", "/a", "aa", false, false);
  db.register_file("bb", "/b", "bb", false, false);
  db.register_file("cc", "/c", "cc", false, false);
  auto next = db.erase_by_hash("bb");
  ASSERT_NE(db.by_hash().end(), next);
  EXPECT_EQ("cc", next->first);
  EXPECT_EQ("<none>", hash_of_path(db, "/b"));
  EXPECT_EQ(db.by_hash().end(), db.erase_by_hash("zz"));
  EXPECT_EQ(2u, db.by_hash().size());
  EXPECT_EQ(2u, db.by_path().size());
  db.erase_by_path("/nowhere");
  EXPECT_EQ(2u, db.by_hash().size());
}

TEST(RepodbEntries, EraseMatchingKeepsOtherPathsAndRebuildsTheIndex) {
  repodb_t db;
  db.register_file("aa", "/10/core/1/a", "aa", false, false);
  db.register_file("bb", "/10/core/2/b", "bb", false, false);
  db.register_file("cc", "/10/core/1/c", "cc", false, false);
  // A second path for a known hash: the index names aa there, the entry
  // keeps its own path.
  db.register_file("aa", "/stale", "aa", false, false);
  ASSERT_EQ("aa", hash_of_path(db, "/stale"));
  db.erase_matching("/core/1/");
  ASSERT_EQ(1u, db.by_hash().size());
  EXPECT_EQ(1u, db.by_hash().count("bb"));
  ASSERT_EQ(1u, db.by_path().size());
  EXPECT_EQ("bb", hash_of_path(db, "/10/core/2/b"));

  db.erase_matching("");
  EXPECT_TRUE(db.by_hash().empty());
  EXPECT_TRUE(db.by_path().empty());
}

TEST(RepodbEntries, EraseMatchingGivesASharedPathToTheSmallerKey) {
  repodb_t db;
  db.add_entry("bb", {"/same", "bb", false, false});
  db.add_entry("aa", {"/same", "aa", false, false});
  EXPECT_EQ("bb", hash_of_path(db, "/same"));
  db.erase_matching("nothing");
  EXPECT_EQ("aa", hash_of_path(db, "/same"));
}

// The reverse index holds most pairs as the entries themselves and the
// others as copies. Random operations over a few hashes and paths, where
// entries share paths and pairs outlive their entries, must leave the same
// entries and pairs as two plain maps that follow the operations to the
// letter.
TEST(RepodbEntries, IndexFollowsEveryOperationAsTwoPlainMapsWould) {
  struct model_t {
    std::map<std::string, std::pair<std::string, std::string>> by_hash;  // key: path, current hash
    std::map<std::string, std::string> by_path;
    void add_entry(const std::string& h, const std::string& p) {
      by_hash.emplace(h, std::make_pair(p, h));
      by_path.emplace(p, h);
    }
    void erase_by_path(const std::string& p) {
      const auto it = by_path.find(p);
      if (it == by_path.end()) return;
      by_hash.erase(it->second);
      by_path.erase(it);
    }
    void register_file(const std::string& h, const std::string& p) {
      erase_by_path(p);
      add_entry(h, p);
    }
    void erase_by_hash(const std::string& h) {
      const auto it = by_hash.find(h);
      if (it == by_hash.end()) return;
      by_path.erase(it->second.first);
      by_hash.erase(it);
    }
    void erase_matching(const std::string& text) {
      for (auto it = by_hash.begin(); it != by_hash.end();) {
        if (it->second.first.find(text) != std::string::npos)
          it = by_hash.erase(it);
        else
          ++it;
      }
      by_path.clear();
      for (const auto& e : by_hash) by_path.emplace(e.second.first, e.first);
    }
  };
  // Usual hashes (kept as bytes) and odd ones (kept as text).
  const std::vector<std::string> hashes = {std::string(64, '1'), std::string(64, 'c'), "h1", "H2", ""};
  const std::vector<std::string> paths = {"/12/a", "/12/b", "/13/a", "/13/c"};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    repodb_t db;
    model_t model;
    for (int step = 0; step < 40; ++step) {
      const std::string& h = hashes[random() % hashes.size()];
      const std::string& p = paths[random() % paths.size()];
      std::string op;
      switch (random() % 6) {
        case 0:
          op = "add_entry";
          db.add_entry(h, {p, h, false, false});
          model.add_entry(h, p);
          break;
        case 1:
        case 2:
          op = "register_file";
          db.register_file(h, p, h, false, false);
          model.register_file(h, p);
          break;
        case 3:
          op = "erase_by_path";
          db.erase_by_path(p);
          model.erase_by_path(p);
          break;
        case 4:
          op = "erase_by_hash";
          db.erase_by_hash(h);
          model.erase_by_hash(h);
          break;
        default:
          op = "erase_matching";
          db.erase_matching(p.substr(0, 4));
          model.erase_matching(p.substr(0, 4));
          break;
      }
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step) + ": " + op +
                                " " + h + " " + p;
      std::map<std::string, std::pair<std::string, std::string>> entries;
      for (const auto& e : db.by_hash())
        entries.emplace(e.first, std::make_pair(e.second.path, e.second.current_hash.str()));
      ASSERT_EQ(model.by_hash, entries) << where;
      std::map<std::string, std::string> pairs;
      for (const auto& e : db.by_path().pairs()) pairs.emplace(e.first, e.second);
      ASSERT_EQ(model.by_path.size(), db.by_path().size()) << where;
      ASSERT_EQ(model.by_path, pairs) << where;
      for (const std::string& q : paths)
        ASSERT_EQ(model.by_path.count(q) == 1, db.by_path().key_for(q) != nullptr) << where << " " << q;
    }
  }
}

// The global database is shared by the whole process: every test starts
// and ends with it empty.
class RepodbFile : public ::testing::Test {
 protected:
  void SetUp() override { g_db = repodb_t(); }
  void TearDown() override { g_db = repodb_t(); }

  fs::path repo_dir(const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    return p;
  }

  test_support::temp_dir_t dir;
};

TEST_F(RepodbFile, SavedInKeyOrderAndLoadedBackUntrusted) {
  const fs::path repo = repo_dir("repo");
  repodb_t db;
  db.register_file("bb", "/12/core/1/b", "bb", false, true);
  db.register_file("aa", "/12/core/1/a.lzma", "a1", true, true);
  log_capture_t log;
  db.save(repo.string());
  EXPECT_EQ(1, log.count(common::level::info, "[ Repodb ] Saving file repodb.xml"));
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<files>\n"
      "  <file hash=\"aa\" current_hash=\"a1\" path=\"/12/core/1/a.lzma\"/>\n"
      "  <file hash=\"bb\" current_hash=\"bb\" path=\"/12/core/1/b\"/>\n"
      "</files>\n",
      read_file(repo / "repodb.xml"));

  ASSERT_TRUE(g_db.load(repo.string()));
  EXPECT_EQ(repo.string(), g_db.repository_dir);
  ASSERT_EQ(2u, g_db.by_hash().size());
  const repodb_record_t& a = g_db.by_hash().at("aa");
  EXPECT_EQ("/12/core/1/a.lzma", a.path);
  EXPECT_EQ("a1", a.current_hash);
  EXPECT_TRUE(a.is_lzma);
  EXPECT_FALSE(a.trusted);
  EXPECT_FALSE(g_db.by_hash().at("bb").is_lzma);
  EXPECT_FALSE(g_db.by_hash().at("bb").trusted);
  EXPECT_EQ(2u, g_db.by_path().size());

  // An empty database is saved and read back empty.
  g_db.erase_matching("");
  g_db.save(repo.string());
  ASSERT_TRUE(g_db.load(repo.string()));
  EXPECT_TRUE(g_db.by_hash().empty());
  EXPECT_TRUE(fs::exists(repo / "repodb.xml"));
}

// A run that changed nothing leaves repodb.xml as it was; every change, and
// a file that is gone or was replaced behind the database's back, is
// written.
TEST_F(RepodbFile, SaveWritesOnlyWhatDiffersFromTheFile) {
  const fs::path repo = repo_dir("repo");
  const fs::path file = repo / "repodb.xml";
  const auto inode = [&file]() {
    struct stat st = {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  repodb_t db;
  db.register_file("aa", "/12/core/1/a", "aa", false, true);
  db.save(repo.string());

  ASSERT_TRUE(g_db.load(repo.string()));
  const auto first = inode();
  g_db.save(repo.string());
  EXPECT_EQ(first, inode()) << "an unchanged database was written again";

  g_db.register_file("bb", "/12/core/1/b", "bb", false, true);
  g_db.save(repo.string());
  EXPECT_NE(read_file(file).find("path=\"/12/core/1/b\""), std::string::npos);
  const auto second = inode();
  g_db.save(repo.string());
  EXPECT_EQ(second, inode());

  // A changed record of the same hash, and an entry dropped.
  g_db.register_file("bb", "/12/core/1/b", "b2", false, true);
  g_db.save(repo.string());
  EXPECT_NE(read_file(file).find("current_hash=\"b2\""), std::string::npos);
  g_db.erase_by_hash("aa");
  g_db.save(repo.string());
  EXPECT_EQ(read_file(file).find("hash=\"aa\""), std::string::npos);

  fs::remove(file);
  g_db.save(repo.string());
  EXPECT_NE(read_file(file).find("path=\"/12/core/1/b\""), std::string::npos);

  write_file(file, "<files/>\n");
  g_db.save(repo.string());
  EXPECT_NE(read_file(file).find("path=\"/12/core/1/b\""), std::string::npos);

  // A file that held entries the load dropped is written without them.
  write_file(file,
             "<files>\n<file hash=\"bb\" current_hash=\"b2\" path=\"/12/core/1/b\"/>\n"
             "<file hash=\"x1\" path=\"/../outside\"/>\n</files>\n");
  ASSERT_TRUE(g_db.load(repo.string()));
  g_db.save(repo.string());
  EXPECT_EQ(read_file(file).find("outside"), std::string::npos);
}

// Hashes of the usual form are kept as bytes, others as texts: the file
// still lists every key in the order of its text, and gives it back as read.
TEST_F(RepodbFile, KeysOfEveryFormKeepTheirTextAndOrder) {
  const std::string low(64, 'a');
  const std::string zeros(64, '0');
  const std::string upper(64, 'A');
  const std::string digits = std::string(63, '9') + "f";
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n"
      "  <file hash=\"\" current_hash=\"\" path=\"/12/core/1/e\"/>\n"
      "  <file hash=\"" + zeros + "\" current_hash=\"" + upper + "\" path=\"/12/core/1/z\"/>\n"
      "  <file hash=\"" + digits + "\" current_hash=\"" + digits + "\" path=\"/12/core/1/d\"/>\n"
      "  <file hash=\"" + digits + "0\" current_hash=\"x\" path=\"/12/core/1/long\"/>\n"
      "  <file hash=\"" + upper + "\" current_hash=\"" + low + "\" path=\"/12/core/1/u\"/>\n"
      "  <file hash=\"" + low + "\" current_hash=\"" + upper + "\" path=\"/12/core/1/l\"/>\n"
      "  <file hash=\"g\" current_hash=\"g\" path=\"/12/core/1/g\"/>\n"
      "</files>\n";
  const fs::path repo = repo_dir("repo");
  write_file(repo / "repodb.xml", text);
  ASSERT_TRUE(g_db.load(repo.string()));
  std::vector<std::string> keys;
  for (const auto& e : g_db.by_hash()) keys.push_back(e.first);
  EXPECT_EQ((std::vector<std::string>{"", zeros, digits, digits + "0", upper, low, "g"}), keys);
  // The packed mark compares the hashes without regard to case.
  EXPECT_FALSE(record_is_packed(low, g_db.by_hash().at(low)));
  EXPECT_FALSE(record_is_packed(upper, g_db.by_hash().at(upper)));
  EXPECT_TRUE(record_is_packed(zeros, g_db.by_hash().at(zeros)));
  EXPECT_EQ(upper, g_db.by_hash().at(zeros).current_hash.str());
  g_db.erase_by_hash("g");
  g_db.register_file("g", "/12/core/1/g", "g", false, false);
  g_db.save(repo.string());
  EXPECT_EQ(text, read_file(repo / "repodb.xml"));
}

TEST_F(RepodbFile, LoadTakesMissingAttributesAsEmptyAndDropsPathsOutsideTheRepository) {
  using namespace std::string_literals;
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
             // The reader keeps a NUL byte; the system would end the path there.
             "<file hash=\"x8\" path=\"/..\0/x\"/>\n"
             "<file hash=\"x9\" path=\"/12/core\0\"/>\n"
             "</anything>\n"s);
  log_capture_t log;
  ASSERT_TRUE(g_db.load(repo.string()));
  std::vector<std::string> keys;
  for (const auto& e : g_db.by_hash()) keys.push_back(e.first);
  EXPECT_EQ((std::vector<std::string>{"", "h1", "h3"}), keys);
  EXPECT_EQ("", g_db.by_hash().at("h1").current_hash);
  EXPECT_EQ("c2", g_db.by_hash().at("").current_hash);
  EXPECT_EQ("", g_db.by_hash().at("h3").path);
  EXPECT_EQ(9, log.count_prefix("[ Repodb ] Entry with a path outside the repository dropped: "));
}

TEST_F(RepodbFile, UnreadableDatabaseFailsTheLoadAndKeepsWhatCameBefore) {
  const fs::path repo = repo_dir("repo");
  write_file(repo / "repodb.xml", "<files><file hash=\"h1\" current_hash=\"h1\" path=\"/a\"/><file hash=");
  log_capture_t log;
  EXPECT_FALSE(g_db.load(repo.string()));
  EXPECT_EQ(1, log.count(common::level::error, "Unable load data bases files of repo!"));

  // A directory in place of the file is just as unreadable.
  fs::remove(repo / "repodb.xml");
  fs::create_directory(repo / "repodb.xml");
  EXPECT_FALSE(g_db.load(repo.string()));
  EXPECT_EQ(2, log.count(common::level::error, "Unable load data bases files of repo!"));
  // Each fixed line goes on with the reason.
  for (std::size_t i = 0; i + 1 < log.records.size(); ++i) {
    if (log.records[i].text != "Unable load data bases files of repo!") continue;
    EXPECT_EQ(0, log.records[i + 1].level) << log.all();
    EXPECT_GT(log.records[i + 1].text.size(), 1u) << log.all();
  }
}

// A damaged file that parses to no top-level node at all: the load finds no
// entries in it and keeps those it had (this read freed memory once).
TEST_F(RepodbFile, DatabaseWithoutNodesLoadsNoEntries) {
  const std::string fuzz_input_hex =
      "3c3f786d6c2076657273696f3d22316e2e302220656e636f64696e673d223c3f78ff5554462d38223f3e0a";
  std::string fuzz_input;
  for (size_t i = 0; i < fuzz_input_hex.size(); i += 2)
    fuzz_input += static_cast<char>(std::stoi(fuzz_input_hex.substr(i, 2), nullptr, 16));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"damaged declaration", fuzz_input},
      {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      {"document type only", "<!DOCTYPE files>\n"},
  };
  const fs::path repo = repo_dir("repo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_db = repodb_t();
    g_db.repository_dir = repo.string();
    g_db.register_file("h1", "/12/core/1/a", "h1", false, true);
    write_file(repo / "repodb.xml", c.text);
    log_capture_t log;
    EXPECT_TRUE(g_db.load(repo.string()));
    EXPECT_EQ(1u, g_db.by_hash().size());
    EXPECT_EQ("/12/core/1/a", g_db.by_hash().at("h1").path);
    EXPECT_EQ(0, log.count(common::level::error, "Unable load data bases files of repo!"));
  }
}

TEST_F(RepodbFile, SaveFailureIsLoggedAndNotRaised) {
  write_file(dir / "plain-file", "x");
  repodb_t db;
  db.register_file("aa", "/a", "aa", false, false);
  log_capture_t log;
  EXPECT_NO_THROW(db.save((dir / "plain-file" / "repo").string()));
  EXPECT_EQ(1, log.count(common::level::error, "Unable save data bases files of repo!"));
  ASSERT_EQ(common::level::error, log.records.at(log.records.size() - 2).level) << log.all();
  EXPECT_EQ(" Error create parent directories!", log.records.back().text) << log.all();
  EXPECT_EQ(0, log.records.back().level);
}

// The file is written line by line as it is produced; its bytes are those of
// the simple XML tree writer over the same entries, for every shape of
// database, and a value the reader could not read back fails the save and
// leaves the file as it was.
TEST_F(RepodbFile, SavedBytesAreThoseOfTheTreeWriter) {
  const std::string h1(64, 'a'), h2(64, 'B');
  const std::vector<std::vector<std::array<std::string, 3>>> rows = {
      {},
      {{h1, h1, "/12/core/1/bin/tool"}},
      {{h2, "c0ffee", "/12/core/1/data/t.lzma"}, {h1, h1, "/12/core/2/a b/&<x>'"}, {"", "", ""}},
  };
  const fs::path repo = repo_dir("repo");
  for (size_t i = 0; i < rows.size(); ++i) {
    repodb_t db;
    common::xml_doc2_t doc;
    const simple_xml_node_ptr root = doc.create_root("files");
    for (const auto& e : rows[i]) db.register_file(e[0], e[2], e[1], false, false);
    for (const auto& entry : db.by_hash()) {
      const simple_xml_node_ptr file = simple_xml_tree_t::create_element("file");
      file->add_attribute("hash", entry.first);
      file->add_attribute("current_hash", entry.second.current_hash);
      file->add_attribute("path", entry.second.path);
      root->children.push_back(file);
    }
    db.save(repo.string());
    EXPECT_EQ(doc.str(), read_file(repo / "repodb.xml")) << "row " << i;
  }

  const std::string before = read_file(repo / "repodb.xml");
  repodb_t db;
  db.register_file(h1, "/12/core/1/say\"hi\"", h1, false, false);
  log_capture_t log;
  db.save(repo.string());
  EXPECT_EQ(1, log.count(common::level::error, "Unable save data bases files of repo!"));
  EXPECT_EQ(before, read_file(repo / "repodb.xml"));
  for (fs::directory_iterator it(repo), end; it != end; ++it)
    EXPECT_EQ("repodb.xml", it->path().filename().string()) << "left beside the database";
}

// Contexts are independent: each holds the database of its own repository,
// and one that moves to another repository starts there from that
// repository's repodb.xml alone.
TEST_F(RepodbFile, EachContextHoldsTheDatabaseOfItsOwnRepository) {
  const fs::path first = repo_dir("first");
  const fs::path second = repo_dir("second");
  repodb_t a, b;
  a.register_file("aa", "/a", "aa", false, false);
  b.register_file("bb", "/b", "bb", false, false);
  a.save(first.string());
  b.save(second.string());

  const std::unique_ptr<upd_context_t, void (*)(upd_context_t*)> one(upd_context_create(), upd_context_free);
  const std::unique_ptr<upd_context_t, void (*)(upd_context_t*)> two(upd_context_create(), upd_context_free);
  ASSERT_EQ(0, upd_context_set_repository(one.get(), first.c_str(), "")) << upd_get_last_error_message();
  ASSERT_EQ(0, upd_context_set_repository(two.get(), second.c_str(), "")) << upd_get_last_error_message();
  // As a run loads it once a zone has work.
  const auto load = [](upd_context_t& context) {
    context.repodb_load_pending = true;
    context.load_repodb_when_pending();
  };
  const auto keys = [](const upd_context_t& context) {
    std::vector<std::string> out;
    for (const auto& e : context.repodb.by_hash()) out.push_back(e.first);
    return out;
  };
  load(*one);
  load(*two);
  // What a run of the first adds stays in the first.
  one->repodb.register_file("cc", "/c", "cc", false, true);
  EXPECT_EQ((std::vector<std::string>{"aa", "cc"}), keys(*one));
  EXPECT_EQ(std::vector<std::string>{"bb"}, keys(*two));
  EXPECT_EQ(first.string(), one->repodb.repository_dir);
  EXPECT_EQ(second.string(), two->repodb.repository_dir);

  ASSERT_EQ(0, upd_context_set_repository(one.get(), second.c_str(), "")) << upd_get_last_error_message();
  load(*one);
  EXPECT_EQ(std::vector<std::string>{"bb"}, keys(*one));
  EXPECT_EQ(nullptr, one->repodb.by_path().key_for("/c"));
  one->repodb.register_file("dd", "/d", "dd", false, true);
  EXPECT_EQ(std::vector<std::string>{"bb"}, keys(*two));
}

TEST_F(RepodbFile, LoadingAnotherRepositoryForgetsTheEntriesOfTheFirst) {
  const fs::path first = repo_dir("first");
  const fs::path second = repo_dir("second");
  repodb_t a, b;
  a.register_file("aa", "/a", "aa", false, false);
  b.register_file("bb", "/b", "bb", false, false);
  a.save(first.string());
  b.save(second.string());

  ASSERT_TRUE(g_db.load(first.string()));
  g_db.register_file("cc", "/c", "cc", false, true);
  // The same repository under another spelling keeps what the run added.
  ASSERT_TRUE(g_db.load(first.string() + "/"));
  ASSERT_TRUE(g_db.load((dir / "." / "first").string()));
  EXPECT_EQ(2u, g_db.by_hash().size());
  EXPECT_TRUE(g_db.by_hash().at("cc").trusted);

  ASSERT_TRUE(g_db.load(second.string()));
  ASSERT_EQ(1u, g_db.by_hash().size());
  EXPECT_EQ(1u, g_db.by_hash().count("bb"));
  ASSERT_EQ(1u, g_db.by_path().size());
  EXPECT_EQ(second.string(), g_db.repository_dir);

  // Entries registered before any load belong to no repository.
  g_db = repodb_t();
  g_db.register_file("zz", "/z", "zz", false, true);
  ASSERT_TRUE(g_db.load(first.string()));
  EXPECT_EQ(0u, g_db.by_hash().count("zz"));
}

// A process stopped while it saves leaves the old database or the new one,
// never a mix or a cut: a child saves two databases in turn and is killed
// at random moments.
TEST_F(RepodbFile, KillDuringSaveLeavesTheOldOrTheNewFile) {
  const fs::path repo = repo_dir("repo");
  repodb_t a, b;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    a.register_file("a" + n, "/12/core/1/file-" + n, "a" + n, false, false);
    b.register_file("b" + n, "/12/core/2/other-file-" + n + ".lzma", "c" + n, true, false);
  }
  a.save(repo_dir("a").string());
  b.save(repo_dir("b").string());
  const std::string text_a = read_file(dir / "a" / "repodb.xml");
  const std::string text_b = read_file(dir / "b" / "repodb.xml");
  ASSERT_FALSE(text_a.empty());
  ASSERT_FALSE(text_b.empty());
  // The kills fall within the first few saves of the child, however fast
  // this build saves.
  const auto start = std::chrono::steady_clock::now();
  b.save(repo.string());
  a.save(repo.string());
  const auto cycle =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();

  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, 3 * cycle + 1000);
  int seen_a = 0, seen_b = 0;
  for (int round = 0; round < 60; ++round) {
    // The child reports each save it finished: once the first report is
    // in, it is saving, however slowly it runs, and the kill falls into a
    // save at a random point.
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      close(report[0]);
      for (;;) {
        b.save(repo.string());
        if (write(report[1], "b", 1) != 1) _exit(1);
        a.save(repo.string());
        if (write(report[1], "a", 1) != 1) _exit(1);
      }
    }
    close(report[1]);
    char first = 0;
    ssize_t got;
    while ((got = read(report[0], &first, 1)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(1, got) << "round " << round << ": the child ended before its first save";
    usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(report[0]);
    const std::string now = read_file(repo / "repodb.xml");
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    (now == text_a ? seen_a : seen_b)++;
  }
  // How often each file was found, for a reader of the output; which one
  // a kill leaves depends on the pace of the two processes.
  RecordProperty("left_a", seen_a);
  RecordProperty("left_b", seen_b);
  ASSERT_TRUE(g_db.load(repo.string()));
  EXPECT_EQ(3000u, g_db.by_hash().size());
}

}  // namespace

namespace {

// A repository as a zone leaves it: versions.xml with a global file,
// products.xml with a version file, a component with a common file and a
// revision with a plain and a packed file.
zone_builder::zone_t sample_zone() {
  zone_builder::zone_t zone;
  zone.files = {{"common/global.txt", "global"}};
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"core"}});
  v.files = {{"common/version.txt", "version"}};
  auto& core = v.add_component("core");
  core.common_files = {{"common/shared.txt", "shared"}};
  auto& r = core.add_revision(1);
  r.files = {{"common/bin/tool", "tool bytes"}, {"common/lib/x.so", std::string(5000, 'x') + "library"}};
  r.files[1].packed = true;
  return zone;
}

class RepodbMake : public RepodbFile {
 protected:
  void SetUp() override {
    RepodbFile::SetUp();
    SKIP_UNLESS_DEV_KEY();
    repo = repo_dir("repo");
    zone_builder::build_zone(sample_zone(), repo);
  }

  std::string stored(const std::string& relative) { return common::get_relative_path(repo / relative, repo); }
  std::string hash(const std::string& relative) { return zone_builder::file_hash(repo / relative); }

  fs::path repo;
};

TEST_F(RepodbMake, LoadWithoutDatabaseRebuildsItFromTheSignedFiles) {
  log_capture_t log;
  ASSERT_TRUE(g_db.load(repo.string()));
  EXPECT_EQ(1, log.count(common::level::info, "[ Repodb ] Repodb.xml don't exists! Make repodb.xml"));
  EXPECT_EQ(1, log.count(common::level::info, "[ Repodb ] Found 4.xml files with information about the files stored"));
  EXPECT_EQ(1, log.count(common::level::debug_short, "[ Repodb ] Total found 5 files"));

  struct {
    const char* stored;
    const char* plain;  // nullptr: the stored file is plain
  } const expected[] = {
      {"common/global.txt", nullptr},
      {"12/common/version.txt", nullptr},
      {"12/core/common/shared.txt", nullptr},
      {"12/core/1/common/bin/tool", nullptr},
      {"12/core/1/common/lib/x.so.lzma", "x.so"},
  };
  ASSERT_EQ(5u, g_db.by_hash().size());
  for (const auto& row : expected) {
    SCOPED_TRACE(row.stored);
    const std::string path = stored(row.stored);
    ASSERT_NE(nullptr, g_db.by_path().key_for(path));
    const std::string key = g_db.by_path().key_of(path);
    const repodb_record_t& record = g_db.by_hash().at(key);
    EXPECT_EQ(path, record.path);
    EXPECT_EQ(hash(row.stored), record.current_hash);
    EXPECT_EQ(row.plain != nullptr, record.is_lzma);
    EXPECT_TRUE(record.trusted);
    if (row.plain) {
      std::vector<char> content;
      common::lzma::unpack((repo / row.stored).string().c_str(), content);
      EXPECT_EQ(std::string(5000, 'x') + "library", std::string(content.begin(), content.end()));
      EXPECT_NE(key, record.current_hash);
    } else {
      EXPECT_EQ(key, record.current_hash);
    }
  }
}

// The stored files of the sample after the repository was tampered with:
// the tool's content changed, the shared file gone, and the packed library
// stored in another form of the same content (the optional 0x00 byte in
// front of the header) beside a plain file of its name that is not part of
// the zone.
class RepodbMakeChecks : public RepodbMake {
 protected:
  void SetUp() override {
    RepodbMake::SetUp();
    if (IsSkipped()) return;
    write_file(repo / "12/core/1/common/bin/tool", "tampered");
    fs::remove(repo / "12/core/common/shared.txt");
    packed_path = repo / "12/core/1/common/lib/x.so.lzma";
    write_file(packed_path, std::string(1, '\0') + read_file(packed_path));
    write_file(repo / "12/core/1/common/lib/x.so", "twin");
  }
  fs::path packed_path;
};

TEST_F(RepodbMakeChecks, OnlyCheckedFilesAreRegistered) {
  struct {
    bool check, unpack_check;
    std::vector<std::string> registered;
  } const rows[] = {
      {false, false, {}},
      {true, false, {"/12/common/version.txt", "/common/global.txt"}},
      {false, true, {"/12/common/version.txt", "/12/core/1/common/lib/x.so.lzma", "/common/global.txt"}},
      {true, true, {"/12/common/version.txt", "/12/core/1/common/lib/x.so.lzma", "/common/global.txt"}},
  };
  const std::string packed_hash = zone_builder::file_hash(packed_path);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "check " << row.check << ", unpack_check " << row.unpack_check);
    g_db = repodb_t();
    log_capture_t log;
    g_db.make(repo.string(), row.check, row.unpack_check);
    EXPECT_EQ(1, log.count(common::level::info,
                           "[ Repodb ] Found 4.xml files with information about the files stored"));
    EXPECT_EQ(1, log.count(common::level::debug_short,
                           "[ Repodb ] Total found " + std::to_string(row.registered.size()) + " files"));
    std::vector<std::string> paths;
    for (const auto& e : g_db.by_path().pairs()) paths.push_back(e.first);
    EXPECT_EQ(row.registered, paths);
    for (const auto& e : g_db.by_hash()) EXPECT_EQ(row.unpack_check, e.second.trusted) << e.second.path;
    const auto packed = g_db.by_path().key_for("/12/core/1/common/lib/x.so.lzma");
    if (packed) {
      EXPECT_EQ(packed_hash, g_db.by_hash().at(*packed).current_hash);
      EXPECT_TRUE(g_db.by_hash().at(*packed).is_lzma);
    }
    EXPECT_EQ("twin", read_file(repo / "12/core/1/common/lib/x.so"));
    EXPECT_EQ("tampered", read_file(repo / "12/core/1/common/bin/tool"));
  }
}

TEST_F(RepodbMakeChecks, PackedFileOfOtherContentIsNotRegistered) {
  // Well-formed containers of the wrong content: one announcing the listed
  // size, one announcing a huge size that no listed file has.
  const std::string listed = std::string(5000, 'x') + "library";
  std::vector<char> packed;
  const std::string other = std::string(5000, 'y') + "library";
  common::lzma::pack(reinterpret_cast<const unsigned char*>(other.data()), other.size(), packed);
  ASSERT_GT(packed.size(), common::lzma::header_size);
  // Header bytes 5 to 12 hold the unpacked size.
  std::string huge(packed.begin(), packed.end());
  huge.replace(5, 8, 8, '\x7f');
  for (const std::string& bytes : {std::string(packed.begin(), packed.end()), huge}) {
    write_file(packed_path, bytes);
    g_db = repodb_t();
    g_db.make(repo.string(), true, true);
    EXPECT_EQ(nullptr, g_db.by_path().key_for("/12/core/1/common/lib/x.so.lzma"));
    EXPECT_EQ(2u, g_db.by_hash().size());
    EXPECT_EQ("twin", read_file(repo / "12/core/1/common/lib/x.so"));
  }
}

TEST_F(RepodbMake, EmptyStoredFileHasTheHashOfTheEmptyContent) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const fs::path revision = repo / "12/core/3";
  fs::create_directories(revision / "common");
  write_file(revision / "common/empty", "");
  zone_builder::write_signed(revision / "revision.xml",
                             "<revision><file name=\"common/empty\" size=\"0\" hash=\"" + empty_hash +
                                 "\"/></revision>");
  g_db.make(repo.string(), true, false);
  ASSERT_EQ(1u, g_db.by_hash().count(empty_hash));
  EXPECT_EQ("/12/core/3/common/empty", g_db.by_hash().at(empty_hash).path);
  EXPECT_EQ(empty_hash, g_db.by_hash().at(empty_hash).current_hash);
}

TEST_F(RepodbMake, BadSignatureStopsTheRebuildAndFailsTheLoad) {
  const fs::path revision = repo / "12/core/1/revision.xml";
  std::string text = read_file(revision);
  const size_t at = text.find("tool");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, 4, "toot");
  write_file(revision, text);
  EXPECT_THROW(g_db.make(repo.string(), true, true), xml_wrong_sign_error);

  g_db = repodb_t();
  log_capture_t log;
  EXPECT_FALSE(g_db.load(repo.string()));
  EXPECT_EQ(1, log.count(common::level::error, "Unable load data bases files of repo!"));
  EXPECT_FALSE(fs::exists(repo / "repodb.xml"));
}

TEST_F(RepodbMake, RebuildFillsItsOwnDatabaseAndForgetsAnotherRepository) {
  const fs::path other = repo_dir("other");
  repodb_t first;
  first.register_file("aa", "/a", "aa", false, true);
  first.save(other.string());
  repodb_t db;
  ASSERT_TRUE(db.load(other.string()));
  ASSERT_EQ(1u, db.by_hash().count("aa"));
  ASSERT_TRUE(g_db.load(other.string()));

  db.make(repo.string(), true, true);
  EXPECT_EQ(5u, db.by_hash().size());
  EXPECT_EQ(0u, db.by_hash().count("aa"));
  // Another database is not touched.
  EXPECT_EQ(1u, g_db.by_hash().size());
  EXPECT_EQ(1u, g_db.by_hash().count("aa"));

  // Rebuilding the repository it holds adds to what is there.
  db.register_file("bb", "/b", "bb", false, true);
  db.make(repo.string(), true, true);
  EXPECT_EQ(6u, db.by_hash().size());
}

}  // namespace
