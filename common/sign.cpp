/*
 * Makes and checks signatures over the digest of a byte buffer, and keeps a script's signature in
 * a trailer at its end. Signing and checking both hash through digest_of and agree on the text
 * order, r before s. The script functions find the trailer with get_script_sign and leave it out
 * of the signed bytes, so the signature never covers itself. Scripts are checked against the
 * built-in public key but signed with the key the caller gives. Passed checks go into one
 * mutex-guarded list shared by all callers.
 */
#include "common/sign.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/file-io.hpp"
#include "common/gost-hash.hpp"
#include "common/utilities.hpp"
#include "common/word-text.hpp"
#include "sign-key-table.hpp"

namespace {

const char sign_marker[] = "--sign=";

void digest_of(const void* data, size_t length, uint32_t digest[8]) {
  gost_hash_ctx_t ctx;
  gost_hash_init(&ctx);
  gost_hash_update(&ctx, data, length);
  gost_hash_final(&ctx, digest);
}

// The built-in key is the one nearly every check uses: its table of point
// sums, made when the program is built, halves the work of each check.
const gost_point_table_t& built_in_key_table() { return k_built_in_key_table; }

// The points (x, y) and (x, -y) of a curve share their x, so both coordinates must match before
// the built-in table may stand in for the key.
bool is_built_in_key(const uint32_t qx[8], const uint32_t qy[8]) {
  return std::memcmp(qx, g_sign_public_key.x, sizeof g_sign_public_key.x) == 0 &&
         std::memcmp(qy, g_sign_public_key.y, sizeof g_sign_public_key.y) == 0;
}

// A verdict depends on nothing but the digest, the signature and the key,
// so bytes met again (the global script, merged into every component's) are
// not checked again: their digest, computed anew each time, finds the pass.
// Only passes are kept, the last few of them.
class passed_checks_t {
 public:
  // Five parts of eight words each. The whole values are compared, not a hash of them, so two
  // different checks can't be confused.
  typedef std::array<uint32_t, 40> check_t;

  static check_t check_of(const uint32_t digest[8], const uint32_t r[8], const uint32_t s[8], const uint32_t qx[8],
                          const uint32_t qy[8]) {
    check_t check;
    uint32_t* out = check.data();
    // std::copy returns the end of what it wrote, so the parts land one after another: digest in
    // words 0 to 7, r from 8, s from 16, qx from 24 and qy from 32.
    for (const uint32_t* part : {digest, r, s, qx, qy}) out = std::copy(part, part + 8, out);
    return check;
  }
  bool contains(const check_t& check) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::find(passed_.begin(), passed_.end(), check) != passed_.end();
  }
  // Once the list is full it is overwritten as a ring: the 65th pass replaces entry 0, and after
  // entry 63 next_ returns to 0. Two threads that both missed the same check may both add it; the
  // duplicate only takes up a slot.
  void add(const check_t& check) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (passed_.size() < common::PASSED_SIGN_CHECKS_KEPT) {
      passed_.push_back(check);
    } else {
      passed_[next_] = check;
      next_ = (next_ + 1) % common::PASSED_SIGN_CHECKS_KEPT;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<check_t> passed_;
  size_t next_ = 0;
};

// Never destroyed: a check may run while the program's statics are.
passed_checks_t& passed_checks() {
  static passed_checks_t* const checks = new passed_checks_t;
  return *checks;
}

// Nonces come from the kernel's random source; a short read is retried.
void random_words(uint32_t words[8]) {
  unsigned char* out = reinterpret_cast<unsigned char*>(words);
  size_t filled = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path("/dev/urandom")
                                                  << common::tag_errno_code(errno)
                                                  << common::tag_error_desc_c("cannot open the random source"));
  }
  while (filled < 8 * sizeof(uint32_t)) {
    const ssize_t n = ::read(fd, out + filled, 8 * sizeof(uint32_t) - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path("/dev/urandom")
                                                    << common::tag_errno_code(err)
                                                    << common::tag_error_desc_c("cannot read the random source"));
    }
    filled += size_t(n);
  }
  ::close(fd);
}

// A nonce of 256 random bits taken modulo q would make the residues below
// 2^256 - q twice as likely as the others; drawing again until it lies in
// 1 .. q - 1 keeps every nonce equally likely.
bool valid_nonce(const uint32_t words[8]) {
  uint32_t any = 0;
  for (int i = 0; i < 8; ++i) any |= words[i];
  if (any == 0) return false;
  // Compares from the most significant word down, and the first word that differs decides. If none
  // differs the number equals q, which is out of range.
  for (int i = 7; i >= 0; --i) {
    if (words[i] != curve_params.q[i]) return words[i] < curve_params.q[i];
  }
  return false;
}

}  // namespace

namespace common {

std::string make_sign(const void* data, size_t length, const uint32_t private_key[8]) {
  uint32_t digest[8];
  digest_of(data, length, digest);
  uint32_t r[8], s[8], nonce[8];
  // A nonzero result from gost_sign rejects the nonce, so the whole attempt is repeated with a new
  // one.
  do {
    do {
      random_words(nonce);
    } while (!valid_nonce(nonce));
  } while (gost_sign(private_key, nonce, digest, r, s) != 0);
  // Together with the digest and the signature, the nonce is enough to compute the private key, so
  // it must not linger on the stack.
  explicit_bzero(nonce, sizeof nonce);  // not elided like a memset before the end of its life
  std::string text;
  text.reserve(SIGNATURE_TEXT_LENGTH);
  array2stream(r, text);
  array2stream(s, text);
  return text;
}

std::string make_sign(const std::string& data, const uint32_t private_key[8]) {
  return make_sign(data.data(), data.size(), private_key);
}

bool check_sign(const void* data, size_t length, const std::string& sign, const uint32_t qx[8],
                const uint32_t qy[8]) {
  // Must come before the substr calls: it ensures that each half has its full 64 characters.
  if (sign.size() != SIGNATURE_TEXT_LENGTH) return false;
  uint32_t r[8], s[8];
  stream2array(r, sign.substr(0, 64));
  stream2array(s, sign.substr(64, 64));
  uint32_t digest[8];
  digest_of(data, length, digest);
  // The key is part of the entry, so a pass under one public key never counts for another.
  const passed_checks_t::check_t check = passed_checks_t::check_of(digest, r, s, qx, qy);
  if (passed_checks().contains(check)) return true;
  // Both verifiers report success as 0. A failure is not remembered, so the same bad signature
  // costs the full work each time.
  const bool passed = is_built_in_key(qx, qy) ? gost_verify_with_table(digest, r, s, &built_in_key_table()) == 0
                                              : gost_verify(digest, r, s, qx, qy) == 0;
  if (passed) passed_checks().add(check);
  return passed;
}

bool check_sign(const std::string& data, const std::string& sign, const uint32_t qx[8], const uint32_t qy[8]) {
  return check_sign(data.data(), data.size(), sign, qx, qy);
}

void stream2array(uint32_t words[8], const std::string& text) {
  if (!detail::parse_word_text(text.data(), text.size(), words)) {
    BOOST_THROW_EXCEPTION(assert_error() << tag_error_desc_c("invalid serialized signature"));
  }
}

// For "123" the first pass appends 0x12 and the second, with no low digit, 0x30. Bytes converted
// before a bad character stay in the vector when this throws.
void hex_string_to_bytes(const std::string& text, std::vector<unsigned char>& bytes) {
  bytes.reserve(bytes.size() + text.size() / 2 + 1);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = detail::hex_digit_value(text[i]);
    if (high < 0) BOOST_THROW_EXCEPTION(assert_error() << tag_error_desc_c("invalid serialized array"));
    int low = 0;
    if (i + 1 < text.size()) {
      low = detail::hex_digit_value(text[i + 1]);
      if (low < 0) BOOST_THROW_EXCEPTION(assert_error() << tag_error_desc_c("invalid serialized array"));
    }
    bytes.push_back(static_cast<unsigned char>((high << 4) | low));
  }
}

}  // namespace common

std::string get_script_sign(const void* data, size_t length) {
  // Keeps the unsigned subtraction below from wrapping round. A buffer of exactly 135 bytes is a
  // signed empty script.
  if (length < SCRIPT_SIGN_TRAILER_LENGTH) return std::string();
  const char* trailer = static_cast<const char*>(data) + (length - SCRIPT_SIGN_TRAILER_LENGTH);
  if (std::memcmp(trailer, sign_marker, SCRIPT_SIGN_MARKER_LENGTH) != 0) return std::string();
  return std::string(trailer + SCRIPT_SIGN_MARKER_LENGTH, SIGNATURE_TEXT_LENGTH);
}

bool check_script_sign(const void* data, size_t length, int64_t& position) {
  const std::string sign = get_script_sign(data, length);
  if (sign.empty()) {
    position = -1;
    return false;
  }
  // For 1000 bytes the marker starts at 865 and position is 872, while the signed bytes are the
  // first 865. It is set before the check, so a position other than -1 shows only that a trailer
  // exists, not that it is valid.
  position = int64_t(length - SIGNATURE_TEXT_LENGTH);
  return common::check_sign(data, length - SCRIPT_SIGN_TRAILER_LENGTH, sign, g_sign_public_key.x,
                            g_sign_public_key.y);
}

bool check_script_sign(const void* data, size_t length) {
  int64_t position = -1;
  return check_script_sign(data, length, position);
}

// Only locates the signature; nothing is verified here.
int64_t get_script_sign_pos(const char* path, std::string& sign) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  sign = get_script_sign(bytes.data(), bytes.size());
  return sign.empty() ? -1 : int64_t(bytes.size() - SIGNATURE_TEXT_LENGTH);
}

void sign_script_file(const char* path, const uint32_t private_key[8]) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  const std::string old_sign = get_script_sign(bytes.data(), bytes.size());
  if (!old_sign.empty()) {
    // Leaves out the old trailer, so signing a file again replaces its signature and doesn't stack
    // a second trailer. The old signature is not checked first.
    const size_t signed_length = bytes.size() - SCRIPT_SIGN_TRAILER_LENGTH;
    const std::string sign = common::make_sign(bytes.data(), signed_length, private_key);
    // The new text has the same length as the old, so it is overwritten in place and the marker
    // before it stays.
    std::memcpy(bytes.data() + bytes.size() - SIGNATURE_TEXT_LENGTH, sign.data(), SIGNATURE_TEXT_LENGTH);
    common::vector2file(path, bytes);
    return;
  }
  const std::string sign = common::make_sign(bytes.data(), bytes.size(), private_key);
  std::ofstream out;
  // Set before open, so that a failure to open, write or close throws.
  out.exceptions(std::ios::failbit | std::ios::badbit);
  // Append mode leaves the signed bytes untouched. The file must not change between the read above
  // and this write, or the signature won't match its contents.
  out.open(path, std::ios::binary | std::ios::app);
  out << sign_marker << sign;
  out.close();
}

void sign_script_file(const std::string& path, const uint32_t private_key[8]) {
  sign_script_file(path.c_str(), private_key);
}

bool check_script_file_sign(const char* path) {
  std::vector<char> bytes;
  common::file2vector(path, bytes);
  return check_script_sign(bytes.data(), bytes.size());
}

bool check_script_file_sign(const std::string& path) { return check_script_file_sign(path.c_str()); }
