// The directory zone: a local directory laid out like a zone.
#pragma once

#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "engine/transfers/zones.hpp"

// Only its regular files are read: a FIFO, device or directory at a file's
// name fails with "Not a regular file".
struct file_zone_t : if_zone_t {
  explicit file_zone_t(std::string directory) : directory(std::move(directory)) {}

  void download_file_impl(const std::string& remote_name, const boost::filesystem::path& destination,
                          const boost::filesystem::path& temp_file, uint64_t expected_size,
                          bool resume) override;
  void prepare() override {}
  void print_settings() override;
  std::string get_name() override { return directory; }

  std::string directory;
};
