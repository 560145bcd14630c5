/*
 * Builds a signed update zone on disk from a description in memory, and makes the binary patches
 * it offers. build_zone works from the leaves upward: files are stored and tagged, the document
 * that lists them is signed and saved, and the hash of its final bytes goes into a document above
 * it, up to versions.xml. The order matters because signing changes the bytes that such a hash
 * covers. Patches start as output of the external bsdiff program, which is unpacked and rewritten
 * in one of three layouts with uncompressed blocks. Errors are thrown, and a partly built zone is
 * left as it stands.
 */
#include "tools/zone-builder/zone-builder.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "engine/repository/bspatch.hpp"
#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/file-io.hpp"
#include "common/lzma.hpp"
#include "common/sign.hpp"
#include "common/temp-names.hpp"
#include "common/xml-doc.hpp"
#include "engine/model/components.hpp"
#include "tools/signing-key.hpp"
#include "engine/zone-xml/zone-xml.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that bsdiff runs
// with the caller's environment.
extern char** environ;

namespace fs = boost::filesystem;

namespace zone_builder {

namespace {

[[noreturn]] void fail(const std::string& text, const fs::path& path = fs::path()) {
  BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc(text) << common::tag_path(path.string()));
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  common::vector2file(path.string().c_str(), content.data(), content.size());
}

// A temporary file that is removed however the scope ends.
struct temp_file_t {
  // Only a name is chosen here; the file comes into being when somebody writes to the path. Copies
  // are forbidden because two owners would remove the same file.
  explicit temp_file_t(const char* model) : path(fs::temp_directory_path() / common::random_name(model)) {}
  temp_file_t(const temp_file_t&) = delete;
  temp_file_t& operator=(const temp_file_t&) = delete;
  ~temp_file_t() {
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor that may run during unwinding. A file that was never written is no error either.
    boost::system::error_code ec;
    fs::remove(path, ec);
  }
  const fs::path path;
};

// A zone document under construction: a root element that file tags and
// other elements are added to, signed and saved in one go.
class document_t : public zone_xml_t {
 public:
  explicit document_t(const char* root_name) : zone_xml_t("<" + std::string(root_name) + "/>", false) {}
  xmlNodePtr top() const { return root(); }
  xmlNodePtr add(xmlNodePtr parent, const char* name, const common::xml_attr_vec_t& attributes) {
    return add_child(parent, name, attributes);
  }
  // Signs, writes and returns the hash of the final bytes.
  std::string save(const fs::path& path, const key_t& key) {
    // Elements have to be added before this call, since the signature and the returned hash cover
    // the document as it is now.
    sign_itself(key.data());
    fs::create_directories(path.parent_path());
    save_to_file(path.string().c_str());
    return file_hash(path);
  }
};

// The files of a component's revisions by revision and name, for the
// patches: a revision of many files would otherwise be searched once for
// each of them.
class revision_index_t {
 public:
  // The index keeps pointers into the component, so the component must outlive it and its files
  // must not be moved or changed in number meanwhile. If a name occurs twice in a revision,
  // emplace keeps the first.
  explicit revision_index_t(const component_t& c) {
    for (const auto& r : c.revisions) {
      auto& names = files_[r.number];
      for (const auto& f : r.files) names.emplace(f.name, &f);
    }
  }
  const file_t* find(uint64_t revision, const std::string& name) const {
    const auto r = files_.find(revision);
    if (r == files_.end()) return nullptr;
    const auto f = r->second.find(name);
    return f == r->second.end() ? nullptr : f->second;
  }

 private:
  std::map<uint64_t, std::map<std::string, const file_t*>> files_;
};

// The plain content of a file at path: a copy of its source, or its content.
void write_plain(const file_t& f, const fs::path& path) {
  // An empty source path is the mark of a file whose bytes are given in memory.
  if (f.source.empty()) {
    write_file(path, f.content);
  } else {
    fs::create_directories(path.parent_path());
    common::copy_file(f.source, path, true);
  }
}

// Stores one file below folder and writes its tag under parent; revisions
// holds the component's files when the file is a component's.
void add_file(xmlNodePtr parent, const fs::path& folder, const file_t& f, const revision_index_t* revisions) {
  // The index also tells the kind of file: a null one means a file of the version or the zone,
  // which is checked under other naming rules and has no earlier revision to patch from.
  const zone_name_use_t use = revisions ? zone_name_use_t::component_file : zone_name_use_t::file;
  check_zone_file_name(f.name, use);
  const fs::path path = folder / f.name;
  write_plain(f, path);
  // (An empty content leaves no file.)
  const uint64_t size = f.source.empty() ? f.content.size() : fs::file_size(f.source);
  // The folder part keeps its slash: "sub/a.dll" splits into "sub/" and "a.dll", and a plain
  // "a.dll" gives an empty folder. Names of packed files and patches are built from the leaf, and
  // the folder is put back for the name check.
  const std::string dir = f.name.find('/') == std::string::npos ? "" : f.name.substr(0, f.name.rfind('/') + 1);
  const std::string leaf = path.filename().string();

  std::string lzma_name, lzma_hash;
  uint64_t lzma_size = 0;
  if (f.packed) {
    lzma_name = leaf + ".lzma";
    check_zone_file_name(dir + lzma_name, use);
    const fs::path packed = folder / (f.name + ".lzma");
    if (f.source.empty()) {
      common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(f.content.data()), f.content.size(),
                                 packed.string().c_str());
    } else {
      common::lzma::pack(f.source.string().c_str(), packed.string().c_str());
    }
    // Size and hash describe the packed file as it is stored; the plain size and hash go into the
    // tag beside them.
    lzma_size = fs::file_size(packed);
    lzma_hash = file_hash(packed);
  }

  std::vector<zone_patch_t> patches;
  for (uint64_t base_revision : f.patch_from) {
    // The base is looked up under the same name, so a file that was renamed between two revisions
    // cannot be patched. Asking for a patch without an index fails here too.
    const file_t* base = revisions ? revisions->find(base_revision, f.name) : nullptr;
    if (!base) fail("no file " + f.name + " in revision " + std::to_string(base_revision) + " to patch from");
    const temp_file_t base_copy("vtupd-base-%%%%-%%%%");
    // bsdiff needs a file on disk. A base with a source is used where it lies; a base held in
    // memory is first written to the temporary path, which disappears at the end of this round.
    const fs::path& base_file = base->source.empty() ? base_copy.path : base->source;
    if (base->source.empty()) write_file(base_copy.path, base->content);
    // For "a.dll" and base revision 3 this gives "a.dll.3.patch", and ".lzma" is added below when
    // patches are packed. The revision number keeps patches from different bases apart.
    const std::string patch_leaf = leaf + "." + std::to_string(base_revision) + ".patch";
    fs::path patch_path = folder / (dir + patch_leaf);
    make_patch(base_file, path, patch_path, f.patch_format);
    zone_patch_t p;
    p.name = patch_leaf;
    // This is the hash of the plain base file that the patch applies to, whereas p.hash further
    // down covers the patch file itself.
    p.hash_for_patch = file_hash(base_file);
    if (f.packed_patches) {
      const fs::path packed = patch_path.string() + ".lzma";
      common::lzma::pack(patch_path.string().c_str(), packed.string().c_str());
      fs::remove(patch_path);
      // From here on the path means the packed patch, so that the size and hash taken below are
      // those of the stored file.
      patch_path = packed;
      p.name += ".lzma";
    }
    check_zone_file_name(dir + p.name, use);
    p.size = fs::file_size(patch_path);
    // A patch is worth offering only if it is smaller than the full download, which is the packed
    // file when there is one. Equal size is dropped as well: a patch of 500 bytes for a file of
    // 500 bytes saves nothing.
    if (f.only_smaller_patches && p.size >= (f.packed ? lzma_size : size)) {
      fs::remove(patch_path);
      continue;
    }
    p.hash = file_hash(patch_path);
    patches.push_back(p);
  }

  // The plain copy must still be in the folder here, because make_patch has read it and its hash
  // is taken now. That is why a packed file loses its plain copy only after this call.
  zone_xml_t::add_file_tag_int(parent, path, dir, size, file_hash(path), lzma_name, lzma_size, lzma_hash, patches,
                               "");
  // A zone serves the stored form only: with a packed variant listed, a
  // plain copy would hide a download of the wrong form.
  if (f.packed) fs::remove(path);
  if (f.optional) {
    // The new tag is the last element under parent. Text nodes may follow it, so the loop steps
    // back over them.
    xmlNodePtr tag = xmlGetLastChild(parent);
    while (tag && tag->type != XML_ELEMENT_NODE) tag = tag->prev;
    xmlSetProp(tag, BAD_CAST "optional", BAD_CAST "yes");
  }
}

void add_files(xmlNodePtr parent, const fs::path& folder, const std::vector<file_t>& files,
               const revision_index_t* revisions) {
  for (const auto& f : files) add_file(parent, folder, f, revisions);
}

std::string text_of(uint64_t n) { return std::to_string(n); }

}  // namespace

key_t development_key() {
  key_t key;
  signing::read_private_key(VTUPD_DEV_KEY_FILE, key.data());
  return key;
}

// Hashes of files, patches and documents are all taken through this function, so they have one
// form throughout the zone.
std::string file_hash(const fs::path& path) { return common::get_file_hash(path.string(), true); }

// Returns the stored element and not a copy, so the caller can go on to fill it in; add_component
// and add_version do the same.
revision_t& component_t::add_revision(uint64_t number) {
  revisions.emplace_back();
  revisions.back().number = number;
  return revisions.back();
}

component_t& version_t::add_component(const std::string& name, const std::string& group, int priority) {
  components.emplace_back();
  components.back().name = name;
  components.back().group = group;
  components.back().priority = priority;
  return components.back();
}

version_t& zone_t::add_version(const std::string& name, const std::string& timestamp) {
  versions.emplace_back();
  versions.back().name = name;
  versions.back().timestamp = timestamp;
  return versions.back();
}

// Replaces the file in place, so a hash taken before this call no longer matches. Take it
// afterwards, as build_zone does for metafile.xml.
void sign_zone_file(const fs::path& path, const key_t& key) {
  zone_xml_t doc(path, false);
  doc.sign_itself(key.data());
  doc.save_to_file(path.string().c_str());
}

void write_signed(const fs::path& path, const std::string& xml, const key_t& key) {
  // The unsigned text has to reach the disk first, since sign_zone_file loads the document from
  // its path.
  write_file(path, xml);
  sign_zone_file(path, key);
}

std::string signed_text(const std::string& xml, const key_t& key) {
  // The detour through a file gives the text exactly as save_to_file writes it, so it equals what
  // write_signed would leave on disk.
  const temp_file_t file("vtupd-signed-%%%%-%%%%.xml");
  write_signed(file.path, xml, key);
  std::vector<char> bytes;
  common::file2vector(file.path.string().c_str(), bytes);
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// 8-byte sign-and-magnitude integers of the patch format.
void write_patch_int(std::string& out, int64_t value) {
  // The magnitude goes into the low 63 bits and the sign into the top one, least significant byte
  // first. So -2 becomes 02, six zero bytes and 80 in hexadecimal. The negation is done on
  // unsigned numbers, where it cannot overflow.
  uint64_t bits = value < 0 ? (uint64_t(0) - uint64_t(value)) | (uint64_t(1) << 63) : uint64_t(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xff);
}

std::string bunzip(const char* data, size_t size) {
  std::string out;
  boost::iostreams::filtering_istream in;
  // The order of the pushes matters: the source completes the chain and has to come last, behind
  // the filter that reads from it.
  in.push(boost::iostreams::bzip2_decompressor());
  in.push(boost::iostreams::array_source(data, size));
  boost::iostreams::copy(in, boost::iostreams::back_inserter(out));
  return out;
}

// One control record of bsdiff with its bytes: diff added to the old bytes
// from old_pos, extra copied, then the old position moves by seek.
struct record_t {
  std::string diff;
  std::string extra;
  // The two positions are not stored in a patch. read_records sums them up from the lengths and
  // seeks before each record. The old one is signed because a seek may lead below 0.
  int64_t old_pos = 0;
  uint64_t new_pos = 0;
  int64_t seek = 0;
};

std::vector<record_t> read_records(const std::string& control, const std::string& diff, const std::string& extra,
                                   uint64_t new_size) {
  std::vector<record_t> records;
  // A control record is three integers of 8 bytes: diff length, extra length and seek.
  if (control.size() % 24 != 0) fail("unexpected bsdiff output");
  size_t diff_pos = 0, extra_pos = 0;
  record_t r;
  for (size_t i = 0; i < control.size(); i += 24) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(control.data()) + i;
    const int64_t d = decode_patch_int(p), e = decode_patch_int(p + 8);
    r.seek = decode_patch_int(p + 16);
    // Comparing with the bytes that remain avoids a sum that could wrap, since neither position
    // ever passes the end of its block.
    if (d < 0 || e < 0 || uint64_t(d) > diff.size() - diff_pos || uint64_t(e) > extra.size() - extra_pos) {
      fail("unexpected bsdiff output");
    }
    r.diff = diff.substr(diff_pos, d);
    r.extra = extra.substr(extra_pos, e);
    diff_pos += d;
    extra_pos += e;
    // The record is stored before the positions move, so it holds where it starts. With 10 diff
    // bytes, 3 extra bytes and a seek of 5, a record at 0 and 0 is followed by one at old position
    // 15 and new position 13.
    records.push_back(r);
    r.new_pos += d + e;
    r.old_pos += d + r.seek;
  }
  // The records must yield the whole new file and use up both blocks; a leftover byte means that
  // the output was misread.
  if (r.new_pos != new_size || diff_pos != diff.size() || extra_pos != extra.size()) {
    fail("unexpected bsdiff output");
  }
  return records;
}

std::string triples_patch(std::vector<record_t> records, const std::string& old_content,
                          const std::string& new_content) {
  // Takes the records by value because one may be changed. If one block would be empty, a single
  // byte moves over from the other, so for new content of two bytes or more both blocks have data.
  size_t diff_size = 0, extra_size = 0;
  for (const auto& r : records) {
    diff_size += r.diff.size();
    extra_size += r.extra.size();
  }
  if (!new_content.empty() && extra_size == 0) {
    // The last diff byte becomes extra: its new value as it is.
    record_t& r = *std::find_if(records.rbegin(), records.rend(), [](const record_t& x) { return !x.diff.empty(); });
    // With no extra bytes anywhere, the last diff byte is also the last byte its record produces,
    // and it can become extra in the same place. The seek grows by one to make up for the shorter
    // diff: 10 bytes and a seek of 5 reach old position 15, as do 9 bytes and a seek of 6.
    r.extra.assign(1, new_content[r.new_pos + r.diff.size() - 1]);
    r.diff.pop_back();
    r.seek += 1;
  } else if (!new_content.empty() && diff_size == 0) {
    // The first extra byte becomes diff: its difference to the old byte.
    record_t& r = *std::find_if(records.begin(), records.end(), [](const record_t& x) { return !x.extra.empty(); });
    // An old position outside the old file contributes nothing to the sum, so there the new byte
    // itself is stored.
    const bool in_old = r.old_pos >= 0 && uint64_t(r.old_pos) < old_content.size();
    // The difference wraps within a byte: new 03 less old 05 is FE in hexadecimal, and adding 05
    // to it gives 03 again.
    r.diff.assign(1, static_cast<char>(new_content[r.new_pos] - (in_old ? old_content[r.old_pos] : 0)));
    r.extra.erase(0, 1);
    // The one diff byte now moves the old position forward by one, which the seek has to take
    // back.
    r.seek -= 1;
  }
  std::string control, diff, extra;
  for (const auto& r : records) {
    write_patch_int(control, r.diff.size());
    write_patch_int(control, r.extra.size());
    write_patch_int(control, r.seek);
    diff += r.diff;
    extra += r.extra;
  }
  // The header is the 8 characters and three integers, 32 bytes in all. The blocks follow
  // uncompressed, so the sizes written here are their plain sizes.
  std::string out = "BSDIFF40";
  write_patch_int(out, control.size());
  write_patch_int(out, diff.size());
  write_patch_int(out, new_content.size());
  return out + control + diff + extra;
}

// Pairs take their seek before the diff. Extra bytes go into the diff block
// at the old positions just below 0, where nothing is added to them.
std::string pairs_patch(const char* magic, const std::vector<record_t>& records, uint64_t new_size) {
  std::string control, diff;
  int64_t old_pos = 0;
  const auto add = [&](const std::string& bytes, int64_t at) {
    // An empty run needs no pair, and because old_pos stays as it was, the next seek is still
    // counted from the last run written.
    if (bytes.empty()) return;
    write_patch_int(control, bytes.size());
    // The seek runs from the end of the previous run. After 10 diff bytes from position 0, 3 extra
    // bytes go to -3 with a seek of -13 and end at 0; a next diff at 15 then has a seek of 15.
    write_patch_int(control, at - old_pos);
    diff += bytes;
    old_pos = at + int64_t(bytes.size());
  };
  // The records' own seeks are not needed here, because old_pos already holds the absolute start
  // of each diff.
  for (const auto& r : records) {
    add(r.diff, r.old_pos);
    add(r.extra, -int64_t(r.extra.size()));
  }
  std::string out = magic;
  write_patch_int(out, control.size());
  write_patch_int(out, diff.size());
  write_patch_int(out, new_size);
  return out + control + diff;
}

}  // namespace

std::string relay_bsdiff_patch(const std::string& bsdiff_output, const std::string& old_content,
                               const std::string& new_content, patch_format_t format) {
  // The header must be complete before its three sizes are decoded from offsets 8, 16 and 24.
  if (bsdiff_output.size() < 32 || bsdiff_output.compare(0, 8, "BSDIFF40") != 0) fail("unexpected bsdiff output");
  const unsigned char* head = reinterpret_cast<const unsigned char*>(bsdiff_output.data());
  const int64_t control_size = decode_patch_int(head + 8);
  const int64_t diff_size = decode_patch_int(head + 16);
  const int64_t new_size = decode_patch_int(head + 24);
  // A negative new size needs no test of its own: as an unsigned number it becomes huge and
  // differs from the real size.
  if (control_size < 0 || diff_size < 0 || uint64_t(new_size) != new_content.size() ||
      32 + uint64_t(control_size) + uint64_t(diff_size) > bsdiff_output.size()) {
    fail("unexpected bsdiff output");
  }
  const char* control = bsdiff_output.data() + 32;
  const char* diff = control + control_size;
  const char* extra = diff + diff_size;
  // The header has no size for the extra block, which simply runs to the end of the output. Each
  // of the three blocks is a bzip2 stream of its own.
  const std::vector<record_t> records =
      read_records(bunzip(control, control_size), bunzip(diff, diff_size),
                   bunzip(extra, bsdiff_output.data() + bsdiff_output.size() - extra), new_content.size());
  // Each known format returns from its case, so only a value outside the enumeration gets to the
  // failure below.
  switch (format) {
    case patch_format_t::bsdiff40: return triples_patch(records, old_content, new_content);
    case patch_format_t::bsdiff30: return pairs_patch("BSDIFF30", records, new_content.size());
    case patch_format_t::qsufdiff: return pairs_patch("QSUFDIFF", records, new_content.size());
  }
  fail("unknown patch format");
}

void make_patch(const fs::path& old_file, const fs::path& new_file, const fs::path& patch_file,
                patch_format_t format) {
  fs::create_directories(patch_file.parent_path());
  // bsdiff writes to a neighbour of the final patch, which is removed once it has been read and
  // before the patch itself is written.
  const fs::path raw = patch_file.string() + ".bz";
  // The array owns the strings whose pointers go into argv, so it has to live until the process
  // has been started. The arguments are passed without a shell, and spaces in paths need no
  // quoting.
  const std::string args[] = {"bsdiff", old_file.string(), new_file.string(), raw.string()};
  char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                  const_cast<char*>(args[2].c_str()), const_cast<char*>(args[3].c_str()), nullptr};
  pid_t pid = 0;
  // The program is searched for in PATH. posix_spawnp returns its error number instead of setting
  // errno.
  if (posix_spawnp(&pid, "bsdiff", nullptr, nullptr, argv, environ) != 0) fail("cannot run bsdiff");
  int status = 0;
  // A signal may interrupt the wait while bsdiff is still running, so that case just waits again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("cannot wait for bsdiff");
  }
  // A process ended by a signal has no exit status, hence the test of WIFEXITED before the status
  // is looked at.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("bsdiff failed", new_file);

  const auto content = [](const fs::path& path) {
    std::vector<char> bytes;
    common::file2vector(path.string().c_str(), bytes);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string bsdiff_output = content(raw);
  fs::remove(raw);
  write_file(patch_file, relay_bsdiff_patch(bsdiff_output, content(old_file), content(new_file), format));
}

void build_zone(const zone_t& zone, const fs::path& root, const key_t& key) {
  fs::create_directories(root);
  document_t versions("versions");
  for (const auto& v : zone.versions) {
    check_zone_folder_name(v.name);
    const fs::path version_dir = root / v.name;
    // File name below the zone root to the hash of its final bytes.
    std::map<std::string, std::string> version_hashes;
    // Outer key is the group, inner key the document's name below the zone root, value its hash.
    std::map<std::string, std::map<std::string, std::string>> group_hashes;

    for (const auto& c : v.components) {
      check_zone_folder_name(c.name);
      const fs::path component_dir = version_dir / c.name;
      // The documents of a component in a group are listed in that group's revision file, those of
      // other components directly in the version's element of versions.xml.
      auto& hashes = c.group.empty() ? version_hashes : group_hashes[c.group];
      const revision_index_t index(c);
      document_t revisions("revisions");
      for (const auto& r : c.revisions) {
        document_t revision("revision");
        add_files(revision.top(), component_dir / text_of(r.number), r.files, &index);
        hashes[repo_layout::revision_xml("", v.name, c.name, r.number)] =
            revision.save(component_dir / text_of(r.number) / "revision.xml", key);
        // Only the number is listed here. The hash of revision.xml went into the map above and is
        // published from there.
        revisions.add(revisions.top(), "revision", {{"name", text_of(r.number)}});
      }
      add_files(revisions.top(), component_dir, c.common_files, &index);
      hashes[repo_layout::revisions_xml("", v.name, c.name)] = revisions.save(component_dir / "revisions.xml", key);
    }

    // Groups without a timestamp of their own follow the version's, when it
    // is a number (tests also build zones with broken timestamps).
    uint64_t default_ts = 1;
    // Only digits, and at most 19 of them, get to stoull: the largest such number,
    // 9999999999999999999, still fits into 64 bits, so the call cannot throw. Other timestamps
    // leave the default at 1.
    if (!v.timestamp.empty() && v.timestamp.find_first_not_of("0123456789") == std::string::npos &&
        v.timestamp.size() < 20) {
      default_ts = std::stoull(v.timestamp);
    }
    // Starts with the timestamps set for groups; emplace then adds the groups that only components
    // mention and does not overwrite an entry that exists.
    std::map<std::string, uint64_t> group_ts = v.groups;
    for (const auto& c : v.components)
      if (!c.group.empty()) group_ts.emplace(c.group, default_ts);
    for (const auto& g : group_ts) {
      check_zone_folder_name(g.first);
      document_t group("revision");
      group.add(group.top(), "timestamp", {{"value", text_of(g.second)}});
      // A group with a timestamp but no component gets an empty map here, and so a document with
      // nothing but its timestamp.
      for (const auto& h : group_hashes[g.first]) group.add(group.top(), "xml", {{"name", h.first}, {"hash", h.second}});
      // The returned hash is not used: no other document lists the group's file, which stands on
      // its own signature and timestamp.
      group.save(version_dir / (g.first + "-revision.xml"), key);
    }

    document_t products("products");
    for (const auto& c : v.components) {
      common::xml_attr_vec_t attributes{{"name", c.name}, {"priority", std::to_string(c.priority)}};
      if (!c.group.empty()) attributes.emplace_back("group", c.group);
      products.add(products.top(), "component", attributes);
    }
    // Priority and group stand once in the component elements above; a product refers to its
    // components by name alone.
    for (const auto& p : v.products) {
      xmlNodePtr product = products.add(products.top(), "product", {{"name", p.name}});
      for (const auto& name : p.components) products.add(product, "component", {{"name", name}});
    }
    add_files(products.top(), version_dir, v.files, nullptr);
    version_hashes[v.name + "/products.xml"] = products.save(version_dir / "products.xml", key);

    if (!v.metafile_products.empty()) {
      const fs::path path = version_dir / "metafile.xml";
      // The products are inserted as raw markup, so they must be well-formed XML already. The hash
      // is taken after signing, from the final file.
      write_signed(path, "<metainfo>" + v.metafile_products + "</metainfo>", key);
      version_hashes[v.name + "/metafile.xml"] = file_hash(path);
    }

    xmlNodePtr version = versions.add(versions.top(), "version", {{"name", v.name}});
    if (!v.timestamp.empty()) versions.add(version, "timestamp", {{"value", v.timestamp}});
    for (const auto& p : v.products) versions.add(version, "product", {{"name", p.name}});
    // version_hashes is complete only now, after the components, products.xml and metafile.xml
    // have been saved.
    for (const auto& h : version_hashes) versions.add(version, "xml", {{"name", h.first}, {"hash", h.second}});
  }
  add_files(versions.top(), root, zone.files, nullptr);
  // Saved last, because it carries the hashes collected from the documents of every version.
  versions.save(root / "versions.xml", key);
}

}  // namespace zone_builder
