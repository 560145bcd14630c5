// Servers that hold a run back, end to end through the loader: a mirror
// that drips its documents just above the stall limit, and servers that
// refuse a client's second connection (nginx with a connection limit, the
// fault server refusing every second connection it accepts). The sync
// completes from the right place, with every file right and each asked for
// once on the connection that got it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/dev-key.hpp"
#include "support/file-tree.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::host_t;
using test_support::read_file;
using test_support::served_zones_t;
using test_support::transport_t;

namespace {

// A zone of product "suite": `components` components of group "base", each
// in revision 1 with `files` files, the first of each `large` bytes long.
struct zone_shape_t {
  const char* name;
  int components;
  int files;
  size_t large;
};

std::string file_name(int f) { return "common/data/f" + std::to_string(f) + ".bin"; }

std::string content_of(int c, int f, const zone_shape_t& shape) {
  const std::string head = "component " + std::to_string(c) + " file " + std::to_string(f) + "\n";
  const size_t size = f == 0 ? shape.large : 2000 + 300 * static_cast<size_t>(f);
  std::string text = head;
  text.resize(std::max(size, head.size()), static_cast<char>('a' + (c + f) % 26));
  return text;
}

zone_builder::zone_t shaped_zone(const zone_shape_t& shape) {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {}});
  for (int c = 0; c < shape.components; ++c) {
    const std::string name = "c" + std::to_string(c);
    v.products.front().components.push_back(name);
    auto& revision = v.add_component(name, "base").add_revision(1);
    for (int f = 0; f < shape.files; ++f) revision.files.push_back({file_name(f), content_of(c, f, shape)});
  }
  v.groups["base"] = 1000;
  return zone;
}

// Every file of the zone lies in the repository with its content.
void expect_installed(const fs::path& repo, const zone_shape_t& shape) {
  for (int c = 0; c < shape.components; ++c) {
    for (int f = 0; f < shape.files; ++f) {
      const fs::path file = repo / "12" / ("c" + std::to_string(c)) / "1" / file_name(f);
      // Compared without printing: a failure would show the whole file.
      EXPECT_TRUE(read_file(file) == content_of(c, f, shape)) << file;
    }
  }
  EXPECT_EQ("", test_support::repodb_mismatches(repo));
}

const zone_shape_t k_small_pair = {"pair", 2, 2, 3000};

// A mirror first in the list drips versions.xml at 1,200 bytes a second,
// more than the stall limit lets through: once the document's grace has
// passed (a second here, a minute by default) it is given up as too slow,
// and the next zone serves the run.
TEST(slow_mirror, a_dripping_document_gives_way_to_the_next_zone) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  served_zones_t drip(transport_t::fault, tmp / "drip", tmp / "drip-work");
  REQUIRE_SERVER(drip.failure().empty(), drip.failure());
  served_zones_t good(transport_t::nginx, tmp / "good", tmp / "good-work");
  REQUIRE_SERVER(good.failure().empty(), good.failure());
  zone_builder::build_zone(shaped_zone(k_small_pair), drip.root() / "zone");
  zone_builder::build_zone(shaped_zone(k_small_pair), good.root() / "zone");
  // A comment, which the signature does not cover, makes the document drip
  // for longer than the fault server goes on dripping.
  const fs::path versions = drip.root() / "zone" / "versions.xml";
  std::string text = read_file(versions);
  text.insert(text.rfind("</"), "<!--" + std::string(40000, '.') + "-->");
  test_support::write_file(versions, text);
  drip.set_rules(R"({"/zone/versions.xml": {"kind": "trickle", "rate": 1200, "piece": 100}})");

  host_t host(tmp / "repo");
  host.add_zone(drip, "zone");
  host.add_zone(good, "zone");
  host.set_document_grace_seconds(1);
  drip.clear_requests();
  good.clear_requests();
  ASSERT_EQ(3, host.sync()) << host.trace();
  EXPECT_TRUE(host.logged("[ Loader ] Transfer too slow: less than 16384 bytes/s on average after 1 s from http://" +
                          drip.address() + "/zone/versions.xml"))
      << host.trace();
  EXPECT_TRUE(host.logged("[ Loader ] Update from zone skipped. Error: zone document versions.xml came at less than "
                          "16384 bytes/s"))
      << host.trace();
  EXPECT_FALSE(host.logged("Transfer stalled")) << host.trace();
  EXPECT_EQ(std::vector<std::string>{"/zone/versions.xml"}, drip.requests());
  EXPECT_EQ((std::vector<std::string>{"/zone/12/c0/1/common/data/f0.bin", "/zone/12/c0/1/common/data/f1.bin",
                                      "/zone/12/c1/1/common/data/f0.bin", "/zone/12/c1/1/common/data/f1.bin"}),
            good.file_requests());
  expect_installed(tmp / "repo", k_small_pair);
  for (fs::recursive_directory_iterator it(tmp / "repo"), end; it != end; ++it)
    EXPECT_EQ(std::string::npos, it->path().string().find(".cache;")) << it->path();
}

// Many components: the meta files fetched ahead meet the refusal first. One
// component of many files: the files fetched ahead do.
const zone_shape_t k_shapes[] = {{"many_components", 12, 3, 5000}, {"many_files", 1, 24, 5000}};

struct refusal_t {
  const char* name;
  const char* rule;
};
const refusal_t k_refusals[] = {
    {"503", R"({"*": {"kind": "refuse-connection", "every": 2}})"},
    {"429", R"({"*": {"kind": "refuse-connection", "every": 2, "status": 429}})"},
    {"reset", R"({"*": {"kind": "refuse-connection", "every": 2, "reset": true}})"},
};

class refused_second_connection : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

// The fault server refuses every request on every second connection it
// accepts: the step's second connection is refused once and asks nothing
// more, and its own connection fetches everything, each file once, as a
// step with one connection does.
TEST_P(refused_second_connection, the_sync_completes_on_the_first_connection) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  const zone_shape_t& shape = k_shapes[std::get<0>(GetParam())];
  const refusal_t& refusal = k_refusals[std::get<1>(GetParam())];
  test_support::temp_dir_t tmp;
  served_zones_t served(transport_t::fault, tmp / "served", tmp / "work");
  REQUIRE_SERVER(served.failure().empty(), served.failure());
  zone_builder::build_zone(shaped_zone(shape), served.root() / "zone");
  served.set_rules(refusal.rule);

  host_t host(tmp / "repo");
  host.add_zone(served, "zone");
  served.clear_requests();
  ASSERT_EQ(3, host.sync()) << host.trace();
  expect_installed(tmp / "repo", shape);

  std::map<int, std::vector<std::string>> by_connection;
  for (const test_support::recorded_request_t& r : served.fault()->requests())
    by_connection[r.connection].push_back(r.target);
  EXPECT_EQ(1u, by_connection[2].size()) << host.trace();
  std::vector<std::string> first = by_connection[1];
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first.end(), std::adjacent_find(first.begin(), first.end())) << "a file asked for twice";
  // What the second connection was refused, the first one fetched.
  for (const std::string& target : by_connection[2])
    EXPECT_TRUE(std::binary_search(first.begin(), first.end(), target)) << target;
  EXPECT_EQ(static_cast<size_t>(shape.components * shape.files),
            static_cast<size_t>(std::count_if(first.begin(), first.end(),
                                              [](const std::string& t) { return t.find(".bin") != std::string::npos; })));
  EXPECT_EQ(2u, by_connection.size()) << "no connection but the two";
}

INSTANTIATE_TEST_SUITE_P(e2e, refused_second_connection,
                         ::testing::Combine(::testing::Range<size_t>(0, 2), ::testing::Range<size_t>(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(k_shapes[std::get<0>(info.param)].name) + "_" +
                                  k_refusals[std::get<1>(info.param)].name;
                         });

struct access_line_t {
  std::string connection;
  std::string target;
  std::string status;
};

std::vector<access_line_t> access_lines(const served_zones_t& served) {
  std::vector<access_line_t> out;
  std::istringstream lines(served.nginx()->access_log());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    access_line_t a;
    std::string method, protocol;
    if (fields >> a.connection >> method >> a.target >> protocol >> a.status) out.push_back(a);
  }
  return out;
}

// nginx lets one connection of this client have a request served at a time
// and answers 503 on the other: the zone's large files on one connection
// meet the fetches ahead on the other. The sync completes; each document
// and file is served once; a connection that met a refusal asks nothing
// more, but for the step's own, which asks once more alone.
TEST(connection_limit, one_connection_at_a_time_serves_the_whole_sync) {
  SKIP_UNLESS_DEV_KEY();
  test_support::use_test_network_environment();
  const zone_shape_t shape = {"large", 6, 4, size_t{3} << 20};
  test_support::temp_dir_t tmp;
  served_zones_t served(transport_t::nginx, tmp / "served", tmp / "work", 1);
  REQUIRE_SERVER(served.failure().empty(), served.failure());
  zone_builder::build_zone(shaped_zone(shape), served.root() / "zone");

  host_t host(tmp / "repo");
  host.add_zone(served, "zone");
  ASSERT_EQ(3, host.sync()) << host.trace();
  expect_installed(tmp / "repo", shape);

  const std::vector<access_line_t> lines = access_lines(served);
  ASSERT_FALSE(lines.empty());
  const std::string own = lines.front().connection;
  EXPECT_EQ("/zone/versions.xml", lines.front().target);
  std::map<std::string, int> served_once;
  std::map<std::string, int> refusals;
  std::string trace;
  for (const access_line_t& a : lines) trace += a.connection + " " + a.target + " " + a.status + "\n";
  for (const access_line_t& a : lines) {
    if (a.connection != own) {
      EXPECT_EQ(0, refusals[a.connection]) << "connection " << a.connection << " asked after a refusal:\n" << trace;
    }
    if (a.status == "503") {
      ++refusals[a.connection];
    } else {
      EXPECT_EQ("200", a.status) << trace;
      ++served_once[a.target];
    }
  }
  for (const auto& s : served_once) EXPECT_EQ(1, s.second) << s.first;
  EXPECT_EQ(static_cast<size_t>(shape.components * shape.files),
            static_cast<size_t>(std::count_if(served_once.begin(), served_once.end(), [](const auto& s) {
              return s.first.find(".bin") != std::string::npos;
            })));
  EXPECT_LE(refusals[own], 1) << trace;
}

}  // namespace
