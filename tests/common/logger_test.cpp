#include "common/logger.hpp"

#include <cstdint>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>


namespace {

using common::log_line_t;
typedef std::vector<std::pair<int, std::string>> lines_t;

// A logger of its own with a sink that keeps what it receives.
struct collecting_logger_t {
  common::logger_t logger;
  lines_t lines;
  collecting_logger_t() {
    logger.signal.connect([this](common::level::log_level_t l, const std::string& t) { lines.emplace_back(l, t); });
  }
};

struct emission_case_t {
  const char* name;
  int threshold;
  lines_t logged;
  lines_t emitted;
};

TEST(Logger, EmissionFollowsThresholdAndLastLevel) {
  const emission_case_t cases[] = {
      {"debug dropped at info, its continuation too", 4,
       {{5, "debug"}, {0, " more"}, {4, "info"}, {0, " cont"}},
       {{4, "info"}, {0, " cont"}}},
      {"threshold 0 silences even headers", 0, {{1, "header"}, {2, "error"}, {0, "cont"}}, {}},
      {"everything at debug", 6,
       {{1, "h"}, {6, "d"}, {0, "c"}, {2, "e"}},
       {{1, "h"}, {6, "d"}, {0, "c"}, {2, "e"}}},
      {"warning dropped at error level", 2,
       {{3, "w"}, {0, "wc"}, {2, "e"}, {0, "ec"}, {1, "h"}, {0, "hc"}},
       {{2, "e"}, {0, "ec"}, {1, "h"}, {0, "hc"}}},
      {"a first continuation follows the initial last level", 4, {{0, "first"}}, {{0, "first"}}},
  };
  for (const emission_case_t& c : cases) {
    collecting_logger_t l;
    l.logger.threshold = c.threshold;
    for (const auto& line : c.logged) log_line_t(l.logger, line.first) << line.second;
    EXPECT_EQ(c.emitted, l.lines) << c.name;
  }
}

// Lines a helper thread holds back reach the sinks only when another thread
// emits them, and then as if that thread had logged them: the threshold and
// the last level of that moment decide, whatever the helper's.
TEST(Logger, KeptLinesAreEmittedLaterAsIfLoggedThen) {
  lines_t seen;
  const boost::signals2::scoped_connection sink = g_logger.signal.connect(
      [&seen](common::level::log_level_t l, const std::string& t) { seen.emplace_back(l, t); });
  const int saved_threshold = g_logger.threshold, saved_last = g_logger.last_level;
  g_logger.threshold = common::level::info;
  g_logger.last_level = common::level::error;
  std::vector<common::kept_line_t> kept;
  std::thread helper([&kept] {
    const common::quiet_thread_t quiet;
    VTLOG(info) << "before, dropped";
    const common::kept_lines_t keep(kept);
    VTLOG(debug) << "debug " << 6;
    VTLOG(none) << " more";
    VTLOG(info) << "info " << 4;
    VTLOG(none) << " cont";
  });
  helper.join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(common::level::error, g_logger.last_level);
  ASSERT_EQ(4u, kept.size());
  EXPECT_EQ(common::level::debug, kept[0].level);
  EXPECT_EQ("debug 6", kept[0].text);

  common::emit_kept_lines(kept);
  EXPECT_EQ((lines_t{{4, "info 4"}, {0, " cont"}}), seen);
  EXPECT_EQ(common::level::info, g_logger.last_level);
  g_logger.threshold = saved_threshold;
  g_logger.last_level = saved_last;
}

TEST(Logger, LastLevelTracksEveryNonZeroLineEmittedOrNot) {
  collecting_logger_t l;
  log_line_t(l.logger, 6) << "dropped";
  EXPECT_EQ(6, l.logger.last_level);
  log_line_t(l.logger, 0) << "dropped too";
  EXPECT_EQ(6, l.logger.last_level);
  log_line_t(l.logger, 2) << "kept";
  EXPECT_EQ(2, l.logger.last_level);
}

TEST(Logger, ValuesAreFormatted) {
  collecting_logger_t l;
  const char* null_text = nullptr;
  log_line_t(l.logger, 4) << "[  Main  ] " << null_text << " " << std::string("s") << ' ' << 'c';
  log_line_t(l.logger, 4) << boost::filesystem::path("/a \"b\" & c");
  log_line_t(l.logger, 4) << size_t(18446744073709551615ULL) << " " << int64_t(-5) << " " << uint16_t(7) << " "
                          << static_cast<unsigned char>(200) << " " << static_cast<off_t>(1) << " " << -3;
  log_line_t(l.logger, 4) << std::setw(5) << 42 << "|";
  // The width pads the one value after it, of any kind, as on a stream.
  log_line_t(l.logger, 4) << "[" << std::setw(4) << "ab" << "cd" << std::setw(3) << 'x' << std::setw(4) << -7
                          << std::setw(2) << "long" << std::setw(0) << 5 << std::setw(-3) << 6 << std::setw(3)
                          << std::string("s") << std::setw(3) << true << "]";
  log_line_t(l.logger, 4) << std::setw(4) << boost::filesystem::path("p") << std::setw(3) << "";
  const lines_t expected = {
      {4, "[  Main  ] (null) s c"},
      {4, "\"/a &\"b&\" && c\""},
      {4, "18446744073709551615 -5 7 200 1 -3"},
      {4, "   42|"},
      {4, "[  abcd  x  -7long56  s  1]"},
      {4, " \"p\"   "},
  };
  EXPECT_EQ(expected, l.lines);
}

TEST(Logger, ThrowingSinkNeverReachesTheCaller) {
  common::logger_t logger;
  int reached = 0;
  logger.signal.connect([](common::level::log_level_t, const std::string&) { throw std::runtime_error("sink"); });
  logger.threshold = 6;
  EXPECT_NO_THROW(log_line_t(logger, 5) << "x");
  EXPECT_EQ(5, logger.last_level);
  logger.signal.disconnect_all_slots();
  logger.signal.connect([&](common::level::log_level_t, const std::string&) { ++reached; });
  log_line_t(logger, 0) << "continuation";
  EXPECT_EQ(1, reached);
}

TEST(Logger, FileRecordsHaveTimeAndTag) {
  const struct {
    int level;
    const char* tag;
  } tagged[] = {{2, "ERR"}, {3, "WRN"}, {4, "INF"}, {5, "DBG"}, {6, "DBG"}};
  for (const auto& t : tagged) {
    std::ostringstream os;
    common::ostream_device_t sink(&os);
    sink(static_cast<common::level::log_level_t>(t.level), "text\nsecond");
    const std::regex record(std::string("\n[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[") + t.tag + "\\] text\nsecond");
    EXPECT_TRUE(std::regex_match(os.str(), record)) << t.level << ": " << os.str();
  }
  std::ostringstream os;
  common::ostream_device_t sink(&os);
  sink(common::level::always, "Header");
  sink(common::level::none, " and more");
  EXPECT_EQ("\nHeader and more", os.str());
}

TEST(Logger, AddressesLoseTheirUserInformation) {
  const struct {
    const char* text;
    const char* logged;
  } rows[] = {
      // A password may hold "/", "?" or "#": the last "@" ends what a reader
      // takes for the user information, and an "@" further on is masked too.
      {"http://zb:s2/secret@host/zA", "http://***@host/zA"},
      {"http://zb:s2?secret@host/zA", "http://***@host/zA"},
      {"http://zb:s2#secret@host/zA", "http://***@host/zA"},
      {"http://zb:s/2?3#4@host:80/zA?q#f", "http://***@host:80/zA?q#f"},
      {"http://user:secret@h:1/p?q=a@b", "http://***@b"},
      {"http://h/p@x", "http://***@x"},
      {"http:///u:p@h", "http://***@h"},
      {"http://h:1", "http://h:1"},
      {"http://a@b@h", "http://***@h"},
      {"http://u:p@h?x", "http://***@h?x"},
      {"http://u:p@h#x", "http://***@h#x"},
      {"http://u@", "http://***@"},
      {"http://@h", "http://***@h"},
      // Without a scheme the whole text is one address.
      {"u:p@proxy:3128/x@y", "***@y"},
      {"u:s2/secret@proxy:3128", "***@proxy:3128"},
      {"u:s2?secret#x@proxy:3128", "***@proxy:3128"},
      {"/dir/a@b", "/dir/a@b"},
      {"", ""},
      // Every address of a longer text, each ending where the address does.
      {"--proxy=http://pu:pp@h:3", "--proxy=http://***@h:3"},
      {"z=http://a:b@x;http://c:d@y/p", "z=http://***@y/p"},
      {"from http://a:b@x to \"http://c:d@y\"", "from http://***@y\""},
      {"Proxy address : http://u:p@[::1]:3128", "Proxy address : http://***@[::1]:3128"},
      {"Trying to update from the zone http://h:80. ", "Trying to update from the zone http://h:80. "},
      {"file:///tmp/a@b then http://u:p@h/z", "file:///tmp/a@b then http://***@h/z"},
      // Whatever the user information holds, up to the last "@" of the authority.
      {"http://u:p w\"x@h/x", "http://***@h/x"},
      {"http://\x01 a\t\xcbret@co \x01$@@ :///1", "http://***@ :///1"},
      {"http://http://u:p@h", "http://***@h"},
      // A password that holds "://": no new address begins there.
      {"http://U:PA://SECRET@host/z", "http://***@host/z"},
      {"http://U:PA://SE://CRET@host:8080/z?q#f", "http://***@host:8080/z?q#f"},
      {"--proxy=http://U:PA://SECRET@host", "--proxy=http://***@host"},
      {"U:PA://SECRET@proxy:3128", "***@proxy:3128"},
      {"U@PA://SECRET@proxy:3128", "***@proxy:3128"},
      {"://SECRET@proxy", "***@proxy"},
      {"http://U:SEC/RET@host/z", "http://***@host/z"},
      {"http://U:S@C/R?E#T@host/z", "http://***@host/z"},
      // Hosts and ports as given.
      {"http://127.0.0.1:56587/zone-r1", "http://127.0.0.1:56587/zone-r1"},
      {"http://[::1]:8080/z", "http://[::1]:8080/z"},
      {"http://u:p@[fe80::1%25eth0]:80/z", "http://***@[fe80::1%25eth0]:80/z"},
      // A local path names no user.
      {"file:///tmp/a@b", "file:///tmp/a@b"},
      {"z=FILE:///tmp/a@b", "z=FILE:///tmp/a@b"},
      {"file://u:p@h/x", "file://***@h/x"},
      {"xfile:///u:p@h", "xfile://***@h"},
      {"http://***@h", "http://***@h"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.logged, common::address_for_log(row.text)) << row.text;
}

// The host, port and path of an address start where the masking ends the
// user information.
TEST(Logger, AddressPartsEndTheUserInformationAtTheLastAt) {
  const struct {
    const char* address;
    const char* host_and_port;
    const char* path;
  } rows[] = {
      {"http://127.0.0.1:56587/zone-r1", "127.0.0.1:56587", "/zone-r1"},
      {"http://U:SEC/RET@host/z", "host", "/z"},
      {"http://U:PA://SECRET@host:80/z/y", "host:80", "/z/y"},
      {"http://u:p@h?q", "h", "?q"},
      {"http://u:p#@h#f", "h", "#f"},
      {"http://[::1]:8080", "[::1]:8080", ""},
      {"http://u:p@", "", ""},
      {"u:p@proxy:3128", "proxy:3128", ""},
      {"proxy:3128/x", "proxy:3128", "/x"},
      {"U:PA://S@proxy:3128", "proxy:3128", ""},
      {"file:///tmp/a@b", "", "/tmp/a@b"},
      {"file://h/tmp", "h", "/tmp"},
  };
  for (const auto& row : rows) {
    const std::string address = row.address;
    const common::address_parts_t parts = common::address_parts(address);
    ASSERT_LE(parts.authority, parts.host) << address;
    ASSERT_LE(parts.host, parts.path) << address;
    ASSERT_LE(parts.path, address.size()) << address;
    EXPECT_EQ(row.host_and_port, address.substr(parts.host, parts.path - parts.host)) << address;
    EXPECT_EQ(row.path, address.substr(parts.path)) << address;
  }
}

TEST(Logger, FailedStreamLosesTheLineQuietly) {
  struct failing_buffer_t : std::streambuf {
    int overflow(int) override { throw std::runtime_error("disk full"); }
  } buffer;
  std::ostream os(&buffer);
  os.exceptions(std::ios::badbit);
  common::logger_t logger;
  logger.signal.connect(common::ostream_device_t(&os));
  EXPECT_NO_THROW(log_line_t(logger, 2) << "lost");
}

}  // namespace
