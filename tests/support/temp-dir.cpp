/*
 * Creates and removes a uniquely named directory, and reads or writes whole files in binary mode,
 * so bytes pass unchanged.
 */
#include "support/temp-dir.hpp"

#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace test_support {

temp_dir_t::temp_dir_t() {
  path_ = fs::temp_directory_path() / fs::unique_path("vtupd-test-%%%%-%%%%-%%%%");
  fs::create_directories(path_);
}

temp_dir_t::~temp_dir_t() {
  // With an error code, a failed removal is ignored rather than thrown out of the destructor.
  boost::system::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace test_support
