// Signatures as text over byte buffers, and the trailer by which a script
// file carries its own signature.
//
// A signature text is 128 characters: r then s, each as eight 32-bit words,
// least significant first, "%08X" per word. A signed script ends in the
// 135-byte trailer "--sign=" + the signature text of every byte before it;
// nothing may follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "common/gost-curve.hpp"

constexpr size_t SCRIPT_SIGN_MARKER_LENGTH = 7;  // "--sign="
constexpr size_t SIGNATURE_TEXT_LENGTH = 128;
constexpr size_t SCRIPT_SIGN_TRAILER_LENGTH = SCRIPT_SIGN_MARKER_LENGTH + SIGNATURE_TEXT_LENGTH;
// The largest script file, trailer included, that the program reads and
// runs: far beyond any install script.
constexpr uint64_t SCRIPT_FILE_MAX_SIZE = uint64_t(64) << 20;

namespace common {

// Signs with the private key (eight words, least significant first) and a
// fresh random nonce. Throws only allocation failures (and a failure of the
// random source).
std::string make_sign(const void* data, size_t length, const uint32_t private_key[8]);
std::string make_sign(const std::string& data, const uint32_t private_key[8]);

// How many passed checks check_sign keeps: the same digest, signature and
// key met again pass without the curve's work.
constexpr size_t PASSED_SIGN_CHECKS_KEPT = 64;

// True when sign is a valid signature text of the bytes under the public key
// (qx, qy). A text of another length than 128 gives false; a half that is not
// exactly 64 hex digits throws assert_error "invalid serialized signature".
bool check_sign(const void* data, size_t length, const std::string& sign, const uint32_t qx[8],
                const uint32_t qy[8]);
bool check_sign(const std::string& data, const std::string& sign, const uint32_t qx[8],
                const uint32_t qy[8]);

// Parses one 64-character half into eight words (strict, as above).
void stream2array(uint32_t words[8], const std::string& text);

// Hex text to bytes, appended; an odd last digit gives its high nibble.
// Throws assert_error "invalid serialized array" at a non-hex character.
void hex_string_to_bytes(const std::string& text, std::vector<unsigned char>& bytes);

}  // namespace common

// The signature text of a buffer's trailer, or "" when it has none. Not
// checked for being hex.
std::string get_script_sign(const void* data, size_t length);
// Verifies a buffer that ends in a trailer against g_sign_public_key.
// position gets length - 128 when there is a trailer, else -1.
bool check_script_sign(const void* data, size_t length, int64_t& position);
bool check_script_sign(const void* data, size_t length);
// Reads the file whole: the offset of its signature text (size - 128) or -1,
// and the text (or "").
int64_t get_script_sign_pos(const char* path, std::string& sign);
// Gives the file a trailer, or renews the signature of the one it has.
void sign_script_file(const char* path, const uint32_t private_key[8]);
void sign_script_file(const std::string& path, const uint32_t private_key[8]);
// Reads the file whole and checks its trailer. A file that cannot be read
// throws; an unsigned or badly signed one gives false.
bool check_script_file_sign(const char* path);
bool check_script_file_sign(const std::string& path);

namespace common {
using ::check_script_file_sign;
using ::check_script_sign;
using ::get_script_sign;
using ::get_script_sign_pos;
using ::sign_script_file;
}  // namespace common
