// The zone interface: progress record, verified download and list downloads.
#include "engine/transfers/zones.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/file-io.hpp"
#include "common/file-remover.hpp"
#include "common/file-hash.hpp"
#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "common/sha2.hpp"
#include "common/utilities.hpp"
#include "engine/transfers/download-ahead.hpp"
#include "engine/zone-xml/zone-names.hpp"

namespace fs = boost::filesystem;

namespace {

// Only a regular file with one link at a temporary name is a leftover of an
// earlier run: a symbolic or hard link (which would lead the transfer to a
// file outside the repository), a FIFO or anything else is removed, so that
// the download starts afresh. Whether such a leftover is there.
bool remove_unless_regular(const fs::path& temp_file) {
  const fs::file_type type = fs::symlink_status(temp_file).type();
  if (type == fs::file_not_found) return false;
  if (type == fs::regular_file && fs::hard_link_count(temp_file) == 1) return true;
  const char* what = type == fs::regular_file ? "A file with other links, removed: " : "Not a regular file, removed: ";
  VTLOG(warning) << "[ Loader ] " << what << temp_file.string();
  fs::remove_all(temp_file);
  return false;
}

// Whether a path is spelled as its elements joined by single separators:
// two such paths name the same elements exactly when their texts match.
bool plainly_spelled(const std::string& text) {
  return text.find("//") == std::string::npos && (text.empty() || text.back() != '/');
}

// a == b, told by the texts where they are spelled plainly.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  if (plainly_spelled(a.native()) && plainly_spelled(b.native())) return false;
  return a == b;
}

}  // namespace

bool is_hex_text(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

fs::path transfer_temp_file(const fs::path& destination, const std::string& hash) {
  // A name after a single separator, as every destination of a list has:
  // the mark and the hash go right after it. Anything else goes by its
  // elements.
  const std::string& text = destination.native();
  const size_t slash = text.rfind('/');
  const bool plain_name = slash != std::string::npos && slash > 0 && slash + 1 < text.size() &&
                          text[slash - 1] != '/' && text.compare(slash + 1, std::string::npos, ".") != 0 &&
                          text.compare(slash + 1, std::string::npos, "..") != 0;
  if (plain_name) return fs::path(text + repository_names::download_mark + hash);
  return destination.parent_path() / (destination.filename().string() + repository_names::download_mark + hash);
}

bool list_download_wants(const file_info_t& entry) {
  return entry.status != file_status_t::present && entry.status != file_status_t::downloaded &&
         entry.status != file_status_t::to_patch && entry.selected_patch().name.empty() && !entry.skipped;
}

transfer_progress_t::transfer_progress_t() : upd_transfer_info_t(), start_clock_(std::chrono::steady_clock::now()) {
  total = 0;
  done = 0;
  speed = 0;
  remaining = 0;
  file = nullptr;
  file_size = 0;
  file_done = 0;
}

void transfer_progress_t::set_total(uint64_t n) {
  total = n;
  start_clock_ = std::chrono::steady_clock::now();
}

void transfer_progress_t::add_bytes(uint64_t n) {
  done += n;
  file_done += n;
  const long double elapsed =
      std::chrono::duration<long double>(std::chrono::steady_clock::now() - start_clock_).count();
  speed = elapsed > 0 ? static_cast<uint64_t>(done / elapsed) : 0;
  if (done == 0) return;
  // Once done reaches total nothing remains; the difference must not wrap.
  remaining = done >= total ? 0 : static_cast<uint64_t>(elapsed * (total - done) / done);
}

void transfer_progress_t::start_file(const std::string& name, uint64_t size) {
  file_name_ = name;
  file = file_name_.c_str();
  file_size = size;
  file_done = 0;
}

void if_zone_t::bind(const zone_settings_t& settings) {
  settings_ = settings;
  // Each operation counts its own transfers: a record kept from the last
  // one would go on counting its last file with what this one fetches.
  progress = transfer_progress_t();
  prepare();
}

void if_zone_t::on_data(uint64_t bytes) {
  if (settings_.progress == nullptr || !progress.has_total()) return;
  progress.add_bytes(bytes);
  settings_.progress(settings_.progress_user_data, UPD_PROGRESS_TRANSFER, progress.get_info());
}

void if_zone_t::log_download(const std::string& source, const fs::path& destination, uint64_t expected_size) {
  if (destination.string().find(".xml") != std::string::npos && g_logger.threshold != common::level::debug_short &&
      g_logger.threshold != common::level::debug)
    return;
  VTLOG(info) << "[ Loader ] " << "Download file " << source << " to " << destination.string();
  if (expected_size != 0) VTLOG(none) << "( " << expected_size << " bytes )";
}

bool if_zone_t::download_file(const std::string& remote_name, const fs::path& destination,
                              const std::string& expected_hash, uint64_t expected_size) {
  return fetch_verified(remote_name, destination, expected_hash, expected_size, false);
}

bool if_zone_t::download_named_file(const std::string& remote_name, const fs::path& destination) {
  struct restore_t {
    uint64_t& limit;
    ~restore_t() { limit = k_max_document_size; }
  } restore{unlisted_size_limit_};
  unlisted_size_limit_ = std::numeric_limits<uint64_t>::max();
  return fetch_verified(remote_name, destination, std::string(), 0, false);
}

struct if_zone_t::fetched_file_t {
  // Removed at the end unless released once the file is in place.
  common::file_remover_t temp;
  fs::path destination;
  std::string expected_hash;
  // As the transfer hashed the bytes; "" when it did not.
  std::string actual_hash;
  uint64_t expected_size = 0;
  bool reporting = false;
  bool optional = false;
  // The temporary file, when the transfer left it open (closed before the
  // temporary file is removed).
  std::unique_ptr<common::output_file_t> output;
};

void if_zone_t::require_hex_hash(const std::string& expected_hash, const fs::path& destination) {
  // The hash becomes part of a file name: nothing but hexadecimal digits.
  if (!is_hex_text(expected_hash)) {
    BOOST_THROW_EXCEPTION(wrong_hash_error() << common::tag_error_desc_c("hash text is not hexadecimal")
                                             << common::tag_path(destination.string()));
  }
}

void if_zone_t::check_transferred_hash(const std::string& file_name, const std::string& expected_hash,
                                       const std::string& actual_hash) {
  if (common::ascii_iequals(actual_hash, expected_hash)) return;
  VTLOG(error) << "[ Loader ] " << "file " << file_name << " downloaded but has wrong hash!";
  VTLOG(debug_short) << "[ Loader ] " << " hash in XML = " << expected_hash << "  file hash = " << actual_hash;
  BOOST_THROW_EXCEPTION(wrong_hash_error() << common::tag_error_desc_c("Wrong hash downloaded file!"));
}

bool if_zone_t::fetch_verified(const std::string& remote_name, const fs::path& destination,
                               const std::string& expected_hash, uint64_t expected_size, bool optional) {
  fetched_file_t file;
  if (!start_fetch(remote_name, destination, expected_hash, expected_size, optional, file)) return false;
  return finish_fetch(file);
}

bool if_zone_t::start_fetch(const std::string& remote_name, const fs::path& destination,
                            const std::string& expected_hash, uint64_t expected_size, bool optional,
                            fetched_file_t& file) {
  require_hex_hash(expected_hash, destination);
  file.reporting = settings_.progress != nullptr && progress.has_total() && expected_size != 0;
  if (file.reporting) {
    const auto report = [this, remote_name, expected_size] {
      progress.start_file(remote_name, expected_size);
      settings_.progress(settings_.progress_user_data, UPD_PROGRESS_TRANSFER, progress.get_info());
    };
    // After the file before is done with, which still counts its own.
    if (after_request_)
      after_request_ = [work = std::move(after_request_), report] {
        work();
        report();
      };
    else
      report();
  }
  const std::string file_name = destination.filename().string();
  file.temp = common::file_remover_t(transfer_temp_file(destination, expected_hash));
  const fs::path& temp_file = file.temp.path();
  file.destination = destination;
  file.expected_hash = expected_hash;
  file.expected_size = expected_size;
  file.optional = optional;
  // Without a leftover there is nothing to continue, and the transfer need
  // not look again.
  const bool leftover = remove_unless_regular(temp_file);

  try {
    download_file_impl(remote_name, destination, temp_file, expected_size, leftover && !expected_hash.empty());
  } catch (const after_request_failed_t&) {
    throw;
  } catch (...) {
    if (!optional) throw;
    VTLOG(info) << "[ Loader ] " << "optional file " << file_name << " skipped.";
    return false;
  }
  file.actual_hash = transferred_hash(temp_file);
  file.output = take_open_output();
  return true;
}

bool if_zone_t::finish_fetch(fetched_file_t& file) {
  if (file.output) {
    try {
      // A full disk may show only now, when the last bytes go out; that is
      // still the transfer's failure.
      file.output->close();
    } catch (...) {
      VTLOG(error) << "[ Loader ] " << "Download file failed!";
      if (!file.optional) throw;
      VTLOG(info) << "[ Loader ] " << "optional file " << file.destination.filename().string() << " skipped.";
      return false;
    }
    file.output.reset();
  }
  const fs::path& temp_file = file.temp.path();
  if (!file.expected_hash.empty()) {
    std::string actual = file.actual_hash;
    if (actual.empty()) actual = common::get_file_hash(temp_file.string(), settings_.fast_hashing);
    if (actual.empty() && fs::is_regular_file(temp_file) && fs::file_size(temp_file) == 0) actual = k_sha256_of_empty_input;
    check_transferred_hash(file.destination.filename().string(), file.expected_hash, actual);
  }
  // rename replaces an existing destination in one step: it is never absent.
  fs::rename(temp_file, file.destination);
  file.temp.release();
  // A transfer that continued what an earlier run left received only the
  // rest; the total counts the whole file, and so does done now.
  if (file.reporting && progress.file_done < file.expected_size) {
    progress.add_bytes(file.expected_size - progress.file_done);
    settings_.progress(settings_.progress_user_data, UPD_PROGRESS_TRANSFER, progress.get_info());
  }
  return true;
}

bool if_zone_t::finish_fetched_ahead(download_ahead_t& ahead, const std::string& remote_name,
                                     const fs::path& destination, const file_info_t& entry,
                                     const std::function<void()>& finish_before) {
  taken_file_t taken;
  if (!ahead.take(entry, remote_name, destination, taken)) return false;
  return finish_taken(taken, remote_name, destination, entry.stored_hash(), entry.stored_size(), finish_before);
}

bool if_zone_t::finish_fetched_ahead(download_ahead_t& ahead, const std::string& remote_name,
                                     const fs::path& destination, const patch_info_t& patch) {
  taken_file_t taken;
  if (!ahead.take(patch, remote_name, destination, taken)) return false;
  return finish_taken(taken, remote_name, destination, patch.hash, patch.size, [] {});
}

bool if_zone_t::finish_taken(taken_file_t& taken, const std::string& remote_name, const fs::path& destination,
                             const std::string& expected_hash, uint64_t expected_size,
                             const std::function<void()>& finish_before) {
  fetched_file_t file;
  file.expected_hash = expected_hash;
  file.expected_size = expected_size;
  file.reporting = settings_.progress != nullptr && progress.has_total() && file.expected_size != 0;
  if (!taken.error) {
    file.temp = common::file_remover_t(transfer_temp_file(destination, file.expected_hash));
    file.destination = destination;
    file.actual_hash = taken.actual_hash;
  }
  // The file before ends first; then come this file's report and lines, as
  // its own transfer would give them.
  finish_before();
  if (file.reporting) {
    progress.start_file(remote_name, file.expected_size);
    settings_.progress(settings_.progress_user_data, UPD_PROGRESS_TRANSFER, progress.get_info());
  }
  if (taken.error) {
    common::emit_kept_lines(taken.lines);
    std::rethrow_exception(taken.error);
  }
  log_download(taken.source, destination, file.expected_size);
  return finish_fetch(file);
}

void if_zone_t::run_work_left(const std::exception_ptr& work_error) {
  if (!after_request_) return;
  const std::function<void()> work = std::move(after_request_);
  after_request_ = nullptr;
  try {
    work();
  } catch (const after_request_failed_t&) {
    std::rethrow_exception(work_error);
  }
}

void if_zone_t::download_file_list(const std::vector<file_info_t*>& list, const std::string& remote_prefix,
                                   const fs::path& local_dir, const fetched_file_fn& fetched,
                                   download_ahead_t* ahead) {
  common::folders_made_t folders;
  // The file fetched last, whose end waits for the next request to go out.
  std::optional<fetched_file_t> waiting;
  file_info_t* waiting_entry = nullptr;
  const auto finish_waiting = [&] {
    if (!waiting) return;
    fetched_file_t file = std::move(*waiting);
    waiting.reset();
    if (!finish_fetch(file)) {
      waiting_entry->skipped = true;
      return;
    }
    waiting_entry->status = file_status_t::downloaded;
    fetched(*waiting_entry, file.destination);
  };
  std::exception_ptr waiting_error;
  const auto finish_waiting_after_request = [&] {
    try {
      finish_waiting();
    } catch (...) {
      waiting_error = std::current_exception();
      throw after_request_failed_t();
    }
  };
  const bool overlap = runs_work_after_request();
  leave_output_open_ = overlap;
  struct reset_t {
    if_zone_t& zone;
    ~reset_t() {
      zone.leave_output_open_ = false;
      zone.after_request_ = nullptr;
    }
  } reset{*this};

  for (file_info_t* entry : list) {
    // The same entry again finds it done.
    if (entry == waiting_entry) finish_waiting();
    if (!list_download_wants(*entry)) continue;
    const std::string& name = entry->stored_name();
    const fs::path destination = local_dir / name;
    try {
      folders.ensure(local_dir, destination.parent_path());
    } catch (...) {
      // The file before is complete: it goes into place before this one
      // fails, and its own failure goes first.
      finish_waiting();
      throw;
    }
    // A name listed twice: its temporary file is the one still waiting.
    if (waiting && same_path(waiting->destination, destination)) finish_waiting();
    if (ahead != nullptr && !entry->optional &&
        finish_fetched_ahead(*ahead, remote_prefix + name, destination, *entry, finish_waiting)) {
      entry->status = file_status_t::downloaded;
      fetched(*entry, destination);
      continue;
    }
    fetched_file_t file;
    bool ok = false;
    if (waiting) set_after_request(finish_waiting_after_request);
    try {
      ok = start_fetch(remote_prefix + name, destination, entry->stored_hash(), entry->stored_size(), entry->optional,
                       file);
    } catch (const after_request_failed_t&) {
      after_request_ = nullptr;
      std::rethrow_exception(waiting_error);
    } catch (...) {
      // The file before came first: its end, and its failure, go first.
      run_work_left(waiting_error);
      throw;
    }
    // No request went out (a complete leftover, a file that failed first).
    run_work_left(waiting_error);
    // A skipped optional file is neither registered nor marked: it stays
    // pending, and is not asked for again in this run.
    if (!ok) {
      entry->skipped = true;
      continue;
    }
    if (overlap) {
      waiting.emplace(std::move(file));
      waiting_entry = entry;
      continue;
    }
    if (!finish_fetch(file)) {
      entry->skipped = true;
      continue;
    }
    entry->status = file_status_t::downloaded;
    fetched(*entry, destination);
  }
  finish_waiting();
}

void if_zone_t::download_patch_list(patch_list_t& list, const std::string& remote_prefix, const fs::path& local_dir,
                                    const fetched_patch_fn& fetched, download_ahead_t* ahead) {
  common::folders_made_t folders;
  for (patch_info_t& patch : list) {
    if (!patch.need_download) continue;
    const fs::path destination = local_dir / patch.name;
    folders.ensure(local_dir, destination.parent_path());
    if (ahead == nullptr || !finish_fetched_ahead(*ahead, remote_prefix + patch.name, destination, patch))
      fetch_verified(remote_prefix + patch.name, destination, patch.hash, patch.size, false);
    fetched(patch, destination);
    patch.need_download = false;
  }
}

void throw_oversized_document(const std::string& name) {
  BOOST_THROW_EXCEPTION(http_error("zone document " + name + " is larger than " + std::to_string(k_max_document_size) +
                                   " bytes"));
}
