// The installed meta documents read ahead of the step: what the step takes
// equals its own read, and a document replaced, linked, removed or damaged
// after (or before) the read ahead is read by the step with the outcome it
// has without the reader.
#include "engine/components/installed-meta-ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/file-hash.hpp"
#include "common/logger.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/log-capture.hpp"
#include "support/meta-hashes.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
using test_support::reset_repodb;

namespace {

zone_builder::zone_t core_zone(bool with_second) {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"core"}});
  auto& core = v.add_component("core");
  core.common_files = {{"common/etc/core.conf", "common configuration"}};
  core.add_revision(1).files = {{"common/bin/tool", "tool, first build"}, {"common/doc/readme", "read me first"},
                                {"x86/unix/common/lib/native.so", "native code"},
                                {"arm/unix/common/lib/native.so", "other native code"}};
  if (with_second) {
    auto& r2 = core.add_revision(2);
    r2.files = {{"common/bin/tool", "tool, second build, somewhat longer"}, {"common/lib/a.so", "library"}};
    r2.files[1].packed = true;
  }
  return zone;
}

std::string describe(const file_list_t& list) {
  std::ostringstream out;
  for (const file_info_t& f : list) {
    out << f.name << ' ' << f.size << ' ' << f.hash() << ' ' << f.lzma_name() << ' ' << f.optional << ' '
        << f.patches().size() << '\n';
  }
  return out.str();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_over(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
}

// The file at path rewritten in place with other bytes of the same size and
// its modification time put back to the nanosecond: only the change time
// tells. The write waits until the clock that stamps change times has
// moved past the file's.
void damage_in_place(const fs::path& path) {
  struct stat before;
  ASSERT_EQ(0, ::stat(path.c_str(), &before));
  const fs::path probe = path.parent_path() / "probe";
  for (;;) {
    std::ofstream(probe.string()) << "x";
    struct stat p;
    ASSERT_EQ(0, ::stat(probe.c_str(), &p));
    if (p.st_ctim.tv_sec != before.st_ctim.tv_sec || p.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
  std::string bytes = read_file(path);
  // One character of a file name: the signature covers it.
  const size_t at = bytes.find("name=\"");
  ASSERT_NE(std::string::npos, at);
  bytes[at + 6] = bytes[at + 6] == 'z' ? 'y' : 'z';
  write_over(path, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  struct stat after;
  ASSERT_EQ(0, ::stat(path.c_str(), &after));
  ASSERT_EQ(before.st_size, after.st_size);
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The same bytes under a link in the file's place.
void link_in_place(const fs::path& path) {
  const fs::path aside = path.parent_path() / "aside.txt";
  fs::rename(path, aside);
  fs::create_symlink(aside.filename(), path);
}

void remove_file(const fs::path& path) { fs::remove(path); }

// An installed repository of revision 1 of core, with an upd_context_t and
// the component as the update's list has them.
struct installed_t {
  explicit installed_t(const fs::path& root, const fs::path& zone_1) : repo(root / "repo") {
    reset_repodb(ctx.repodb);
    ctx.repository_dir = repo.string();
    ctx.version = "12";
    ctx.architecture = "x86";
    ctx.platform = "unix";
    comp.name = "core";
    ctx.xml_hashes = test_support::meta_file_hashes(zone_1, "12/core");
    file_zone_t zone(zone_1.string());
    zone.bind(ctx.zone_settings());
    comp.prepare(zone, ctx.component_run(), 1000);
    const auto fetched = [this](const file_info_t& entry, const fs::path& destination) {
      ctx.repodb.register_fetched(entry, destination, ctx.repository_dir);
    };
    zone.download_file_list(comp.entries_of(comp.pending_common_files), "12/core/", comp.component_dir, fetched);
    zone.download_file_list(comp.entries_of(comp.pending_files), "12/core/1/", comp.target_rev_dir, fetched);
    comp.rename_revision_xml(ctx.component_run());
    comp.rename_revisions_xml(ctx.component_run());
    comp.current_rev = 1;
    comp.old_ts = 1000;
    comp.target_rev = 0;
    comp.force = 0;
  }
  ~installed_t() { reset_repodb(ctx.repodb); }

  // The step's list: this component and one more, as a run has them.
  std::vector<upd_comp_t> list() const {
    std::vector<upd_comp_t> out(2);
    out[0].name = comp.name;
    out[0].current_rev = comp.current_rev;
    out[1].name = "other";
    return out;
  }
  installed_meta_run_t run() const {
    installed_meta_run_t r;
    r.update_run = true;
    r.repository_dir = ctx.repository_dir;
    r.version = ctx.version;
    r.architecture = ctx.architecture;
    r.platform = ctx.platform;
    return r;
  }
  fs::path revisions_xml() const { return repo / "12/core/revisions.xml"; }
  fs::path revision_xml() const { return repo / "12/core/1/revision.xml"; }

  fs::path repo;
  upd_context_t ctx;
  upd_comp_t comp;
};

class InstalledMetaAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    zone_builder::build_zone(core_zone(false), zone_1);
    zone_builder::build_zone(core_zone(true), zone_2);
  }
  test_support::temp_dir_t tmp;
  fs::path zone_1 = tmp / "zone-1";
  fs::path zone_2 = tmp / "zone-2";
};

TEST_F(InstalledMetaAhead, TakesWhatTheStepWouldReadItself) {
  installed_t at(tmp / "a", zone_1);
  const std::vector<upd_comp_t> list = at.list();
  installed_meta_ahead_t ahead(at.run(), list);
  ahead.reach(0);
  ASSERT_TRUE(ahead.wait_read(0));

  upd_comp_t own = at.comp;
  const component_run_t own_run = at.ctx.component_run();
  file_list_t own_common, own_files;
  upd_comp_t::revlist_t own_revisions;
  ASSERT_TRUE(own.parse_revisions_xml(own_run, at.revisions_xml().string(), own_common, own_revisions));
  ASSERT_TRUE(own.parse_revision_xml(own_run, at.revision_xml().string(), own_files, false));

  upd_comp_t c = at.comp;
  file_list_t common, files;
  upd_comp_t::revlist_t revisions;
  std::string revisions_hash, revision_hash;
  // Another path than the one read is not taken, and leaves the item.
  EXPECT_FALSE(ahead.take_revision(c, (at.repo / "12/core/2/revision.xml").string(), files, revision_hash));
  ASSERT_TRUE(ahead.take_revisions(c, at.revisions_xml().string(), common, revisions, revisions_hash));
  ASSERT_TRUE(ahead.take_revision(c, at.revision_xml().string(), files, revision_hash));

  EXPECT_EQ(describe(own_common), describe(common));
  EXPECT_EQ(own_revisions, revisions);
  EXPECT_EQ(describe(own_files), describe(files));
  EXPECT_EQ(3u, files.size()) << "the run's architecture and platform only";
  EXPECT_EQ(common::get_file_hash(at.revisions_xml().string(), true), revisions_hash);
  EXPECT_EQ(common::get_file_hash(at.revision_xml().string(), true), revision_hash);
  // Taken once: a second take reads nothing stale.
  EXPECT_FALSE(ahead.take_revisions(c, at.revisions_xml().string(), common, revisions, revisions_hash));
  // Nothing for a component the list does not have, nor past the window.
  upd_comp_t stranger;
  stranger.name = "stranger";
  EXPECT_FALSE(ahead.take_revisions(stranger, at.revisions_xml().string(), common, revisions, revisions_hash));
}

TEST_F(InstalledMetaAhead, WhatTheStepPassedIsNotTaken) {
  installed_t at(tmp / "a", zone_1);
  const std::vector<upd_comp_t> list = at.list();
  installed_meta_ahead_t ahead(at.run(), list);
  ahead.reach(0);
  ASSERT_TRUE(ahead.wait_read(0));
  ahead.reach(1);
  upd_comp_t c = at.comp;
  file_list_t common;
  upd_comp_t::revlist_t revisions;
  std::string hash;
  EXPECT_FALSE(ahead.take_revisions(c, at.revisions_xml().string(), common, revisions, hash));
  EXPECT_TRUE(common.empty());
  EXPECT_TRUE(revisions.empty());
}

TEST_F(InstalledMetaAhead, StartsNothingOutsideAnUpdateRunOrAtTheDebugLevel) {
  installed_t at(tmp / "a", zone_1);
  const std::vector<upd_comp_t> list = at.list();
  installed_meta_run_t run = at.run();
  run.update_run = false;
  installed_meta_ahead_t not_update(run, list);
  EXPECT_FALSE(not_update.wait_read(0));
  {
    // The step's own read logs at debug what the reader would hide.
    test_support::log_capture_t debug;
    installed_meta_ahead_t at_debug(at.run(), list);
    EXPECT_FALSE(at_debug.wait_read(0));
  }
  installed_meta_ahead_t one(at.run(), std::vector<upd_comp_t>(list.begin(), list.begin() + 1));
  EXPECT_FALSE(one.wait_read(0));
}

// What a preparation for revision 2 gives: its lists, revisions, bytes, the
// failure it raised and its log lines above debug, the root's path hidden.
struct outcome_t {
  std::string text;
  // Debug lines of the step's own parses of the installed documents.
  int own_reads = 0;
};

struct change_t {
  const char* name;
  bool revision_xml;
  // Applied after the read ahead, else before it.
  bool after_read;
  std::function<void(const fs::path&)> apply;
  // The step's own parses of installed documents with the reader: none
  // when it took both.
  int reads_with_reader;
};

void PrintTo(const change_t& change, std::ostream* out) { *out << change.name; }

class InstalledMetaAheadChange : public InstalledMetaAhead, public ::testing::WithParamInterface<change_t> {
 protected:
  outcome_t prepare(const fs::path& root, bool read_ahead) {
    const change_t& change = GetParam();
    installed_t at(root, zone_1);
    const fs::path target = change.revision_xml ? at.revision_xml() : at.revisions_xml();
    const std::vector<upd_comp_t> list = at.list();
    std::unique_ptr<installed_meta_ahead_t> ahead;
    component_run_t run = at.ctx.component_run();
    if (change.apply && !change.after_read) change.apply(target);
    if (read_ahead) {
      ahead = std::make_unique<installed_meta_ahead_t>(at.run(), list);
      ahead->reach(0);
      ahead->wait_read(0);
      run.installed_ahead = ahead.get();
    }
    if (change.apply && change.after_read) change.apply(target);

    at.ctx.xml_hashes = test_support::meta_file_hashes(zone_2, "12/core");
    file_zone_t zone(zone_2.string());
    zone.bind(at.ctx.zone_settings());
    outcome_t out;
    std::ostringstream text;
    test_support::log_capture_t log;
    try {
      text << "bytes " << at.comp.prepare(zone, run, 2000) << '\n';
    } catch (const std::exception& e) {
      text << "failed " << typeid(e).name() << '\n';
    }
    text << "target " << at.comp.target_rev << " force " << at.comp.force << '\n';
    text << "revisions";
    for (uint64_t r : at.comp.revisions) text << ' ' << r;
    text << "\nlocal common\n" << describe(at.comp.local_common_files) << "local\n" << describe(at.comp.local_files);
    text << "zone\n" << describe(at.comp.zone_files) << "pending";
    for (const std::string& n : test_support::names(at.comp, at.comp.pending_files)) text << ' ' << n;
    text << '\n';
    for (const test_support::log_record_t& r : log.records) {
      if (r.level >= common::level::debug) {
        if (r.text.find("Parse file " + at.revisions_xml().string()) != std::string::npos ||
            r.text.find("Parse file " + at.revision_xml().string()) != std::string::npos) {
          ++out.own_reads;
        }
        continue;
      }
      text << r.level << ' ' << r.text << '\n';
    }
    out.text = boost::replace_all_copy(text.str(), root.string(), "ROOT");
    return out;
  }
};

TEST_P(InstalledMetaAheadChange, StepOutcomeIsAsWithoutTheReader) {
  const outcome_t own = prepare(tmp / "own", false);
  const outcome_t ahead = prepare(tmp / "ahead", true);
  EXPECT_EQ(own.text, ahead.text);
  EXPECT_EQ(GetParam().reads_with_reader, ahead.own_reads) << ahead.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledMetaAheadChange,
    ::testing::Values(change_t{"Unchanged", false, true, nullptr, 0},
                      change_t{"RevisionsRewrittenInPlace", false, true, damage_in_place, 1},
                      change_t{"RevisionRewrittenInPlace", true, true, damage_in_place, 1},
                      change_t{"RevisionsDamagedBeforeTheRead", false, false, damage_in_place, 1},
                      change_t{"RevisionDamagedBeforeTheRead", true, false, damage_in_place, 1},
                      change_t{"RevisionsLinkedInPlace", false, true, link_in_place, 1},
                      change_t{"RevisionLinkedInPlace", true, true, link_in_place, 1},
                      change_t{"RevisionsRemoved", false, true, remove_file, 0},
                      change_t{"RevisionRemoved", true, true, remove_file, 0}),
    [](const ::testing::TestParamInfo<change_t>& info) { return std::string(info.param.name); });

}  // namespace
