/*
 * Drives the loop that runs one step against each zone of a list until a step returns a result or
 * a failure has to be passed on. The fixture holds a context, a zone list and a scripted outcome
 * for each zone, and most tests compare the order of steps, the result code and the captured log
 * with what is expected. Later tests use the form of the step that also receives the attempt's
 * working state, to check that a failed attempt is dropped and the final one committed. Others
 * build real zones on disk and compare a run after a failed zone with a run against the good zone
 * alone. The last test checks the shared error table directly, one raised exception at a time.
 */
#include "engine/run/zone-loop.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "engine/model/components.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/loader-entry.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "support/update-run.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

namespace {

using test_support::log_capture_t;
using test_support::result_code;

// A zone that serves nothing; the tests give each zone's step its outcome.
struct test_zone_t : if_zone_t {
  explicit test_zone_t(std::string name) : name(std::move(name)) {}
  void download_file_impl(const std::string&, const boost::filesystem::path&, const boost::filesystem::path&,
                          uint64_t, bool) override {
    // Scripted outcomes do not go through a download, so a step that did fetch from this zone
    // would fail as a transfer error rather than appear to succeed.
    throw http_error("test zones serve no files");
  }
  // Counted instead of flagged, so a test can tell a zone that was not reached (0) from one
  // prepared exactly once (1).
  void prepare() override { ++prepared; }
  void print_settings() override { VTLOG(debug_short) << "[Settings] " << "  test zone " << name; }
  std::string get_name() override { return name; }

  std::string name;
  int prepared = 0;
};

// What a zone's step does when its turn comes: return the loop's result or throw. It receives the
// context so that an outcome may also act on it.
typedef std::function<int(upd_context_t&)> outcome_t;

// GoogleTest builds a new fixture object for each test, so the directory, context, zones and
// recorded steps do not carry over from one test to another.
class ZoneLoop : public ::testing::Test {
 protected:
  // Only names the directory and does not create it. The empty-list test depends on that when it
  // checks that the directory still does not exist.
  void SetUp() override { context.repository_dir = (tmp / "repo").string(); }

  // The zone's address is both the list entry and the key of its outcome, so the object in the
  // list has to be the one created here. The returned reference lets a test look at the zone after
  // the loop; nothing here deletes the zone.
  test_zone_t& add_zone(const std::string& name, outcome_t outcome) {
    auto* zone = new test_zone_t(name);
    zones.push_back(zone);
    outcomes[zone] = std::move(outcome);
    return *zone;
  }
  // The loop over the zones; each step records the zone's name and plays
  // its outcome.
  int run() {
    return context.for_each_zone(zones, [this](if_zone_t& zone) {
      // Recorded before the outcome is played, because the outcome may throw and a failing zone
      // must still show up among the steps.
      stepped.push_back(zone.get_name());
      // A zone pushed into the list without add_zone has no entry, and at() would then throw
      // out_of_range, which the loop would see as a failure of the step.
      return outcomes.at(&zone)(context);
    });
  }

  test_support::temp_dir_t tmp;
  upd_context_t context;
  upd_zonelist_t zones;
  std::map<const if_zone_t*, outcome_t> outcomes;
  std::vector<std::string> stepped;
};

outcome_t returns(int value) {
  return [value](upd_context_t&) { return value; };
}

template <class E>
outcome_t throws(E e) {
  // Each call throws a copy of the captured exception, with the throw location attached. E is
  // deduced from the argument, and the tag operator returns its left operand's type, so the
  // concrete class survives and the loop can tell the kinds apart.
  return [e](upd_context_t&) -> int { BOOST_THROW_EXCEPTION(e); };
}

// How the loop logs a failure.
enum class logged_t { skipped, uncritical, critical, nothing };

// One row of the table below: a way to fail, and what the loop is expected to do and log about it.
struct failure_kind_t {
  const char* name;
  outcome_t outcome;
  // The result code expected when the failure leaves the loop. It is not checked where a second
  // zone takes over, since the code is then 0.
  int code;
  // Tried on at a zone that is not the last.
  bool next_zone;
  logged_t logged;
  // what() for the skipped form; a tag value of the diagnostic text else.
  std::string text;
};

// The first eight rows let the next zone be tried and the other eight end the loop. The standard,
// memory and foreign rows use a plain throw: BOOST_THROW_EXCEPTION would add boost::exception data
// to the standard ones and does not accept an int at all.
std::vector<failure_kind_t> failure_kinds() {
  return {
      {"transfer", throws(http_error("7-Couldn't connect to server")), 13, true, logged_t::skipped,
       "7-Couldn't connect to server"},
      {"wrong hash", throws(wrong_hash_error() << common::tag_error_desc_c("hash mismatch")), 17, true,
       logged_t::uncritical, "hash mismatch"},
      {"bad signature", throws(xml_wrong_sign_error() << common::tag_error_desc_c("invalid or not existing signature")),
       18, true, logged_t::uncritical, "invalid or not existing signature"},
      {"no new updates", throws(no_new_updates_error()), 1, true, logged_t::skipped, " zone has no new updates"},
      {"old zone", throws(old_zone_error()), 4, true, logged_t::skipped, " zone is too old for update"},
      {"bad packed file", throws(common::lzma_error() << common::tag_error_desc_c("bad header")), 14, true,
       logged_t::uncritical, "bad header"},
      {"bad xml", throws(common::xml_parse_error() << common::tag_error_desc_c("not well formed")), 12, true,
       logged_t::uncritical, "not well formed"},
      {"empty query result", throws(common::xml_empty_node_error() << common::tag_error_desc_c("empty result")), 12,
       true, logged_t::uncritical, "empty result"},
      {"version missing", throws(zone_product_error() << common::tag_error_desc_c("specified version not exists in versions.xml")),
       6, false, logged_t::critical, "specified version not exists in versions.xml"},
      {"not supported", throws(no_support_error()), 25, false, logged_t::nothing, ""},
      {"invalid parameter", throws(invalid_param_error() << common::tag_error_desc_c("version not specified")), 10,
       false, logged_t::nothing, ""},
      {"bad repository", throws(bad_repo_error() << common::tag_error_desc_c("Repository is bad!")), 21, false,
       logged_t::nothing, ""},
      {"zone list", throws(zone_list_error("No valid zone found for update!")), 22, false, logged_t::nothing, ""},
      {"standard", [](upd_context_t&) -> int { throw std::runtime_error("disk full"); }, 20, false, logged_t::nothing,
       ""},
      {"memory", [](upd_context_t&) -> int { throw std::bad_alloc(); }, 15, false, logged_t::nothing, ""},
      {"foreign", [](upd_context_t&) -> int { throw 5; }, -1, false, logged_t::nothing, ""},
  };
}

// The lines the loop logs for a failure, in order, from the first one.
void expect_logged(const failure_kind_t& kind, const log_capture_t& log) {
  std::vector<test_support::log_record_t> lines;
  // Latches at the first matching record, so that everything after it is collected too. The second
  // line of a report does not carry the prefix and would be lost if each record were tested by
  // itself.
  bool started = false;
  for (const auto& r : log.records) {
    // 22 is the length of the prefix. A record shorter than that compares unequal and does not
    // throw, because the start position 0 is valid even for an empty string.
    started = started || r.text.compare(0, 22, "[ Loader ] Update from") == 0;
    if (started) lines.push_back(r);
  }
  switch (kind.logged) {
    case logged_t::nothing:
      // Only says that no record starts with the prefix. Settings lines logged before the zones
      // are allowed.
      EXPECT_TRUE(lines.empty()) << log.all();
      return;
    case logged_t::skipped:
      // Stops this helper before the lines are indexed. A failed ASSERT returns from the helper
      // only, so the calling test goes on with its own checks.
      ASSERT_EQ(2u, lines.size()) << log.all();
      EXPECT_EQ(5, lines[0].level);
      EXPECT_EQ("[ Loader ] Update from zone skipped. Error: " + kind.text, lines[0].text);
      EXPECT_EQ(5, lines[1].level);
      EXPECT_EQ("[ Loader ] ", lines[1].text);
      return;
    case logged_t::uncritical:
    case logged_t::critical:
      ASSERT_EQ(2u, lines.size()) << log.all();
      EXPECT_EQ(5, lines[0].level);
      EXPECT_EQ(kind.logged == logged_t::critical ? "[ Loader ] Update from server failed(critical)"
                                                  : "[ Loader ] Update from server failed(uncritical)",
                lines[0].text);
      EXPECT_EQ(5, lines[1].level);
      // The diagnostic text also holds details such as the throw location, so the tag's value is
      // looked for inside it instead of comparing the whole line.
      EXPECT_TRUE(test_support::has_tag_value(lines[1].text, kind.text)) << lines[1].text;
      return;
  }
}

// Each failure kind at the first of two zones and at a zone that is the
// only one: the next zone is tried, or the failure is passed on unchanged.
TEST_F(ZoneLoop, FailureKindByLastZoneOrNot) {
  for (const failure_kind_t& kind : failure_kinds()) {
    // Sixteen kinds at two positions make 32 runs. The position matters for the first eight kinds:
    // a transfer failure at the first of two zones gives result 3 from the second, while at the
    // only zone it comes out as code 13.
    for (bool last : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (last ? " at the last zone" : " at a middle zone"));
      // A context of its own for each run, so that nothing a failed attempt leaves behind can
      // influence the next combination.
      upd_context_t ctx;
      ctx.repository_dir = context.repository_dir;
      upd_zonelist_t list;
      list.push_back(new test_zone_t("first"));
      if (!last) list.push_back(new test_zone_t("second"));
      std::vector<std::string> tried;
      log_capture_t log;
      // Stays 0 if the loop throws, because the assignment is then not reached. Only a second zone
      // that was really stepped can turn it into 3.
      int result = 0;
      const int code = result_code([&] {
        result = ctx.for_each_zone(list, [&](if_zone_t& zone) {
          tried.push_back(zone.get_name());
          // The name is pushed just before, so a size of 1 means the first zone. That one plays
          // the failure, and a later one returns 3, a value that cannot be mistaken for the
          // initial 0.
          return tried.size() == 1 ? kind.outcome(ctx) : 3;
        });
      });
      expect_logged(kind, log);
      if (kind.next_zone && !last) {
        // result_code gives 0 when nothing was thrown, so this says that the first zone's failure
        // did not leave the loop.
        EXPECT_EQ(0, code);
        EXPECT_EQ(3, result);
        EXPECT_EQ((std::vector<std::string>{"first", "second"}), tried);
        continue;
      }
      EXPECT_EQ(kind.code, code);
      EXPECT_EQ((std::vector<std::string>{"first"}), tried);
      if (!last) {
        // The loop must stop before it touches the second zone at all, not merely before it runs
        // the step there.
        EXPECT_EQ(0, static_cast<test_zone_t&>(list[1]).prepared);
      }
      // The very exception the step raised reaches the loader: its own text.
      if (kind.logged == logged_t::skipped) {
        EXPECT_EQ(kind.text, upd_get_last_error_message());
      } else if (kind.logged != logged_t::nothing && kind.code != 20) {
        // (Code 20 reports what() alone.)
        EXPECT_TRUE(test_support::has_tag_value(upd_get_last_error_message(), kind.text));
      }
    }
  }
}

TEST_F(ZoneLoop, ZoneWithoutNewUpdatesThenACompleteZone) {
  // A zone without updates gives code 1 if it is the last one. Here the loop has to go on and
  // return the 5 of the second zone.
  add_zone("first", throws(no_new_updates_error()));
  add_zone("second", returns(5));
  log_capture_t log;
  EXPECT_EQ(5, run());
  // Two blanks in a row: the message begins with one.
  EXPECT_TRUE(log.has(5, "[ Loader ] Update from zone skipped. Error:  zone has no new updates")) << log.all();
}

TEST_F(ZoneLoop, EveryZoneIsTriedInOrderUntilTheLastFailureIsPassedOn) {
  add_zone("a", throws(http_error("404-Not Found")));
  add_zone("b", throws(old_zone_error()));
  add_zone("c", throws(wrong_hash_error() << common::tag_error_desc_c("hash mismatch")));
  // The three failures have different codes: 13 for a, 4 for b and 17 for c. Getting 17 therefore
  // shows that the last failure comes out, not the first one or a general code.
  EXPECT_EQ(17, result_code([&] { run(); }));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), stepped);
}

// A host that records the progress reports and what the loop had done to
// the zone when code 0 arrived.
struct progress_host_t {
  struct report_t {
    void* user;
    int code;
    std::string zone;
    bool bound;
    int prepared;
  };
  std::vector<report_t> reports;
  // Both pointers are borrowed from the test and must be set before the loop runs, because
  // on_progress dereferences them without a check.
  std::vector<std::string>* events = nullptr;
  upd_zonelist_t* zones = nullptr;

  // Static, so that it can be stored as a plain function pointer. The host comes back through the
  // user pointer, which has to be the same address the test put into the callbacks.
  static void on_progress(void* user, int code, const void* info) {
    auto* host = static_cast<progress_host_t*>(user);
    // For this report the info argument points to a C string pointer, not to the characters, hence
    // the extra dereference. The text is copied so that the record does not depend on how long the
    // string lives.
    const std::string name = *static_cast<const char* const*>(info);
    const test_zone_t* zone = nullptr;
    for (const if_zone_t& z : *host->zones) {
      // Zones are matched by name, so the names in a test must differ; with duplicates the last
      // one would be taken.
      if (static_cast<const test_zone_t&>(z).name == name) zone = static_cast<const test_zone_t*>(&z);
    }
    // Looks at the zone's settings while the report is being delivered, which shows that callback
    // and user data are already in place before the step can start a download.
    const bool bound = zone && zone->settings().progress == &on_progress && zone->settings().progress_user_data == user;
    // A prepared count of -1 marks a name that matched no zone in the list, which cannot be
    // confused with a zone not yet prepared.
    host->reports.push_back({user, code, name, bound, zone ? zone->prepared : -1});
    host->events->push_back("progress " + name);
  }
};

TEST_F(ZoneLoop, ProgressCodeZeroOncePerZoneTriedWithItsNameAndTheUserData) {
  progress_host_t host;
  // Written by both the callback and the steps, because only a common list can show that a zone's
  // report comes before its step.
  std::vector<std::string> events;
  host.events = &events;
  host.zones = &zones;
  context.callbacks = {&progress_host_t::on_progress, nullptr, &host};
  add_zone("http://first.example/zone", [&](upd_context_t&) -> int {
    events.push_back("step first");
    throw http_error("28-Timeout was reached");
  });
  add_zone("/srv/second", [&](upd_context_t&) {
    events.push_back("step second");
    return 3;
  });
  // The second zone completes the loop, so this one must not be reached. Its outcome of 1 would
  // show up as the result if it were.
  test_zone_t& third = add_zone("/srv/third", returns(1));
  EXPECT_EQ(3, run());
  EXPECT_EQ((std::vector<std::string>{"progress http://first.example/zone", "step first", "progress /srv/second",
                                      "step second"}),
            events);
  ASSERT_EQ(2u, host.reports.size());
  for (const auto& r : host.reports) {
    EXPECT_EQ(UPD_PROGRESS_ZONE, r.code);
    EXPECT_EQ(&host, r.user);
    EXPECT_TRUE(r.bound) << r.zone;
    EXPECT_EQ(1, r.prepared) << r.zone;
  }
  EXPECT_EQ(0, third.prepared);
  // The callback is put into a zone's settings when its turn comes and not for the whole list in
  // advance, so an untried zone still has none.
  EXPECT_EQ(nullptr, third.settings().progress);
}

TEST_F(ZoneLoop, WithoutAProgressCallbackTheLoopRunsTheSame) {
  // User data without a function: the loop must decide by the function pointer alone and not make
  // a call because the user pointer is set.
  context.callbacks = {nullptr, nullptr, &context};
  add_zone("a", throws(http_error("x")));
  add_zone("b", returns(3));
  EXPECT_EQ(3, run());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), stepped);
}

TEST_F(ZoneLoop, BeforeTheZonesSettingsZoneLinesAndTheRepositoryRoot) {
  // Neither x nor y exists, so the loop has to create the missing parents as well as the
  // repository root.
  context.repository_dir = (tmp / "x" / "y" / "repo").string();
  add_zone("a", returns(1));
  add_zone("b", returns(1));
  log_capture_t log;
  run();
  EXPECT_TRUE(boost::filesystem::is_directory(context.repository_dir));
  std::vector<std::string> texts;
  // The level goes in front of the text, so one string comparison covers both.
  for (const auto& r : log.records) texts.push_back(std::to_string(r.level) + " " + r.text);
  const std::vector<std::string> tail = {"4 [Settings] Flags         :", "5 [Settings] Use http zone : ",
                                         "5 [Settings]   test zone a", "5 [Settings]   test zone b"};
  auto flags = std::find(texts.begin(), texts.end(), tail[0]);
  // The range below is built from this iterator, so the test must end here if the line was not
  // logged.
  ASSERT_NE(texts.end(), flags) << log.all();
  // Compares consecutive records, so the order and the absence of other lines between them count
  // too: the flags, the zone heading, then each zone's own settings in list order.
  EXPECT_EQ(tail, std::vector<std::string>(flags, std::min(texts.end(), flags + 4)));
  EXPECT_EQ(1, log.count_prefix("[Settings] Repository    : "));
}

TEST_F(ZoneLoop, AFailureBeforeTheZonesIsPassedOnAndNoZoneIsTried) {
  // A regular file stands where a parent directory is needed, so creating the repository root
  // fails whatever rights the test runs with.
  test_support::write_file(tmp / "file", "");
  context.repository_dir = (tmp / "file" / "repo").string();
  test_zone_t& zone = add_zone("a", returns(1));
  // Not a zone's failure, so it must not be taken as a reason to go on to a zone. It comes out
  // with 20, the code the policy table gives for a file system error.
  EXPECT_EQ(20, result_code([&] { run(); }));
  EXPECT_EQ(0, zone.prepared);
  EXPECT_TRUE(stepped.empty());
}

TEST_F(ZoneLoop, AnEmptyZoneListFailsBeforeAnythingElse) {
  log_capture_t log;
  EXPECT_EQ(22, result_code([&] { run(); }));
  EXPECT_EQ("zones list is empty!", std::string(upd_get_last_error_message()));
  // Nothing else happens first.
  EXPECT_EQ(0, log.count_prefix("[Settings] ")) << log.all();
  EXPECT_FALSE(boost::filesystem::exists(context.repository_dir));
}

// What a failed attempt changed, as the next attempt sees it.
struct seen_t {
  std::vector<std::pair<bool, bool>> product_marks;
  std::set<std::string> groups;
  std::vector<std::string> removed;
  bool component_set_changed = false;
  std::map<std::string, std::string> xml_hashes;
  uint64_t zone_ts = 0;
  bool prepared = false;
};

seen_t seen(const zone_attempt_state_t& a) {
  seen_t s;
  // Keeps the two marks of each product in list order, so a changed mark and a changed number of
  // products both make the comparison fail.
  for (const auto& p : a.installed.products) s.product_marks.emplace_back(p.removed, p.disabled);
  s.groups = a.installed.groups;
  for (const auto& r : a.installed.removed_components) s.removed.push_back(r.name);
  s.component_set_changed = a.documents.component_set_changed;
  s.xml_hashes = a.documents.xml_hashes;
  s.zone_ts = a.documents.zone_ts;
  s.prepared = a.prepared;
  return s;
}

// A context with two products, a group, a removed component whose pending
// entry points into its own list, and a hash an earlier operation left.
void fill_installed(upd_context_t& ctx) {
  ctx.products.resize(2);
  ctx.products[0].name = "suite";
  ctx.products[1].name = "lite";
  ctx.groups = {"base"};
  ctx.removed_components.resize(1);
  ctx.removed_components[0].name = "old";
  // Two records, so that the pending entry with index 1 names the second one. An entry is a list
  // id and an index, and record() resolves it to local_files[1] of the component it is asked on.
  ctx.removed_components[0].local_files.resize(2);
  ctx.removed_components[0].pending_files.push_back(record_list_id_t::local_files, 1);
  ctx.xml_hashes["12/core/revisions.xml"] = "earlier";
  ctx.zone_ts = 5;
}

TEST_F(ZoneLoop, AFailedAttemptLeavesNothingForTheNextZone) {
  // Each row changes the working state in another way: marks and set members, emptied lists, an
  // element edited in place, and the documents with a prepared list. A copy that still shared data
  // with the context would let at least one of them through.
  const struct {
    const char* name;
    std::function<void(zone_attempt_state_t&)> change;
  } attempts[] = {
      {"marks, groups, an added removed component, the flag",
       [](zone_attempt_state_t& a) {
         a.installed.products[0].removed = true;
         a.installed.products[1].disabled = true;
         a.installed.groups.erase("base");
         a.installed.groups.insert("extra");
         a.installed.removed_components.emplace_back();
         a.installed.removed_components.back().name = "gone";
         a.documents.component_set_changed = true;
       }},
      {"products and removed components emptied",
       [](zone_attempt_state_t& a) {
         a.installed.products.clear();
         a.installed.removed_components.clear();
       }},
      {"a removed component renamed",
       [](zone_attempt_state_t& a) { a.installed.removed_components.front().name = "renamed"; }},
      {"the documents and a prepared list",
       [](zone_attempt_state_t& a) {
         a.documents.xml_hashes["12/core/revisions.xml"] = "first zone";
         a.documents.xml_hashes["12/metafile.xml"] = "first zone";
         a.documents.zone_ts = 9;
         std::vector<upd_comp_t> list(1);
         list[0].name = "prepared";
         a.set_prepared(std::move(list));
       }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    // Filled anew for each row, because the second attempt commits its group into the context.
    upd_context_t ctx;
    ctx.repository_dir = context.repository_dir;
    fill_installed(ctx);
    upd_zonelist_t list;
    list.push_back(new test_zone_t("first"));
    list.push_back(new test_zone_t("second"));
    seen_t before, at_second;
    int n = 0;
    const int result = ctx.for_each_zone(list, [&](if_zone_t&, zone_attempt_state_t& attempt) {
      // The counter tells the attempts apart. The first call must take its snapshot before it
      // applies the change, or the comparison would start from the changed state.
      if (n++ == 0) {
        before = seen(attempt);
        a.change(attempt);
        throw http_error("28-Timeout was reached");
      }
      at_second = seen(attempt);
      // A mark made only by the attempt that completes, used below to tell a real commit from a
      // context that was simply left alone.
      attempt.installed.groups.insert("kept");
      return 3;
    });
    EXPECT_EQ(3, result);
    EXPECT_EQ(before.product_marks, at_second.product_marks);
    EXPECT_EQ(before.groups, at_second.groups);
    EXPECT_EQ(before.removed, at_second.removed);
    EXPECT_EQ(before.component_set_changed, at_second.component_set_changed);
    EXPECT_EQ(before.xml_hashes, at_second.xml_hashes);
    EXPECT_EQ(before.zone_ts, at_second.zone_ts);
    // Checked against false and not against the first snapshot, because one row prepares a list in
    // the first attempt and that must not be seen here.
    EXPECT_FALSE(at_second.prepared);
    // Each attempt starts from what the context holds.
    EXPECT_EQ("earlier", at_second.xml_hashes.at("12/core/revisions.xml"));
    // Still two, even for the row that cleared the products of the first attempt's working copy.
    ASSERT_EQ(2u, ctx.products.size());
    EXPECT_EQ("suite", ctx.products[0].name);
    // The completing attempt's changes are committed.
    EXPECT_EQ(1u, ctx.groups.count("kept"));
    EXPECT_EQ(0u, ctx.xml_hashes.count("12/metafile.xml"));
    // The last row prepared a component list and then failed, and the second attempt prepared
    // none, so the context must end without components.
    EXPECT_TRUE(ctx.components.empty());
  }
}

// The last zone's attempt is committed when it fails too: the operation
// leaves what it got to, for the host and the next operation, and the
// earlier zone's attempt is not part of it.
TEST_F(ZoneLoop, TheLastZonesFailedAttemptIsWhatTheOperationLeaves) {
  fill_installed(context);
  // The outcomes given here are not played, since the test hands its own step to the loop. The
  // zones only have to be in the list; the same holds for the next test.
  add_zone("first", returns(1));
  add_zone("second", returns(1));
  int n = 0;
  const int code = result_code([&] {
    context.for_each_zone(zones, [&](if_zone_t&, zone_attempt_state_t& attempt) -> int {
      // The step derives the name from the call count and uses it in the group, the hash key and
      // the component, so each change can be traced to the attempt that made it.
      const std::string zone = n++ == 0 ? "first" : "second";
      attempt.installed.groups.insert(zone);
      attempt.documents.xml_hashes["12/" + zone + ".xml"] = zone;
      attempt.installed.products[0].removed = true;
      std::vector<upd_comp_t> list(1);
      list[0].name = zone;
      attempt.set_prepared(std::move(list));
      throw old_zone_error();
    });
  });
  EXPECT_NE(0, code);
  // The second attempt started from the context's own groups, so it holds base and second. Finding
  // first here would mean that the attempts had been built on each other.
  EXPECT_EQ((std::set<std::string>{"base", "second"}), context.groups);
  EXPECT_EQ(0u, context.xml_hashes.count("12/first.xml"));
  EXPECT_EQ("second", context.xml_hashes.at("12/second.xml"));
  EXPECT_EQ("earlier", context.xml_hashes.at("12/core/revisions.xml"));
  EXPECT_TRUE(context.products[0].removed);
  ASSERT_EQ(1u, context.components.size());
  EXPECT_EQ("second", context.components[0].name);
  // The lookup must lead to the element in the context's own list. A pointer kept from the
  // attempt's working list would have the right name but another address.
  EXPECT_EQ(&context.components[0], context.find_component("second"));
}

TEST_F(ZoneLoop, CommittedRemovedRecordsPointIntoTheirOwnLists) {
  fill_installed(context);
  add_zone("first", returns(1));
  add_zone("second", returns(1));
  int n = 0;
  EXPECT_EQ(1, context.for_each_zone(zones, [&](if_zone_t&, zone_attempt_state_t& attempt) {
    std::vector<upd_comp_t>& removed = attempt.installed.removed_components;
    if (n++ == 0) {
      removed.emplace_back();
      removed.back().name = "gone";
      // Empties the list that the pending entry refers to. If the second attempt shared this copy,
      // its entry would have nothing to resolve to.
      removed.front().local_files.clear();
      throw old_zone_error();
    }
    // The working copy's entry points into the copy's own list.
    EXPECT_EQ(1u, removed[0].pending_files.size());
    // An ASSERT cannot be used in a lambda that returns a value, so the size is tested again
    // before the entry is resolved.
    if (!removed[0].pending_files.empty()) {
      EXPECT_EQ(&removed[0].local_files[1], &removed[0].record(removed[0].pending_files[0]));
    }
    return 1;
  }));
  // One component again, so the "gone" entry added by the failed first attempt was not committed.
  ASSERT_EQ(1u, context.removed_components.size());
  const upd_comp_t& old = context.removed_components[0];
  ASSERT_EQ(2u, old.local_files.size());
  ASSERT_EQ(1u, old.pending_files.size());
  // Compares addresses, not contents: the entry has to resolve inside the committed component's
  // list and not in the attempt's copy.
  EXPECT_EQ(&old.local_files[1], &old.record(old.pending_files[0]));
}

// The first zone's stages mark the products (one it lacks, one whose support
// its metafile.xml ends), drop a group and a component of the installed
// names, then the zone fails: its group file is older than the installed
// components. The second zone, which has no metafile.xml, gives what a run
// against it alone gives; it reads no metafile.xml of the first.
TEST(ZoneFailover, TheSecondZoneGivesWhatItGivesAlone) {
  SKIP_UNLESS_DEV_KEY();
  test_support::temp_dir_t tmp;
  // Behind the installed state, with the product's support ended and "gone"
  // no longer offered.
  zone_builder::zone_t first = test_support::suite_zone(3000, true);
  // The zone as a whole is newer (3000) than the second one (2000), but its group file at 500 lies
  // behind the installed 1000, which is what makes it fail as too old.
  first.versions[0].groups["base"] = 500;
  first.versions[0].metafile_products =
      "<product name=\"lite\"><time_x timestamp=\"20000101000000\" disable_updates_after_x=\"on\"/></product>";
  zone_builder::zone_t second = test_support::suite_zone(2000, true);
  // Both components installed at revision 1 from a zone at 1000.
  zone_builder::zone_t start = test_support::suite_zone(1000, false);
  // Added to the start zone and to the second, but not to the first. So only the first zone gives
  // cause to mark the component as removed, and that mark must be gone when the second is tried.
  start.versions[0].products[0].components.push_back("gone");
  start.versions[0].add_component("gone", "base").add_revision(1).files = {{"common/doc/gone", "gone"}};
  second.versions[0].products[0].components.push_back("gone");
  second.versions[0].add_component("gone", "base").add_revision(1).files = {{"common/doc/gone", "gone"}};
  zone_builder::build_zone(start, tmp / "served" / "start");
  zone_builder::build_zone(first, tmp / "served" / "first");
  zone_builder::build_zone(second, tmp / "served" / "second");
  std::vector<test_support::installed_t> installed;
  // Each run gets a repository of its own, installed from the same start zone. A shared one would
  // let the first run update the files that the second run is compared on.
  for (const char* repository : {"alone", "after"}) {
    installed = test_support::install_from(tmp / "served" / "start", tmp / repository);
  }
  ASSERT_EQ(2u, installed.size());

  struct outcome_t {
    int result = 0;
    std::vector<std::string> components;
    std::vector<uint64_t> revisions;
    int removed = 0;
    size_t unsupported = 0;
  };
  // Performs a complete sync against the named zones in order and reduces it to the values that
  // are compared. The zone list is the only difference between the two calls, apart from the
  // repository.
  const auto run = [&](const std::vector<std::string>& zones, const char* repository) {
    test_support::host_t host(tmp / repository);
    EXPECT_EQ(0, upd_context_add_product(host.context(), "lite", "lite-group"));
    host.add_installed(installed);
    for (const std::string& zone : zones) {
      EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + (tmp / "served" / zone).string()).c_str(), ""));
    }
    outcome_t o;
    o.result = host.sync();
    for (const test_support::installed_t& c : host.components()) {
      o.components.push_back(c.name);
      o.revisions.push_back(c.rev);
    }
    o.removed = upd_context_get_removed_component_count(host.context());
    // Counts every occurrence by resuming one character after the last match, because a second
    // message would mean that the ended support had been applied again.
    for (size_t at = host.log().find("PRODUCT lite IS NOT SUPPORTED"); at != std::string::npos;
         at = host.log().find("PRODUCT lite IS NOT SUPPORTED", at + 1)) {
      ++o.unsupported;
    }
    // Makes sure the first zone got far enough to mark a component for removal and then failed for
    // the intended reason. Without this, the comparison would also hold if the zone had failed
    // before changing anything.
    if (zones.size() > 1) {
      EXPECT_TRUE(host.logged("[ Loader ] Zone " + (tmp / "served" / "first").string() + " is too old for update!"))
          << host.trace();
      EXPECT_TRUE(host.logged("will be removed from suite")) << host.trace();
    }
    return o;
  };
  const outcome_t alone = run({"second"}, "alone");
  const outcome_t after = run({"first", "second"}, "after");
  EXPECT_EQ(3, alone.result);
  EXPECT_EQ(alone.result, after.result);
  EXPECT_EQ(alone.components, after.components);
  EXPECT_EQ((std::vector<std::string>{"core", "gone"}), after.components);
  EXPECT_EQ(alone.revisions, after.revisions);
  EXPECT_EQ(0, after.removed);
  EXPECT_EQ(alone.removed, after.removed);
  EXPECT_EQ(0u, alone.unsupported);
  // The one expected difference: the message comes from the first zone's metafile.xml. A count of
  // 2 would mean that the second zone's attempt had used that document too.
  EXPECT_EQ(1u, after.unsupported);
}

// Two directory zones over the real download: the first serves a copy that
// does not match its hash, the second the right one.
TEST_F(ZoneLoop, DirectoryZonesAWrongHashAtTheFirstThenTheSecondServes) {
  const std::string good = "the listed content\n";
  char hash[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(good.data(), good.size(), hash);
  for (const char* dir : {"z1", "z2"}) boost::filesystem::create_directories(tmp / dir);
  // As long as the good content, 19 bytes, so a check of the size alone would accept it and only
  // the hash can reject the copy.
  test_support::write_file(tmp / "z1" / "data.bin", "a tampered copy!!!\n");
  test_support::write_file(tmp / "z2" / "data.bin", good);
  boost::filesystem::create_directories(context.repository_dir);
  const boost::filesystem::path destination = boost::filesystem::path(context.repository_dir) / "data.bin";
  // Hands the loop whatever the download returns. The hash and the size are the same for both
  // zones, so the zone's file alone decides the outcome.
  auto fetch = [&](if_zone_t& zone) { return zone.download_file("data.bin", destination, hash, good.size()); };
  // Counts files with the download's temporary name in the repository, which must be 0 after a
  // rejected copy as well as after a good one.
  auto cache_files = [&] {
    int n = 0;
    for (boost::filesystem::directory_iterator it(context.repository_dir), end; it != end; ++it) {
      n += it->path().filename().string().find(".cache;") != std::string::npos;
    }
    return n;
  };

  // Alone, the first zone's failure is passed on and the destination stays.
  test_support::write_file(destination, "the old copy");
  zones.push_back(new file_zone_t((tmp / "z1").string()));
  EXPECT_EQ(17, result_code([&] { context.for_each_zone(zones, fetch); }));
  EXPECT_EQ("the old copy", test_support::read_file(destination));
  EXPECT_EQ(0, cache_files());

  // The list still holds the first zone, so the same wrong hash now happens at a zone that is not
  // the last and leads on to this one.
  zones.push_back(new file_zone_t((tmp / "z2").string()));
  // Started after the run with one zone, so the lines found below belong to the run with two.
  log_capture_t log;
  EXPECT_TRUE(context.for_each_zone(zones, fetch));
  EXPECT_EQ(good, test_support::read_file(destination));
  EXPECT_EQ(0, cache_files());
  EXPECT_TRUE(log.has(5, "[Settings] Use file zone : " + (tmp / "z1").string())) << log.all();
  EXPECT_TRUE(log.has(5, "[Settings] Use file zone : " + (tmp / "z2").string())) << log.all();
  EXPECT_TRUE(log.has(5, "[ Loader ] Update from server failed(uncritical)")) << log.all();
}

// A zone document with a malformed number is a bad zone: the next zone is
// tried.
TEST_F(ZoneLoop, AMalformedNumberInAZoneDocumentMovesOnToTheNextZone) {
  SKIP_UNLESS_DEV_KEY();
  const auto bad = tmp / "revision.xml";
  // Signed, so that the document is not turned down for its signature before the size "12a" is
  // read.
  zone_builder::write_signed(bad, "<revision><file name=\"common/a\" size=\"12a\" hash=\"h\"/></revision>");
  add_zone("first", [&](upd_context_t&) {
    // Would return 1 for the single file if the number were accepted, so the 3 expected below can
    // only come from the second zone. A bare lexical_cast failure is passed on according to the
    // table below, so the document's failure has to arrive as a different kind.
    return static_cast<int>(revision_xml_t(bad, true).get_files().size());
  });
  add_zone("second", returns(3));
  log_capture_t log;
  EXPECT_EQ(3, run());
  EXPECT_TRUE(log.has(5, "[ Loader ] Update from server failed(uncritical)")) << log.all();
  EXPECT_TRUE(log.contains("malformed number in zone document")) << log.all();
}

// The one policy that the loader's translation, the zone loop, the
// component preparation and the synchronisation read: the row each kind of
// failure falls in, and that the translator and the dispatch follow it.
TEST(ErrorPolicy, EachKindFallsInOneRowThatTheLoaderAndTheZoneLoopFollow) {
  using zone = zone_action_t;
  using comp = component_action_t;
  // A way to raise an exception and the complete policy row that is expected for it.
  struct row_case {
    std::function<void()> raise;
    const char* kind;
    int code;
    zone_action_t zone_action;
    component_action_t component_action;
    bool bad_document;
  };
  // Builds a raiser that attaches a description tag when it is called. The exception is taken by
  // value and captured, so the raiser stays valid after the expression that made it.
  const auto tagged = [](auto e) {
    return [e] { BOOST_THROW_EXCEPTION(e << common::tag_error_desc_c("text")); };
  };
  // Both stop and pass_on end the loop. They are kept apart because a missing version, the one
  // stop row, is logged as critical, while the pass_on kinds tried in the loop test above log
  // nothing. Three different XML exceptions share the row "bad xml".
  const row_case cases[] = {
      {[] { throw http_error("404-Not Found"); }, "transfer", 13, zone::next_zone, comp::skip_if_missing, false},
      {[] { throw old_zone_error(); }, "old zone", 4, zone::next_zone, comp::fail_zone, false},
      {[] { throw no_new_updates_error(); }, "no new updates", 1, zone::next_zone, comp::fail_zone, false},
      // An uncritical error by its base, yet it ends the loop.
      {[] { throw zone_list_error("zones list is empty!"); }, "zone list", 22, zone::pass_on, comp::fail_zone, false},
      {tagged(zone_product_error()), "version missing", 6, zone::stop, comp::fail_zone, false},
      {tagged(no_support_error()), "not supported", 25, zone::pass_on, comp::fail_zone, false},
      // Not an uncritical error by its base, yet the next zone is tried.
      {tagged(wrong_hash_error()), "wrong hash", 17, zone::next_zone, comp::skip, false},
      {tagged(xml_wrong_sign_error()), "bad signature", 18, zone::next_zone, comp::skip, true},
      {tagged(common::lzma_error()), "bad packed file", 14, zone::next_zone, comp::skip, false},
      {tagged(bad_repo_error()), "bad repository", 21, zone::pass_on, comp::fail_zone, false},
      {tagged(empty_script_error()), "empty script", 19, zone::pass_on, comp::fail_zone, false},
      {tagged(invalid_param_error()), "invalid parameter", 10, zone::pass_on, comp::fail_zone, false},
      {tagged(common::xml_parse_error()), "bad xml", 12, zone::next_zone, comp::skip, true},
      {tagged(common::xml_empty_node_error()), "bad xml", 12, zone::next_zone, comp::skip, true},
      {tagged(zone_meta_error()), "bad xml", 12, zone::next_zone, comp::skip, true},
      {tagged(common::assert_error()), "assertion", 20, zone::pass_on, comp::fail_zone, true},
      {tagged(common::sys_api_error()), "tagged", 20, zone::pass_on, comp::fail_zone, false},
      {tagged(xml_construct_error()), "tagged", 20, zone::pass_on, comp::fail_zone, false},
      {[] { throw std::bad_alloc(); }, "memory", 15, zone::pass_on, comp::fail_zone, false},
      {[] { throw std::out_of_range("index"); }, "out of range", 16, zone::pass_on, comp::fail_zone, false},
      {[] { boost::lexical_cast<int>("12a"); }, "bad number", 20, zone::pass_on, comp::fail_zone, true},
      {[] { boost::filesystem::file_size("/nonexistent/vtupd/missing"); }, "file system", 20, zone::pass_on,
       comp::skip_if_missing, false},
      {[] { throw std::runtime_error("disk full"); }, "standard", 20, zone::pass_on, comp::fail_zone, false},
      {[] { throw 5; }, "unknown", -1, zone::pass_on, comp::fail_zone, false},
  };
  log_capture_t log;
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The expectations sit in the handler, so a raiser that did not throw would skip them all
    // unnoticed. The check after the handler turns that into a failure.
    bool raised = false;
    try {
      c.raise();
    } catch (...) {
      raised = true;
      // Takes no argument and judges the exception being handled, so it has to be called inside
      // the handler.
      const error_policy_t& policy = current_error_policy();
      EXPECT_STREQ(c.kind, policy.kind);
      EXPECT_EQ(c.code, policy.code);
      EXPECT_EQ(c.zone_action, policy.zone);
      EXPECT_EQ(c.component_action, policy.component);
      EXPECT_EQ(c.bad_document, policy.bad_document);
      EXPECT_EQ(policy.code, set_result_from_exception());
      // Tells by a nested handler whether the dispatch threw or returned. When that handler ends,
      // the outer exception is the current one again, so the function can be called twice in a row
      // for the same failure.
      const auto passed_on = [](bool last_zone) {
        try {
          dispatch_zone_error(last_zone);
        } catch (...) {
          return true;
        }
        return false;
      };
      // At a zone that is not the last, only next_zone lets the dispatch return. A transfer error
      // gives false here and true in the next check, while an empty zone list gives true in both.
      EXPECT_EQ(policy.zone != zone::next_zone, passed_on(false));
      EXPECT_TRUE(passed_on(true));
    }
    EXPECT_TRUE(raised);
  }
}

}  // namespace
