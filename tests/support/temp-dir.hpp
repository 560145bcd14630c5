// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace test_support {

class temp_dir_t {
 public:
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  boost::filesystem::path path_;
};

// The whole file as text; "" when it cannot be read.
std::string read_file(const boost::filesystem::path& path);
void write_file(const boost::filesystem::path& path, const std::string& text);

}  // namespace test_support
