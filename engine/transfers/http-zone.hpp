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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/sha2.hpp"
#include "common/sha256-pipeline.hpp"
#include "common/thread-safety.hpp"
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
  // The lines of the other list, in its order.
  void copy_from(const curl_slist_keeper_t& other);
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
  // The request header lines of the other zone, in its order: every
  // connection of a step sends what the step's zone sends.
  void send_headers_of(const http_base_t& other);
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

// Whether a transfer that ended with the status (0 for none) and the
// transfer library's code was the server refusing this client for now (503
// or 429, a connection refused or reset, a reply of nothing) rather than
// the zone's answer about the file.
bool is_refusal(long status, CURLcode code);

// Whether a zone document that has brought `bytes` since its transfer began
// `elapsed` ago comes too slowly: past the grace, less than bytes_per_second
// on average over the whole transfer.
bool document_too_slow(uint64_t bytes, std::chrono::steady_clock::duration elapsed, long grace_seconds,
                       long bytes_per_second);

// What a step's zone and its second connection share. A server that limits
// the connections of one client refuses one of two requests under way at
// once: such a refusal on the second connection stops it for the rest of
// the step, and one on the zone's own connection while a transfer was under
// way on the second stops it too and asks again.
class beside_state_t {
 public:
  // Where the second connection stood when a request of the zone began.
  struct mark_t {
    bool busy = false;
    uint64_t begun = 0;
  };

  // The second connection's side of each transfer: false, and nothing
  // begins, once it has stopped.
  bool begin_transfer();
  void end_transfer();
  bool stopped() const;
  // Nothing more begins; what is under way ends as it would.
  void stop();
  // The same, and waits until the transfer under way has ended (with its
  // whole reply, so that the server counts it no longer).
  void stop_and_wait();
  mark_t mark() const;
  // Whether a transfer was under way on the second connection at any time
  // since the mark.
  bool busy_since(const mark_t& mark) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  uint64_t begun_ = 0;
  bool stopped_ = false;
};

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

  // A zone document (no listed size) fetched into bytes instead of a file,
  // under the same cap, timing, redirect and retry rules as download_file
  // and checked against the expected hash when that is not empty; nothing
  // is written to disk, and nothing is continued from an earlier run. The
  // buffer grows with the bytes that arrive, never past the cap; what it
  // holds after a failure is no document.
  void download_document(const std::string& remote_name, const std::string& expected_hash, std::vector<char>& bytes);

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
  // A zone document (fetched without a listed size, under the document
  // cap) that has moved less than document_bytes_per_second on average
  // once document_grace_seconds have passed is given up the same way: a
  // mirror that drips it just above the stall limit holds the run a minute,
  // not hours, while a 64 MiB document over 1 Mbit/s (125,000 bytes a
  // second) comes whole.
  long document_bytes_per_second = 16 * 1024;
  long document_grace_seconds = 60;
  // 204 redirects followed for one file.
  int max_redirects = 8;
  // While the zone is lent to work done ahead of its step it follows no
  // redirect: the step meets one in its own transfer. Apart from
  // max_redirects, which the connection beside reads while the zone is lent.
  bool follows_no_redirect = false;
  // Set from another thread: the transfer under way ends as aborted (within
  // a second when nothing arrives). The zone's own thread clears it.
  std::atomic<bool> cancel{false};

  // Whether the last transfer ended as is_refusal says.
  bool refused() const { return refused_; }
  // On a step's second connection: whether it has stopped for the step, and
  // stopping it (after a refusal there).
  bool ahead_stopped() const { return own_beside_ && own_beside_->stopped(); }
  void stop_ahead() {
    if (own_beside_) own_beside_->stop();
  }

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
  // request_with_retries, asked once more when it met a refusal while a
  // transfer was under way on the step's second connection: that one is
  // stopped and waited for first, so the request goes alone.
  long request_alone_if_refused(const boost::filesystem::path& temp_file, bool& append, bool& ntlm_tried);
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
  // A zone document's transfer: when it began and the bytes it has brought.
  bool timing_document_ = false;
  std::chrono::steady_clock::time_point document_start_;
  uint64_t document_bytes_ = 0;
  bool too_slow_ = false;
  bool refused_ = false;
  // On the step's zone: its second connection, while that lives. On the
  // second connection: its own side of the same.
  std::weak_ptr<beside_state_t> peer_beside_;
  std::shared_ptr<beside_state_t> own_beside_;
  friend class second_connection_t;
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
  // While download_document runs: the body goes here, not to a file.
  std::vector<char>* memory_ = nullptr;
};

// A second connection to an update step's HTTP zone, for the work done
// ahead of the step: quiet at its start, with the zone's address, path
// prefix, limits, settings and request header lines but not the host's
// progress. Made at its
// first use and kept for the next while the zone keeps its address, so that
// a step opens one more connection at most. Once the server refused a
// request there (or one of the zone's own while one was under way there),
// it stops for the rest of the step.
//
// Several workers of a step may share it, one transfer at a time: each
// holds the connection's turn for one transfer and for what it reads of
// the connection after it (its address, whether it was refused). A turn
// asked for `first` (the meta files, which the step waits for) goes before
// the others waiting, so that those only fill the gaps.
class second_connection_t {
 public:
  second_connection_t();
  ~second_connection_t();
  second_connection_t(const second_connection_t&) = delete;
  second_connection_t& operator=(const second_connection_t&) = delete;

  // The connection beside the zone, its redirect limit the zone's and
  // nothing cancelled; null when none can be made or it has stopped. Waits
  // for the transfer under way there. Another address than the last one's
  // (the zone or the connection moved) makes a new connection, so every
  // user of the old one must have ended; a worker that joins others
  // asks with replace false and gets null instead.
  http_zone_t* beside(http_zone_t& zone, bool replace = true);
  bool stopped() const { return state_->stopped(); }

  // Waits for the turn and holds it for user; false, holding nothing, once
  // quit is set (and wake called).
  bool take_turn(const void* user, bool first, const std::atomic<bool>& quit);
  // Ends the user's turn; a cancel it had asked for ends with it.
  void end_turn(const void* user);
  // The waiters look at their quit flags again.
  void wake();
  // Cuts the transfer under way if user holds the turn, and only then.
  void cancel(const void* user);

 private:
  std::shared_ptr<beside_state_t> state_;
  common::mutex_t mutex_;
  std::unique_ptr<http_zone_t> connection_ GUARDED_BY(mutex_);
  std::condition_variable free_;
  const void* holder_ GUARDED_BY(mutex_) = nullptr;
  unsigned first_waiting_ GUARDED_BY(mutex_) = 0;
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
