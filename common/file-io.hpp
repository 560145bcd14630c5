// Whole files between the disk and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace common {

// Writes the buffer as the whole file. A length of 0 does nothing.
void vector2file(const char* path, const char* data, size_t length);
void vector2file(const char* path, const std::vector<char>& bytes);
// Appends the file's bytes to the vector.
void file2vector(const char* path, std::vector<char>& bytes);
// Appends the bytes of a regular file, refusing anything else (a pipe would
// block, a device might never end) and a file longer than max_size bytes. A
// file that cannot be opened fails as in file2vector.
void regular_file2vector(const char* path, std::vector<char>& bytes, uint64_t max_size);
// Creates the file empty when it does not exist; an existing one is kept.
void ensure_file_created(const char* path);

}  // namespace common
