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
// forms, whose file-system failures travel as tagged std::exceptions (see
// common::input_file_t) and sys_api_errors. Running out of memory is the
// coder's "unable to decompress buffer"; a header never makes the decoder
// take more than a fixed bound ("unable to allocate properties").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// header is skipped. The file is read in pieces; only a regular file is
// read.
void unpack(const char* path, std::vector<char>& out);

// The model of the new file that `unpack` into a file writes beside its
// target (the target's name and this, each "%" a hexadecimal digit).
constexpr char unpack_temp_suffix[] = ".%%%%-%%%%-%%%%.part";

// Decodes a container file into another file, as `unpack` above reads it:
// in steps of 64 KiB into a new file beside the target, which replaces the
// target (keeping its permissions) only when all is written; on any failure
// the new file is removed and the target stays as it was. An empty result
// leaves an empty target. A target that cannot be made ("cannot create
// file"), written ("cannot write file") or renamed into place ("cannot
// rename file") fails as a sys_api_error with the target's path.
void unpack(const char* source, const char* target);

// Decodes a container file as `unpack` above reads it, without keeping the
// result: `size` first receives the unpacked size the header announces, then
// `sink` every piece of the unpacked bytes in order. Errors as `unpack` into
// memory; what `size` or `sink` raise passes unchanged when it is a tagged
// error or no standard exception at all.
void unpack_to_sink(const char* source, const std::function<void(uint64_t)>& size,
                    const std::function<void(const unsigned char*, size_t)>& sink);

// Packs a buffer into a container file.
void pack_to_file(const unsigned char* data, size_t length, const char* path);

// Packs a file into a container file.
void pack(const char* source, const char* target);

}  // namespace lzma
}  // namespace common
