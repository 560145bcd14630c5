/*
 * Makes, stores and loads private keys and derives the public key text from them. A new key is
 * drawn from the random source until it fits the curve's group order, and a loaded key is accepted
 * only if a public key can be made from it. Failures are thrown as tagged errors that carry a path
 * or a description, not key words.
 */
#include "tools/signing-key.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/gost-curve.hpp"
#include "common/utilities.hpp"
#include "common/word-text.hpp"

namespace signing {

namespace {

struct key_file_error : virtual common::exception_base {};

// Fills the whole buffer or throws. A read may return fewer bytes than asked for, so the loop goes
// on from the filled part; an interrupted read is repeated, and an end of file counts as a
// failure.
void read_random(const char* source, void* out, size_t length) {
  const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(source) << common::tag_errno_code(errno)
                                                  << common::tag_error_desc_c("cannot open the random source"));
  }
  size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::read(fd, static_cast<char*>(out) + filled, length - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(source)
                                                    << common::tag_error_desc_c("cannot read the random source"));
    }
    filled += size_t(n);
  }
  ::close(fd);
}

}  // namespace

// The caller's key is written only after both checks have passed, so it is unchanged when this
// throws.
void read_private_key(const char* path, uint32_t key[8]) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  size_t length = bytes.size();
  while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
  uint32_t words[8];
  const bool ok = common::detail::parse_word_text(bytes.data(), length, words);
  // Wiped before the result is looked at, so that the file's text is cleared on the error path
  // too.
  explicit_bzero(bytes.data(), bytes.size());
  if (!ok) {
    BOOST_THROW_EXCEPTION(key_file_error() << common::tag_path(path)
                                           << common::tag_error_desc_c(
                                                  "not a private key file (64 hexadecimal digits expected)"));
  }
  // A key of zero modulo q would sign without complaint, and no public key
  // would ever accept its signatures.
  uint32_t qx[8], qy[8];
  const bool usable = gost_make_public_key(words, qx, qy) == 0;
  if (usable) std::memcpy(key, words, sizeof words);
  explicit_bzero(words, sizeof words);
  if (!usable) {
    BOOST_THROW_EXCEPTION(key_file_error() << common::tag_path(path)
                                           << common::tag_error_desc_c(
                                                  "the private key is zero modulo the group order"));
  }
}

void write_private_key(const char* path, const uint32_t key[8]) {
  std::string text;
  common::array2stream(key, text);
  text += '\n';
  // O_EXCL makes the call fail when the path exists, so the unlink below can only remove a file
  // created here.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(path) << common::tag_errno_code(errno)
                                                  << common::tag_error_desc_c("cannot create the key file"));
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_errno = errno;
  explicit_bzero(&text[0], text.size());
  // The close runs here only after a full write; after a short one the next line closes the
  // descriptor, so it is closed once either way.
  if (n != ssize_t(text.size()) || ::close(fd) != 0) {
    if (n != ssize_t(text.size())) ::close(fd);
    ::unlink(path);
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(path) << common::tag_errno_code(write_errno)
                                                  << common::tag_error_desc_c("cannot write the key file"));
  }
}

void generate_private_key(uint32_t key[8]) {
  common::BIGINT d;
  for (;;) {
    read_random("/dev/urandom", key, 8 * sizeof(uint32_t));
    // Values outside 1 .. q - 1 are drawn again rather than reduced modulo q, which would make
    // some keys likelier than others.
    gost_words_to_bigint(key, d);
    if (!d.is_zero() && d < g_curve_q) break;
  }
  d.set_int(0);
}

std::string public_key_text(const uint32_t key[8]) {
  uint32_t qx[8], qy[8];
  if (gost_make_public_key(key, qx, qy) != 0) {
    BOOST_THROW_EXCEPTION(key_file_error()
                          << common::tag_error_desc_c("the private key is zero modulo the group order"));
  }
  std::string text;
  common::array2stream(qx, text);
  common::array2stream(qy, text);
  return text;
}

}  // namespace signing
