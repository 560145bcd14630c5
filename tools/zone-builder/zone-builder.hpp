// Builds complete, signed update zones from a compact description, for tests
// and for people who assemble a zone by hand.
//
// Everything is written bottom-up, so each listed hash covers the final
// signed bytes: the files of each revision (plain, LZMA-packed, patches),
// revision.xml, revisions.xml with the common files, the group files, then
// products.xml and metafile.xml, and last versions.xml with the global files.
// The hashes of a grouped component's revisions.xml and revision.xml go into
// its group file, those of an ungrouped one into versions.xml, together with
// products.xml and metafile.xml.
//
//   zone_builder::zone_t zone;
//   auto& v = zone.add_version("12", "1000");
//   v.products.push_back({"suite", {"core"}});
//   auto& core = v.add_component("core", "base", 10);
//   core.add_revision(1).files = {{"common/bin/tool", "one"}};
//   auto& r2 = core.add_revision(2);
//   r2.files = {{"common/bin/tool", "two, longer"}};
//   r2.files[0].packed = true;          // stored as common/bin/tool.lzma
//   r2.files[0].patch_from = {1};       // a patch from revision 1's copy
//   v.groups["base"] = 1000;
//   zone_builder::build_zone(zone, "/tmp/zone");   // development key
//
// The add_* helpers return references that stay valid while more entries
// are added. Patches are made with the bsdiff program and stored with uncompressed
// blocks in one of the engine's three layouts; packed files are LZMA containers. Documents are signed with the
// development key unless another key is given.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace zone_builder {

typedef std::array<uint32_t, 8> key_t;

// The layouts of the engine's patch files: "BSDIFF40" keeps bsdiff's
// triples (diff length, extra length, seek) and its extra block; "BSDIFF30"
// and "QSUFDIFF" use pairs (diff length, seek) and carry the extra bytes in
// the diff block, at old positions outside the old file.
enum class patch_format_t { bsdiff40, bsdiff30, qsufdiff };

// The development private key that matches the built-in public key of test
// builds.
key_t development_key();

struct file_t {
  file_t() = default;
  file_t(std::string name_, std::string content_) : name(std::move(name_)), content(std::move(content_)) {}

  // Relative to the folder that holds it (revision, component, version or
  // zone root), elements joined with "/".
  std::string name;
  std::string content;
  // When set, the content is that of this file, read as the zone is
  // written (content is then not used): a zone of many or large files need
  // not sit in memory.
  boost::filesystem::path source;
  // Store the file LZMA-packed as name + ".lzma" and list that variant; the
  // plain file is then not stored (its size and hash are still listed).
  bool packed = false;
  bool optional = false;
  // Revisions of the same component whose file of this name gets a patch to
  // this content (revision files only), named name + "." + base + ".patch".
  std::vector<uint64_t> patch_from;
  // Store those patches LZMA-packed (".patch.lzma").
  bool packed_patches = false;
  // Leave out a patch, as stored, that is not smaller than the file's stored
  // form (its packed variant when packed): the engine takes any listed patch
  // that fits, and fetching it would then cost more than the file.
  bool only_smaller_patches = false;
  patch_format_t patch_format = patch_format_t::bsdiff40;
};

struct revision_t {
  uint64_t number = 0;
  std::vector<file_t> files;
};

struct component_t {
  std::string name;
  std::string group;
  int priority = 0;
  std::vector<file_t> common_files;
  // Listed in this order in revisions.xml.
  std::deque<revision_t> revisions;

  revision_t& add_revision(uint64_t number);
};

struct product_t {
  std::string name;
  std::vector<std::string> components;
};

struct version_t {
  std::string name;
  // "" writes no timestamp element.
  std::string timestamp;
  std::vector<product_t> products;
  std::deque<component_t> components;
  // Group timestamps; a group that a component names without an entry here
  // gets the version's timestamp (1 when it has none).
  std::map<std::string, uint64_t> groups;
  // The version files, listed in products.xml and stored under the version.
  std::vector<file_t> files;
  // The children of metainfo in metafile.xml as XML text; no metafile.xml
  // when empty.
  std::string metafile_products;

  component_t& add_component(const std::string& name, const std::string& group = "", int priority = 0);
};

struct zone_t {
  std::deque<version_t> versions;
  // The global files, listed in versions.xml and stored at the zone root.
  std::vector<file_t> files;

  version_t& add_version(const std::string& name, const std::string& timestamp = "");
};

// Writes the whole zone below root (created when missing).
void build_zone(const zone_t& zone, const boost::filesystem::path& root, const key_t& key = development_key());

// Signs a zone XML document in place (any earlier signature is replaced).
void sign_zone_file(const boost::filesystem::path& path, const key_t& key = development_key());
// Writes the XML text to path and signs it there.
void write_signed(const boost::filesystem::path& path, const std::string& xml, const key_t& key = development_key());
// The XML text signed, as a string.
std::string signed_text(const std::string& xml, const key_t& key = development_key());

// The SHA-256 text of a file's content.
std::string file_hash(const boost::filesystem::path& path);

// A patch from old to new in one of the engine's layouts, made with the
// bsdiff program.
void make_patch(const boost::filesystem::path& old_file, const boost::filesystem::path& new_file,
                const boost::filesystem::path& patch_file, patch_format_t format = patch_format_t::bsdiff40);

// bsdiff's output (its three blocks bzip2-compressed) for the change from
// old_content to new_content, unpacked and re-laid in the given layout. The
// engine refuses an empty block, so where bsdiff leaves the diff or the extra
// block empty one byte moves from the other into it (the patch stays exact);
// a "BSDIFF40" patch to a file of one byte or none is refused all the same.
std::string relay_bsdiff_patch(const std::string& bsdiff_output, const std::string& old_content,
                               const std::string& new_content, patch_format_t format);

}  // namespace zone_builder
