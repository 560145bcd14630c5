#include "engine/transfers/download-ahead.hpp"

#include <chrono>
#include <functional>
#include <unordered_set>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/transfers/http-zone.hpp"

namespace fs = boost::filesystem;

namespace {

// How many files the fetches may run ahead of the phase, and how many bytes
// may wait ready.
const size_t k_window = 64;
const uint64_t k_max_ready_bytes = uint64_t{16} << 20;
// A transfer that the phase waits for and that moves nothing for this long
// is cut short, and the phase fetches the file itself.
const std::chrono::seconds k_still_limit(5);

}  // namespace

download_ahead_t::download_ahead_t(if_zone_t& zone, std::vector<ahead_list_t> lists, second_connection_t& connection)
    : lists_(std::move(lists)) {
  http_zone_t* http = dynamic_cast<http_zone_t*>(&zone);
  if (http == nullptr || !http->settings().proxy_address.empty() || g_logger.threshold >= common::level::debug)
    return;
  // A temporary file that two entries share is fetched here for the first
  // alone; by the hash of its path, so that a rare collision only leaves a
  // file to the phase.
  std::unordered_set<size_t> temps;
  const std::hash<std::string> hash_of;
  for (size_t l = 0; l < lists_.size(); ++l) {
    for (const file_info_t* entry : *lists_[l].entries) {
      const uint64_t size = entry->stored_size();
      if (!list_download_wants(*entry) || entry->optional || size == 0 || size > k_max_file_size) continue;
      const std::string hash = entry->stored_hash();
      if (hash.empty()) continue;
      const fs::path temp = transfer_temp_file(lists_[l].local_dir / entry->stored_name(), hash);
      if (!temps.insert(hash_of(temp.string())).second) continue;
      by_entry_.emplace(entry, items_.size());
      items_.push_back({entry, static_cast<uint32_t>(l), state_t::idle});
    }
  }
  if (items_.size() < 2) {
    items_.clear();
    by_entry_.clear();
    return;
  }
  try {
    zone_ = connection.beside(*http);
    if (zone_ == nullptr) {
      items_.clear();
      by_entry_.clear();
      return;
    }
    zone_address_ = http->base_address;
    // A redirect is the phase's to follow, with its log lines.
    zone_->max_redirects = 0;
    step_zone_ = http;
    thread_ = std::thread(&download_ahead_t::fetch_loop, this);
  } catch (...) {
    // Whatever could not start, the phase does as it always did.
    zone_ = nullptr;
    items_.clear();
    by_entry_.clear();
  }
}

download_ahead_t::~download_ahead_t() { stop(); }

void download_ahead_t::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (zone_) zone_->cancel = true;
  }
  fetch_wake_.notify_all();
  ready_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  zone_ = nullptr;
  for (item_t& item : items_) drop(item);
}

download_ahead_t::transfer_t download_ahead_t::transfer_of(const item_t& item) const {
  const ahead_list_t& list = lists_[item.list];
  transfer_t t;
  t.remote_name = list.remote_prefix + item.entry->stored_name();
  t.destination = list.local_dir / item.entry->stored_name();
  t.hash = item.entry->stored_hash();
  t.temp = transfer_temp_file(t.destination, t.hash);
  t.size = item.entry->stored_size();
  return t;
}

void download_ahead_t::drop(item_t& item) {
  if (item.state == state_t::ready) {
    boost::system::error_code ec;
    fs::remove(transfer_of(item).temp, ec);
    ready_bytes_ -= item.entry->stored_size();
  }
  if (item.state != state_t::busy) item.state = state_t::done;
}

bool download_ahead_t::next_item(size_t& index) const {
  if (moved_ || ready_bytes_ >= k_max_ready_bytes) return false;
  bool left_one = false;
  for (size_t i = start_; i < items_.size() && i < start_ + k_window; ++i) {
    if (items_[i].state != state_t::idle) continue;
    // The first file not begun is the phase's own.
    if (!left_one) {
      left_one = true;
      continue;
    }
    index = i;
    return true;
  }
  return false;
}

void download_ahead_t::fetch_loop() {
  common::quiet_thread_t quiet;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t index = 0;
    fetch_wake_.wait(lock, [&] { return stopping_ || next_item(index); });
    if (stopping_) return;
    item_t& item = items_[index];
    item.state = state_t::busy;
    const transfer_t transfer = transfer_of(item);
    lock.unlock();
    const outcome_t outcome = fetch(transfer);
    lock.lock();
    zone_->cancel = false;
    if (outcome == outcome_t::ready) {
      item.state = state_t::ready;
      ready_bytes_ += transfer.size;
    } else {
      boost::system::error_code ec;
      if (outcome == outcome_t::failed) fs::remove(transfer.temp, ec);
      item.state = state_t::failed;
    }
    ready_wake_.notify_all();
  }
}

download_ahead_t::outcome_t download_ahead_t::fetch(const transfer_t& transfer) {
  try {
    // An earlier run's temporary file is the phase's to continue.
    if (fs::symlink_status(transfer.temp).type() != fs::file_not_found) return outcome_t::left_alone;
    // The folders the phase would make for the file, made the same way.
    fs::create_directories(transfer.destination.parent_path());
    zone_->download_file_impl(transfer.remote_name, transfer.destination, transfer.temp, transfer.size, false);
    const std::string actual = zone_->transferred_hash(transfer.temp);
    if (!actual.empty() && common::ascii_iequals(actual, transfer.hash)) return outcome_t::ready;
  } catch (...) {
  }
  return outcome_t::failed;
}

bool download_ahead_t::take(const file_info_t& entry, const std::string& remote_name, const fs::path& destination,
                            std::string& source) {
  if (items_.empty()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  const auto found = by_entry_.find(&entry);
  if (found == by_entry_.end()) return false;
  const size_t index = found->second;
  item_t& item = items_[index];
  // Files the phase passed by without asking are not taken any more.
  for (size_t i = start_; i < index; ++i) drop(items_[i]);
  if (index >= start_) start_ = index + 1;
  // Once the phase's zone has moved, what comes from the old address is
  // not the phase's.
  if (step_zone_->get_name() != zone_address_) moved_ = true;
  fetch_wake_.notify_all();
  if (item.state == state_t::idle) {
    item.state = state_t::done;
    return false;
  }
  // The transfer under way ends first; one that stands still is cut short.
  uint64_t seen = zone_->received.load();
  auto last_move = std::chrono::steady_clock::now();
  while (item.state == state_t::busy) {
    ready_wake_.wait_for(lock, std::chrono::seconds(1));
    if (item.state != state_t::busy) break;
    const uint64_t now_received = zone_->received.load();
    const auto now = std::chrono::steady_clock::now();
    if (now_received != seen) {
      seen = now_received;
      last_move = now;
    } else if (now - last_move >= k_still_limit) {
      zone_->cancel = true;
    }
  }
  if (item.state != state_t::ready) return false;
  const transfer_t transfer = transfer_of(item);
  // The phase's zone moved, or it fetches the file under another name: it
  // fetches it itself, and nothing of this one may stay in its temporary
  // file.
  if (moved_ || transfer.remote_name != remote_name || transfer.destination != destination) {
    drop(item);
    return false;
  }
  item.state = state_t::done;
  ready_bytes_ -= transfer.size;
  source = common::address_for_log(step_zone_->file_address(remote_name));
  return true;
}
