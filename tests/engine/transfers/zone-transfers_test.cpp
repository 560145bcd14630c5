// The zone loop over real zones of both kinds: a wrong hash or a broken
// transfer lets the next zone serve the file, and at the last zone it is
// passed on with the destination as it was.
#include <memory>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/sha2.hpp"
#include "engine/model/context.hpp"
#include "support/http-servers.hpp"
#include "support/temp-dir.hpp"
#include "support/zone-error-text.hpp"
#include "engine/run/zone-loop.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Three folders hold the same path, data/f.bin, and differ in its content or in how it arrives.
// Both servers share one root, so a zone's behaviour follows from the server and the folder that
// make_zone picks out of its kind.
class ZoneLoopTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both contents are 100003 bytes long, so the listed size fits the wrong file too and the hash
    // alone tells them apart.
    good = std::string(100000, 'g') + "end";
    bad = std::string(100000, 'b') + "end";
    // Each zone is its own folder below the servers' root.
    for (const auto& folder : {std::make_pair("good", good), std::make_pair("wrong", bad),
                               std::make_pair("drop", good)}) {
      fs::create_directories(root() / folder.first / "data");
      write_file(root() / folder.first / "data" / "f.bin", folder.second);
    }
    fault = std::make_unique<test_support::fault_server_t>(root(), dir_.path());
    REQUIRE_SERVER(fault->running(), fault->failure());
    nginx = std::make_unique<test_support::nginx_server_t>(root(), dir_.path());
    REQUIRE_SERVER(nginx->running(), nginx->failure());
    // The rule matches the request path, so it touches the drop folder alone. The file there has
    // the right content: its failure comes from the connection ending after 5000 of 100003 bytes.
    fault->set_rules("{\"/drop/data/f.bin\": {\"kind\": \"drop\", \"after\": 5000}}");
    context.repository_dir = (dir_ / "repo").string();
  }

  fs::path root() const { return dir_ / "root"; }

  // "http-good", "http-wrong", "http-drop" (the fault server), "nginx-good",
  // "dir-good", "dir-wrong".
  if_zone_t* make_zone(const std::string& kind) {
    // "http-wrong" gives the folder "wrong". A kind with neither server prefix falls through to
    // the directory zone, where the folder is part of the address.
    const std::string folder = kind.substr(kind.find('-') + 1);
    if (kind.rfind("http-", 0) == 0) return create_zone_from_uri("http://" + fault->address(), folder);
    if (kind.rfind("nginx-", 0) == 0) return create_zone_from_uri("http://" + nginx->address(), folder);
    return create_zone_from_uri("file://" + (root() / folder).string(), "");
  }

  // Declared first, so it is destroyed last, after the servers that work in it.
  test_support::temp_dir_t dir_;
  std::unique_ptr<test_support::fault_server_t> fault;
  std::unique_ptr<test_support::nginx_server_t> nginx;
  upd_context_t context;
  std::string good, bad;
};

TEST_F(ZoneLoopTransfers, AFailedFileAtOneZoneIsFetchedFromTheNextOrPassedOnAtTheLast) {
  char hash[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(good.data(), good.size(), hash);
  // When no zone serves the file, the expected text is the last zone's: for http-drop then
  // dir-wrong it is the hash error, not the broken connection's.
  struct {
    std::vector<std::string> zones;
    const char* failure;  // "" when a zone serves the file
  } rows[] = {
      {{"http-wrong", "dir-good"}, ""},
      {{"dir-wrong", "http-wrong", "nginx-good"}, ""},
      {{"http-drop", "nginx-good"}, ""},
      {{"http-drop", "dir-wrong", "http-good"}, ""},
      {{"nginx-good", "http-wrong"}, ""},
      {{"http-drop", "dir-wrong"}, "Wrong hash downloaded file!"},
      {{"dir-good", "http-wrong", "dir-wrong"}, ""},
      {{"nginx-good", "http-drop"}, ""},
      {{"dir-wrong", "http-wrong"}, "Wrong hash downloaded file!"},
  };
  for (const auto& row : rows) {
    std::string name;
    for (const auto& z : row.zones) name += z + " ";
    SCOPED_TRACE(name);
    upd_zonelist_t zones;
    for (const auto& kind : row.zones) zones.push_back(make_zone(kind));
    fs::create_directories(dir_ / "repo");
    const fs::path dest = dir_ / "repo" / "f.bin";
    // Written again for each row, because an earlier row may have left the good content here.
    write_file(dest, "kept");
    int served_by = -1;
    const std::string failure = test_support::zone_error_text([&] {
      served_by = context.for_each_zone(zones, [&](if_zone_t& zone) {
        zone.download_file("data/f.bin", dest, hash, good.size());
        // The loop hands over a reference, so the zone's place is found by comparing addresses.
        // for_each_zone returns the callback's value, which lands in served_by.
        for (size_t i = 0; i < zones.size(); ++i)
          if (&zones[i] == &zone) return static_cast<int>(i);
        return -1;
      });
    });
    EXPECT_EQ(row.failure, failure);
    if (*row.failure == '\0') {
      EXPECT_EQ(good, read_file(dest));
      // The first zone whose kind serves the file right.
      size_t first_good = 0;
      while (row.zones[first_good].find("-good") == std::string::npos) ++first_good;
      // For dir-wrong, http-wrong, nginx-good the expected place is 2; for nginx-good, http-wrong
      // it is 0, which shows that the loop stops at the first success.
      EXPECT_EQ(static_cast<int>(first_good), served_by);
    } else {
      EXPECT_EQ("kept", read_file(dest));
    }
    EXPECT_FALSE(fs::exists(dest.string() + ".cache;" + hash));
  }
}

TEST_F(ZoneLoopTransfers, ABrokenTransferAtTheLastZoneIsPassedOnAsATransferError) {
  char hash[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(good.data(), good.size(), hash);
  upd_zonelist_t zones;
  zones.push_back(make_zone("dir-wrong"));
  zones.push_back(make_zone("http-drop"));
  fs::create_directories(dir_ / "repo");
  const fs::path dest = dir_ / "repo" / "f.bin";
  // The type matters as well as the text, so the error is caught as http_error; an error of an
  // unrelated type would escape and fail the test.
  try {
    context.for_each_zone(zones, [&](if_zone_t& zone) {
      zone.download_file("data/f.bin", dest, hash, good.size());
      return 0;
    });
    ADD_FAILURE() << "no failure";
  } catch (const http_error& e) {
    // libcurl's partial-file code.
    EXPECT_EQ(0, std::string(e.what()).rfind("18-", 0)) << e.what();
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".cache;" + hash));
}

}  // namespace
