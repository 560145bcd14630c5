// The binary patch applier: a new version of a file from the installed one
// and a patch fetched from the zone.
//
// Patch file, every integer 8 bytes, magnitude little-endian in the low 63
// bits and the sign in the top bit (bytes 05 00 00 00 00 00 00 80 are -5):
//
//   offset      size  field
//   0           8     magic "BSDIFF40", "BSDIFF30" or "QSUFDIFF"
//   8           8     X: length of the control block
//   16          8     Y: length of the diff block
//   24          8     Z: size of the new file
//   32          X     control block
//   32 + X      Y     diff block
//   32 + X + Y  rest  extra block ("BSDIFF40" only)
//
// "BSDIFF40" control records are triples (diff length, extra length, seek):
// diff bytes are added to the old bytes at the old position, extra bytes are
// copied, then the old position moves by the seek. "BSDIFF30" and "QSUFDIFF"
// records are pairs (diff length, seek), the seek taken before the diff, and
// the file ends with the diff block. Diff bytes whose old position lies
// outside the old file are taken as they are. Every block is stored
// uncompressed, must be used up exactly, and none may be empty.
//
// The old file, the new file and small read buffers are held in memory (at
// most old + new + 4 MiB); the patch is read in pieces. Sizes and offsets are
// 64-bit; no control value can make the applier read or write outside its
// buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Result codes of the applier.
enum bspatch_result_t : int {
  bspatch_success = 0,
  bspatch_null_input = -1,
  bspatch_runtime = -2,
  bspatch_corrupt_patch = -3,
  bspatch_read_old = -4,
  bspatch_allocate = -5,
  bspatch_write_new = -6,
  bspatch_read_new = -7,
  bspatch_read_patch = -8,
};

// The text of a result code ("Corrupt patch" for -3, "Unknow error" for a
// code that is not listed).
const char* bspatch_error_text(int code);

// A patch integer from its 8 bytes.
int64_t decode_patch_int(const unsigned char* bytes);

// A block of patch bytes in memory. read() copies the smaller of n and what
// is left and returns the count (0 at the end); a block of size 0 cannot be
// read at all (-1).
struct bspatch_block_t {
  const unsigned char* data = nullptr;
  uint64_t position = 0;
  uint64_t size = 0;

  int64_t read(unsigned char* out, uint64_t n);
};

// Applies the patch read from patch_fd to the old file read from old_fd and
// writes the new file to new_fd. The descriptors stay open.
int bspatch_fd(int old_fd, int new_fd, int patch_fd);
// Opens the three files (the new one created or truncated), applies and
// closes what it opened.
int bspatch_file(const char* old_path, const char* new_path, const char* patch_path);
// The patch held in memory; the old file is read through the stream's
// descriptor. On success the new content is appended to out, which is left as
// it was on failure.
int bspatch_buf(FILE* old_file, std::vector<char>& out, const std::vector<char>& patch);

// As bspatch_file, with the patch packed in the LZMA container as a zone
// ships it: it is applied while it is unpacked, the plain patch is never
// written (only a patch whose control block passes 4 MiB is unpacked to a
// file beside the new one first). The old file is mapped, not copied: it
// must not change while it is applied. A container that cannot be read
// raises common::lzma_error, as unpacking it does.
int bspatch_packed_file(const char* old_path, const char* new_path, const char* packed_patch_path);

// Writes new_path from old_path and the patch and checks the SHA-256 hash of
// the result (compared without regard to case). false on any failure, which
// is logged; new_path may then be left partly written. The log names the
// old file shown_old_path when it is given (the name the caller knows it by).
bool apply_patch(const std::string& old_path, const std::string& patch_path, const std::string& expected_hash,
                 const std::string& new_path, const std::string* shown_old_path = nullptr);
bool apply_patch_copy(std::string old_path, std::string patch_path, std::string expected_hash,
                      std::string new_path);
// apply_patch with a packed patch (bspatch_packed_file); a container that
// cannot be read raises common::lzma_error instead of giving false.
bool apply_packed_patch(const std::string& old_path, const std::string& packed_patch_path,
                        const std::string& expected_hash, const std::string& new_path,
                        const std::string* shown_old_path = nullptr);
