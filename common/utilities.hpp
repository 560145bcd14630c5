// Small services shared by every subsystem: version, architecture and
// platform names, time texts, hexadecimal text, paths and file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/sign.hpp"

namespace common {

std::string get_updater_version();
std::string get_program_arch();
std::string get_system_arch();
// "unix" here; the zone files and the script table use it.
std::string get_os_name();
std::string get_os_version();
std::string get_platform_name();
std::string get_platform_full_name();

// Current local time through strftime; "" when the result does not fit or is empty.
std::string get_time_string(const char* format);

// Two upper-case hex digits per byte, appended to out.
void bytes_to_hex(const unsigned char* data, size_t length, std::string& out);
void bytes_to_hex(const std::vector<unsigned char>& data, std::string& out);
// Eight 32-bit words as "%08X" each, word 0 first, appended to out.
void array2stream(const uint32_t words[8], std::string& out);

std::string path_to_string(const char* path);
std::string path_to_string(const boost::filesystem::path& path);

// The elements of path left after its common start with base, each after a "/".
std::string get_relative_path(const boost::filesystem::path& path, const boost::filesystem::path& base);

// Replaces dst by a copy of src. Equal paths, or the same file under two
// names, do nothing; a missing source throws before dst is touched.
void replace_with_copy(const char* dst, const char* src);
void replace_with_copy(const std::string& dst, const std::string& src);

uint64_t get_free_space(const boost::filesystem::path& path);
uint64_t get_total_space(const boost::filesystem::path& path);

// Every file named exactly `name` below each directory, in the order found.
std::vector<boost::filesystem::path> find_files(const std::vector<boost::filesystem::path>& dirs,
                                                const std::string& name);

boost::filesystem::path get_temp_dir();
boost::filesystem::path get_temp_work_dir();

tag_winle_code get_errno_info(int err);

}  // namespace common
