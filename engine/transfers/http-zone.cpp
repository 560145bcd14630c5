// The HTTP zone over libcurl.
#include "engine/transfers/http-zone.hpp"

#include <algorithm>
#include <cstring>
#include <vector>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/utilities.hpp"

namespace fs = boost::filesystem;

namespace {

struct curl_global_t {
  curl_global_t() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~curl_global_t() { curl_global_cleanup(); }
};

// libcurl (and the TLS library under it) starts with the first HTTP zone,
// once, in the thread that makes it, and is shut down at exit: a process
// that never makes one never pays for starting it.
void start_curl_once() { static const curl_global_t started; }

// Receives the result of every libcurl call. A range error passes: the
// transfer that met it tells its caller.
class curl_checker_t {
 public:
  curl_checker_t& operator=(CURLcode code) {
    if (code != CURLE_OK && code != CURLE_RANGE_ERROR) {
      BOOST_THROW_EXCEPTION(http_error(std::to_string(static_cast<int>(code)) + "-" + curl_easy_strerror(code)));
    }
    return *this;
  }
  template <class T>
  T* operator=(T* pointer) {
    if (pointer == nullptr) BOOST_THROW_EXCEPTION(http_error("null pointer returned"));
    return pointer;
  }
};

bool is_success(long status) { return status >= 200 && status <= 206; }

// The header lines whose values are secrets.
bool is_secret_header(const std::string& line) {
  return boost::istarts_with(line, "Authorization:") || boost::istarts_with(line, "Proxy-Authorization:");
}

long proxy_auth_value(const std::string& method) {
  if (method == "basic") return CURLAUTH_BASIC;
  if (method == "digest") return CURLAUTH_DIGEST;
  if (method == "digest-ie") return CURLAUTH_DIGEST_IE;
  if (method == "negotiate") return CURLAUTH_NEGOTIATE;
  if (method == "ntlm") return CURLAUTH_NTLM;
  if (method == "ntlm-wb") return CURLAUTH_NTLM_WB;
  return CURLAUTH_ANY;
}

size_t curl_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* zone = static_cast<http_zone_t*>(user);
  try {
    return zone->on_body(data, size * count);
  } catch (...) {
    // A short count makes libcurl end the transfer with a write error.
    zone->keep_callback_error(std::current_exception());
    return 0;
  }
}

size_t zone_reply_header_cb(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* zone = static_cast<http_zone_t*>(user);
  if (zone == nullptr) return length;
  try {
    read_reply_header(*zone, data, length);
    return length;
  } catch (...) {
    zone->keep_callback_error(std::current_exception());
    return 0;
  }
}

int log_request_header(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  try {
    VTLOG(debug) << "->->->->->->->->->| Request header: |->->->->->->->->->";
    std::istringstream lines(std::string(data, size));
    std::string line;
    while (std::getline(lines, line)) {
      boost::trim(line);
      if (line.empty()) break;
      if (is_secret_header(line)) line = line.substr(0, line.find(':') + 1) + " ***";
      VTLOG(debug) << "| " << line;
    }
    VTLOG(debug) << "---------------------------------------------------------";
  } catch (...) {
    // The log is best effort; nothing may cross into libcurl.
  }
  return 0;
}

void log_reply_header(const http_base_t& zone) {
  VTLOG(debug) << "<-<-<-<-<-<-<-<-<-| Reply header:   |<-<-<-<-<-<-<-<-<-";
  VTLOG(debug) << "| " << zone.status_line;
  for (const auto& header : zone.reply_headers) VTLOG(debug) << "| " << header.first << ": " << header.second;
  VTLOG(debug) << "---------------------------------------------------------";
  VTLOG(debug) << "";
}

// A redirect may only name another web address.
bool is_web_address(const std::string& address) {
  return boost::istarts_with(address, "http://") || boost::istarts_with(address, "https://");
}

}  // namespace

bool header_name_less_t::operator()(const std::string& a, const std::string& b) const {
  return common::ascii_iless(a, b);
}

const char* http_code_message(long status) {
  thread_local std::string text;
  const char* message = "unknown http error code";
  if ((status >= 200 && status <= 203) || status == 205 || status == 206) {
    message = "Ok";
  } else if (status == 204) {
    message = "redirect to CDN without valid address";
  } else if ((status >= 300 && status <= 307) || status == 405 || status == 406 || (status >= 408 && status <= 417)) {
    message = "file not exists";
  } else if (status == 401) {
    message = "unable to authorize";
  } else if (status == 402) {
    message = "payment required";
  } else if (status == 403) {
    message = "forbidden";
  } else if (status == 404) {
    message = "not found";
  } else if (status == 407) {
    message = "proxy authentication required";
  } else if (status == 450) {
    message = "server database error";
  } else if (status >= 500 && status <= 507) {
    message = "internal server error";
  } else if (status == 623) {
    message = "incorrect email";
  } else if (status == 666) {
    message = "Data Bases server error";
  }
  text = std::to_string(status) + "-" + message;
  return text.c_str();
}

void if_zone_t::throw_if_bad_http_code(long status) {
  if (!is_success(status)) BOOST_THROW_EXCEPTION(http_error(http_code_message(status)));
}

void log_http_error(long status) {
  const std::string text = http_code_message(status);
  VTLOG(error) << "[ Loader ] " << "Update failed due to HTTP error " << status << ": '" << text << "'";
}

void log_redirect_not_followed(const http_base_t& zone, long status) {
  if (status < 300 || status > 399) return;
  const auto location = zone.reply_headers.find("Location");
  if (location == zone.reply_headers.end()) return;
  VTLOG(error) << "[ Loader ] " << "Reply " << status << " redirects to " << address_for_log(location->second)
               << "; not followed";
}

void log_curl_error(int code) {
  VTLOG(error) << "[ Loader ] " << "Update failed due to CURL error " << code << ": '"
               << curl_easy_strerror(static_cast<CURLcode>(code)) << "'";
}

void curl_slist_keeper_t::add_line(const char* line) {
  const std::string text(line);
  const size_t colon = text.find(':');
  const std::string key = colon == std::string::npos ? std::string() : text.substr(0, colon + 1);
  const std::string value = colon == std::string::npos ? text : text.substr(colon + 1);
  headers.insert(std::make_pair(key, value));
  curl_slist* appended = curl_slist_append(list, line);
  if (appended == nullptr) BOOST_THROW_EXCEPTION(http_error("null pointer returned"));
  list = appended;
}

void curl_slist_keeper_t::erase_key(const std::string& key) {
  headers.erase(key);
  curl_slist_free_all(list);
  list = nullptr;
  for (const auto& header : headers) {
    curl_slist* appended = curl_slist_append(list, (header.first + header.second).c_str());
    if (appended == nullptr) BOOST_THROW_EXCEPTION(http_error("null pointer returned"));
    list = appended;
  }
}

void curl_slist_keeper_t::copy_from(const curl_slist_keeper_t& other) {
  free_all();
  for (const curl_slist* line = other.list; line != nullptr; line = line->next) add_line(line->data);
}

void curl_slist_keeper_t::free_all() {
  curl_slist_free_all(list);
  list = nullptr;
  headers.clear();
}

http_base_t::http_base_t(const std::string& address) : base_address("http://" + address) {
  start_curl_once();
  curl_checker_t check;
  handle = (check = curl_easy_init());
  // The engine lives in its host's process: the library must not install or
  // restore signal handlers around each transfer. Names are resolved by the
  // threaded resolver, which needs no alarm for its time-out, and the
  // library writes to its sockets with MSG_NOSIGNAL, so a peer that closes
  // while we send gives a failed transfer, not a SIGPIPE in the host.
  check = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

http_base_t::~http_base_t() {
  curl_easy_cleanup(handle);
}

void http_base_t::make_headers(const zone_settings_t& settings) {
  curl_checker_t check;
  if (!settings.system_hash.empty())
    request_headers.add_line(("X-Vantu-SysHash: " + settings.system_hash).c_str());
  const std::string agent =
      "VantuUpdate-" + common::get_updater_version() + " (linux: " + common::get_os_version() + ")";
  check = curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  request_headers.add_line("X-Vantu-Flags: CDN");
  request_headers.add_line("Cache-Control: no-cache");
  request_headers.add_line("Pragma: no-cache");
  request_headers.add_line("Connection: Keep-Alive");
}

void http_base_t::send_headers_of(const http_base_t& other) {
  request_headers.copy_from(other.request_headers);
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers.list);
}

void http_base_t::set_proxy(const zone_settings_t& settings) {
  if (settings.proxy_address.empty()) return;
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy_address.c_str());
  check = curl_easy_setopt(handle, CURLOPT_PROXYAUTH, proxy_auth_value(settings.proxy_auth_method));
  if (!settings.proxy_user.empty()) {
    check = curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, settings.proxy_user.c_str());
    if (!settings.proxy_password.empty())
      check = curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, settings.proxy_password.c_str());
  }
}

void http_base_t::store_reply_header(const std::string& name, const std::string& value) {
  if (!value.empty()) reply_headers.emplace(name, value);
}

void http_base_t::start_reply(const std::string& line) {
  reply_headers.clear();
  status_line = line;
}

namespace {

bool is_header_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The text from begin to end without the white space at either end.
std::string trimmed(const char* begin, const char* end) {
  while (begin != end && is_header_space(*begin)) ++begin;
  while (end != begin && is_header_space(end[-1])) --end;
  return std::string(begin, end);
}

}  // namespace

void read_reply_header(http_base_t& zone, const char* data, size_t length) {
  // The line without the white space at either end, read where it lies.
  const char* begin = data;
  const char* end = data + length;
  while (begin != end && is_header_space(*begin)) ++begin;
  while (end != begin && is_header_space(end[-1])) --end;
  if (end - begin >= 5 && std::memcmp(begin, "HTTP/", 5) == 0) {
    zone.start_reply(std::string(begin, end));
    return;
  }
  const char* const colon = std::find(begin, end, ':');
  if (colon == end) return;
  const std::string name = trimmed(begin, colon);
  if (!name.empty()) zone.store_reply_header(name, trimmed(colon + 1, end));
}

const char* redirect_refusal(const http_base_t& zone, int redirects, int max_redirects) {
  const auto location = zone.reply_headers.find("X-Vantu-Location");
  if (location == zone.reply_headers.end()) return "Empty redirect header";
  if (!is_web_address(location->second)) return "Redirect header names no web address";
  if (redirects >= max_redirects) return "Too many redirects";
  return nullptr;
}

http_zone_t::http_zone_t(const std::string& address, std::string prefix)
    : http_base_t(address), path_prefix(std::move(prefix)) {
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_write_cb);
  check = curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  check = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  check = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  check = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  check = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Larger blocks mean fewer callbacks and writes per file.
  check = curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
}

bool is_refusal(long status, CURLcode code) {
  if (status == 503 || status == 429) return true;
  return code == CURLE_COULDNT_CONNECT || code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR ||
         code == CURLE_RECV_ERROR;
}

bool document_too_slow(uint64_t bytes, std::chrono::steady_clock::duration elapsed, long grace_seconds,
                       long bytes_per_second) {
  const long double seconds = std::chrono::duration<long double>(elapsed).count();
  if (seconds < grace_seconds) return false;
  return static_cast<long double>(bytes) < seconds * bytes_per_second;
}

bool beside_state_t::begin_transfer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  busy_ = true;
  ++begun_;
  return true;
}

void beside_state_t::end_transfer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

bool beside_state_t::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void beside_state_t::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

void beside_state_t::stop_and_wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_ = true;
  idle_.wait(lock, [this] { return !busy_; });
}

beside_state_t::mark_t beside_state_t::mark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {busy_, begun_};
}

bool beside_state_t::busy_since(const mark_t& mark) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mark.busy || busy_ || begun_ != mark.begun;
}

second_connection_t::second_connection_t() : state_(std::make_shared<beside_state_t>()) {}

second_connection_t::~second_connection_t() = default;

bool second_connection_t::take_turn(const void* user, bool first, const std::atomic<bool>& quit) {
  common::lock_t lock(mutex_);
  if (first) ++first_waiting_;
  while (!quit.load() && (holder_ != nullptr || (!first && first_waiting_ > 0))) lock.wait(free_);
  if (first) --first_waiting_;
  if (quit.load()) {
    // Those it held back may go.
    free_.notify_all();
    return false;
  }
  holder_ = user;
  return true;
}

void second_connection_t::end_turn(const void* user) {
  {
    common::lock_t lock(mutex_);
    if (holder_ != user) return;
    holder_ = nullptr;
    if (connection_) connection_->cancel = false;
  }
  free_.notify_all();
}

void second_connection_t::wake() {
  { common::lock_t lock(mutex_); }
  free_.notify_all();
}

void second_connection_t::cancel(const void* user) {
  common::lock_t lock(mutex_);
  if (holder_ == user && connection_) connection_->cancel = true;
}

http_zone_t* second_connection_t::beside(http_zone_t& zone, bool replace) {
  if (state_->stopped()) return nullptr;
  // Nothing changes under a transfer: the connection is held while it is
  // set up.
  common::lock_t lock(mutex_);
  while (holder_ != nullptr) lock.wait(free_);
  // Set once, by the first user, before the zone can be lent; another
  // user finds it set and writes nothing of the zone.
  if (zone.peer_beside_.owner_before(state_) || state_.owner_before(zone.peer_beside_)) zone.peer_beside_ = state_;
  if (!connection_ || connection_->base_address != zone.base_address || connection_->path_prefix != zone.path_prefix) {
    if (connection_ && !replace) return nullptr;
    connection_.reset();
    try {
      // The zone's own start lines belong to the zone the step uses.
      common::quiet_thread_t quiet;
      std::unique_ptr<http_zone_t> made(new http_zone_t("", zone.path_prefix));
      made->set_url(zone.base_address);
      zone_settings_t settings = zone.settings();
      // The progress the host sees is the step's.
      settings.progress = nullptr;
      settings.progress_user_data = nullptr;
      made->bind(settings);
      made->own_beside_ = state_;
      connection_ = std::move(made);
    } catch (...) {
      return nullptr;
    }
  }
  connection_->stall_bytes_per_second = zone.stall_bytes_per_second;
  connection_->stall_seconds = zone.stall_seconds;
  connection_->document_bytes_per_second = zone.document_bytes_per_second;
  connection_->document_grace_seconds = zone.document_grace_seconds;
  connection_->max_redirects = zone.max_redirects;
  connection_->cancel = false;
  // The zone's lines may have changed since (a redirect rebuilds them).
  try {
    connection_->send_headers_of(zone);
  } catch (...) {
    connection_.reset();
    return nullptr;
  }
  return connection_.get();
}

http_zone_t::~http_zone_t() {
  close_output();
  // Before the handle goes: the multi handle holds its connections.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void http_zone_t::close_output() {
  // The transfer has failed already: the descriptor is released without a
  // report.
  output.reset();
  finished_output_.reset();
  deferred_output_.clear();
}

bool http_zone_t::runs_work_after_request() const {
  return g_logger.threshold != common::level::debug;
}

void http_zone_t::prepare() {
  set_proxy(settings());
  setup_request();
}

void http_zone_t::print_settings() {
  VTLOG(debug_short) << "[Settings] " << "  " << address_for_log(base_address);
}

void http_zone_t::setup_request() {
  request_headers.free_all();
  VTLOG(info) << "[ Loader ] " << "Trying to update from the zone " << address_for_log(base_address) << ". ";
  make_headers(settings());
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers.list);
}

void http_zone_t::open_output(const fs::path& temp_file, bool append) {
  close_output();
  body_hash_.reset();
  if (memory_ != nullptr) {
    // A document in memory always starts anew.
    memory_->clear();
    written_ = 0;
    curl_checker_t check;
    check = curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    return;
  }
  // Never through a link planted at the temporary name: the open fails
  // instead of appending to whatever it points at.
  output = std::make_unique<common::output_file_t>(temp_file.string(), append);
  written_ = 0;
  if (append) {
    // What an earlier run left is part of the file's hash.
    std::vector<char> block(1 << 16);
    for (size_t n; (n = output->read_kept(written_, block.data(), block.size())) > 0;) {
      body_hash_.update(block.data(), n);
      written_ += n;
    }
  }
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(written_));
}

void http_zone_t::open_output_after_request(const fs::path& temp_file) {
  close_output();
  body_hash_.reset();
  written_ = 0;
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
  if (memory_ != nullptr)
    memory_->clear();
  else
    deferred_output_ = temp_file;
}

void http_zone_t::open_deferred_output() {
  if (deferred_output_.empty()) return;
  const fs::path temp_file = std::move(deferred_output_);
  deferred_output_.clear();
  // Never through a link planted at the temporary name (see open_output).
  output = std::make_unique<common::output_file_t>(temp_file.string(), false);
}

std::string http_zone_t::transferred_hash(const fs::path& temp_file) {
  // The same text is the same file, and the usual case: the element-wise
  // comparison only for names spelled otherwise.
  const bool same = temp_file.native() == transferred_file_.native() || temp_file == transferred_file_;
  return same ? transferred_hash_ : std::string();
}

std::string http_zone_t::file_address(const std::string& remote_name) const {
  std::string address = base_address;
  auto open_end = [&address]() { return !address.empty() && address.back() != '=' && address.back() != '/'; };
  if (open_end() && (path_prefix.empty() || path_prefix[0] != '/')) address += '/';
  address += path_prefix;
  if (open_end()) address += '/';
  return address + remote_name;
}

void http_zone_t::run_after_request() {
  if (!after_request_) return;
  const std::function<void()> work = std::move(after_request_);
  after_request_ = nullptr;
  work();
}

size_t http_zone_t::on_body(const char* data, size_t length) {
  // A reply may arrive within the call that sent its request: the work
  // waiting for the request (the file before, with its progress) comes
  // before any of its bytes count.
  run_after_request();
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The pages of failed replies (404, 407, 416 ...) are not the file.
  if (!is_success(status)) return length;
  if (written_ > size_limit_ || length > size_limit_ - written_) {
    oversized_ = true;
    return 0;
  }
  if (memory_ != nullptr) {
    // Grown with what arrives, never past the limit checked above: a size
    // the server announces allocates nothing.
    std::vector<char>& bytes = *memory_;
    if (bytes.capacity() - bytes.size() < length) {
      const uint64_t wanted = std::max<uint64_t>(uint64_t{2} * bytes.capacity(), bytes.size() + length);
      bytes.reserve(static_cast<size_t>(std::min(wanted, size_limit_)));
    }
    bytes.insert(bytes.end(), data, data + length);
  } else {
    open_deferred_output();
    output->write(data, length);
  }
  body_hash_.update(data, length);
  written_ += length;
  document_bytes_ += length;
  on_data(length);
  return length;
}

CURLcode http_zone_t::run_transfer() {
  // On a second connection, each transfer counts as under way there, so
  // that the step's own connection can tell whether a refusal it meets may
  // be this one's doing.
  if (own_beside_ && !own_beside_->begin_transfer())
    BOOST_THROW_EXCEPTION(http_error("the second connection has stopped"));
  struct beside_busy_t {
    beside_state_t* state;
    ~beside_busy_t() {
      if (state != nullptr) state->end_transfer();
    }
  } beside_busy{own_beside_.get()};
  curl_checker_t check;
  if (multi_ == nullptr) multi_ = (check = curl_multi_init());
  const auto multi_check = [](CURLMcode code) {
    if (code != CURLM_OK) BOOST_THROW_EXCEPTION(http_error(std::string("multi-") + curl_multi_strerror(code)));
  };
  multi_check(curl_multi_add_handle(multi_, handle));
  // Detached on every way out; a transfer cut short closes its connection.
  struct attached_t {
    CURLM* multi;
    CURL* handle;
    ~attached_t() { curl_multi_remove_handle(multi, handle); }
  } attached{multi_, handle};
  int running = 0;
  multi_check(curl_multi_perform(multi_, &running));
  // The request is out (or the transfer over): the work waiting for it,
  // then the temporary file, are done while the server answers.
  run_after_request();
  open_deferred_output();
  while (running > 0) {
    if (cancel.load(std::memory_order_relaxed)) return CURLE_ABORTED_BY_CALLBACK;
    if (timing_document_ && document_too_slow(document_bytes_, std::chrono::steady_clock::now() - document_start_,
                                              document_grace_seconds, document_bytes_per_second)) {
      too_slow_ = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // The wait ends early for the library's own timers (stall checks).
    multi_check(curl_multi_poll(multi_, nullptr, 0, 1000, nullptr));
    multi_check(curl_multi_perform(multi_, &running));
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) code = message->data.result;
  }
  return code;
}

CURLcode http_zone_t::perform() {
  oversized_ = false;
  too_slow_ = false;
  refused_ = false;
  const CURLcode code = run_transfer();
  if (callback_error_) {
    std::exception_ptr error = callback_error_;
    callback_error_ = nullptr;
    std::rethrow_exception(error);
  }
  if (oversized_) {
    if (!unlisted_name_.empty()) throw_oversized_document(unlisted_name_);
    BOOST_THROW_EXCEPTION(wrong_hash_error() << common::tag_error_desc_c("file is larger than its listed size"));
  }
  if (code == CURLE_OPERATION_TIMEDOUT || too_slow_) {
    char* address = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address);
    const std::string source = address_for_log(address != nullptr ? address : "");
    if (too_slow_) {
      VTLOG(error) << "[ Loader ] " << "Transfer too slow: less than " << document_bytes_per_second
                   << " bytes/s on average after " << document_grace_seconds << " s from " << source;
      BOOST_THROW_EXCEPTION(http_error("zone document " + unlisted_name_ + " came at less than " +
                                       std::to_string(document_bytes_per_second) + " bytes/s"));
    }
    VTLOG(error) << "[ Loader ] " << "Transfer stalled: less than " << stall_bytes_per_second << " bytes/s for "
                 << stall_seconds << " s from " << source;
  }
  refused_ = is_refusal(0, code);
  curl_checker_t check;
  check = code;
  return code;
}

long http_zone_t::reply_status() {
  long status = 0;
  curl_checker_t check;
  check = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long http_zone_t::request_once(const fs::path& temp_file) {
  if (perform() == CURLE_RANGE_ERROR) {
    // The server ignored the range: the file starts again.
    open_output(temp_file, false);
    perform();
  }
  return reply_status();
}

bool http_zone_t::may_retry_with_ntlm() {
  const zone_settings_t& s = settings();
  return !s.proxy_address.empty() && (s.proxy_auth_method.empty() || s.proxy_auth_method == "any");
}

long http_zone_t::request_with_retries(const fs::path& temp_file, bool& append, bool& ntlm_tried) {
  // Bounded: the second pass only follows the one NTLM retry.
  for (;;) {
    long status = request_once(temp_file);
    if (status == 416 && append) {
      // Nothing lies after the leftover: a run stopped after the whole
      // file came, or a longer file was there. The file starts again.
      append = false;
      open_output(temp_file, false);
      status = request_once(temp_file);
    }
    log_reply_header(*this);
    if (status != 407 || ntlm_tried || !may_retry_with_ntlm()) return status;
    curl_checker_t check;
    check = curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
    ntlm_tried = true;
  }
}

long http_zone_t::request_alone_if_refused(const fs::path& temp_file, bool& append, bool& ntlm_tried) {
  const std::shared_ptr<beside_state_t> peer = peer_beside_.lock();
  const beside_state_t::mark_t mark = peer ? peer->mark() : beside_state_t::mark_t();
  long status = 0;
  std::exception_ptr failure;
  try {
    status = request_with_retries(temp_file, append, ntlm_tried);
    if (!is_refusal(status, CURLE_OK)) return status;
  } catch (const http_error&) {
    if (!refused_) throw;
    failure = std::current_exception();
  }
  // Refused with nothing under way on a second connection: the zone's
  // answer. (Once the second connection has stopped and ended its last
  // transfer, nothing is; so this asks again once per step at most.)
  if (!peer || !peer->busy_since(mark)) {
    if (failure) std::rethrow_exception(failure);
    return status;
  }
  VTLOG(debug_short) << "[ Loader ] " << "Refused while the second connection was busy: "
                     << "that connection is closed for this update and the request sent again";
  peer->stop_and_wait();
  // Whatever the refused reply left goes: the file starts again, or goes
  // on from what an earlier run left.
  open_output(temp_file, append);
  return request_with_retries(temp_file, append, ntlm_tried);
}

void http_zone_t::follow_redirect(int redirects) {
  const char* refusal = redirect_refusal(*this, redirects, follows_no_redirect ? 0 : max_redirects);
  if (refusal != nullptr) {
    VTLOG(error) << "[ Loader ] " << "Update from " << address_for_log(base_address)
                 << " failed due to HTTP error:" << refusal;
    BOOST_THROW_EXCEPTION(http_error(http_code_message(204)));
  }
  const std::string location = reply_headers.find("X-Vantu-Location")->second;
  VTLOG(info) << "[ Loader ] " << "204" << " code recieved; " << "change url to: " << address_for_log(location);
  set_url(location);
  request_headers.erase_key("Host:");
  curl_checker_t check;
  check = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers.list);
}

void http_zone_t::finish_output(const fs::path& temp_file) {
  if (memory_ == nullptr) {
    // An empty body made no file yet.
    open_deferred_output();
    if (leave_output_open_) {
      finished_output_ = std::move(output);
    } else {
      // A full disk may show only now, when the last bytes go out.
      output->close();
      output.reset();
    }
  }
  transferred_hash_ = body_hash_.finish();
  transferred_file_ = temp_file;
}

void http_zone_t::download_document(const std::string& remote_name, const std::string& expected_hash,
                                    std::vector<char>& bytes) {
  const fs::path name(remote_name);
  require_hex_hash(expected_hash, name);
  struct sink_t {
    std::vector<char>*& memory;
    ~sink_t() { memory = nullptr; }
  } sink{memory_};
  bytes.clear();
  memory_ = &bytes;
  // The name stands where a transfer names its file: in the log line, and
  // as what the transferred hash belongs to.
  download_file_impl(remote_name, name, name, 0, false);
  if (!expected_hash.empty()) check_transferred_hash(name.filename().string(), expected_hash, transferred_hash_);
}

void http_zone_t::download_file_impl(const std::string& remote_name, const fs::path& destination,
                                     const fs::path& temp_file, uint64_t expected_size, bool resume) {
  curl_checker_t check;
  transferred_hash_.clear();
  transferred_file_.clear();
  try {
    // Without a listed size (a zone document) the body may not grow without end.
    size_limit_ = expected_size != 0 ? expected_size : unlisted_size_limit();
    unlisted_name_ = expected_size != 0 ? std::string() : remote_name;
    // Nor come without end: a document, not a named file, is timed as a
    // whole, its redirects and retries included.
    timing_document_ = expected_size == 0 && size_limit_ == k_max_document_size;
    document_start_ = std::chrono::steady_clock::now();
    document_bytes_ = 0;
    refused_ = false;
    // Only a regular file at the name is a leftover to continue.
    bool append = resume && fs::symlink_status(temp_file).type() == fs::regular_file;
    if (append && expected_size != 0) {
      const uint64_t have = fs::file_size(temp_file);
      // A complete leftover is checked by the caller; asking for the range
      // after its end would only earn a 416.
      if (have == expected_size) return;
      if (have > expected_size) append = false;
    }
    check = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, zone_reply_header_cb);
    check = curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<http_zone_t*>(this));
    check = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second);
    check = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    if (g_logger.threshold == common::level::debug) {
      check = curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
      check = curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, log_request_header);
    }
    bool ntlm_tried = false;
    // Bounded: follow_redirect refuses after max_redirects.
    for (int redirects = 0;; ++redirects) {
      const std::string address = file_address(remote_name);
      check = curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
      if (append)
        open_output(temp_file, true);
      else
        open_output_after_request(temp_file);
      if (after_request_) {
        // The line follows whatever the work before this request logs.
        after_request_ = [work = std::move(after_request_), this, source = address_for_log(address), destination,
                          expected_size] {
          work();
          log_download(source, destination, expected_size);
        };
      } else {
        log_download(address_for_log(address), destination, expected_size);
      }
      const long status = request_alone_if_refused(temp_file, append, ntlm_tried);
      if (status != 204) {
        if (!is_success(status)) {
          refused_ = is_refusal(status, CURLE_OK);
          log_http_error(status);
          log_redirect_not_followed(*this, status);
          throw_if_bad_http_code(status);
        }
        finish_output(temp_file);
        return;
      }
      follow_redirect(redirects);
    }
  } catch (const http_error&) {
    close_output();
    throw;
  } catch (const after_request_failed_t&) {
    close_output();
    throw;
  } catch (...) {
    VTLOG(error) << "[ Loader ] " << "Download file failed!";
    close_output();
    throw;
  }
}
