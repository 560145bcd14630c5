// The HTTP zone: a zone's files fetched from a web server over libcurl, one
// transfer handle per zone driven through a multi handle of its own, both
// kept across files so that connections are reused.
//
// A file's address is the base address, the path prefix and the file's
// name joined with "/" (a base ending in "=" or "/" takes the next part
// directly). The body streams into the temporary file the verified download
// hands over; a partial temporary file is continued with a range request.
// A reply 204 with "X-Vantu-Location" moves the zone to that base address.
// Only http and https are spoken; TLS peers are always verified.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "common/sha256-pipeline.hpp"
#include "engine/transfers/zones.hpp"

// Header names compare without regard to case.
struct header_name_less_t {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The request header lines as libcurl takes them, and by key: the text of a
// line up to and including its first ":" to the rest of the line.
struct curl_slist_keeper_t {
  curl_slist_keeper_t() = default;
  curl_slist_keeper_t(const curl_slist_keeper_t&) = delete;
  curl_slist_keeper_t& operator=(const curl_slist_keeper_t&) = delete;
  ~curl_slist_keeper_t() { free_all(); }

  // Appends the line; a key already present keeps its first value.
  void add_line(const char* line);
  // Erases the key and rebuilds the list from the map, in key order.
  void erase_key(const std::string& key);
  void free_all();

  curl_slist* list = nullptr;
  std::map<std::string, std::string> headers;
};

struct http_base_t {
  // The address without its scheme.
  explicit http_base_t(const std::string& address);
  http_base_t(const http_base_t&) = delete;
  http_base_t& operator=(const http_base_t&) = delete;
  ~http_base_t();

  // Request header lines and the agent text.
  void make_headers(const zone_settings_t& settings);
  // Proxy options, when the settings name a proxy.
  void set_proxy(const zone_settings_t& settings);
  // One reply header; the first value of a name stays.
  void store_reply_header(const std::string& name, const std::string& value);
  // A status line starts a new reply: its headers replace the last one's.
  void start_reply(const std::string& line);

  std::string base_address;
  std::map<std::string, std::string, header_name_less_t> reply_headers;
  std::string status_line;
  curl_slist_keeper_t request_headers;
  CURL* handle = nullptr;
};

// One reply header line as libcurl hands it over, line end included: a
// status line starts a new reply, a "name: value" line is stored, anything
// else is passed over.
void read_reply_header(http_base_t& zone, const char* data, size_t length);
// Why the "X-Vantu-Location" of a 204 reply is not followed after that many
// redirects, or null when the zone moves there.
const char* redirect_refusal(const http_base_t& zone, int redirects, int max_redirects);

struct http_zone_t : if_zone_t, http_base_t {
  http_zone_t(const std::string& address, std::string path_prefix);
  ~http_zone_t() override;

  void download_file_impl(const std::string& remote_name, const boost::filesystem::path& destination,
                          const boost::filesystem::path& temp_file, uint64_t expected_size, bool resume) override;
  void prepare() override;
  void print_settings() override;
  std::string get_name() override { return base_address; }
  std::string name_for_log() override { return common::address_for_log(base_address); }
  void set_url(const std::string& url) override { base_address = url; }
  std::string transferred_hash(const boost::filesystem::path& temp_file) override;
  // Not while every request is logged: the lines of the transfers keep the
  // order of one file after the other.
  bool runs_work_after_request() const override;
  std::unique_ptr<common::output_file_t> take_open_output() override { return std::move(finished_output_); }

  // A fresh header list for this zone.
  void setup_request();
  // (Re)opens the temporary file; appending continues it from its size.
  void open_output(const boost::filesystem::path& temp_file, bool append);
  // The same for a file started anew, but made only once the request is on
  // its way, while the server answers (or at the first byte of the body,
  // or at the end of an empty one, whichever comes first).
  void open_output_after_request(const boost::filesystem::path& temp_file);
  // The address of a file below the base address and the path prefix.
  std::string file_address(const std::string& remote_name) const;

  // A transfer that moves fewer than stall_bytes_per_second for
  // stall_seconds is given up as stalled, so that the next zone is tried; a
  // slow but working link moves far more than 1 KiB/s.
  long stall_bytes_per_second = 1024;
  long stall_seconds = 60;
  // 204 redirects followed for one file.
  int max_redirects = 8;
  // Set from another thread: the transfer under way ends as aborted (within
  // a second when nothing arrives). The zone's own thread clears it.
  std::atomic<bool> cancel{false};

  std::string path_prefix;
  // The temporary file while a transfer writes it.
  std::unique_ptr<common::output_file_t> output;

  // The body callback's side of a transfer.
  size_t on_body(const char* data, size_t length);
  // Keeps what a callback raised; the transfer fails and it is raised after.
  void keep_callback_error(std::exception_ptr error) { callback_error_ = error; }

 private:
  // The transfer (run_transfer), then whatever a callback kept; a failed
  // transfer raises http_error, a server that ignored the range gives
  // CURLE_RANGE_ERROR.
  CURLcode perform();
  // The transfer itself, on the zone's own multi handle (which keeps the
  // connections between files); the deferred temporary file is made once
  // the request has gone out.
  CURLcode run_transfer();
  // Makes the temporary file open_output_after_request named, if not yet.
  void open_deferred_output();
  // The work set for after the request, once.
  void run_after_request();
  void close_output();

  // The steps of one file's download. The status of the last reply.
  long reply_status();
  // One request for the address set: a server that ignored the range
  // starts the file again. Returns the reply's status.
  long request_once(const boost::filesystem::path& temp_file);
  // Whether a 407 reply earns one more request with NTLM: a proxy is set
  // and its method is left to the transfer library.
  bool may_retry_with_ntlm();
  // The request with its retry rules: a leftover with nothing after it
  // (416) starts the file again; a 407 is asked once more with NTLM, once
  // per file. Returns the last reply's status.
  long request_with_retries(const boost::filesystem::path& temp_file, bool& append, bool& ntlm_tried);
  // After a 204 reply: the zone moves to its "X-Vantu-Location", or the
  // download fails when that may not be followed.
  void follow_redirect(int redirects);
  // A complete reply: the temporary file closed and its hash kept.
  void finish_output(const boost::filesystem::path& temp_file);

  // The temporary file's content is hashed as it is written (on a thread
  // beside the transfer), so that the check after the transfer need not
  // read it again.
  common::sha256_pipeline_t body_hash_;
  std::string transferred_hash_;
  boost::filesystem::path transferred_file_;
  uint64_t written_ = 0;
  uint64_t size_limit_ = k_max_document_size;
  // The remote name of a file fetched without a listed size; "" otherwise.
  std::string unlisted_name_;
  bool oversized_ = false;
  std::exception_ptr callback_error_;
  CURLM* multi_ = nullptr;
  // The temporary file of the last transfer, left open (leave_output_open_).
  std::unique_ptr<common::output_file_t> finished_output_;
  // The temporary file to make for the transfer under way; empty when it
  // is open or none is wanted.
  boost::filesystem::path deferred_output_;
};

// A second connection to an update step's HTTP zone, for the work done
// ahead of the step: quiet at its start, with the zone's address, path
// prefix, limits and settings but not the host's progress. Made at its
// first use and kept for the next while the zone keeps its address, so that
// a step opens one more connection at most.
class second_connection_t {
 public:
  second_connection_t() = default;
  ~second_connection_t();
  second_connection_t(const second_connection_t&) = delete;
  second_connection_t& operator=(const second_connection_t&) = delete;

  // The connection beside the zone, its redirect limit the zone's and
  // nothing cancelled; null when none can be made. One user at a time.
  http_zone_t* beside(const http_zone_t& zone);

 private:
  std::unique_ptr<http_zone_t> connection_;
};

// The status in decimal, "-" and its text ("404-not found"); valid until
// the next call on the same thread.
const char* http_code_message(long status);
void log_http_error(long status);
// After a failed reply of 300 to 399 that names a Location: the line
// "[ Loader ] Reply STATUS redirects to LOCATION; not followed" (masked),
// since only 204 with X-Vantu-Location redirects a zone.
void log_redirect_not_followed(const http_base_t& zone, long status);
void log_curl_error(int code);
using common::address_for_log;
