// vtupd-sign: the signing tool of script and zone authors.
//
//   vtupd-sign keygen --key NEW-KEY-FILE
//   vtupd-sign public-key --key KEY-FILE
//   vtupd-sign sign-script --key KEY-FILE SCRIPT...
//   vtupd-sign signature --key KEY-FILE FILE
//   vtupd-sign sign-zone --key KEY-FILE ZONE-XML...
//
// The private key comes only from the named file and is never printed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/sign.hpp"
#include "tools/signing-key.hpp"
#include "engine/zone-xml/zone-xml.hpp"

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

// Holds the private key for one run. The destructor wipes it both on a normal return and when an
// exception unwinds the stack, and explicit_bzero is a clear that the compiler may not drop as a
// useless store to dying memory.
class key_guard_t {
 public:
  uint32_t words[8] = {};
  ~key_guard_t() { explicit_bzero(words, sizeof words); }
};

// An input the tool refuses; tag_error_desc says why.
struct refused_error : virtual common::exception_base {};

// Never returns: the exception leaves run and ends in main's handler, which prints the reason and
// exits with 1.
[[noreturn]] void refuse(const std::string& reason) {
  BOOST_THROW_EXCEPTION(refused_error() << common::tag_error_desc(reason));
}

// Must stay in step with the branches of run. A name that is only here falls through to run's
// final -1, and a name that only run knows is turned away by main as unknown.
const char* const k_commands[] = {"keygen", "public-key", "sign-script", "signature", "sign-zone"};

bool is_command(const std::string& name) {
  return std::find(std::begin(k_commands), std::end(k_commands), name) != std::end(k_commands);
}

// A script the program would refuse to run stays unsigned: the program reads
// a regular file of at most SCRIPT_FILE_MAX_SIZE bytes, trailer included.
void check_script_to_sign(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(file) << common::tag_errno_code(errno)
                                                  << common::tag_error_desc_c("cannot read the script"));
  }
  if (!S_ISREG(st.st_mode)) refuse(file + ": not a regular file");
  // The size to judge is the one after signing. A script without a trailer grows by
  // SCRIPT_SIGN_TRAILER_LENGTH, while one that has a trailer gets it renewed and keeps its size.
  // So an unsigned script of exactly SCRIPT_FILE_MAX_SIZE bytes is refused and a signed one of
  // that size passes. A file already above the limit is not searched for a trailer.
  uint64_t signed_size = uint64_t(st.st_size);
  if (signed_size <= SCRIPT_FILE_MAX_SIZE) {
    std::string sign;
    if (get_script_sign_pos(file.c_str(), sign) < 0) signed_size += SCRIPT_SIGN_TRAILER_LENGTH;
  }
  if (signed_size > SCRIPT_FILE_MAX_SIZE) {
    refuse(file + ": the signed script would be " + std::to_string(signed_size) + " bytes, above the " +
           std::to_string(SCRIPT_FILE_MAX_SIZE) + " bytes that vtupdater runs");
  }
}

// Carries out one command. It returns 0 when done and -1 when the number of files does not fit the
// command, which main answers with the usage text; other failures leave as exceptions.
int run(const std::string& command, const std::string& key_path, const std::vector<std::string>& files) {
  key_guard_t key;
  if (command == "keygen") {
    if (!files.empty()) return -1;
    signing::generate_private_key(key.words);
    // The key is stored before its public half is printed, so a failed write that throws does not
    // leave the user with a public key whose private key is lost.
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
    // Every file is checked before any is signed: a refusal changes nothing.
    for (const std::string& file : files) check_script_to_sign(file);
    signing::read_private_key(key_path.c_str(), key.words);
    for (const std::string& file : files) sign_script_file(file, key.words);
    return 0;
  }
  if (command == "sign-zone") {
    if (files.empty()) return -1;
    // All documents are loaded and checked before the key is read and the first one is saved. If
    // the third of three is refused, the first two are still unchanged on disk.
    std::vector<std::unique_ptr<zone_xml_t>> docs;
    for (const std::string& file : files) {
      docs.push_back(std::make_unique<zone_xml_t>(boost::filesystem::path(file), false));
      // A null result means that nothing stands in the way of a signature; otherwise the text is
      // the phrase that completes the message.
      if (const char* why = docs.back()->why_never_verifies()) {
        refuse(file + ": the document has " + std::string(why) + ", so no signature of it can verify");
      }
    }
    signing::read_private_key(key_path.c_str(), key.words);
    for (size_t i = 0; i < files.size(); ++i) {
      docs[i]->sign_itself(key.words);
      docs[i]->save_to_file(files[i].c_str());
    }
    return 0;
  }
  if (command == "signature") {
    if (files.size() != 1) return -1;
    signing::read_private_key(key_path.c_str(), key.words);
    std::vector<char> bytes;
    common::file2vector(files[0].c_str(), bytes);
    // Signs the bytes just as they were read and leaves the file alone; the caller places the
    // printed text.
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
  if (!is_command(command)) {
    std::cerr << "vtupd-sign: unknown command '" << command << "'\n" << usage;
    return 2;
  }
  std::string key_path;
  std::vector<std::string> files;
  // The last key option wins, and whatever is not a key option counts as a file name. A "--key" at
  // the very end has no value and so lands among the files, which normally leads to the message
  // that the key is required.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      key_path = argv[++i];
    } else if (arg.compare(0, 6, "--key=") == 0) {
      // The prefix "--key=" is six characters long. With nothing after it the path stays empty and
      // is reported below as missing.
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
    // Exit codes: 0 for success, 1 for a command that failed with an exception, 2 for a wrong
    // command line.
    const int rc = run(command, key_path, files);
    if (rc < 0) {
      std::cerr << "vtupd-sign: bad command line\n" << usage;
      return 2;
    }
    return rc;
  } catch (...) {
    std::cerr << "vtupd-sign: " << common::current_error_reason() << "\n";
    return 1;
  }
}
