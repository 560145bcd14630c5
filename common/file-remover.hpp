// A scope guard for a temporary file.
#pragma once

#include <utility>

#include <boost/filesystem.hpp>

namespace common {

// Holds one path and removes it, if it still exists, when the scope ends by
// any way out. A failing removal is ignored and never leaves the guard.
// release() makes the guard forget the path; a move hands the path to the
// new guard.
class file_remover_t {
 public:
  file_remover_t() = default;
  explicit file_remover_t(boost::filesystem::path path) : path_(std::move(path)) {}
  file_remover_t(const file_remover_t&) = delete;
  file_remover_t& operator=(const file_remover_t&) = delete;
  file_remover_t(file_remover_t&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  file_remover_t& operator=(file_remover_t&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      other.path_.clear();
    }
    return *this;
  }
  ~file_remover_t() { remove(); }

  const boost::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  void remove() {
    if (path_.empty()) return;
    boost::system::error_code ec;
    if (boost::filesystem::exists(path_, ec)) boost::filesystem::remove(path_, ec);
  }

  boost::filesystem::path path_;
};

}  // namespace common
