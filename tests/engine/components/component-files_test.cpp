// A component's file operations over zones from the zone builder: an update
// from revision 1 to 2 fetched from a directory zone, with patches (plain and
// packed, one of them bad), a file reused from the installed revision, one
// reused from another component's stored copy and one shared by content
// under a new name; then the files placed for the host.
#include "engine/model/components.hpp"

#include <memory>
#include <set>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/model/context.hpp"
#include "support/dev-key.hpp"
#include "support/file-lists.hpp"
#include "support/file-tree.hpp"
#include "support/log-capture.hpp"
#include "support/meta-hashes.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/transfers/directory-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

std::string lines(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text + std::to_string(i) + "\n";
  return out;
}

template <class List>
const file_info_t* find(const List& list, const std::string& name) {
  for (const file_info_t& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const file_info_t* find(const upd_comp_t& comp, const file_refs_t& refs, const std::string& name) {
  return find(comp.records_of(refs), name);
}

// The plain content of the entry's stored file in the folder.
std::string content(const fs::path& folder, const file_info_t& f) {
  std::vector<char> bytes;
  get_unpacked_buf(folder, f, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Revision 2 as the builder writes it, with what each file must hold.
const std::map<std::string, std::string>& new_contents() {
  static const std::map<std::string, std::string> contents = {
      {"common/bin/tool", lines("tool build two, line ", 300)},
      {"common/lib/packed.so", lines("packed library two, line ", 300)},
      {"common/data/broken", lines("data two, line ", 200)},
      {"common/share/same", "unchanged between the revisions"},
      {"common/etc/new-name", "content that moved to a new name"},
      {"common/share/stored", "content another component stores"},
      // Names a patch's work files would have had beside bin/tool.
      {"common/bin/tool.tmp", "listed, not a work file"},
      {"common/bin/tool.patch", "listed, not a work file either"},
  };
  return contents;
}

class ComponentUpdate : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    test_support::reset_repodb(ctx.repodb);
    build_fixture();

    // ".lzma" in the repository's own path says nothing about its files.
    root = tmp / "repo.lzma";
    ctx.repository_dir = root.string();
    ctx.version = "12";
    ctx.alternate_root = (tmp / "placed").string();
    ctx.full_mirror = GetParam();
    fs::create_directories(ctx.alternate_root);
    test_support::copy_tree(tmp / "zone/12/core/1", root / "12/core/1");
    test_support::copy_tree(tmp / "zone/12/extra/1", root / "12/extra/1");
    ctx.repodb.make(root.string(), true, false);

    // Revision 1 is installed; the zone offers revision 2.
    test_support::copy_into(tmp / "zone/12/core/revisions.xml", root / "12/core/revisions.xml");
    ctx.resolve_default_system();
    comp.name = "core";
    comp.current_rev = 1;
    comp.old_ts = 900;
    zone.reset(new file_zone_t((tmp / "zone").string()));
    zone->bind(ctx.zone_settings());
    // The fixture signs a listing anew: the hashes are those of the files.
    ctx.xml_hashes = test_support::meta_file_hashes(tmp / "zone", "12/core");
    bytes = comp.prepare(*zone, ctx.component_run(), 1000);
  }
  void TearDown() override { test_support::reset_repodb(ctx.repodb); }

  void build_fixture() {
    zone_builder::zone_t zone;
    auto& v = zone.add_version("12", "1000");
    v.products.push_back({"suite", {"core", "extra"}});
    auto& core = v.add_component("core");
    core.add_revision(1).files = {
        {"common/bin/tool", lines("tool build one, line ", 300)},
        {"common/lib/packed.so", lines("packed library one, line ", 300)},
        {"common/data/broken", lines("data one, line ", 200)},
        {"common/share/same", "unchanged between the revisions"},
        {"common/etc/old-name", "content that moved to a new name"},
        {"common/bin/tool.tmp", "listed, not a work file"},
        {"common/bin/tool.patch", "listed, not a work file either"},
    };
    core.revisions[0].files[1].packed = true;
    auto& r2 = core.add_revision(2);
    for (const auto& f : new_contents()) r2.files.push_back({f.first, f.second});
    for (zone_builder::file_t& f : r2.files) {
      if (f.name == "common/bin/tool") f.patch_from = {1};
      if (f.name == "common/lib/packed.so") {
        f.packed = true;
        f.packed_patches = true;
        f.patch_from = {1};
        f.patch_format = zone_builder::patch_format_t::bsdiff30;
      }
      if (f.name == "common/data/broken") {
        f.patch_from = {1};
        f.patch_format = zone_builder::patch_format_t::qsufdiff;
      }
    }
    v.add_component("extra").add_revision(1).files = {{"z.dat", "content another component stores"}};
    const fs::path zone_dir = tmp / "zone";
    zone_builder::build_zone(zone, zone_dir);

    // The zone signs a patch that does not produce its file: its diff bytes
    // are altered and the listing follows.
    const fs::path patch = zone_dir / "12/core/2/common/data/broken.1.patch";
    const std::string old_hash = zone_builder::file_hash(patch);
    std::string bytes = read_file(patch);
    for (size_t i = bytes.size() - 8; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
    write_file(patch, bytes);
    const fs::path listing = zone_dir / "12/core/2/revision.xml";
    std::string xml = read_file(listing);
    const size_t at = xml.find(old_hash);
    ASSERT_NE(std::string::npos, at);
    xml.replace(at, old_hash.size(), zone_builder::file_hash(patch));
    zone_builder::write_signed(listing, xml);
  }

  // Both passes of the download phase with the patches between them.
  void update() {
    comp.download_files(*zone, ctx.component_run());
    comp.apply_patches(ctx.component_run());
    comp.download_files(*zone, ctx.component_run());
  }

  test_support::temp_dir_t tmp;
  fs::path root;
  upd_context_t ctx;
  std::unique_ptr<if_zone_t> zone;
  upd_comp_t comp;
  uint64_t bytes = 0;
};

TEST_P(ComponentUpdate, PatchesReuseAndTheWholeFileFallback) {
  const bool full_mirror = GetParam();
  const std::string target = comp.target_rev_dir;
  ASSERT_EQ((root / "12/core/2").string(), target);
  // Only the patches are left to fetch: the rest is in place already.
  uint64_t patches = 0;
  for (const char* p : {"bin/tool.1.patch", "lib/packed.so.1.patch.lzma", "data/broken.1.patch"})
    patches += fs::file_size(tmp / "zone/12/core/2/common" / p);
  EXPECT_EQ(patches, bytes);

  test_support::log_capture_t log;
  update();
  // A second call finds nothing left to patch.
  comp.apply_patches(ctx.component_run());
  uint64_t fixed = 0;
  const component_run_t run = ctx.component_run();
  comp.fix_revision(&run, fixed);
  EXPECT_EQ(1000u, fixed);

  // Every file of the revision holds its new content, in the stored form
  // its entry in the host's lists names.
  for (const auto& f : new_contents()) {
    SCOPED_TRACE(f.first);
    const file_info_t* entry = nullptr;
    for (const file_refs_t* list : {&comp.exist_files, &comp.new_files, &comp.changed_files}) {
      if (!entry) entry = find(comp, *list, f.first);
    }
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(f.second, content(target, *entry));
  }

  // Three patches tried; the bad one logged and its file fetched whole.
  for (const char* name : {"common/bin/tool", "common/lib/packed.so.lzma", "common/data/broken"}) {
    EXPECT_TRUE(log.has(4, std::string("[ Loader ] Patching file ") + target + "/" + name + " ...")) << log.all();
  }
  EXPECT_TRUE(log.has(2, "[ Loader ] Patch file " + target + "/common/data/broken failed! Download file from server!"))
      << log.all();
  const std::string zone = (tmp / "zone/12/core/2/").string();
  const auto fetched = [&](const std::string& name) { return log.contains("Download file " + zone + name + " to "); };
  EXPECT_TRUE(fetched("common/data/broken"));
  EXPECT_TRUE(fetched("common/bin/tool.1.patch"));
  EXPECT_TRUE(fetched("common/lib/packed.so.1.patch.lzma"));
  for (const char* name : {"common/bin/tool", "common/lib/packed.so.lzma", "common/share/same", "common/etc/new-name",
                           "common/share/stored", "common/bin/tool.tmp", "common/bin/tool.patch"}) {
    EXPECT_FALSE(fetched(name)) << name << " was fetched\n" << log.all();
  }

  // The patched files are stored plain; the packed base is gone, the patch
  // files stay only in a full mirror, and no work file is left.
  std::set<std::string> want = {
      "revision.xml",          "common/",           "common/bin/",          "common/bin/tool", "common/bin/tool.tmp",
      "common/bin/tool.patch", "common/lib/",       "common/lib/packed.so", "common/data/",    "common/data/broken",
      "common/share/",         "common/share/same", "common/share/stored",  "common/etc/",     "common/etc/new-name"};
  if (full_mirror)
    want.insert({"common/bin/tool.1.patch", "common/lib/packed.so.1.patch.lzma", "common/data/broken.1.patch"});
  EXPECT_EQ(want, test_support::tree(target));

  // The patched files are recorded plain under their content's hash.
  for (const char* name : {"common/bin/tool", "common/lib/packed.so"}) {
    SCOPED_TRACE(name);
    const file_info_t* entry = find(comp, comp.changed_files, name);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(file_status_t::present, entry->status);
    EXPECT_FALSE(entry->is_packed());
    const auto it = ctx.repodb.by_hash().find(entry->hash());
    ASSERT_NE(ctx.repodb.by_hash().end(), it);
    EXPECT_EQ(std::string("/12/core/2/") + name, it->second.path);
    EXPECT_EQ(entry->hash(), it->second.current_hash);
    EXPECT_FALSE(it->second.is_lzma);
  }
  const file_info_t* broken = find(comp, comp.changed_files, "common/data/broken");
  ASSERT_NE(nullptr, broken);
  EXPECT_EQ(file_status_t::downloaded, broken->status);
  EXPECT_TRUE(broken->selected_patch().name.empty());
  EXPECT_TRUE(broken->patch_base_path().empty());
  // What the download phase fetched is recorded: the file fetched whole
  // after its patch failed, and the patches a full mirror keeps.
  const auto whole = ctx.repodb.by_hash().find(broken->hash());
  ASSERT_NE(ctx.repodb.by_hash().end(), whole);
  EXPECT_EQ("/12/core/2/common/data/broken", whole->second.path);
  if (full_mirror) {
    ASSERT_FALSE(comp.patch_files.empty());
    for (const patch_info_t& p : comp.patch_files) {
      SCOPED_TRACE(p.name);
      const auto it = ctx.repodb.by_hash().find(p.hash);
      ASSERT_NE(ctx.repodb.by_hash().end(), it);
      EXPECT_EQ("/12/core/2/" + p.name, it->second.path);
      EXPECT_EQ(p.hash, it->second.current_hash);
    }
  }

  // The host gets each file's plain content, from any of the lists.
  for (const auto& f : new_contents()) {
    SCOPED_TRACE(f.first);
    const std::string& placed = comp.unpack_file(ctx, *find(comp, comp.all_files, f.first));
    EXPECT_EQ(ctx.alternate_root + "/" + last_path_element(f.first), placed);
    EXPECT_EQ(f.second, read_file(placed));
  }
}

// A copy made after the preparation works on its own lists: what it fetches
// and patches leaves the original's entries as they were.
TEST_P(ComponentUpdate, ACopyWorksOnItsOwnLists) {
  upd_comp_t copy = comp;
  ASSERT_EQ(3u, comp.pending_files.size());
  ASSERT_EQ(comp.pending_files.size(), copy.pending_files.size());
  copy.download_files(*zone, ctx.component_run());
  copy.apply_patches(ctx.component_run());
  for (size_t i = 0; i < copy.pending_files.size(); ++i) {
    EXPECT_NE(&comp.record(comp.pending_files[i]), &copy.record(copy.pending_files[i]));
    const file_info_t& entry = comp.record(comp.pending_files[i]);
    EXPECT_EQ(file_status_t::to_patch, entry.status) << entry.name;
  }
  EXPECT_EQ(file_status_t::present, find(copy, copy.changed_files, "common/bin/tool")->status);
  EXPECT_FALSE(find(comp, comp.changed_files, "common/bin/tool")->selected_patch().name.empty());
}

INSTANTIATE_TEST_SUITE_P(Mirror, ComponentUpdate, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "FullMirror" : "Repository";
});

}  // namespace

namespace {

// Many patches of one component, more than are ever at work at once: plain
// and packed patches over plain and packed bases, three of them bad (the
// first, one in the middle and the last). The results, the repository and
// the log are what patching one file after another gives.
class ManyPatches : public ::testing::Test {
 protected:
  static constexpr int k_files = 75;
  static bool bad(int i) { return i == 0 || i == k_files / 2 || i == k_files - 1; }
  static std::string name(int i) { return "common/f/" + std::to_string(i); }
  static std::string old_content(int i) { return lines("file " + std::to_string(i) + " one, line ", 100); }
  // Each patch of its own: no two files change alike.
  static std::string new_content(int i) {
    return lines("file " + std::to_string(i) + " two " + std::to_string(i * i) + ", line ", 100);
  }

  void SetUp() override {
    SKIP_UNLESS_DEV_KEY();
    test_support::reset_repodb(ctx.repodb);
    zone_builder::zone_t zone_spec;
    auto& v = zone_spec.add_version("12", "1000");
    v.products.push_back({"suite", {"core"}});
    auto& core = v.add_component("core");
    auto& r1 = core.add_revision(1);
    auto& r2 = core.add_revision(2);
    for (int i = 0; i < k_files; ++i) {
      r1.files.push_back({name(i), old_content(i)});
      r1.files.back().packed = i % 3 == 1;
      r2.files.push_back({name(i), new_content(i)});
      zone_builder::file_t& f = r2.files.back();
      f.patch_from = {1};
      // A bad patch is a plain one: a packed one that does not unpack fails
      // the zone instead.
      f.packed_patches = !bad(i) && i % 2 == 0;
    }
    const fs::path zone_dir = tmp / "zone";
    zone_builder::build_zone(zone_spec, zone_dir);
    const fs::path listing = zone_dir / "12/core/2/revision.xml";
    std::string xml = read_file(listing);
    for (int i = 0; i < k_files; ++i) {
      if (!bad(i)) continue;
      const fs::path patch = zone_dir / "12/core/2" / (name(i) + ".1.patch");
      const std::string old_hash = zone_builder::file_hash(patch);
      std::string bytes = read_file(patch);
      for (size_t at = bytes.size() - 8; at < bytes.size(); ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
      write_file(patch, bytes);
      const size_t at = xml.find(old_hash);
      ASSERT_NE(std::string::npos, at);
      xml.replace(at, old_hash.size(), zone_builder::file_hash(patch));
    }
    zone_builder::write_signed(listing, xml);

    root = tmp / "repo";
    ctx.repository_dir = root.string();
    ctx.version = "12";
    test_support::copy_tree(zone_dir / "12/core/1", root / "12/core/1");
    ctx.repodb.make(root.string(), true, false);
    test_support::copy_into(zone_dir / "12/core/revisions.xml", root / "12/core/revisions.xml");
    ctx.resolve_default_system();
    comp.name = "core";
    comp.current_rev = 1;
    comp.old_ts = 900;
    zone.reset(new file_zone_t(zone_dir.string()));
    zone->bind(ctx.zone_settings());
    ctx.xml_hashes = test_support::meta_file_hashes(zone_dir, "12/core");
    comp.prepare(*zone, ctx.component_run(), 1000);
  }
  void TearDown() override { test_support::reset_repodb(ctx.repodb); }

  test_support::temp_dir_t tmp;
  fs::path root;
  upd_context_t ctx;
  std::unique_ptr<if_zone_t> zone;
  upd_comp_t comp;
};

TEST_F(ManyPatches, ResultsRepositoryAndLogAsOneAfterAnother) {
  // The files to patch in their order, by the base the log names.
  std::vector<std::pair<std::string, std::string>> order;
  for (const file_info_t& f : comp.records_of(comp.pending_files)) {
    if (f.status == file_status_t::to_patch) order.emplace_back(f.name, f.patch_base_path());
  }
  ASSERT_EQ(static_cast<size_t>(k_files), order.size());

  comp.download_files(*zone, ctx.component_run());
  test_support::log_capture_t log;
  // Both kinds of run: a component alone and one of a list.
  std::vector<upd_comp_t> list;
  list.push_back(comp);
  apply_patches(list, ctx.component_run());
  upd_comp_t& done = list.front();
  const std::vector<std::string> texts = log.texts();
  done.download_files(*zone, ctx.component_run());

  // One block of lines a file, in the order of the files: its "Patching
  // file" line, then what the applier logged of it, then the failure line of
  // a bad patch and nothing of another file.
  const std::string target = done.target_rev_dir;
  size_t at = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].first);
    const std::string head = "[ Loader ] Patching file " + order[i].second + " ...";
    ASSERT_LT(at, texts.size());
    EXPECT_EQ(head, texts[at]);
    size_t end = at + 1;
    const auto starts = [&](size_t k, const std::string& head) { return texts[k].compare(0, head.size(), head) == 0; };
    while (end < texts.size() && !starts(end, "[ Loader ] Patching file ")) ++end;
    int patching = 0, succeeded = 0, failed = 0;
    for (size_t k = at + 1; k < end; ++k) {
      if (starts(k, "[Bs-Patch] Patching file ")) ++patching;
      if (starts(k, "[ Loader ] Patch file successful! New file ")) ++succeeded;
      if (texts[k] == "[ Loader ] Patch file " + order[i].second + " failed! Download file from server!") ++failed;
    }
    const int index = std::stoi(order[i].first.substr(order[i].first.rfind('/') + 1));
    EXPECT_EQ(1, patching);
    EXPECT_EQ(bad(index) ? 0 : 1, succeeded);
    EXPECT_EQ(bad(index) ? 1 : 0, failed);
    // The failure line ends the block.
    if (bad(index)) {
      EXPECT_EQ("[ Loader ] Patch file " + order[i].second + " failed! Download file from server!", texts[end - 1]);
    }
    at = end;
  }
  EXPECT_EQ(texts.size(), at);

  // Every file holds its new content, stored plain when patched; the bad
  // ones were fetched whole; no base, patch or work file is left.
  // The revision's meta file waits under the group's timestamp.
  std::set<std::string> want = {"1000.xml", "common/", "common/f/"};
  for (int i = 0; i < k_files; ++i) {
    SCOPED_TRACE(name(i));
    const file_info_t* entry = find(done, done.changed_files, name(i));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(bad(i) ? file_status_t::downloaded : file_status_t::present, entry->status);
    EXPECT_FALSE(entry->is_packed());
    EXPECT_EQ(new_content(i), read_file(fs::path(target) / name(i)));
    const auto it = ctx.repodb.by_hash().find(entry->hash());
    ASSERT_NE(ctx.repodb.by_hash().end(), it);
    EXPECT_EQ("/12/core/2/" + name(i), it->second.path);
    want.insert(name(i));
  }
  EXPECT_EQ(want, test_support::tree(target));
  // The records of the patches went with them.
  for (const auto& record : ctx.repodb.by_hash()) EXPECT_EQ(std::string::npos, record.second.path.find(".patch"));
}

}  // namespace
