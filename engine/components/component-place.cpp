// Placing one file of a component for the host: the file is unpacked or
// copied from the revision folder into the host's folder. The front end's
// script host reaches it through the loader, so it stays apart from the
// component code that talks to zones.
#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/temp-names.hpp"
#include "engine/errors.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context-parts.hpp"

namespace fs = boost::filesystem;

void remove_if_present(const fs::path& path) {
  if (fs::exists(fs::symlink_status(path))) fs::remove(path);
}

const std::string& upd_comp_t::unpack_file(const run_options_t& options, const file_info_t& entry) {
  const std::string last = last_path_element(entry.name);
  // The name comes from the zone: the placed file stays inside {alternate}
  // and takes no name that placing uses for its own files.
  if (zone_name_fault(last)) {
    BOOST_THROW_EXCEPTION(bad_repo_error()
                          << common::tag_error_desc("File " + printable_name(entry.name) + " cannot be placed"));
  }
  // Without a folder of the host's the file would land in "/".
  if (options.alternate_root.empty()) {
    BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c("alternate root is not set"));
  }
  const fs::path dest = options.alternate_root + "/" + last;
  const fs::path folder = repo_layout::revision_dir(options.repository_dir, options.version, name, target_rev);

  // A patched file is stored plain even where the record lists a packed
  // variant.
  file_info_t source = entry;
  if (source.is_packed() && !fs::exists(folder / source.lzma_name()) && fs::exists(folder / source.name)) {
    source.clear_packed();
  }

  // Whatever an earlier placement left under that name goes first, so that
  // a failure never leaves it to be taken for this file; the content is
  // written beside it and renamed into place whole.
  remove_if_present(dest);
  const fs::path temp = common::name_beside(dest, repository_names::place_suffix);
  try {
    get_unpacked_file(folder, source, temp);
    // Whatever the umask lets an unpacked file have, the host's folder gets
    // no file that others may rewrite.
    common::drop_unsafe_mode_bits(temp);
    fs::rename(temp, dest);
  } catch (...) {
    boost::system::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  placed_files.push_back(dest.string());
  return placed_files.back();
}
