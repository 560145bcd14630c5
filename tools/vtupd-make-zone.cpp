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
// Sizes and hashes are computed and every document is signed, bottom-up.
#include <cstring>
#include <fstream>
#include <iostream>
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
// What a zone file may hold here: it is read into memory whole.
const uint64_t k_max_file_size = 1u << 30;

namespace fs = boost::filesystem;

std::string read_whole(const fs::path& path, uint64_t max_size) {
  std::vector<char> bytes;
  common::regular_file2vector(path.string().c_str(), bytes, max_size);
  return std::string(bytes.begin(), bytes.end());
}

std::string signed_script(const fs::path& path, const zone_builder::key_t& key) {
  const std::string body = read_whole(path, k_max_script_size);
  return body + "--sign=" + common::make_sign(body, key.data());
}

// A name in the zone: relative, elements joined with "/", none of them
// empty, "." or "..", so that it stays below the zone folder. Names become
// XPath string literals and attribute values: no quotes, no ";".
bool is_zone_name(const std::string& name) {
  if (name.empty() || name.find_first_of("\"';\\") != std::string::npos) return false;
  std::istringstream elements(name);
  std::string element;
  size_t count = 0;
  while (std::getline(elements, element, '/')) {
    if (element.empty() || element == "." || element == "..") return false;
    ++count;
  }
  return count > 0 && name.back() != '/';
}

// A version, product, component or group name: one element.
bool is_plain_name(const std::string& name) { return is_zone_name(name) && name.find('/') == std::string::npos; }

uint64_t number_of(const std::string& text, const std::string& what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    throw std::runtime_error(what + " is not a number: " + text);
  }
  return std::stoull(text);
}

// The zone of a description file; a wrong line throws its number and fault.
zone_builder::zone_t read_description(const fs::path& path, const zone_builder::key_t& key) {
  std::ifstream in(path.string());
  if (!in) throw std::runtime_error("cannot read " + path.string());
  const fs::path base = path.parent_path();
  zone_builder::zone_t zone;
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
      if (what == "version") {
        need(w.size() == 3 && is_plain_name(w[1]), "version NAME TIMESTAMP");
        number_of(w[2], "the timestamp");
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
      } else if (what == "component") {
        need(w.size() >= 2 && w.size() <= 4 && is_plain_name(w[1]), "component NAME [GROUP [PRIORITY]]");
        const std::string group = w.size() > 2 ? w[2] : "";
        need(group.empty() || is_plain_name(group), "a plain group name");
        const uint64_t priority = w.size() > 3 ? number_of(w[3], "the priority") : 0;
        need(priority <= 1000000, "a priority up to 1000000");
        component = &version->add_component(w[1], group, static_cast<int>(priority));
        revision = nullptr;
      } else if (what == "group") {
        need(w.size() == 3 && is_plain_name(w[1]), "group NAME TIMESTAMP");
        version->groups[w[1]] = number_of(w[2], "the timestamp");
      } else if (what == "revision") {
        need(w.size() == 2 && component != nullptr, "revision NUMBER after a component line");
        revision = &component->add_revision(number_of(w[1], "the revision"));
      } else if (what == "file") {
        need(w.size() >= 3 && revision != nullptr, "file NAME SOURCE [FLAG...] after a revision");
        if (!is_zone_name(w[1]) || w[1] == "script.lua") {
          throw std::runtime_error("not a name for a zone file: " + w[1]);
        }
        zone_builder::file_t file(w[1], read_whole(base / w[2], k_max_file_size));
        for (size_t i = 3; i < w.size(); ++i) {
          if (w[i] == "packed") file.packed = true;
          else if (w[i] == "optional") file.optional = true;
          else if (w[i].compare(0, 11, "patch-from=") == 0)
            file.patch_from.push_back(number_of(w[i].substr(11), "the base revision"));
          else throw std::runtime_error("unknown file flag " + w[i]);
        }
        revision->files.push_back(std::move(file));
      } else if (what == "script") {
        need(w.size() == 2 && revision != nullptr, "script FILE after a revision");
        revision->files.push_back({"script.lua", signed_script(base / w[1], key)});
      } else {
        throw std::runtime_error("unknown statement " + what);
      }
    } catch (const std::exception& e) {
      std::string reason = common::error_description(e);
      if (const std::string* file = common::get_tag<common::tag_path>(e)) reason += ": " + *file;
      throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": " + reason);
    }
  }
  if (zone.versions.empty()) throw std::runtime_error(path.string() + ": no version");
  return zone;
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
  std::string revision = "1";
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
  if (key_path.empty() || script_path.empty() == description.empty() || rest.size() != 1 ||
      (revision != "1" && revision != "2")) {
    std::cerr << usage;
    return 2;
  }
  try {
    key_guard_t key;
    signing::read_private_key(key_path.c_str(), key.words.data());
    if (!description.empty()) {
      zone_builder::build_zone(read_description(description, key.words), rest[0], key.words);
      std::cout << "zone of " << description << " written to " << rest[0] << "\n";
      return 0;
    }
    std::vector<char> bytes;
    common::regular_file2vector(script_path.c_str(), bytes, k_max_script_size);
    const std::string body(bytes.begin(), bytes.end());
    const std::string script = body + "--sign=" + common::make_sign(body, key.words.data());
    zone_builder::build_zone(sample_zone::make(std::stoull(revision), script), rest[0], key.words);
    std::cout << "sample zone with revision " << revision << " of \"hello\" written to " << rest[0] << "\n";
    return 0;
  } catch (const std::runtime_error& e) {
    std::cerr << "vtupd-make-zone: " << e.what() << "\n";
    return 1;
  } catch (...) {
    std::cerr << "vtupd-make-zone: " << common::current_diagnostic_text() << "\n";
    return 1;
  }
}
