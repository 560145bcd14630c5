/*
 * Checks how an update context prints its settings, answers lookups, resolves its defaults and
 * passes log lines and progress codes to the host program. The settings tests fill a context,
 * capture the log and compare the captured lines with an exact list. The forwarding tests share
 * one fixture, since the logger is global: it records the logger's state, gives the context
 * callbacks that write into a host_t, and puts the state back afterwards. Scope objects do the
 * connecting, so those tests log inside a block and then check what is left once it closes.
 */
#include "engine/model/context.hpp"

#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace {

using test_support::log_capture_t;

// The "[Settings] " lines of a capture, free-space figures replaced by N.
std::vector<std::pair<int, std::string>> settings_lines(const log_capture_t& log) {
  // Free space differs from machine to machine and from run to run, so the number is masked to let
  // the callers compare whole lines for equality.
  static const std::regex figure("\\(free space = [0-9]+ bytes\\)");
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : log.records) {
    // The prefix is 11 characters long, the trailing space included. A record shorter than that
    // simply compares unequal, because position 0 is valid even for an empty string.
    if (r.text.compare(0, 11, "[Settings] ") == 0) {
      out.emplace_back(r.level, std::regex_replace(r.text, figure, "(free space = N bytes)"));
    }
  }
  return out;
}

TEST(ContextSettings, FreshContextShowsOnlyTheFixedLines) {
  upd_context_t context;
  log_capture_t log;
  context.print_settings();
  // An empty repository folder still gets its line, which is why two spaces stand before the
  // bracket: one ends the label and one starts the suffix. With no flag set, the flags line ends
  // right at the colon.
  const std::vector<std::pair<int, std::string>> expected = {
      {4, "[Settings] Repository    :  (free space = N bytes)"},
      {4, "[Settings] Platform      : default"},
      {4, "[Settings] Architecture  : default"},
      {4, "[Settings] Flags         :"},
  };
  EXPECT_EQ(expected, settings_lines(log)) << log.all();
}

TEST(ContextSettings, EverySettingShownExceptTheSecrets) {
  test_support::temp_dir_t tmp;
  upd_context_t context;
  context.only_download_files = context.disable_check_repo = context.interactive = context.use_custom_xml = true;
  context.synchronization = context.ignore_zone_ts = true;
  // Never shown.
  context.strict_repository = context.full_mirror = true;
  context.system_hash = "0123abcd";
  context.proxy_address = "proxy.example:3128";
  context.proxy_user = "bob";
  context.proxy_password = "pa55word-never-logged";
  // Password and method share the ending "never-logged", so the single search at the end of the
  // test catches a leak of either one, in any captured line and not just the settings lines.
  context.proxy_auth_method = "ntlm-method-never-logged";
  context.repository_dir = tmp.str();
  context.scripts_dir = (tmp / "scripts").string();
  // The folder has to exist before printing: a folder that cannot be seen is reported with 0 free
  // bytes, and the last check of this test rejects that figure.
  boost::filesystem::create_directory(context.scripts_dir);
  context.products.resize(1);
  context.platform = "unix";
  context.architecture = "x86";
  log_capture_t log;
  context.print_settings();
  const std::vector<std::pair<int, std::string>> expected = {
      {4, "[Settings] System hash   : 0123abcd"},
      {4, "[Settings] Proxy address : proxy.example:3128"},
      {4, "[Settings] Proxy username: bob"},
      {4, "[Settings] Scripts dir   : " + context.scripts_dir + " (free space = N bytes)"},
      {4, "[Settings] Modify product: allowed"},
      {4, "[Settings] Repository    : " + tmp.str() + " (free space = N bytes)"},
      {4, "[Settings] Platform      : unix"},
      {4, "[Settings] Architecture  : x86"},
      {4, "[Settings] Flags         : only download files; disable check repo; interactive; use custom.xml; "
          "synchronization; ignore zone ts;"},
  };
  // Comparing the complete list also proves absence: a line or flag printed for strict_repository
  // or full_mirror would make the two sides differ.
  EXPECT_EQ(expected, settings_lines(log)) << log.all();
  EXPECT_FALSE(log.contains("never-logged"));
  // The figure is the file system's, not a placeholder.
  EXPECT_FALSE(log.contains("(free space = 0 bytes)")) << log.all();
}

TEST(ContextSettings, ProductLineOnlyWhenProductsDecideAndScriptsLineOnlyWhenApart) {
  upd_context_t context;
  // Both folders get the same path, so the scripts line has nothing to add and is left out. The
  // path must not exist, because the last check relies on a figure of 0.
  context.repository_dir = context.scripts_dir = "/nonexistent-repository";
  context.products.resize(2);
  // Products are present here as in the previous test, but components_given is set as well, and
  // that is enough to keep the product line away.
  context.components_given = true;
  log_capture_t log;
  context.print_settings();
  EXPECT_FALSE(log.contains("Modify product"));
  EXPECT_FALSE(log.contains("Scripts dir"));
  // The free-space query answers 0 for a folder it cannot see.
  EXPECT_TRUE(log.has(4, "[Settings] Repository    : /nonexistent-repository (free space = 0 bytes)")) << log.all();
}

TEST(ContextLookups, GroupsComponentsAndEntriesByHash) {
  upd_context_t context;
  context.add_group("");
  context.add_group(nullptr);
  EXPECT_TRUE(context.groups.empty());
  context.add_group("base");
  context.add_group("base");
  context.add_group("extra");
  // Null and empty names were ignored and the second "base" merged with the first, so five calls
  // leave two groups.
  EXPECT_EQ((std::set<std::string>{"base", "extra"}), context.groups);

  context.components.resize(3);
  context.components[0].name = "core";
  context.components[1].name = "tools";
  context.components[2].name = "tools";
  // With two components of the same name the first in the list is returned, compared by address.
  // The match is exact, so "Tools" finds nothing.
  EXPECT_EQ(&context.components[1], context.find_component("tools"));
  EXPECT_EQ(nullptr, context.find_component("Tools"));

  file_list_t list(3);
  list[0].name = "a";
  list[0].set_hash("abcd");
  list[1].name = "b";
  list[1].set_hash("ABCD");
  list[2].name = "c";
  list[2].set_hash("ABCD");
  file_info_t wanted;
  wanted.set_hash("ABCD");
  file_info_t out;
  ASSERT_TRUE(context.find_entry_by_hash(wanted, list, out));
  // The search skips "a", whose hash differs only in case, and stops at the first exact match, so
  // "c" with the same hash is not reached.
  EXPECT_EQ("b", out.name);
  wanted.set_hash("abce");
  out.name = "untouched";
  EXPECT_FALSE(context.find_entry_by_hash(wanted, list, out));
  // A failed search must leave the output entry as it was; callers may still hold a useful value
  // in it.
  EXPECT_EQ("untouched", out.name);
}


// The index behind find_component follows the list through growth, a
// whole replacement, a shrink and a rename in place.
TEST(ContextLookups, ComponentIndexFollowsTheList) {
  upd_context_t context;
  const auto add = [&](const char* name) {
    context.components.emplace_back();
    context.components.back().name = name;
  };
  add("core");
  EXPECT_EQ(&context.components[0], context.find_component("core"));
  // This miss comes before the growth on purpose: a remembered "not there" must not survive once
  // "tools" is added.
  EXPECT_EQ(nullptr, context.find_component("tools"));
  // Growing (with the buffer moving) after a lookup that missed.
  for (int i = 0; i < 40; ++i) add(("c" + std::to_string(i)).c_str());
  add("tools");
  add("tools");
  // "core" sits at 0 and c0 to c39 fill 1 to 40, so the two "tools" entries are at 41 and 42 and
  // the first one wins.
  EXPECT_EQ(&context.components[41], context.find_component("tools"));
  EXPECT_EQ(&context.components[40], context.find_component("c39"));

  // Shrunk within the same buffer: what went is gone.
  context.components.resize(2);
  EXPECT_EQ(nullptr, context.find_component("tools"));
  EXPECT_EQ(&context.components[1], context.find_component("c0"));

  // Renamed in place: the old name no longer finds it, and that look-up
  // brings the index up to date for the new one.
  context.components[1].name = "renamed";
  EXPECT_EQ(nullptr, context.find_component("c0"));
  EXPECT_EQ(&context.components[1], context.find_component("renamed"));

  // Replaced as a whole.
  std::vector<upd_comp_t> other(1);
  other[0].name = "fresh";
  context.components = std::move(other);
  // Replacing the whole list is followed by an explicit call to drop the index, while the growth,
  // shrink and rename above are looked up without one.
  context.forget_component_index();
  EXPECT_EQ(&context.components[0], context.find_component("fresh"));
  EXPECT_EQ(nullptr, context.find_component("core"));
}
// The pending global and version files are positions in the documents' own
// lists: a copy (as a zone attempt is made from the context's documents)
// reads its own records once the original is gone, and a position outside
// its list is refused rather than read.
TEST(ZoneAttemptDocuments, PendingFilesArePositionsThatACopyReadsInItsOwnLists) {
  // Declared outside the block so that it outlives the documents it is copied from; pointers kept
  // in place of positions would dangle by the time they are read.
  zone_documents_t copy;
  {
    zone_documents_t documents;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      documents.global_files.emplace_back();
      documents.global_files.back().name = name;
    }
    documents.version_files = documents.global_files;
    // The pointers are taken only after the list is complete, since emplace_back may move the
    // records. Their order, 2 then 0, is kept in the positions, and the names therefore come back
    // as "c.txt", "a.txt".
    const std::vector<file_info_t*> pending = {&documents.global_files[2], &documents.global_files[0]};
    documents.global_to_download = zone_documents_t::positions_of(documents.global_files, pending);
    documents.version_to_download = {1};
    copy = documents;
  }
  std::vector<std::string> names;
  for (const file_info_t* f : zone_documents_t::records_at(copy.global_files, copy.global_to_download)) {
    EXPECT_GE(f, copy.global_files.data());
    EXPECT_LT(f, copy.global_files.data() + copy.global_files.size());
    names.push_back(f->name);
  }
  EXPECT_EQ((std::vector<std::string>{"c.txt", "a.txt"}), names);
  EXPECT_EQ(&copy.version_files[1], zone_documents_t::records_at(copy.version_files, copy.version_to_download)[0]);

  // Two removals are needed: after one the list has two records and position 1 is still valid,
  // after the second it has one and position 1 lies just past its end.
  copy.version_files.pop_back();
  copy.version_files.pop_back();
  EXPECT_THROW(zone_documents_t::records_at(copy.version_files, copy.version_to_download), common::assert_error);
}

TEST(ContextStart, DefaultArchitectureAndPlatformAreResolvedOnlyWhenAsked) {
  const struct {
    const char* architecture;
    const char* platform;
    bool resolve;
    std::string want_architecture;
    std::string want_platform;
  } rows[] = {
      {"default", "default", true, common::get_system_arch(), common::get_os_name()},
      {"default", "default", false, "default", "default"},
      {"x64", "default", true, "x64", common::get_os_name()},
      {"Default", "win", true, "Default", "win"},
  };
  // The scope has already closed when the values are checked, so a resolved name stays in the
  // context after the operation. "Default" with a capital is taken as an ordinary name and left
  // alone.
  for (const auto& r : rows) {
    upd_context_t context;
    context.architecture = r.architecture;
    context.platform = r.platform;
    { operation_scope_t scope(context, r.resolve); }
    EXPECT_EQ(r.want_architecture, context.architecture) << r.architecture;
    EXPECT_EQ(r.want_platform, context.platform) << r.platform;
  }
}

// A host as the callbacks see it.
struct host_t {
  struct line_t {
    void* user;
    int level;
    std::string text;
    bool operator==(const line_t& o) const { return user == o.user && level == o.level && text == o.text; }
  };
  struct report_t {
    void* user;
    int code;
    const void* info;
  };
  std::vector<line_t> lines;
  std::vector<report_t> reports;
  std::vector<std::string>* sequence = nullptr;

  static void on_log(void* user, int level, const char* text, size_t length) {
    host_t* host = static_cast<host_t*>(user);
    // The text is built from pointer and length, not read up to a terminator, so a line with a
    // zero byte inside arrives whole.
    host->lines.push_back({user, level, std::string(text, length)});
    if (host->sequence) host->sequence->push_back("host: " + std::string(text, length));
  }
  static void on_progress(void* user, int code, const void* info) {
    static_cast<host_t*>(user)->reports.push_back({user, code, info});
  }
};

// Every test starts from the program's initial logger state and leaves it so.
class LogForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threshold_ = g_logger.threshold;
    saved_last_ = g_logger.last_level;
    g_logger.threshold = common::level::info;
    g_logger.last_level = common::level::info;
    slots_ = g_logger.signal.num_slots();
    context.callbacks = {nullptr, &host_t::on_log, &host};
  }
  // The forwarding raises the threshold and does not lower it again, so without this step later
  // tests would run with a more talkative logger.
  void TearDown() override {
    g_logger.threshold = saved_threshold_;
    g_logger.last_level = saved_last_;
  }

  upd_context_t context;
  host_t host;
  // Number of slots on the logger's signal before the test connects anything; a return to this
  // number shows that the forwarding has disconnected.
  size_t slots_ = 0;

 private:
  int saved_threshold_ = 0;
  int saved_last_ = 0;
};

TEST_F(LogForwarding, LinesUpToShortDebugWithTheirContinuationsReachTheHost) {
  {
    log_forwarding_t forwarding(context.callbacks);
    EXPECT_EQ(common::level::debug_short, g_logger.threshold);
    VTLOG(always) << "header";
    VTLOG(error) << "[ Loader ] " << "error";
    VTLOG(none) << " continues the error";
    VTLOG(warning) << "warning";
    VTLOG(debug_short) << "short debug";
    VTLOG(none) << " continues the short debug";
    VTLOG(debug) << "debug";
    VTLOG(none) << " continues the debug";
    VTLOG(info) << std::string("with\0nul", 8);
  }
  // Nine lines are logged and seven arrive. A line of level none shares the fate of the line
  // before it: the continuations of the error and the short debug line pass with level 0, while
  // the one after the dropped debug line is dropped too.
  const std::vector<host_t::line_t> expected = {
      {&host, 1, "header"},
      {&host, 2, "[ Loader ] error"},
      {&host, 0, " continues the error"},
      {&host, 3, "warning"},
      {&host, 5, "short debug"},
      {&host, 0, " continues the short debug"},
      {&host, 4, std::string("with\0nul", 8)},
  };
  EXPECT_EQ(expected, host.lines);
  // The threshold stays raised; the host hears nothing more.
  VTLOG(debug_short) << "after the operation";
  EXPECT_EQ(common::level::debug_short, g_logger.threshold);
  EXPECT_EQ(expected.size(), host.lines.size());
  EXPECT_EQ(slots_, g_logger.signal.num_slots());
}

TEST_F(LogForwarding, AFailingOperationDisconnectsToo) {
  try {
    // The exception leaves the block while the scope is alive, so its destructor does the
    // disconnecting during unwinding. "outside" would pass the threshold, and its absence from the
    // host shows that the connection is gone.
    operation_scope_t scope(context, true);
    VTLOG(info) << "inside";
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  VTLOG(info) << "outside";
  ASSERT_EQ(1u, host.lines.size());
  EXPECT_EQ("inside", host.lines[0].text);
  EXPECT_EQ(slots_, g_logger.signal.num_slots());
}

TEST_F(LogForwarding, WithoutALogCallbackNothingChanges) {
  context.callbacks.log = nullptr;
  context.callbacks.progress = &host_t::on_progress;
  {
    operation_scope_t scope(context, false);
    // With no log callback no slot is connected at all, and the threshold checked below stays at
    // info, so the logger does no extra work for a host that does not listen.
    EXPECT_EQ(slots_, g_logger.signal.num_slots());
    VTLOG(info) << "line";
  }
  EXPECT_EQ(common::level::info, g_logger.threshold);
  EXPECT_TRUE(host.lines.empty());
}

TEST_F(LogForwarding, TheHostComesAfterTheSinksAndTheBlockIsReadAtEachLine) {
  std::vector<std::string> sequence;
  host.sequence = &sequence;
  // The lambda holds a reference to the local sequence. The connection is declared after it and so
  // is destroyed first, which keeps the global signal from calling into a dead vector.
  boost::signals2::scoped_connection sink =
      g_logger.signal.connect([&](common::level::log_level_t, const std::string& text) { sequence.push_back("sink: " + text); });
  host_t other;
  {
    log_forwarding_t forwarding(context.callbacks);
    VTLOG(info) << "one";
    // A block changed during the operation is what the next line uses.
    context.callbacks.user_data = &other;
    VTLOG(info) << "two";
  }
  // "two" shows up only from the sink because the second host has no sequence attached; its copy
  // is found in other.lines instead.
  EXPECT_EQ((std::vector<std::string>{"sink: one", "host: one", "sink: two"}), sequence);
  ASSERT_EQ(1u, other.lines.size());
  EXPECT_EQ(&other, other.lines[0].user);
}

TEST(ContextProgress, TheHostsUserDataGoesWithEveryCode) {
  host_t host;
  upd_context_t context;
  context.callbacks = {&host_t::on_progress, nullptr, &host};
  const int codes[] = {UPD_PROGRESS_ZONE, UPD_PROGRESS_TRANSFER, UPD_PROGRESS_STAGE, UPD_PROGRESS_INFO,
                       UPD_PROGRESS_META};
  int info = 0;
  for (int code : codes) context.report_progress(code, &info);
  // An assertion that stops the test, because the loop below uses the report index to read the
  // five-element codes array.
  ASSERT_EQ(5u, host.reports.size());
  for (size_t i = 0; i < host.reports.size(); ++i) {
    EXPECT_EQ(&host, host.reports[i].user) << codes[i];
    EXPECT_EQ(codes[i], host.reports[i].code);
    EXPECT_EQ(&info, host.reports[i].info);
  }
  // Without a progress callback nothing is reported and nothing fails.
  context.callbacks = {nullptr, &host_t::on_log, &host};
  context.report_progress(UPD_PROGRESS_STAGE, &info);
  EXPECT_EQ(5u, host.reports.size());
}

}  // namespace
