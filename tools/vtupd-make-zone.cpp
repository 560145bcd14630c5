// vtupd-make-zone: writes the sample update zone that the example host syncs.
//
//   vtupd-make-zone --key KEY-FILE --script INSTALL-SCRIPT [--revision 1|2] ZONE-DIR
//
// The zone (see tools/sample-zone/sample-zone.hpp) offers revision 1 of the
// component "hello", or revisions 1 and 2 with --revision 2. The install
// script is signed with the private key of the key file and stored as the
// revisions' script piece; every zone document is signed with the same key.
// Building revision 2 into the folder of a revision-1 zone turns it into the
// newer zone.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/sign.hpp"
#include "tools/sample-zone/sample-zone.hpp"
#include "tools/signing-key.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace {

const char usage[] =
    "usage: vtupd-make-zone --key KEY-FILE --script INSTALL-SCRIPT [--revision 1|2] ZONE-DIR\n"
    "  writes the sample zone of the example host into ZONE-DIR (created when missing):\n"
    "  product \"suite\" of version \"12\" with the component \"hello\" up to the revision\n"
    "  (default 1), its install script and every zone document signed with the key\n";

// Install scripts are small; a larger file is not one.
const uint64_t k_max_script_size = 16u << 20;

struct key_guard_t {
  zone_builder::key_t words = {};
  ~key_guard_t() { explicit_bzero(words.data(), sizeof(uint32_t) * words.size()); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string key_path;
  std::string script_path;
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
    } else if (arg == "--revision" && has_value) {
      revision = argv[++i];
    } else if (arg.compare(0, 2, "--") == 0) {
      std::cerr << "unknown option " << arg << "\n" << usage;
      return 2;
    } else {
      rest.push_back(arg);
    }
  }
  if (key_path.empty() || script_path.empty() || rest.size() != 1 || (revision != "1" && revision != "2")) {
    std::cerr << usage;
    return 2;
  }
  try {
    key_guard_t key;
    signing::read_private_key(key_path.c_str(), key.words.data());
    std::vector<char> bytes;
    common::regular_file2vector(script_path.c_str(), bytes, k_max_script_size);
    const std::string body(bytes.begin(), bytes.end());
    const std::string script = body + "--sign=" + common::make_sign(body, key.words.data());
    zone_builder::build_zone(sample_zone::make(std::stoull(revision), script), rest[0], key.words);
    std::cout << "sample zone with revision " << revision << " of \"hello\" written to " << rest[0] << "\n";
    return 0;
  } catch (...) {
    std::cerr << "vtupd-make-zone: " << common::current_diagnostic_text() << "\n";
    return 1;
  }
}
