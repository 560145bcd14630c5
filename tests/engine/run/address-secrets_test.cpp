// A user and password inside the proxy and zone addresses never reach a log
// line: one update run over nginx on loopback, whose zones are tried through
// every per-zone verdict, with the engine's lines checked in the log and in
// the host's log callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/logger.hpp"
#include "support/dev-key.hpp"
#include "support/http-servers.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;
using test_support::host_t;
using test_support::log_capture_t;

namespace {

const char* const k_secrets[] = {"zu:zp-secret", "zp-secret", "pu:pp-secret", "pp-secret", "pw-secret",
                                 "zp-slash",     "zp-query",  "zp-hash",   "zp-scheme"};

zone_builder::zone_t suite_zone(uint64_t ts, bool second_revision) {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", std::to_string(ts));
  v.products.push_back({"suite", {"core"}});
  auto& core = v.add_component("core", "base");
  core.add_revision(1).files = {{"common/bin/tool", "tool, first build"}};
  if (second_revision) core.add_revision(2).files = {{"common/bin/tool", "tool, second build"}};
  v.groups["base"] = ts;
  return zone;
}

// Every line that holds one of the secrets.
std::string lines_with_secrets(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (const char* secret : k_secrets) {
      if (line.find(secret) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class AddressSecrets : public ::testing::TestWithParam<bool> {};

// With the log callback the run logs at short debug and forwards every line;
// without one the log is read at full debug (request headers included).
TEST_P(AddressSecrets, NoLineOfAnUpdateRunHoldsThem) {
  SKIP_UNLESS_DEV_KEY();
  const bool with_callback = GetParam();
  test_support::use_test_network_environment();
  test_support::temp_dir_t tmp;
  // The installed state is at timestamp 1000: the zone "old" is older, "same"
  // has nothing new, "new" has revision 2.
  zone_builder::build_zone(suite_zone(900, false), tmp / "served" / "old");
  zone_builder::build_zone(suite_zone(1000, false), tmp / "served" / "same");
  zone_builder::build_zone(suite_zone(2000, true), tmp / "served" / "new");
  zone_builder::build_zone(suite_zone(1000, false), tmp / "installed");
  const fs::path repo = tmp / "repo";
  const std::vector<test_support::installed_t> installed = test_support::install_from(tmp / "installed", repo);

  test_support::nginx_server_t nginx(tmp / "served", tmp / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  const std::string host_port = nginx.address();
  // nginx answers a proxy's absolute request as its own: it is the proxy too.
  const std::string proxy = "http://pu:pp-secret@" + host_port;
  const std::string zone = "http://zu:zp-secret@" + host_port;
  // Passwords that hold "/", "?", "#" or "://": the transfer library reads
  // such an address otherwise (and fails it), a reader of the log as user
  // and password.
  const std::vector<std::string> odd_zones = {
      "http://zb:s2/zp-slash@" + host_port, "http://zb:s2?zp-query@" + host_port,
      "http://zb:s2#zp-hash@" + host_port, "http://zb:s2://zp-scheme@" + host_port};

  log_capture_t log;
  std::string forwarded;
  // A host of that zone list, with the proxy; each run at full debug unless
  // the log callback sets its own level.
  const auto run = [&](const std::vector<const char*>& folders, int expected, bool check,
                       const std::vector<std::string>& failing = {}) {
    host_t host(repo);
    host.add_installed(installed);
    if (!with_callback) {
      const upd_callbacks_t none = {nullptr, nullptr, nullptr};
      ASSERT_EQ(0, upd_context_set_callbacks(host.context(), &none));
    }
    ASSERT_EQ(0, upd_context_set_proxy(host.context(), proxy.c_str(), "puser", "basic", "pw-secret"));
    for (const std::string& address : failing) {
      ASSERT_EQ(0, upd_zonelist_add_zone(host.zones(), address.c_str(), "new"));
    }
    for (const char* folder : folders) ASSERT_EQ(0, upd_zonelist_add_zone(host.zones(), zone.c_str(), folder));
    g_logger.threshold = common::level::debug;
    EXPECT_EQ(expected, host.sync()) << host.trace() << log.all();
    // The repository check walks the zones that had nothing new.
    if (check) {
      EXPECT_EQ(1, upd_context_check_repository(host.context())) << upd_get_last_error_message();
    }
    forwarded += host.log();
  };
  run({"old", "same", "new"}, 3, false, odd_zones);
  run({"same"}, 1, true);
  // The requests went through the proxy (absolute request targets).
  EXPECT_NE(std::string::npos, nginx.access_log().find("GET http://" + host_port + "/new/")) << nginx.access_log();

  // The lines that name an address were all written, masked.
  const std::string masked = "http://***@" + host_port;
  for (const std::string& line : {
           "[Settings] Proxy address : " + masked,
           "[ Loader ] Zone " + masked + " is too old for update!",
           "[ Loader ] Zone " + masked + " has no new updates!",
           "[ Loader ] Zone " + masked + " has valid timestamp for update",
           "[ Loader ] Zone " + masked + " has <base> group timestamp = 2000",
           "[ChckRepo] Checking files of repository from " + masked,
       }) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
  }
  EXPECT_EQ("", lines_with_secrets(log.texts()));
  if (with_callback) {
    EXPECT_NE(std::string::npos, forwarded.find("[ Loader ] Zone " + masked + " is too old for update!")) << forwarded;
    EXPECT_EQ("", lines_with_secrets(split_lines(forwarded)));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, AddressSecrets, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithLogCallback" : "AtFullDebug");
                         });

}  // namespace
