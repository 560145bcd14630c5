// The directory zone: a copy from the zone's directory stands for a transfer.
#include "engine/transfers/directory-zone.hpp"

#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "engine/errors.hpp"

namespace fs = boost::filesystem;

namespace {

// Inside a catch handler for a failure to read a directory zone's file: the
// zone cannot serve, as a web zone answering 404 or 500 cannot, and the
// next zone is tried. The reason and the path stay with it.
[[noreturn]] void throw_unreadable_source(const fs::path& source) {
  http_error error(common::current_error_reason());
  error << common::tag_path(source.string());
  try {
    throw;
  } catch (const std::exception& e) {
    error << common::tag_error_desc(common::error_description(e));
    if (const int* err = common::get_tag<common::tag_errno_code>(e)) error << common::tag_errno_code(*err);
  }
  BOOST_THROW_EXCEPTION(error);
}

}  // namespace

void file_zone_t::download_file_impl(const std::string& remote_name, const fs::path& destination,
                                     const fs::path& temp_file, uint64_t expected_size, bool) {
  const fs::path source = fs::path(directory) / remote_name;
  log_download(source.string(), destination, expected_size);
  // Only regular files are read: a FIFO would block the run, a device might
  // never end.
  std::optional<common::input_file_t> input;
  try {
    input.emplace(source.c_str());
  } catch (...) {
    throw_unreadable_source(source);
  }
  const uint64_t limit = expected_size != 0 ? expected_size : unlisted_size_limit();
  const auto refuse = [&] {
    if (expected_size == 0) throw_oversized_document(remote_name);
    BOOST_THROW_EXCEPTION(wrong_hash_error() << common::tag_error_desc_c("file is larger than its listed size")
                                             << common::tag_path(source.string()));
  };
  // A file larger than its listing is refused before a byte is copied.
  if (input->size() > limit) refuse();
  // Nothing is continued here: the copy is made anew, as a new file.
  fs::remove(temp_file);
  common::output_file_t output(temp_file.string(), false);
  std::vector<char> block(128 * 1024);
  uint64_t copied = 0;
  for (;;) {
    size_t n = 0;
    try {
      n = input->read(block.data(), block.size());
    } catch (...) {
      throw_unreadable_source(source);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (n > limit - copied) refuse();
    output.write(block.data(), n);
    copied += n;
  }
  output.close();
  on_data(copied);
}

void file_zone_t::print_settings() {
  VTLOG(debug_short) << "[Settings] " << "Use file zone : " << directory;
}
