// The stored form of a file taken out of the repository, packed or plain,
// into a file or into memory.
#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "engine/errors.hpp"
#include "engine/repository/file-info.hpp"

namespace fs = boost::filesystem;

std::string last_path_element(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

[[noreturn]] void throw_not_found(const fs::path& source) {
  BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc("File " + source.string() + " not found!"));
}

}  // namespace

void get_unpacked_file(const fs::path& folder, const file_info_t& file, const fs::path& destination) {
  if (file.is_packed()) {
    const fs::path source = folder / file.lzma_name();
    if (!fs::exists(source)) throw_not_found(source);
    common::lzma::unpack(source.string().c_str(), destination.string().c_str());
    return;
  }
  // The source is checked before the destination is touched, and a
  // destination that is the stored file itself is already in place:
  // removing it first would lose the only copy.
  const fs::path source = folder / file.name;
  if (!fs::exists(source)) throw_not_found(source);
  boost::system::error_code ec;
  if (fs::exists(destination) && fs::equivalent(source, destination, ec)) return;
  if (fs::exists(destination)) fs::remove(destination);
  common::copy_file(source, destination);
}

void get_unpacked_buf(const fs::path& folder, const file_info_t& file, std::vector<char>& out) {
  if (file.is_packed()) {
    const fs::path source = folder / file.lzma_name();
    if (!fs::exists(source)) throw_not_found(source);
    common::log_line_t(g_logger, common::level::debug_short)
        << "[  Lzma  ] " << "Decompress file " << source << " to memory";
    common::lzma::unpack(source.string().c_str(), out);
    return;
  }
  const fs::path source = folder / file.name;
  if (!fs::exists(source)) throw_not_found(source);
  common::file2vector(source.string().c_str(), out);
}
