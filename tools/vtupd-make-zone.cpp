// vtupd-make-zone: writes a signed update zone, the sample zone that the
// example host syncs or one that a description file names.
//
//   vtupd-make-zone --key KEY-FILE --script INSTALL-SCRIPT [--revision 1|2] ZONE-DIR
//   vtupd-make-zone --key KEY-FILE --describe DESCRIPTION ZONE-DIR
//
// The sample zone (see tools/sample-zone/sample-zone.hpp) offers revision 1
// of the component "hello", or revisions 1 and 2 with --revision 2. The
// install script is signed with the private key of the key file and stored
// as the revisions' script piece; every zone document is signed with the
// same key. Building revision 2 into the folder of a revision-1 zone turns it
// into the newer zone.
//
// A description file names a zone of one's own, one statement a line ("#"
// starts a comment; paths are relative to the description's folder):
//
//   version 12 1000                     the version and its timestamp
//   product suite hello                 a product and its components
//   component hello base                a component, its group, its priority
//   group base 1000                     a group's timestamp (default: the version's)
//   revision 1                          a revision of the last component
//   file common/bin/hello build/hello   a file of that revision: its name in the
//                                       zone and the file to store; then any of
//                                       "packed", "optional", "patch-from=R"
//   script install.lua                  the revision's install script, signed
//
// A name is refused as the engine refuses it (engine/zone-xml/zone-names.hpp:
// relative, below common/ or a single element, no control character, no
// name the repository keeps for itself), and so is a file line whose name
// the engine would take for an install script, which a script line gives.
// Sizes and hashes are computed and every document is signed, bottom-up.
// Patches are stored LZMA-packed, and a patch that would not be smaller
// than the file's stored form is left out: the file is then fetched whole.
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/sign.hpp"
#include "tools/sample-zone/sample-zone.hpp"
#include "tools/signing-key.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "engine/zone-xml/zone-names.hpp"

namespace {

const char usage[] =
    "usage: vtupd-make-zone --key KEY-FILE --script INSTALL-SCRIPT [--revision 1|2] ZONE-DIR\n"
    "       vtupd-make-zone --key KEY-FILE --describe DESCRIPTION ZONE-DIR\n"
    "  writes the sample zone of the example host into ZONE-DIR (created when missing):\n"
    "  product \"suite\" of version \"12\" with the component \"hello\" up to the revision\n"
    "  (default 1), its install script and every zone document signed with the key;\n"
    "  or the zone that the description file names (statements version, product,\n"
    "  component, group, revision, file and script; see the README)\n";

// Install scripts are small; a larger file is not one.
const uint64_t k_max_script_size = 16u << 20;
// The size field of a file tag is 32 bits wide.
const uint64_t k_max_file_size = 0xffffffffu;

namespace fs = boost::filesystem;

std::string read_whole(const fs::path& path, uint64_t max_size) {
  std::vector<char> bytes;
  common::regular_file2vector(path.string().c_str(), bytes, max_size);
  return std::string(bytes.begin(), bytes.end());
}

std::string signed_script(const std::string& body, const zone_builder::key_t& key) {
  return body + "--sign=" + common::make_sign(body, key.data());
}

// A version, product, component or group name: one element, as a host
// takes a folder's name from a zone.
bool is_plain_name(const std::string& name) { return zone_folder_name_fault(name) == nullptr; }

// A revision file's name as the engine takes it from a zone; a name that
// the engine would take for an install script only a script line gives,
// since only that is signed.
void check_file_name(const std::string& name) {
  const char* fault = zone_name_fault(name, zone_name_use_t::revision_file);
  if (!fault && is_script_name(name)) {
    fault = "a name ending in script.lua is an install script: give it with a script line";
  }
  if (fault) throw std::runtime_error("not a name for a zone file: " + printable_name(name) + " (" + fault + ")");
}

uint64_t number_of(const std::string& text, const std::string& what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    throw std::runtime_error(what + " is not a number: " + text);
  }
  return std::stoull(text);
}

// A fault of the description, told with the line it is on.
struct description_error_t : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const fs::path& path, int line, const std::string& fault) {
  throw description_error_t(path.string() + ":" + std::to_string(line) + ": " + fault);
}

// What the lines of a description declare, kept to check the zone as a
// whole once every line is read: a product may name a component declared
// after it, a patch a revision that follows. The names of each version's
// components and of each revision's files are kept too: a description of
// many is checked in time that grows with it, not with its square.
struct declared_t {
  struct product_line_t {
    int line;
    const zone_builder::version_t* version;
    size_t product;  // an index: the products are a vector
  };
  struct component_line_t {
    int line;
    const zone_builder::component_t* component;
  };
  struct patch_line_t {
    int line;
    const zone_builder::component_t* component;
    std::string file;
    uint64_t base;
  };
  std::vector<product_line_t> products;
  std::vector<component_line_t> components;
  std::vector<patch_line_t> patches;
  std::map<const zone_builder::version_t*, std::set<std::string>> component_names;
  std::map<const zone_builder::revision_t*, std::set<std::string>> file_names;

  bool has_file(const zone_builder::revision_t& r, const std::string& name) const {
    const auto it = file_names.find(&r);
    return it != file_names.end() && it->second.count(name) != 0;
  }
};

const zone_builder::revision_t* find_revision(const zone_builder::component_t& c, uint64_t number) {
  for (const auto& r : c.revisions)
    if (r.number == number) return &r;
  return nullptr;
}

// Refuses a zone that no host could install from: a product naming a
// component that no line declares, a component without a revision, a patch
// from a file that its base revision lacks.
void check_declared(const fs::path& path, const declared_t& declared) {
  for (const auto& p : declared.products) {
    const zone_builder::product_t& product = p.version->products[p.product];
    const auto known = declared.component_names.find(p.version);
    for (const auto& name : product.components) {
      if (known == declared.component_names.end() || known->second.count(name) == 0) {
        refuse(path, p.line, "product " + product.name + " names a component never declared: " + name);
      }
    }
  }
  for (const auto& c : declared.components) {
    if (c.component->revisions.empty()) refuse(path, c.line, "component " + c.component->name + " has no revision");
  }
  for (const auto& p : declared.patches) {
    const zone_builder::revision_t* base = find_revision(*p.component, p.base);
    const std::string revision = "revision " + std::to_string(p.base) + " of " + p.component->name;
    if (!base) refuse(path, p.line, "patch-from=" + std::to_string(p.base) + ": no " + revision);
    if (!declared.has_file(*base, p.file)) {
      refuse(path, p.line, "patch-from=" + std::to_string(p.base) + ": " + revision + " has no file " + p.file);
    }
  }
}

// The zone of a description file; a wrong line throws its number and fault.
zone_builder::zone_t read_description(const fs::path& path, const zone_builder::key_t& key) {
  std::ifstream in(path.string());
  if (!in) throw description_error_t("cannot read " + path.string());
  const fs::path base = path.parent_path();
  zone_builder::zone_t zone;
  declared_t declared;
  zone_builder::version_t* version = nullptr;
  zone_builder::component_t* component = nullptr;
  zone_builder::revision_t* revision = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    try {
      line = line.substr(0, line.find('#'));
      std::istringstream fields(line);
      std::vector<std::string> w;
      for (std::string word; fields >> word;) w.push_back(word);
      if (w.empty()) continue;
      const std::string& what = w[0];
      auto need = [&](bool ok, const char* form) {
        if (!ok) throw std::runtime_error(std::string("expected ") + form);
      };
      // A file named by the description, relative to its folder.
      auto named = [&](const std::string& name, uint64_t max_size) {
        const fs::path source = base / name;
        boost::system::error_code ec;
        if (!fs::is_regular_file(source, ec)) {
          throw std::runtime_error("no file " + name + (fs::exists(source, ec) ? " (not a regular file)" : ""));
        }
        if (fs::file_size(source) > max_size) {
          throw std::runtime_error("file " + name + " is larger than " + std::to_string(max_size) + " bytes");
        }
        return source;
      };
      if (what == "version") {
        need(w.size() == 3 && is_plain_name(w[1]), "version NAME TIMESTAMP");
        number_of(w[2], "the timestamp");
        for (const auto& v : zone.versions)
          if (v.name == w[1]) throw std::runtime_error("version " + w[1] + " is declared twice");
        version = &zone.add_version(w[1], w[2]);
        component = nullptr;
        revision = nullptr;
        continue;
      }
      need(version != nullptr, "a version line first");
      if (what == "product") {
        need(w.size() >= 3, "product NAME COMPONENT...");
        for (size_t i = 1; i < w.size(); ++i) need(is_plain_name(w[i]), "plain names");
        version->products.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
        declared.products.push_back({number, version, version->products.size() - 1});
      } else if (what == "component") {
        need(w.size() >= 2 && w.size() <= 4 && is_plain_name(w[1]), "component NAME [GROUP [PRIORITY]]");
        const std::string group = w.size() > 2 ? w[2] : "";
        need(group.empty() || is_plain_name(group), "a plain group name");
        const uint64_t priority = w.size() > 3 ? number_of(w[3], "the priority") : 0;
        need(priority <= 1000000, "a priority up to 1000000");
        if (!declared.component_names[version].insert(w[1]).second) {
          throw std::runtime_error("component " + w[1] + " is declared twice");
        }
        component = &version->add_component(w[1], group, static_cast<int>(priority));
        declared.components.push_back({number, component});
        revision = nullptr;
      } else if (what == "group") {
        need(w.size() == 3 && is_plain_name(w[1]), "group NAME TIMESTAMP");
        version->groups[w[1]] = number_of(w[2], "the timestamp");
      } else if (what == "revision") {
        need(w.size() == 2 && component != nullptr, "revision NUMBER after a component line");
        const uint64_t n = number_of(w[1], "the revision");
        if (find_revision(*component, n)) {
          throw std::runtime_error("revision " + w[1] + " of " + component->name + " is declared twice");
        }
        revision = &component->add_revision(n);
      } else if (what == "file") {
        need(w.size() >= 3 && revision != nullptr, "file NAME SOURCE [FLAG...] after a revision");
        check_file_name(w[1]);
        if (declared.has_file(*revision, w[1])) {
          throw std::runtime_error("file " + w[1] + " is listed twice in the revision");
        }
        // Read when the zone is written, one file at a time.
        zone_builder::file_t file;
        file.name = w[1];
        file.source = named(w[2], k_max_file_size);
        for (size_t i = 3; i < w.size(); ++i) {
          if (w[i] == "packed") {
            file.packed = true;
          } else if (w[i] == "optional") {
            file.optional = true;
          } else if (w[i].compare(0, 11, "patch-from=") == 0) {
            file.patch_from.push_back(number_of(w[i].substr(11), "the base revision"));
            declared.patches.push_back({number, component, w[1], file.patch_from.back()});
          } else {
            throw std::runtime_error("unknown file flag " + w[i]);
          }
        }
        declared.file_names[revision].insert(file.name);
        revision->files.push_back(std::move(file));
      } else if (what == "script") {
        need(w.size() == 2 && revision != nullptr, "script FILE after a revision");
        if (!declared.file_names[revision].insert("script.lua").second) {
          throw std::runtime_error("the revision has a script already");
        }
        const std::string script = read_whole(named(w[1], k_max_script_size), k_max_script_size);
        revision->files.push_back({"script.lua", signed_script(script, key)});
      } else {
        throw std::runtime_error("unknown statement " + what);
      }
    } catch (...) {
      refuse(path, number, common::current_error_reason());
    }
  }
  if (zone.versions.empty()) throw description_error_t(path.string() + ": no version");
  check_declared(path, declared);
  return zone;
}

// Patches travel LZMA-packed, and only where they are smaller than the
// file they stand in for.
void pack_patches(zone_builder::zone_t& zone) {
  for (auto& v : zone.versions)
    for (auto& c : v.components)
      for (auto& r : c.revisions)
        for (auto& f : r.files) {
          f.packed_patches = true;
          f.only_smaller_patches = true;
        }
}

struct key_guard_t {
  zone_builder::key_t words = {};
  ~key_guard_t() { explicit_bzero(words.data(), sizeof(uint32_t) * words.size()); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string key_path;
  std::string script_path;
  std::string description;
  std::string revision;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    } else if (arg == "--key" && has_value) {
      key_path = argv[++i];
    } else if (arg == "--script" && has_value) {
      script_path = argv[++i];
    } else if (arg == "--describe" && has_value) {
      description = argv[++i];
    } else if (arg == "--revision" && has_value) {
      revision = argv[++i];
    } else if (arg.compare(0, 2, "--") == 0) {
      std::cerr << "unknown option " << arg << "\n" << usage;
      return 2;
    } else {
      rest.push_back(arg);
    }
  }
  if (key_path.empty() || script_path.empty() == description.empty() || rest.size() != 1) {
    std::cerr << usage;
    return 2;
  }
  if (!description.empty() && !revision.empty()) {
    std::cerr << "vtupd-make-zone: --revision is for the sample zone: a description names its own revisions\n";
    return 2;
  }
  if (revision.empty()) revision = "1";
  if (description.empty() && revision != "1" && revision != "2") {
    // Each sample revision is a fixed set of files; "2" writes revisions 1
    // and 2, which serves a fresh install and an update alike.
    std::cerr << "vtupd-make-zone: --revision " << revision
              << ": the sample zone has revisions 1 and 2 only (--revision 2 writes both)\n";
    return 2;
  }
  try {
    key_guard_t key;
    signing::read_private_key(key_path.c_str(), key.words.data());
    if (!description.empty()) {
      zone_builder::zone_t zone = read_description(description, key.words);
      pack_patches(zone);
      zone_builder::build_zone(zone, rest[0], key.words);
      std::cout << "zone of " << description << " written to " << rest[0] << "\n";
      return 0;
    }
    std::vector<char> bytes;
    common::regular_file2vector(script_path.c_str(), bytes, k_max_script_size);
    zone_builder::zone_t zone =
        sample_zone::make(std::stoull(revision), signed_script(std::string(bytes.begin(), bytes.end()), key.words));
    pack_patches(zone);
    zone_builder::build_zone(zone, rest[0], key.words);
    std::cout << "sample zone with revision " << revision << " of \"hello\" written to " << rest[0] << "\n";
    return 0;
  } catch (...) {
    std::cerr << "vtupd-make-zone: " << common::current_error_reason() << "\n";
    return 1;
  }
}
