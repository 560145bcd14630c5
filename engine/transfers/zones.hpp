// Update zones: the sources a context fetches from.
//
// A zone is a web server (http_zone_t) or a local directory that mirrors a
// zone's layout (file_zone_t). The engine fetches everything through
// if_zone_t::download_file: the zone's raw transfer writes a temporary file
// beside the destination, named after it, ".cache;" and the expected hash
// (a/b/f.lzma.cache;H), which is then checked and renamed into place. A
// temporary file left by an interrupted run is continued by the next one;
// anything but a regular file at that name (a link, a FIFO) is removed
// first, and the file is never opened through a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/iterator/indirect_iterator.hpp>

#include "common/file-io.hpp"
#include "common/xml-doc.hpp"
#include "engine/errors.hpp"
#include "engine/repository/file-info.hpp"
#include "upd-loader.h"

// Zone documents (versions.xml, products.xml, the group and revision files)
// are listed nowhere with their size: a transfer without a listed size stops
// at this many bytes, far above any real document (named files excepted).
constexpr uint64_t k_max_document_size = uint64_t{64} << 20;
// Every document a zone serves is fetched under this cap and loaded under the
// document reader's: the first must not let through what the second refuses.
static_assert(k_max_document_size <= common::k_max_xml_file_size, "a fetched zone document must load");

// The progress record of one zone; the host reads its upd_transfer_info_t
// part with progress code 1.
struct transfer_progress_t : upd_transfer_info_t {
  transfer_progress_t();

  // total := n; restarts the clock; done is kept.
  void set_total(uint64_t n);
  void add_bytes(uint64_t n);
  bool has_total() const { return total != 0; }
  void start_file(const std::string& name, uint64_t size);
  const upd_transfer_info_t* get_info() const { return this; }

 private:
  std::string file_name_;
  // Wall time: speed and time left are what a person waits through.
  std::chrono::steady_clock::time_point start_clock_;
};

// What a list download hands its caller for each file it has put in place,
// as soon as it is there: the entry and where it now lies. A failure later in
// the list loses none of those already handed over.
using fetched_file_fn = std::function<void(const file_info_t& entry, const boost::filesystem::path& destination)>;
using fetched_patch_fn = std::function<void(const patch_info_t& patch, const boost::filesystem::path& destination)>;

// Raised through a transfer when the work it ran once its request was out
// (the end of the file before it) failed: the list download raises that
// work's own error in its place.
struct after_request_failed_t {};

// What a zone takes from the operation it works for, copied into the zone
// when it is bound: nothing in it points back into the operation.
struct zone_settings_t {
  // "" for none; the password is a secret and is never logged.
  std::string proxy_address;
  std::string proxy_auth_method;
  std::string proxy_user;
  std::string proxy_password;
  // Sent with every request to a web zone when not "".
  std::string system_hash;
  // Hash the fetched files with the fast routine.
  bool fast_hashing = false;
  // The host's progress callback (none when null) and the user data it is
  // called with.
  upd_progress_cb_t progress = nullptr;
  void* progress_user_data = nullptr;
};

class download_ahead_t;
struct taken_file_t;

// Whether the text is nothing but hexadecimal digits (true when empty): a
// transfer's hash is part of its temporary file's name only then.
bool is_hex_text(const std::string& text);

// The temporary file of a transfer to destination with the expected hash.
boost::filesystem::path transfer_temp_file(const boost::filesystem::path& destination, const std::string& hash);

// Whether a list download fetches the entry: not when it is in place, was
// fetched, waits for a patch or was skipped.
bool list_download_wants(const file_info_t& entry);

// Shared: a zone list and every context that keeps the zone for its
// repository check own it together (upd_zonelist_t).
struct if_zone_t : std::enable_shared_from_this<if_zone_t> {
  if_zone_t() = default;
  if_zone_t(const if_zone_t&) = delete;
  if_zone_t& operator=(const if_zone_t&) = delete;
  virtual ~if_zone_t() = default;

  transfer_progress_t progress;

  // Takes the settings of the operation it now works for, then prepares
  // the zone.
  void bind(const zone_settings_t& settings);
  const zone_settings_t& settings() const { return settings_; }

  // Fetches the named file into the temporary file.
  virtual void download_file_impl(const std::string& remote_name, const boost::filesystem::path& destination,
                                  const boost::filesystem::path& temp_file, uint64_t expected_size,
                                  bool resume) = 0;
  virtual void prepare() = 0;
  virtual void print_settings() = 0;
  // The base address or directory.
  virtual std::string get_name() = 0;
  // The name as log lines show it: an address without its user information.
  virtual std::string name_for_log() { return get_name(); }
  virtual void set_url(const std::string&) {}
  // The SHA-256 text of the temporary file as the last transfer wrote it,
  // when the zone hashed the bytes on their way; "" when it did not.
  virtual std::string transferred_hash(const boost::filesystem::path&) { return ""; }

  // Verified download into the destination, which is replaced by a rename
  // only after the hash matched. A non-empty hash must be hexadecimal. A
  // failed transfer is an error: only an optional entry of a list download
  // is skipped.
  bool download_file(const std::string& remote_name, const boost::filesystem::path& destination,
                     const std::string& expected_hash, uint64_t expected_size);
  // A file the host names: listed nowhere, so fetched without a hash or a
  // size, and held to no cap, since it need not be a zone document.
  bool download_named_file(const std::string& remote_name, const boost::filesystem::path& destination);
  // Fetches the entries still missing, marks each downloaded and hands it
  // to fetched; an optional entry whose transfer fails stays pending and is
  // not handed over. With ahead given, the files fetched ahead there are
  // taken from it.
  void download_file_list(const std::vector<file_info_t*>& list, const std::string& remote_prefix,
                          const boost::filesystem::path& local_dir, const fetched_file_fn& fetched,
                          download_ahead_t* ahead = nullptr);
  // Fetches the patches flagged for download and hands each to fetched.
  // With ahead given, the patch files fetched ahead there are taken from it.
  void download_patch_list(patch_list_t& list, const std::string& remote_prefix,
                           const boost::filesystem::path& local_dir, const fetched_patch_fn& fetched,
                           download_ahead_t* ahead = nullptr);
  // Progress hook of the raw transfers.
  void on_data(uint64_t bytes);
  void log_download(const std::string& source, const boost::filesystem::path& destination, uint64_t expected_size);
  // http_error with the status text for a status outside 200 to 206.
  static void throw_if_bad_http_code(long status);

 protected:
  // What a transfer without a listed size may grow to: k_max_document_size,
  // but no bound for a named file.
  uint64_t unlisted_size_limit() const { return unlisted_size_limit_; }
  // A list download overlaps the end of each file (its close, check,
  // rename and hand-over) with the request for the next one, on a zone that
  // says it can: the zone runs the work set here once its next request has
  // gone out, before it writes that file's "Download file" line; work that
  // throws ends that transfer with after_request_failed_t.
  virtual bool runs_work_after_request() const { return false; }
  void set_after_request(std::function<void()> work) { after_request_ = std::move(work); }
  // The check of a finished transfer against the expected hash (not empty),
  // with its log lines: wrong_hash_error when they differ.
  static void check_transferred_hash(const std::string& file_name, const std::string& expected_hash,
                                     const std::string& actual_hash);
  // wrong_hash_error unless the hash text is hexadecimal, as a temporary file
  // name made from it needs.
  static void require_hex_hash(const std::string& expected_hash, const boost::filesystem::path& destination);
  // While set, a transfer leaves the temporary file open when it is done,
  // for take_open_output.
  bool leave_output_open_ = false;
  virtual std::unique_ptr<common::output_file_t> take_open_output() { return nullptr; }
  std::function<void()> after_request_;

 private:
  // A file whose transfer is over, with what is left to do: close the
  // temporary file, check the hash, rename it into place. Removes the
  // temporary file unless that was done.
  struct fetched_file_t;
  // download_file for a known entry: optional says whether a failed
  // transfer is skipped.
  bool fetch_verified(const std::string& remote_name, const boost::filesystem::path& destination,
                      const std::string& expected_hash, uint64_t expected_size, bool optional);
  // The transfer part of fetch_verified; false when an optional file was
  // skipped.
  bool start_fetch(const std::string& remote_name, const boost::filesystem::path& destination,
                   const std::string& expected_hash, uint64_t expected_size, bool optional, fetched_file_t& file);
  // The rest of it; false when an optional file was skipped after all.
  bool finish_fetch(fetched_file_t& file);
  // The entry's file as ahead fetched it, put in place after
  // finish_before, with the report and the log line of a transfer; false
  // (nothing done) when it is not there.
  bool finish_fetched_ahead(download_ahead_t& ahead, const std::string& remote_name,
                            const boost::filesystem::path& destination, const file_info_t& entry,
                            const std::function<void()>& finish_before);
  // The same for a patch file.
  bool finish_fetched_ahead(download_ahead_t& ahead, const std::string& remote_name,
                            const boost::filesystem::path& destination, const patch_info_t& patch);
  // What ahead handed over for the file of that hash and size, put in place
  // (or its failure raised) after finish_before.
  bool finish_taken(taken_file_t& taken, const std::string& remote_name, const boost::filesystem::path& destination,
                    const std::string& expected_hash, uint64_t expected_size,
                    const std::function<void()>& finish_before);
  // The work set for after a request that went out without it; what made
  // it fail is raised as work_error.
  void run_work_left(const std::exception_ptr& work_error);

  zone_settings_t settings_;
  uint64_t unlisted_size_limit_ = k_max_document_size;
};

// The transfer error of a file without a listed size that grew past
// k_max_document_size: the next zone is tried.
[[noreturn]] void throw_oversized_document(const std::string& name);

// The record behind the loader's zone-list handle: its zones in order. A
// context keeps the zones that had no new updates for its repository check,
// so a zone lives until the list and every such context have let it go.
struct upd_zonelist_t {
 public:
  using iterator = boost::indirect_iterator<std::vector<std::shared_ptr<if_zone_t>>::const_iterator>;

  // Appends the zone and owns it; deletes it when it cannot take it.
  void push_back(if_zone_t* zone) {
    std::shared_ptr<if_zone_t> owned(zone);
    zones_.push_back(std::move(owned));
  }
  std::size_t size() const { return zones_.size(); }
  bool empty() const { return zones_.empty(); }
  if_zone_t& operator[](std::size_t i) const { return *zones_[i]; }
  iterator begin() const { return iterator(zones_.begin()); }
  iterator end() const { return iterator(zones_.end()); }

 private:
  std::vector<std::shared_ptr<if_zone_t>> zones_;
};

// "http://..." gives an HTTP zone with `path` as its remote prefix,
// "file://DIR" a directory zone on DIR; anything else raises
// invalid_param_error "unknown protocol". The caller owns the result.
// Defined in zone-factory.cpp, above every kind of zone.
if_zone_t* create_zone_from_uri(const std::string& address, const std::string& path);
