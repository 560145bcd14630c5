// Whole files between the disk and memory.
#pragma once

#include <cstddef>
#include <vector>

namespace common {

// Writes the buffer as the whole file. A length of 0 does nothing.
void vector2file(const char* path, const char* data, size_t length);
void vector2file(const char* path, const std::vector<char>& bytes);
// Appends the file's bytes to the vector.
void file2vector(const char* path, std::vector<char>& bytes);
// Creates the file empty when it does not exist; an existing one is kept.
void ensure_file_created(const char* path);

}  // namespace common
