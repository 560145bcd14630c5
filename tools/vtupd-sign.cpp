// vtupd-sign: the signing tool of script and zone authors.
//
//   vtupd-sign keygen --key NEW-KEY-FILE
//   vtupd-sign public-key --key KEY-FILE
//   vtupd-sign sign-script --key KEY-FILE SCRIPT...
//   vtupd-sign signature --key KEY-FILE FILE
//   vtupd-sign sign-zone --key KEY-FILE ZONE-XML...
//
// The private key comes only from the named file and is never printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/sign.hpp"
#include "tools/signing-key.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace {

const char usage[] =
    "usage:\n"
    "  vtupd-sign keygen --key NEW-KEY-FILE\n"
    "      makes a key pair: writes the private key to a new file (mode 0600)\n"
    "      and prints the public key, the value of VTUPD_SIGN_PUBLIC_KEY\n"
    "  vtupd-sign public-key --key KEY-FILE\n"
    "      prints the public key of a private key\n"
    "  vtupd-sign sign-script --key KEY-FILE SCRIPT...\n"
    "      signs each script in place: appends a signature trailer, or renews it\n"
    "  vtupd-sign signature --key KEY-FILE FILE\n"
    "      prints the signature text of the file's bytes (for a zone document's sign element)\n"
    "  vtupd-sign sign-zone --key KEY-FILE ZONE-XML...\n"
    "      signs each zone XML document in place (its sign element is created or replaced)\n";

class key_guard_t {
 public:
  uint32_t words[8] = {};
  ~key_guard_t() { explicit_bzero(words, sizeof words); }
};

int run(const std::string& command, const std::string& key_path, const std::vector<std::string>& files) {
  key_guard_t key;
  if (command == "keygen") {
    if (!files.empty()) return -1;
    signing::generate_private_key(key.words);
    signing::write_private_key(key_path.c_str(), key.words);
    std::cout << signing::public_key_text(key.words) << "\n";
    return 0;
  }
  if (command == "public-key") {
    if (!files.empty()) return -1;
    signing::read_private_key(key_path.c_str(), key.words);
    std::cout << signing::public_key_text(key.words) << "\n";
    return 0;
  }
  if (command == "sign-script") {
    if (files.empty()) return -1;
    signing::read_private_key(key_path.c_str(), key.words);
    for (const std::string& file : files) sign_script_file(file, key.words);
    return 0;
  }
  if (command == "sign-zone") {
    if (files.empty()) return -1;
    signing::read_private_key(key_path.c_str(), key.words);
    struct zone_key_t {
      zone_builder::key_t words;
      ~zone_key_t() { words.fill(0); }
    } zone_key;
    std::copy(std::begin(key.words), std::end(key.words), zone_key.words.begin());
    for (const std::string& file : files) zone_builder::sign_zone_file(file, zone_key.words);
    return 0;
  }
  if (command == "signature") {
    if (files.size() != 1) return -1;
    signing::read_private_key(key_path.c_str(), key.words);
    std::vector<char> bytes;
    common::file2vector(files[0].c_str(), bytes);
    std::cout << common::make_sign(bytes.data(), bytes.size(), key.words) << "\n";
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::cout << usage;
    return 0;
  }
  std::string key_path;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      key_path = argv[++i];
    } else if (arg.compare(0, 6, "--key=") == 0) {
      key_path = arg.substr(6);
    } else {
      files.push_back(arg);
    }
  }
  if (key_path.empty()) {
    std::cerr << "vtupd-sign: --key FILE is required\n" << usage;
    return 2;
  }
  try {
    const int rc = run(command, key_path, files);
    if (rc < 0) {
      std::cerr << "vtupd-sign: bad command line\n" << usage;
      return 2;
    }
    return rc;
  } catch (...) {
    std::cerr << "vtupd-sign: " << common::current_diagnostic_text() << "\n";
    return 1;
  }
}
