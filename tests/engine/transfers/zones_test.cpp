// The zone contract, run over a directory zone and over HTTP zones (nginx
// and the fault server), plus the zone creation and the progress record.
#include "engine/transfers/zones.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "common/utilities.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/zone-xml/zone-names.hpp"
#include "support/error-text.hpp"
#include "support/fifo-writer.hpp"
#include "support/file-mode.hpp"
#include "support/file-lists.hpp"
#include "support/zone-error-text.hpp"
#include "support/http-servers.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
using test_support::zone_error_text;
using test_support::log_capture_t;
using test_support::read_file;
using test_support::write_file;

namespace {

// Kept as a literal so that hash_of can answer for empty content without calling the hash
// function, and so that the empty-file test lists a value that was not computed here.
const char* const k_empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hash_of(const std::string& content) {
  if (content.empty()) return k_empty_hash;
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(content.data(), content.size(), text);
  return text;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Names of the "*.cache;*" files below dir.
std::vector<std::string> cache_files(const fs::path& dir) {
  std::vector<std::string> out;
  // A recursive iterator throws on a missing folder, so a repository that was not made yet counts
  // as having no leftovers. The walk goes below dir as well, since list downloads put their files
  // in repo/12/data.
  if (!fs::exists(dir)) return out;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (it->path().filename().string().find(".cache;") != std::string::npos) out.push_back(it->path().string());
  return out;
}


// A zone built with the zone builder below root/pub: global files stored at
// its root, one of them packed.
struct contract_zone_t {
  std::string big;
  explicit contract_zone_t(const fs::path& zone_dir) {
    // The size is tested before each line is added, so the text ends less than one line past
    // 300000 bytes. The number makes the lines differ (0, 7919, 15838 and so on), so a
    // continuation from a wrong offset would change the hash.
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919) + " of the big file\n";
    zone_builder::zone_t zone;
    zone.add_version("12", "1000");
    zone.files = {{"data/big.bin", big}, {"data/small.txt", "small file\n"}, {"data/empty.bin", ""},
                  {"data/packed.txt", "packed content, packed content, packed content\n"}};
    // Index 3 is data/packed.txt, so the order of the list above matters. The list test reads the
    // packed form as data/packed.txt.lzma.
    zone.files[3].packed = true;
    zone_builder::build_zone(zone, zone_dir);
    // The builder stores no empty files.
    write_file(zone_dir / "data" / "empty.bin", "");
  }
};

// One kind of zone the contract runs over.
struct backend_t {
  // The fixture deletes its backend through this base type, which needs a virtual destructor to
  // stop the servers held by the derived ones.
  virtual ~backend_t() = default;
  // Empty text means the backend is ready; anything else is the reason SetUp reports.
  virtual std::string start_failure() = 0;
  virtual std::unique_ptr<if_zone_t> make_zone() = 0;
  // Makes the next transfer of the zone-relative name break midway; false
  // when this kind cannot.
  virtual bool break_transfer(const std::string&) { return false; }
  // Makes the server answer range requests for the name with the whole file.
  virtual bool ignore_range(const std::string&) { return false; }
  // The Range header of the first request for the name since the last
  // call, when the server records requests.
  virtual bool first_range(const std::string&, std::string&) { return false; }
};

// Overrides the break alone. The range methods keep their false defaults, so range tests still
// check the content that arrives but not how it was asked for.
struct directory_backend_t : backend_t {
  fs::path zone_dir;
  explicit directory_backend_t(fs::path dir) : zone_dir(std::move(dir)) {}
  std::string start_failure() override { return ""; }
  std::unique_ptr<if_zone_t> make_zone() override {
    return std::unique_ptr<if_zone_t>(create_zone_from_uri("file://" + zone_dir.string(), ""));
  }
  // A directory cannot drop a connection; a source cut short is its break.
  bool break_transfer(const std::string& name) override {
    // Half of big.bin, about 150000 bytes, is then a complete but short source. Nothing puts the
    // other half back: SetUp builds a fresh zone for each test, so the damage ends with the test.
    const std::string content = read_file(zone_dir / name);
    write_file(zone_dir / name, content.substr(0, content.size() / 2));
    return true;
  }
};

// Keeps the three false defaults: the broken transfer test is skipped, the pass with an ignored
// range is left out, and Range headers go unchecked.
struct nginx_backend_t : backend_t {
  test_support::nginx_server_t server;
  nginx_backend_t(const fs::path& root, const fs::path& work) : server(root, work) {}
  std::string start_failure() override { return server.running() ? "" : server.failure(); }
  std::unique_ptr<if_zone_t> make_zone() override {
    return std::unique_ptr<if_zone_t>(create_zone_from_uri("http://" + server.address(), "pub"));
  }
};

// The one backend that can inject faults and show what was requested. Its zone folder is given as
// "/pub" where the nginx one is given as "pub", so both spellings run through the whole contract.
struct fault_backend_t : backend_t {
  test_support::fault_server_t server;
  fault_backend_t(const fs::path& root, const fs::path& work) : server(root, work) {}
  std::string start_failure() override { return server.running() ? "" : server.failure(); }
  std::unique_ptr<if_zone_t> make_zone() override {
    return std::unique_ptr<if_zone_t>(create_zone_from_uri("http://" + server.address(), "/pub"));
  }
  bool break_transfer(const std::string& name) override {
    // Rules are keyed by the request path, hence the "/pub/" in front of the zone-relative name.
    // The break comes after 1000 bytes, well inside big.bin with its 300000.
    server.set_rules("{\"/pub/" + name + "\": {\"kind\": \"drop\", \"after\": 1000}}");
    return true;
  }
  bool ignore_range(const std::string& name) override {
    server.set_rules("{\"/pub/" + name + "\": {\"kind\": \"ignore-range\"}}");
    return true;
  }
  // Of the first request for the name since the last call.
  bool first_range(const std::string& name, std::string& range) override {
    // The requests are taken before the record is cleared, and it is cleared even when the name is
    // not among them. A test can therefore call this once just to forget earlier requests.
    const auto requests = server.requests();
    server.clear_requests();
    for (const auto& r : requests) {
      if (r.target != "/pub/" + name) continue;
      range = r.header("Range");
      return true;
    }
    return false;
  }
};

// Runs each test once per backend. SetUp builds the zone on disk, starts the backend over it, and
// then makes and binds a zone object through the public creation function. The tests see if_zone_t
// alone and ask the backend for faults or recorded requests; where it answers false they skip that
// part.
class ZoneContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test_support::use_test_network_environment();
    // The zone must be on disk before a backend serves it. The servers get the folder above pub as
    // their root, which is why their zone addresses need the extra "pub" and the directory's does
    // not.
    zone_ = std::make_unique<contract_zone_t>(dir_ / "root" / "pub");
    // A kind added to the instantiation below needs its own line here: with no match backend_
    // stays null, and it is used right after these lines.
    if (GetParam() == "directory") backend_ = std::make_unique<directory_backend_t>(dir_ / "root" / "pub");
    if (GetParam() == "nginx") backend_ = std::make_unique<nginx_backend_t>(dir_ / "root", dir_.path());
    if (GetParam() == "fault-server") backend_ = std::make_unique<fault_backend_t>(dir_ / "root", dir_.path());
    const std::string reason = backend_->start_failure();
    // Checked before make_zone, because the HTTP kinds ask the running server for its address
    // there.
    REQUIRE_SERVER(reason.empty(), reason);
    context_.repository_dir = (dir_ / "repo").string();
    fs::create_directories(dir_ / "repo");
    zone = backend_->make_zone();
    // The zone takes its settings from the context at this point. A test that changes the context
    // afterwards, for example its callbacks, has to bind again.
    zone->bind(context_.zone_settings());
  }

  fs::path repo(const std::string& name) const { return dir_ / "repo" / name; }
  std::vector<std::string> leftovers() const { return cache_files(dir_ / "repo"); }

  // Members are destroyed in reverse order: the zone goes first, then the context and the backend
  // with its server, and the folder they all work in goes last.
  test_support::temp_dir_t dir_;
  std::unique_ptr<contract_zone_t> zone_;
  std::unique_ptr<backend_t> backend_;
  upd_context_t context_;
  std::unique_ptr<if_zone_t> zone;
};

// However the destination is spelled, the temporary file lies in its folder
// under its name with the mark and the hash.
TEST(TransferTempFile, IsTheDestinationsNameWithTheMarkInItsFolder) {
  const std::string hash(64, 'a');
  const char* destinations[] = {"/r/12/c/2/common/part0/file.bin", "r/file", "/r//file", "/r/a/", "/r/a/.",
                                "/r/..",  "//net", "//net/x", "/x", "a", "./a", "/r/./b", "/r/b///c", ""};
  // native() compares the exact text. Comparing path objects goes element by element and could let
  // a doubled slash pass, as in "/r//file" against "/r/file". A name without a folder, such as
  // "a", must give a bare file name with no separator in front.
  for (const char* text : destinations) {
    const fs::path destination(text);
    const fs::path expected =
        destination.parent_path() / (destination.filename().string() + repository_names::download_mark + hash);
    EXPECT_EQ(expected.native(), transfer_temp_file(destination, hash).native()) << text;
  }
  // One result is spelled out in full, so the test does not rest solely on the path functions that
  // build the expected values above.
  EXPECT_EQ(std::string("/r/12/file.bin") + repository_names::download_mark + hash,
            transfer_temp_file("/r/12/file.bin", hash).native());
}

TEST_P(ZoneContract, FetchesAFileWhoseHashMatchesWhateverItsCase) {
  // The folder is made here because a single download expects its destination's folder to exist. A
  // list download makes the folders itself.
  fs::create_directories(repo("d"));
  EXPECT_TRUE(zone->download_file("data/big.bin", repo("d/big.bin"), upper(hash_of(zone_->big)), zone_->big.size()));
  EXPECT_EQ(zone_->big, read_file(repo("d/big.bin")));
  // 11 is the length of "small file" with its line end.
  EXPECT_TRUE(zone->download_file("data/small.txt", repo("small.txt"), hash_of("small file\n"), 11));
  EXPECT_EQ("small file\n", read_file(repo("small.txt")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, WithoutAHashTheFileIsTakenAsFetched) {
  // An empty hash means there is nothing to compare with, and the 0 beside it is not a listed size
  // of nothing. What still limits such a document is the cap tested for the directory zone below.
  EXPECT_TRUE(zone->download_file("versions.xml", repo("versions.xml"), "", 0));
  EXPECT_EQ(read_file(dir_ / "root" / "pub" / "versions.xml"), read_file(repo("versions.xml")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, AnEmptyFileListedWithTheHashOfTheEmptyInputArrives) {
  // With old content in place, the test fails both when the empty result is dropped and when the
  // destination is left as it was. Here, with a hash beside it, the size 0 is a real listing.
  write_file(repo("empty.bin"), "old");
  EXPECT_TRUE(zone->download_file("data/empty.bin", repo("empty.bin"), k_empty_hash, 0));
  EXPECT_TRUE(fs::exists(repo("empty.bin")));
  EXPECT_EQ(0u, fs::file_size(repo("empty.bin")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, AWrongHashLeavesTheDestinationAndNoTemporaryFile) {
  write_file(repo("small.txt"), "the old copy");
  log_capture_t log;
  EXPECT_EQ("Wrong hash downloaded file!", zone_error_text([&] {
              // The size is the right one, so the hash is the one thing that can refuse the file.
              // The log line gives the file's name without its folder.
              zone->download_file("data/small.txt", repo("small.txt"), hash_of("other"), 11);
            }));
  EXPECT_EQ("the old copy", read_file(repo("small.txt")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(1, log.count(common::level::error, "[ Loader ] file small.txt downloaded but has wrong hash!"));
}

TEST_P(ZoneContract, AMissingFileFailsAndLeavesTheDestination) {
  write_file(repo("none.bin"), "kept");
  // The text depends on the transport, so the test asks merely for some error. The hash and size
  // given here play no part, as the zone has no such file.
  EXPECT_NE("", zone_error_text([&] { zone->download_file("data/none.bin", repo("none.bin"), hash_of("x"), 1); }));
  EXPECT_EQ("kept", read_file(repo("none.bin")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, ABrokenTransferFailsAndLeavesTheDestination) {
  if (!backend_->break_transfer("data/big.bin")) GTEST_SKIP() << "this server cannot break a transfer";
  write_file(repo("big.bin"), "kept");
  EXPECT_NE("", zone_error_text([&] {
              zone->download_file("data/big.bin", repo("big.bin"), hash_of(zone_->big), zone_->big.size());
            }));
  EXPECT_EQ("kept", read_file(repo("big.bin")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, AFileLargerThanItsListingIsRefused) {
  write_file(repo("big.bin"), "kept");
  // The hash is correct and the file has over 300000 bytes against a listed 1000, so the size
  // check must be what refuses it, with the same text for all backends.
  EXPECT_EQ("file is larger than its listed size", zone_error_text([&] {
              zone->download_file("data/big.bin", repo("big.bin"), hash_of(zone_->big), 1000);
            }));
  EXPECT_EQ("kept", read_file(repo("big.bin")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, APartialTemporaryFileIsContinuedWhereTheServerAllows) {
  const std::string hash = hash_of(zone_->big);
  const fs::path temp = repo("big.bin.cache;" + hash);
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "range ignored" : "range honoured");
    // ignore_range is called for its effect as well as its answer: from here on the fault server
    // sends the whole file. Directory and nginx answer false and run the first pass alone.
    if (ignored && !backend_->ignore_range("data/big.bin")) continue;
    // A leftover of an interrupted run; a server that ignores the range
    // sends the whole file, which then starts afresh.
    write_file(temp, zone_->big.substr(0, 100000));
    // The first pass uses up the temporary file, so the second starts from a newly written one.
    // Both requests ask for the bytes from 100000 on; what differs is whether the reply is
    // appended or replaces the partial file.
    EXPECT_TRUE(zone->download_file("data/big.bin", repo("big.bin"), hash, zone_->big.size()));
    EXPECT_EQ(zone_->big, read_file(repo("big.bin")));
    std::string range;
    if (backend_->first_range("data/big.bin", range)) {
      EXPECT_EQ("bytes=100000-", range);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_P(ZoneContract, ALinkOrAnyOtherNonRegularFileAtTheTemporaryNameIsRemovedNotFollowed) {
  // Someone who may write to the repository plants these at the name a
  // download continues: nothing outside the repository is read or written,
  // and the file is fetched whole.
  const std::string hash = hash_of(zone_->big);
  const fs::path temp = repo("big.bin.cache;" + hash);
  const fs::path outside = dir_ / "outside";
  // This is a true beginning of big.bin, so a download that continued it would still end with the
  // right hash. What gives such a download away is the Range header and the changed outside file.
  const std::string outside_content = zone_->big.substr(0, 1000);
  struct {
    const char* what;
    std::function<void()> plant;
  } rows[] = {
      {"link to a file outside",
       [&] {
         write_file(outside, outside_content);
         fs::create_symlink(outside, temp);
       }},
      {"hard link to a file outside",
       [&] {
         // A hard link looks like any regular file by its type, so a check that merely rejects
         // symbolic links and special files would let this row through.
         write_file(outside, outside_content);
         fs::create_hard_link(outside, temp);
       }},
      {"dangling link",
       [&] {
         // Earlier rows left this file behind. Removing it makes the link dangle, and it lets the
         // last three rows check that nothing creates the file again.
         fs::remove(outside);
         fs::create_symlink(outside, temp);
       }},
      {"directory", [&] { fs::create_directories(temp / "inner"); }},
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(temp.c_str(), 0600)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant();
    std::string earlier;
    // Forgets what earlier rows requested, so the range read after the download belongs to this
    // row.
    backend_->first_range("data/big.bin", earlier);
    EXPECT_TRUE(zone->download_file("data/big.bin", repo("big.bin"), hash, zone_->big.size()));
    EXPECT_EQ(zone_->big, read_file(repo("big.bin")));
    std::string range = "none recorded";
    if (backend_->first_range("data/big.bin", range)) {
      // No Range header means that the whole file was asked for and nothing planted was taken as a
      // start.
      EXPECT_EQ("", range);
    }
    // symlink_status looks at the name itself. exists() would follow a dangling link and report it
    // as gone while it was still there.
    EXPECT_EQ(fs::file_not_found, fs::symlink_status(temp).type());
    // The row's text decides which check applies: both link rows with a real outside file contain
    // these words, and the other rows must keep them out.
    if (std::string(row.what).find("to a file outside") != std::string::npos) {
      EXPECT_EQ(outside_content, read_file(outside));
    } else {
      EXPECT_FALSE(fs::exists(outside));
    }
    // The next row must find no destination, or a copy from this row could pass for its result.
    fs::remove(repo("big.bin"));
  }
}

TEST_P(ZoneContract, ANonHexadecimalHashNeverBecomesAFileName) {
  fs::create_directories(repo("d"));
  // Joined to the temporary name, this text would give d/small.txt.cache;/../../escaped, whose two
  // steps up lead out of d to repo/escaped. It has to be refused before a path is made of it.
  EXPECT_EQ("hash text is not hexadecimal", zone_error_text([&] {
              zone->download_file("data/small.txt", repo("d/small.txt"), "/../../escaped", 11);
            }));
  EXPECT_FALSE(fs::exists(repo("escaped")));
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_FALSE(fs::exists(repo("d/small.txt")));
}

// Entries of a component file list, as the revision readers make them.
file_info_t plain_entry(const std::string& name, const std::string& content) {
  file_info_t f;
  f.name = name;
  f.size = content.size();
  // Size and hash are those of the unpacked content. A test that wants the packed form sets the
  // lzma fields on top, and one that wants a failure passes content the zone does not have.
  f.set_hash(hash_of(content));
  f.status = file_status_t::to_download;
  return f;
}

// Five entries cover the cases a list may hold: a plain file, a packed one, one already present,
// one with a patch selected, and an optional one the zone lacks. The first two alone are to be
// fetched and handed over.
TEST_P(ZoneContract, TheListDownloadFetchesPendingEntriesAndHandsEachOver) {
  context_.repodb = repodb_t();
  file_list_t list;
  list.push_back(plain_entry("data/small.txt", "small file\n"));
  list.push_back(plain_entry("data/packed.txt", "packed content, packed content, packed content\n"));
  const fs::path packed = dir_ / "root" / "pub" / "data" / "packed.txt.lzma";
  // With these three fields set, the packed file is fetched in place of the plain one and checked
  // against its own size and hash. It lands as data/packed.txt.lzma; this step does not unpack it.
  list[1].set_lzma_name("data/packed.txt.lzma");
  list[1].set_lzma_size(fs::file_size(packed));
  list[1].set_lzma_hash(zone_builder::file_hash(packed));
  list.push_back(plain_entry("data/big.bin", zone_->big));
  list[2].status = file_status_t::present;
  list.push_back(plain_entry("data/empty.bin", ""));
  // A selected patch takes the entry out of the plain download, so empty.bin must not appear
  // although its status is still to_download.
  list[3].set_selected_patch({"data/empty.bin.1.patch", 0, "", "", false});
  list.push_back(plain_entry("data/gone.txt", "gone"));
  list[4].optional = true;
  // The pointers lead into the list, so they are taken after the last entry is added. Status
  // changes made by the download show up in list for that reason.
  std::vector<file_info_t*> pending = test_support::entries_of(list);

  // The caller registers what it is handed, as the download phase does.
  std::vector<std::string> handed;
  // By the time of the call the entry is already marked downloaded and the file lies under its
  // final name, so the caller may record it at once.
  const fetched_file_fn fetched = [&](const file_info_t& entry, const fs::path& destination) {
    EXPECT_EQ(file_status_t::downloaded, entry.status);
    EXPECT_TRUE(fs::exists(destination));
    handed.push_back(entry.name);
    context_.repodb.register_fetched(entry, destination, context_.repository_dir);
  };
  log_capture_t log;
  zone->download_file_list(pending, "", repo("12"), fetched);

  EXPECT_EQ((std::vector<std::string>{"data/small.txt", "data/packed.txt"}), handed);
  EXPECT_EQ(file_status_t::downloaded, list[0].status);
  EXPECT_EQ(file_status_t::downloaded, list[1].status);
  EXPECT_EQ("small file\n", read_file(repo("12/data/small.txt")));
  EXPECT_EQ(read_file(packed), read_file(repo("12/data/packed.txt.lzma")));
  EXPECT_FALSE(fs::exists(repo("12/data/big.bin")));
  EXPECT_FALSE(fs::exists(repo("12/data/empty.bin")));
  // The optional file was skipped: still pending and unknown to the database.
  EXPECT_EQ(file_status_t::to_download, list[4].status);
  EXPECT_EQ(1, log.count(common::level::info, "[ Loader ] optional file gone.txt skipped."));
  // A second pass of the same run does not ask for it again.
  zone->download_file_list(pending, "", repo("12"), fetched);
  // Still two: entries marked downloaded are not fetched or handed over again.
  EXPECT_EQ(2u, handed.size());
  EXPECT_EQ(1, log.count(common::level::info, "[ Loader ] optional file gone.txt skipped."));
  // The skipped optional file is still to_download with a size of 4, yet it must not be counted,
  // or progress would wait for bytes that do not come.
  EXPECT_EQ(0u, get_download_size(pending));

  ASSERT_EQ(2u, context_.repodb.by_hash().size());
  // Records are keyed by the hash of the unpacked content, and paths start at the repository
  // folder. For the packed file the key stays the plain hash, while path and current_hash describe
  // the .lzma file that is really on disk.
  EXPECT_EQ("/12/data/small.txt", context_.repodb.by_hash().at(list[0].hash()).path);
  EXPECT_EQ(list[0].hash(), context_.repodb.by_hash().at(list[0].hash()).current_hash);
  EXPECT_EQ("/12/data/packed.txt.lzma", context_.repodb.by_hash().at(list[1].hash()).path);
  EXPECT_EQ(list[1].lzma_hash(), context_.repodb.by_hash().at(list[1].hash()).current_hash);
  EXPECT_FALSE(context_.repodb.by_hash().at(list[1].hash()).trusted);
  EXPECT_TRUE(leftovers().empty());
  context_.repodb = repodb_t();
}

TEST_P(ZoneContract, AFailedEntryEndsTheListAfterTheEarlierOnesWereHandedOver) {
  file_list_t list;
  list.push_back(plain_entry("data/small.txt", "small file\n"));
  // The same missing file as in the test above, but not optional, so it ends the list in place of
  // being skipped. What came before stays downloaded and big.bin is not marked.
  list.push_back(plain_entry("data/gone.txt", "gone"));
  list.push_back(plain_entry("data/big.bin", zone_->big));
  std::vector<file_info_t*> pending = test_support::entries_of(list);
  std::vector<std::string> handed;
  EXPECT_ANY_THROW(zone->download_file_list(pending, "", repo("12"), [&](const file_info_t& entry, const fs::path&) {
    handed.push_back(entry.name);
  }));
  EXPECT_EQ(std::vector<std::string>{"data/small.txt"}, handed);
  EXPECT_EQ("small file\n", read_file(repo("12/data/small.txt")));
  EXPECT_EQ(file_status_t::to_download, list[2].status);
  EXPECT_TRUE(leftovers().empty());
}

// Each file of a list is in place and handed over before the next file's
// "Download file" line, and a file that fails its check ends the list there:
// whatever of the next file's transfer had begun leaves nothing behind.
TEST_P(ZoneContract, AListEndsAtTheFileThatFailsItsCheckWithItsLinesInOrder) {
  file_list_t list;
  list.push_back(plain_entry("data/empty.bin", ""));
  // The listed content is 22 bytes and the zone's file is 11, so the limit on size is not passed
  // and the hash check is what fails.
  list.push_back(plain_entry("data/small.txt", "not what the zone has\n"));
  list.push_back(plain_entry("data/big.bin", zone_->big));
  std::vector<file_info_t*> pending = test_support::entries_of(list);
  log_capture_t log;
  // Short debugging: every line of a transfer but the transfer library's.
  g_logger.threshold = common::level::debug_short;
  const auto download_lines = [&] { return log.count_prefix("[ Loader ] Download file "); };
  std::vector<std::string> handed;
  const std::string error = zone_error_text([&] {
    zone->download_file_list(pending, "", repo("12"), [&](const file_info_t& entry, const fs::path& destination) {
      EXPECT_TRUE(fs::exists(destination));
      // Records how many download lines existed at the hand-over. "after 1" proves that the second
      // file's line came later than the first file's hand-over.
      handed.push_back(entry.name + " after " + std::to_string(download_lines()));
    });
  });
  EXPECT_EQ("Wrong hash downloaded file!", error);
  EXPECT_EQ(std::vector<std::string>{"data/empty.bin after 1"}, handed);
  std::vector<std::string> lines;
  for (const std::string& text : log.texts()) {
    if (text.find("Download file") != std::string::npos || text.find("wrong hash") != std::string::npos)
      lines.push_back(text);
  }
  // An assertion and not an expectation, because the next checks index the three lines.
  ASSERT_EQ(3u, lines.size()) << log.all();
  EXPECT_NE(std::string::npos, lines[0].find("empty.bin"));
  EXPECT_NE(std::string::npos, lines[1].find("small.txt"));
  EXPECT_EQ("[ Loader ] file small.txt downloaded but has wrong hash!", lines[2]);
  EXPECT_EQ(file_status_t::downloaded, list[0].status);
  EXPECT_NE(file_status_t::downloaded, list[1].status);
  EXPECT_NE(file_status_t::downloaded, list[2].status);
  EXPECT_FALSE(fs::exists(repo("12/data/small.txt")));
  EXPECT_FALSE(fs::exists(repo("12/data/big.bin")));
  EXPECT_TRUE(leftovers().empty());
}

// A file whose transfer is over is in place and handed over before the next
// file's folder fails to be made, and the list ends with that failure.
TEST_P(ZoneContract, AFileBeforeAFolderThatCannotBeMadeIsKept) {
  file_list_t list;
  list.push_back(plain_entry("data/small.txt", "small file\n"));
  list.push_back(plain_entry("blocked/big.bin", zone_->big));
  std::vector<file_info_t*> pending = test_support::entries_of(list);
  fs::create_directories(repo("12"));
  // A regular file where the folder "blocked" should go makes creating that folder fail, whatever
  // the transport.
  write_file(repo("12/blocked"), "a file where a folder goes");
  std::vector<std::string> handed;
  EXPECT_THROW(zone->download_file_list(pending, "", repo("12"),
                                        [&](const file_info_t& entry, const fs::path& destination) {
                                          EXPECT_TRUE(fs::exists(destination));
                                          handed.push_back(entry.name);
                                        }),
               fs::filesystem_error);
  EXPECT_EQ(std::vector<std::string>{"data/small.txt"}, handed);
  EXPECT_EQ(file_status_t::downloaded, list[0].status);
  EXPECT_EQ("small file\n", read_file(repo("12/data/small.txt")));
  EXPECT_EQ(file_status_t::to_download, list[1].status);
  EXPECT_TRUE(leftovers().empty());
}

// A hand-over that fails is that file's failure: the list ends with its
// error, and the next file is not put in place.
TEST_P(ZoneContract, AFailedHandOverEndsTheListWithItsOwnError) {
  file_list_t list;
  list.push_back(plain_entry("data/small.txt", "small file\n"));
  list.push_back(plain_entry("data/big.bin", zone_->big));
  std::vector<file_info_t*> pending = test_support::entries_of(list);
  try {
    // The callback throws after small.txt was put in place, so that file stays on disk. The error
    // must come out unchanged, with its own type and text, and must not be turned into a zone
    // failure.
    zone->download_file_list(pending, "", repo("12"), [&](const file_info_t& entry, const fs::path&) {
      if (entry.name == "data/small.txt") throw std::runtime_error("no room in the records");
    });
    ADD_FAILURE() << "the list went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("no room in the records", e.what());
  }
  EXPECT_EQ("small file\n", read_file(repo("12/data/small.txt")));
  EXPECT_FALSE(fs::exists(repo("12/data/big.bin")));
  EXPECT_NE(file_status_t::downloaded, list[1].status);
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(ZoneContract, OnlyTheEntryThatIsItselfOptionalIsSkipped) {
  // An optional file of the same leaf name elsewhere does not excuse a
  // failed mandatory one.
  file_list_t list;
  // Both entries end in gone.txt and neither exists in the zone. Matching by leaf name would
  // wrongly skip the second one; the skipped flag on the entry itself shows which was excused.
  list.push_back(plain_entry("other/gone.txt", "optional one"));
  list[0].optional = true;
  list.push_back(plain_entry("data/gone.txt", "mandatory one"));
  std::vector<file_info_t*> pending = test_support::entries_of(list);

  EXPECT_NE("", zone_error_text([&] {
              zone->download_file_list(pending, "", repo("12"), [](const file_info_t&, const fs::path&) {
                ADD_FAILURE() << "a missing file was handed over";
              });
            }));
  EXPECT_TRUE(list[0].skipped);
  EXPECT_FALSE(list[1].skipped);
  EXPECT_NE(file_status_t::downloaded, list[1].status);
  // A single download has no entry to excuse it: its failure is an error.
  fs::create_directories(repo("other"));
  EXPECT_NE("", zone_error_text([&] {
              // 12 is the length of "optional one". The hash is the optional entry's own, yet no
              // entry is passed here, so the failure has to be reported.
              zone->download_file("other/gone.txt", repo("other/gone.txt"), list[0].hash(), 12);
            }));
  EXPECT_TRUE(leftovers().empty());
}

// A file continued from what an earlier run left counts whole: done and
// file_done reach its size, as the total the download phase set does.
TEST_P(ZoneContract, AContinuedFileCountsWhole) {
  struct sink_t {
    std::vector<upd_transfer_info_t> reports;
    static void callback(void* user, int, const void* info) {
      // The report is copied, because info points at a record that may have moved on by the time
      // the test looks at it.
      static_cast<sink_t*>(user)->reports.push_back(*static_cast<const upd_transfer_info_t*>(info));
    }
  } sink;
  context_.callbacks = {sink_t::callback, nullptr, &sink};
  // SetUp bound the zone before the callbacks were set, so it is bound again. The total has to
  // follow, since binding starts a new progress record.
  zone->bind(context_.zone_settings());
  const std::string hash = hash_of(zone_->big);
  // A third of the file is already there. If it were left out of the count, the last report would
  // stop at about two thirds of the total.
  const size_t have = zone_->big.size() / 3;
  fs::create_directories(repo("d"));
  write_file(repo("d/big.bin.cache;" + hash), zone_->big.substr(0, have));
  zone->progress.set_total(zone_->big.size());
  std::string range;
  backend_->first_range("data/big.bin", range);

  ASSERT_TRUE(zone->download_file("data/big.bin", repo("d/big.bin"), hash, zone_->big.size()));
  EXPECT_EQ(zone_->big, read_file(repo("d/big.bin")));
  if (backend_->first_range("data/big.bin", range)) {
    EXPECT_EQ("bytes=" + std::to_string(have) + "-", range);
  }
  ASSERT_FALSE(sink.reports.empty());
  // Counting the earlier part twice would push done past the total in some report, even if the
  // last one came out right.
  for (const upd_transfer_info_t& r : sink.reports) {
    EXPECT_LE(r.done, r.total);
    EXPECT_LE(r.file_done, r.file_size);
  }
  EXPECT_EQ(zone_->big.size(), sink.reports.back().done);
  EXPECT_EQ(zone_->big.size(), sink.reports.back().file_done);
}

// Zones carry no file modes: whatever the zone's file allows, and whatever
// the transport, it arrives with the bits of a new file (read and write
// less the umask), never executable, set-ID, sticky or writable by others.
TEST_P(ZoneContract, AFileArrivesWithTheBitsOfANewFileWhateverItsModeInTheZone) {
  const fs::path source = dir_ / "root" / "pub" / "data" / "small.txt";
  // The last row shows the rule is tighter than 0666 less the umask: with umask 002 that would
  // give 0664, but 0644 is expected, so the group gets no write bit. Umask 077 still narrows the
  // result to 0600.
  const struct {
    unsigned zone_mode;
    mode_t umask;
    unsigned arrived;
  } rows[] = {{0755, 022, 0644}, {0700, 022, 0644}, {04777, 022, 0644}, {01744, 022, 0644},
              {0600, 022, 0644}, {0755, 077, 0600}, {0666, 002, 0644}};
  for (const auto& row : rows) {
    char trace[48];
    std::snprintf(trace, sizeof trace, "zone file %04o, umask %03o", row.zone_mode, static_cast<unsigned>(row.umask));
    SCOPED_TRACE(trace);
    ASSERT_EQ(0, ::chmod(source.c_str(), row.zone_mode));
    // Lives for one row, so the next row's mask does not build on this one.
    test_support::scoped_umask_t mask(row.umask);
    // Without this, the bits checked could be those of the copy an earlier row left.
    fs::remove(repo("small.txt"));
    ASSERT_TRUE(zone->download_file("data/small.txt", repo("small.txt"), hash_of("small file\n"), 11));
    EXPECT_EQ(row.arrived, test_support::mode_of(repo("small.txt")));
    EXPECT_EQ("small file\n", read_file(repo("small.txt")));
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneContract, ::testing::Values("directory", "nginx", "fault-server"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           // Test names may not contain a dash, so "fault-server" becomes
                           // "faultserver".
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

TEST(DirectoryZone, OnlyRegularFilesAreRead) {
  test_support::temp_dir_t dir;
  const fs::path zone_dir = dir / "zone";
  fs::create_directories(zone_dir / "data" / "folder");
  fs::create_directories(dir / "repo");
  ASSERT_EQ(0, ::mkfifo((zone_dir / "data" / "fifo").c_str(), 0600));
  // Reading /dev/zero does not end, so the copy must look at what the link leads to before it
  // starts reading.
  fs::create_symlink("/dev/zero", zone_dir / "data" / "device");
  // Should the FIFO be opened for reading after all, its read ends at once.
  const test_support::fifo_writer_t writer(zone_dir / "data" / "fifo");
  upd_context_t context;
  file_zone_t zone(zone_dir.string());
  zone.bind(context.zone_settings());
  for (const char* name : {"fifo", "device", "folder"}) {
    SCOPED_TRACE(name);
    const fs::path source = zone_dir / "data" / name;
    try {
      zone.download_file(std::string("data/") + name, dir / "repo" / name, hash_of("x"), 1);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ("Not a regular file", test_support::error_text(e));
      // The path travels as a tag as well as in the message. The assertion guards the dereference
      // that follows.
      const std::string* path = common::get_tag<common::tag_path>(e);
      ASSERT_NE(nullptr, path);
      EXPECT_EQ(source.string(), *path);
      // The zone's failure: the next zone is tried.
      EXPECT_NE(nullptr, dynamic_cast<const http_error*>(&e));
      EXPECT_EQ("Not a regular file: " + source.string(), std::string(e.what()));
    }
    EXPECT_FALSE(fs::exists(dir / "repo" / name));
  }
  EXPECT_TRUE(cache_files(dir / "repo").empty());
}

// A leftover at the temporary name lends the copy none of its bits either.
TEST(DirectoryZone, ALeftoverAtTheTemporaryNameLendsTheCopyNoBits) {
  test_support::temp_dir_t dir;
  test_support::scoped_umask_t mask(022);
  fs::create_directories(dir / "zone");
  fs::create_directories(dir / "repo");
  upd_context_t context;
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  const std::string content = "#!/bin/sh\n";
  const fs::path leftover = dir / "repo" / ("tool.cache;" + hash_of(content));
  write_file(dir / "zone" / "tool", content);
  fs::permissions(dir / "zone" / "tool", fs::perms(0755));
  // "#!" is a true beginning of the content, so the leftover could be continued. Its mode 06777
  // carries the set-ID bits and full access for everyone, while the finished file must come out as
  // 0644.
  write_file(leftover, "#!");
  fs::permissions(leftover, fs::perms(06777));
  ASSERT_TRUE(zone.download_file("tool", dir / "repo" / "tool", hash_of(content), content.size()));
  EXPECT_EQ(0644u, test_support::mode_of(dir / "repo" / "tool"));
  EXPECT_EQ(content, read_file(dir / "repo" / "tool"));
}

// Reading the zone's file is the zone's part and fails as a transfer does,
// with the reason and the path; writing the repository is not, and fails as
// the file system's error.
TEST(DirectoryZone, ReadingIsTheZonesFailureWritingIsNot) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "zone" / "data");
  write_file(dir / "zone" / "data" / "f", "content");
  write_file(dir / "zone" / "file", "a file, not a folder");
  upd_context_t context;
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  fs::create_directories(dir / "repo");
  // data/none does not exist, which gives ENOENT. In file/f the first part is a regular file used
  // as a folder, which gives ENOTDIR. Both must name the source and carry the errno as a tag.
  struct {
    const char* name;
    const char* reason;
    int err;
  } unreadable[] = {{"data/none", "Open file error: ", ENOENT}, {"file/f", "Open file error: ", ENOTDIR}};
  for (const auto& row : unreadable) {
    SCOPED_TRACE(row.name);
    const std::string source = (dir / "zone" / row.name).string();
    try {
      zone.download_file(row.name, dir / "repo" / "f", "", 0);
      ADD_FAILURE() << "no failure";
    } catch (const http_error& e) {
      EXPECT_EQ(row.reason + source + ": " + std::strerror(row.err), std::string(e.what()));
      const int* err = common::get_tag<common::tag_errno_code>(e);
      ASSERT_NE(nullptr, err);
      EXPECT_EQ(row.err, *err);
    }
  }
  // The destination's folder is missing: the repository's failure.
  try {
    // Source, hash and size are all correct, so the missing folder on the repository's side is the
    // one cause left. Taken for the zone's failure, it would make the loop try other zones in
    // vain.
    zone.download_file("data/f", dir / "repo" / "missing" / "f", hash_of("content"), 7);
    ADD_FAILURE() << "no failure";
  } catch (const http_error& e) {
    ADD_FAILURE() << "taken for the zone's failure: " << e.what();
  } catch (const common::sys_api_error& e) {
    EXPECT_NE(std::string::npos, test_support::error_text(e).find("Open file error: "));
  }
}

TEST(DirectoryZone, AZoneDocumentPastTheSizeCapIsRefusedBeforeItIsCopied) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "zone");
  fs::create_directories(dir / "repo");
  // Sparse: a gigabyte that takes no room.
  write_file(dir / "zone" / "versions.xml", "<versions/>");
  // 1 << 30 is 1073741824 bytes. The document has no hash and no listed size, so the fixed cap is
  // the check that has to stop it, and the old copy must survive.
  fs::resize_file(dir / "zone" / "versions.xml", uint64_t{1} << 30);
  write_file(dir / "repo" / "versions.xml", "kept");
  upd_context_t context;
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  try {
    zone.download_file("versions.xml", dir / "repo" / "versions.xml", "", 0);
    ADD_FAILURE() << "no failure";
  } catch (const http_error& e) {
    EXPECT_EQ("zone document versions.xml is larger than " + std::to_string(k_max_document_size) + " bytes",
              std::string(e.what()));
  }
  EXPECT_EQ("kept", read_file(dir / "repo" / "versions.xml"));
  EXPECT_TRUE(cache_files(dir / "repo").empty());
}

TEST(ZoneCreation, TheSchemeChoosesTheZoneKind) {
  // The scheme is matched without regard to case and appears in lower case in the name, which
  // leaves out the folder "pub". The directory zone's name is the bare path, and its second
  // argument has no effect on it.
  std::unique_ptr<if_zone_t> http(create_zone_from_uri("HTTP://updates.example/base", "pub"));
  EXPECT_EQ("http://updates.example/base", http->get_name());
  std::unique_ptr<if_zone_t> dir(create_zone_from_uri("FILE://relative/dir", "ignored"));
  EXPECT_EQ("relative/dir", dir->get_name());
  ASSERT_NE(nullptr, dynamic_cast<file_zone_t*>(dir.get()));

  struct {
    const char* address;
    const char* proto;
  } refused[] = {{"https://updates.example", "https:/"}, {"ftp", "ftp"}, {"", ""}, {"file:/x", "file:/x"}};
  for (const auto& row : refused) {
    SCOPED_TRACE(row.address);
    try {
      // Reached with a zone if the address is accepted after all; the delete then frees it before
      // the failure is recorded.
      delete create_zone_from_uri(row.address, "");
      ADD_FAILURE() << "accepted";
    } catch (const invalid_param_error& e) {
      EXPECT_EQ("unknown protocol", common::error_description(e));
      ASSERT_NE(nullptr, common::get_tag<tag_proto>(e));
      EXPECT_EQ(row.proto, *common::get_tag<tag_proto>(e));
    }
  }
}

// Keeps the user pointer beside each report, so a test can check that the host gets back the
// pointer it registered. The callback is static and finds its object through that pointer.
struct progress_sink_t {
  std::vector<upd_transfer_info_t> reports;
  std::vector<void*> user_data;
  static void callback(void* user, int code, const void* info) {
    auto* self = static_cast<progress_sink_t*>(user);
    EXPECT_EQ(UPD_PROGRESS_TRANSFER, code);
    self->user_data.push_back(user);
    self->reports.push_back(*static_cast<const upd_transfer_info_t*>(info));
  }
};

TEST(ZoneProgress, RemainingNeverWrapsWhenMoreArrivesThanExpected) {
  transfer_progress_t p;
  p.set_total(100);
  p.start_file("f", 100);
  p.add_bytes(60);
  p.add_bytes(60);
  EXPECT_EQ(120u, p.done);
  EXPECT_EQ(120u, p.file_done);
  // 120 bytes against a total of 100 would make an unsigned 100 - 120 wrap to a huge number, and
  // the time left with it.
  EXPECT_EQ(0u, p.remaining);
  EXPECT_STREQ("f", p.get_info()->file);
}

// Speed and time left run on the wall clock: a transfer that waits for the
// network spends next to no processor time.
TEST(ZoneProgress, SpeedAndTimeLeftFollowTheWallClock) {
  transfer_progress_t p;
  p.set_total(40000);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  p.add_bytes(1000);
  // 1000 bytes in at least a quarter of a second; 39000 to go at that rate.
  EXPECT_GT(p.speed, 0u);
  // The sleep lasts at least 250 ms, so 1000 bytes give at most 4000 per second, and 39000 bytes
  // at that rate take at least 9.75 seconds, or 9 in whole ones. A longer sleep lowers the speed
  // and raises the time left, so both bounds hold on a busy machine.
  EXPECT_LE(p.speed, 4000u);
  EXPECT_GE(p.remaining, 9u);
}

TEST(ZoneProgress, ReportsGoToTheHostOnlyWithACallbackAndATotal) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "zone");
  write_file(dir / "zone" / "f.bin", std::string(5000, 'x'));
  fs::create_directories(dir / "repo");
  const std::string hash = hash_of(std::string(5000, 'x'));

  upd_context_t context;
  progress_sink_t sink;
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  zone.download_file("f.bin", dir / "repo" / "f.bin", hash, 5000);
  // First of three stages: neither callback nor total. The next has a callback but no total, and
  // the third has both. Without both, nothing is reported and done stays 0.
  EXPECT_EQ(0u, zone.progress.done);

  context.callbacks = {progress_sink_t::callback, nullptr, &sink};
  zone.bind(context.zone_settings());
  zone.download_file("f.bin", dir / "repo" / "f.bin", hash, 5000);
  EXPECT_TRUE(sink.reports.empty());
  EXPECT_EQ(0u, zone.progress.done);

  zone.progress.set_total(10000);
  zone.download_file("f.bin", dir / "repo" / "f.bin", hash, 5000);
  // One report when the file starts, with file_done 0, and one when its 5000 bytes are in. The
  // total stays at 10000, as set for the whole run and not for this file.
  ASSERT_EQ(2u, sink.reports.size());
  EXPECT_EQ(&sink, sink.user_data[0]);
  EXPECT_EQ(&sink, sink.user_data[1]);
  EXPECT_STREQ("f.bin", sink.reports[0].file);
  EXPECT_EQ(5000u, sink.reports[0].file_size);
  EXPECT_EQ(0u, sink.reports[0].file_done);
  EXPECT_EQ(5000u, sink.reports[1].done);
  EXPECT_EQ(5000u, sink.reports[1].file_done);
  EXPECT_EQ(10000u, sink.reports[1].total);
}

// Binding the zone for the next operation starts a fresh record: a name
// list after an update run neither reports nor counts on the run's last file.
TEST(ZoneProgress, EachOperationStartsAFreshRecord) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "zone");
  write_file(dir / "zone" / "f.bin", std::string(5000, 'x'));
  write_file(dir / "zone" / "versions.xml", "<versions/>");
  fs::create_directories(dir / "repo");
  upd_context_t context;
  progress_sink_t sink;
  context.callbacks = {progress_sink_t::callback, nullptr, &sink};
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  zone.progress.set_total(5000);
  zone.download_file("f.bin", dir / "repo" / "f.bin", hash_of(std::string(5000, 'x')), 5000);
  ASSERT_FALSE(sink.reports.empty());
  EXPECT_EQ(5000u, zone.progress.done);

  sink.reports.clear();
  zone.bind(context.zone_settings());
  // The callback is still registered, so the total of 0 is what keeps the document fetched below
  // from being reported.
  EXPECT_EQ(0u, zone.progress.total);
  EXPECT_EQ(0u, zone.progress.done);
  EXPECT_EQ(nullptr, zone.progress.file);
  EXPECT_EQ(0u, zone.progress.file_size);
  EXPECT_EQ(0u, zone.progress.file_done);
  zone.download_file("versions.xml", dir / "repo" / "versions.xml", "", 0);
  EXPECT_TRUE(sink.reports.empty());
  EXPECT_EQ(0u, zone.progress.file_done);
}

TEST(ZoneLog, DownloadLinesNameSourceDestinationAndSize) {
  test_support::temp_dir_t dir;
  fs::create_directories(dir / "zone");
  write_file(dir / "zone" / "a.xml", "<a/>");
  write_file(dir / "zone" / "b.bin", "bb");
  fs::create_directories(dir / "repo");
  upd_context_t context;
  file_zone_t zone((dir / "zone").string());
  zone.bind(context.zone_settings());
  {
    // The capture ends with this block, so the lines counted after it come from the second capture
    // alone.
    log_capture_t log;
    g_logger.threshold = common::level::info;
    zone.download_file("a.xml", dir / "repo" / "a.xml", "", 0);
    zone.download_file("b.bin", dir / "repo" / "b.bin", hash_of("bb"), 2);
    // XML files are only named at the debug levels.
    EXPECT_EQ(0, log.count_prefix("[ Loader ] Download file " + (dir / "zone" / "a.xml").string()));
    EXPECT_EQ(1, log.count(common::level::info, "[ Loader ] Download file " + (dir / "zone" / "b.bin").string() +
                                                     " to " + (dir / "repo" / "b.bin").string()));
    // The size is logged as a text of its own at level none, apart from the line that names the
    // two paths.
    EXPECT_EQ(1, log.count(common::level::none, "( 2 bytes )"));
  }
  log_capture_t log;
  g_logger.threshold = common::level::debug_short;
  zone.download_file("a.xml", dir / "repo" / "a.xml", "", 0);
  EXPECT_EQ(1, log.count_prefix("[ Loader ] Download file " + (dir / "zone" / "a.xml").string()));
}

}  // namespace
