// Packing and unpacking in the ".lzma" container.
//
// Layout, numbers little-endian:
//   offset 0   1 byte   coder properties: (pb * 5 + lp) * 9 + lc
//   offset 1   4 bytes  dictionary size
//   offset 5   8 bytes  unpacked size
//   offset 13  rest     raw LZMA stream without an end marker
//
// Every failure is a common::lzma_error with a tag_error_desc_c text (the
// coder's own result, when there is one, as tag_lzma_code), except the file
// forms, whose file-system failures travel as tagged std::exceptions.
#pragma once

#include <cstddef>
#include <vector>

namespace common {
namespace lzma {

// Size of the container header in bytes.
constexpr size_t header_size = 13;

// The unpacked size announced by the header; `length` must be at least 13.
size_t get_unpacked_size(const unsigned char* data, size_t length);

// Decodes a whole container buffer and appends the unpacked bytes to `out`.
// Always returns 0.
size_t unpack(const unsigned char* data, size_t length, std::vector<char>& out);

// Appends the header and the packed stream to `out`; returns the size of
// `out` afterwards, earlier contents included.
size_t pack(const unsigned char* data, size_t length, std::vector<char>& out);

// Decodes a container file into `out`. A leading 0x00 byte in front of the
// header is skipped.
void unpack(const char* path, std::vector<char>& out);

// Decodes a container file into another file; an empty result leaves an
// empty target.
void unpack(const char* source, const char* target);

// Packs a buffer into a container file.
void pack_to_file(const unsigned char* data, size_t length, const char* path);

// Packs a file into a container file.
void pack(const char* source, const char* target);

}  // namespace lzma
}  // namespace common
