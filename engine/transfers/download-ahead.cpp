#include "engine/transfers/download-ahead.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/own-files.hpp"
#include "common/utilities.hpp"
#include "engine/errors.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/transfers/http-zone.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

// In the phase: how many files the fetches may run ahead of it, and how
// many bytes may wait ready before a new one starts.
const size_t k_window = 64;
const uint64_t k_max_ready_bytes = uint64_t{16} << 20;
// The names of the items are kept in chunks of this size; a longer name is
// left to the phase.
const size_t k_name_chunk = 64 << 10;

// Spreads keys that differ in a few bits (addresses) over the slots.
uint64_t mixed(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  return key ^ (key >> 33);
}

}  // namespace

bool download_ahead_t::index_table_t::find(const std::deque<item_t>& items, size_t base, uint64_t key,
                                           uint32_t& index) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = mixed(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t i = slots_[slot];
    if (i == k_empty) return false;
    if (i >= base && items[i - base].*key_ == key) {
      index = i;
      return true;
    }
  }
}

void download_ahead_t::index_table_t::insert(const std::deque<item_t>& items, size_t base, uint32_t index) {
  // At most three slots in four in use.
  if (4 * (used_ + 1) > 3 * slots_.size()) {
    std::vector<uint32_t> old(std::max<size_t>(16, 2 * slots_.size()), k_empty);
    old.swap(slots_);
    used_ = 0;
    for (uint32_t i : old) {
      if (i != k_empty && i >= base) insert(items, base, i);
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t slot = mixed(items[index - base].*key_) & mask;
  while (slots_[slot] != k_empty) slot = (slot + 1) & mask;
  slots_[slot] = index;
  ++used_;
}

void download_ahead_t::index_table_t::rebuild(const std::deque<item_t>& items, size_t base) {
  clear();
  for (size_t i = 0; i < items.size(); ++i) insert(items, base, static_cast<uint32_t>(base + i));
}

download_ahead_t::download_ahead_t(second_connection_t& connection) : connection_(connection) {}

download_ahead_t::download_ahead_t(if_zone_t& zone, const std::vector<ahead_list_t>& lists,
                                   second_connection_t& connection)
    : connection_(connection), alone_(true) {
  // The phase's rules from the first fetch on: the thread starts as soon as
  // two files are listed, and the first file is the phase's own.
  in_phase_ = true;
  fetch_for(zone);
  for (const ahead_list_t& list : lists) append(list);
}

download_ahead_t::~download_ahead_t() { stop(); }

void download_ahead_t::fetch_for(if_zone_t& zone) {
  http_zone_t* http = dynamic_cast<http_zone_t*>(&zone);
  if (http == nullptr || !http->settings().proxy_address.empty() || g_logger.threshold >= common::level::debug)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  step_zone_ = http;
  zone_address_ = http->base_address;
}

void download_ahead_t::append(const ahead_list_t& list) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (step_zone_ == nullptr || stopping_ || moved_) return;
  const uint32_t index = static_cast<uint32_t>(lists_.size());
  lists_.push_back({list.remote_prefix, list.local_dir});
  if (list.entries != nullptr) {
    for (const file_info_t* entry : *list.entries) {
      if (!list_download_wants(*entry) || entry->optional) continue;
      add_item(entry, index, entry->stored_name(), entry->stored_hash(), entry->stored_size());
    }
  }
  if (list.patches != nullptr) {
    for (const patch_info_t& patch : *list.patches) {
      if (patch.need_download) add_item(&patch, index, patch.name, patch.hash, patch.size);
    }
  }
  if (!thread_.joinable() && items_end() >= 2) {
    start();
  } else {
    fetch_wake_.notify_all();
  }
}

void download_ahead_t::add_item(const void* key, uint32_t list, const std::string& name, const std::string& hash,
                                uint64_t size) {
  if (size == 0 || size > k_max_file_size) return;
  item_t item{};
  // Any other hash is the phase's to refuse before it writes a file.
  if (!set_hash(item, hash)) return;
  if (name.size() > k_name_chunk || items_end() >= UINT32_MAX - 1) return;
  item.key = reinterpret_cast<uintptr_t>(key);
  item.temp_key = std::hash<std::string>()(transfer_temp_file(lists_[list].local_dir / name, hash).string());
  uint32_t found = 0;
  if (by_temp_.find(items_, base_, item.temp_key, found) || by_key_.find(items_, base_, item.key, found)) return;
  if (name_chunks_.empty() || name_chunks_.back().size() + name.size() > k_name_chunk) {
    name_chunks_.emplace_back();
    name_chunks_.back().reserve(k_name_chunk);
  }
  std::string& chunk = name_chunks_.back();
  item.size = size;
  item.list = list;
  item.name_chunk = static_cast<uint32_t>(name_chunks_base_ + name_chunks_.size() - 1);
  item.name_at = static_cast<uint32_t>(chunk.size());
  item.name_size = static_cast<uint32_t>(name.size());
  item.state = state_t::idle;
  chunk += name;
  items_.push_back(item);
  const uint32_t index = static_cast<uint32_t>(items_end() - 1);
  by_key_.insert(items_, base_, index);
  by_temp_.insert(items_, base_, index);
}

void download_ahead_t::release() {
  while (!items_.empty() && base_ < start_ && items_.front().state == state_t::done) {
    items_.pop_front();
    ++base_;
    ++released_;
  }
  const size_t first_used = items_.empty() ? name_chunks_base_ + name_chunks_.size() : items_.front().name_chunk;
  while (name_chunks_base_ < first_used) {
    name_chunks_.pop_front();
    ++name_chunks_base_;
  }
  if (released_ >= std::max<size_t>(1024, items_.size())) {
    by_key_.rebuild(items_, base_);
    by_temp_.rebuild(items_, base_);
    released_ = 0;
  }
}

bool download_ahead_t::set_hash(item_t& item, const std::string& text) {
  if (text.size() != 2 * item.hash.size()) return false;
  std::string lower = text;
  item.upper_digits = 0;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] < 'A' || lower[i] > 'F') continue;
    lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
    item.upper_digits |= uint64_t{1} << i;
  }
  return hash_text_to_bytes(lower, item.hash);
}

std::string download_ahead_t::hash_of(const item_t& item) {
  std::string text(2 * item.hash.size(), '0');
  hash_bytes_to_text(item.hash, &text[0]);
  for (size_t i = 0; i < text.size(); ++i) {
    if ((item.upper_digits >> i & 1) != 0) text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  return text;
}

void download_ahead_t::start() {
  try {
    zone_ = connection_.beside(*step_zone_, alone_);
    if (zone_ != nullptr) thread_ = std::thread(&download_ahead_t::fetch_loop, this);
  } catch (...) {
  }
  // Whatever could not start, the phase does as it always did.
  if (!thread_.joinable()) {
    zone_ = nullptr;
    step_zone_ = nullptr;
    items_.clear();
    name_chunks_.clear();
    by_key_.clear();
    by_temp_.clear();
  }
}

void download_ahead_t::begin_phase() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_phase_ = true;
  }
  fetch_wake_.notify_all();
}

bool download_ahead_t::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && !stopping_ && !moved_ && step_zone_->get_name() == zone_address_;
}

void download_ahead_t::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    quit_ = true;
  }
  connection_.cancel(this);
  connection_.wake();
  fetch_wake_.notify_all();
  ready_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  zone_ = nullptr;
  for (size_t i = base_; i < items_end(); ++i) drop(i);
}

download_ahead_t::transfer_t download_ahead_t::transfer_of(const item_t& item) const {
  const list_t& list = lists_[item.list];
  const std::string name = name_of(item);
  std::string hash = hash_of(item);
  transfer_t t;
  t.remote_name = list.remote_prefix + name;
  t.folder = list.local_dir;
  t.destination = list.local_dir / name;
  t.temp = transfer_temp_file(t.destination, hash);
  t.hash = std::move(hash);
  t.size = item.size;
  return t;
}

void download_ahead_t::drop(size_t index) {
  item_t& item = item_at(index);
  if (item.state == state_t::busy) {
    item.passed = true;
    return;
  }
  if (item.state == state_t::ready) {
    boost::system::error_code ec;
    fs::remove(transfer_of(item).temp, ec);
    ready_bytes_ -= item.size;
  }
  item.state = state_t::done;
  results_.erase(index);
}

bool download_ahead_t::next_item(size_t& index) {
  if (moved_ || zone_->ahead_stopped()) return false;
  if (ready_bytes_ >= (in_phase_ ? k_max_ready_bytes : k_preparation_bytes)) return false;
  first_idle_ = std::max(first_idle_, start_);
  while (first_idle_ < items_end() && item_at(first_idle_).state != state_t::idle) ++first_idle_;
  const size_t end = in_phase_ ? std::min(items_end(), start_ + k_window)
                               : std::min(items_end(), k_preparation_files);
  // In the phase, the first file not begun is the phase's own.
  bool left_one = !in_phase_;
  for (size_t i = first_idle_; i < end; ++i) {
    if (item_at(i).state != state_t::idle) continue;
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
  // Lines outside a transfer tell nothing of the phase.
  common::quiet_thread_t quiet;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t index = 0;
    fetch_wake_.wait(lock, [&] { return stopping_ || next_item(index); });
    if (stopping_) return;
    // (A busy item stays where it is: only a done one is released.)
    item_t& item = item_at(index);
    item.state = state_t::busy;
    const transfer_t transfer = transfer_of(item);
    lock.unlock();
    taken_file_t result;
    outcome_t outcome = outcome_t::not_made;
    // The connection is this thread's from its turn to its end, the reads
    // of the zone after the transfer included.
    if (connection_.take_turn(this, false, quit_)) {
      // Another worker's transfer may have moved the connection: nothing
      // is asked of another address.
      if (zone_->get_name() == zone_address_) outcome = fetch(transfer, result);
      // A redirect is the phase's to follow, with its own lines.
      if (zone_->get_name() != zone_address_) {
        lock.lock();
        moved_ = true;
        lock.unlock();
        outcome = outcome_t::not_made;
      }
      connection_.end_turn(this);
    }
    lock.lock();
    // A file passed by is done with here, so that what the phase passed
    // can go.
    if ((stopping_ || item.passed) && outcome != outcome_t::left_alone) outcome = outcome_t::not_made;
    if (outcome == outcome_t::not_made || outcome == outcome_t::left_alone) {
      boost::system::error_code ec;
      if (outcome == outcome_t::not_made) fs::remove(transfer.temp, ec);
      item.state = state_t::done;
    } else {
      item.state = outcome == outcome_t::arrived ? state_t::ready : state_t::failed;
      if (outcome != outcome_t::arrived) {
        results_[index] = std::move(result);
      } else {
        ready_bytes_ += transfer.size;
        // Bytes as listed are told by the item alone; the phase logs its
        // own line for the transfer it does not make.
        if (result.actual_hash != transfer.hash) results_[index] = {{}, std::move(result.actual_hash), {}, {}};
      }
    }
    ready_wake_.notify_all();
  }
}

download_ahead_t::outcome_t download_ahead_t::fetch(const transfer_t& transfer, taken_file_t& result) {
  // An earlier run's temporary file is the phase's to continue.
  boost::system::error_code ec;
  // (A name that cannot be looked at is left to the phase as well.)
  if (fs::symlink_status(transfer.temp, ec).type() != fs::file_not_found) return outcome_t::left_alone;
  // The lines of the transfer, for the phase to log should the zone fail it.
  const common::kept_lines_t keep(result.lines);
  try {
    // The folders the phase would make for the file, made and checked the
    // same way.
    folders_.ensure(transfer.folder, transfer.destination.parent_path());
    zone_->download_file_impl(transfer.remote_name, transfer.destination, transfer.temp, transfer.size, false);
    result.actual_hash = zone_->transferred_hash(transfer.temp);
    return result.actual_hash.empty() ? outcome_t::not_made : outcome_t::arrived;
  } catch (const http_error&) {
    // A server that limits this client's connections refused the request,
    // or the connection stopped for that reason: no answer about the file,
    // which the phase fetches on its own connection, and nothing more is
    // fetched here.
    if (zone_->refused() || zone_->ahead_stopped()) {
      zone_->stop_ahead();
      fs::remove(transfer.temp, ec);
      return outcome_t::not_made;
    }
    result.error = std::current_exception();
  } catch (const wrong_hash_error&) {
    result.error = std::current_exception();
  } catch (...) {
    // The local disk or the folder: the phase's own transfer meets what it
    // meets.
    return outcome_t::not_made;
  }
  // The zone's failure: nothing of the file stays.
  fs::remove(transfer.temp, ec);
  return outcome_t::zone_failed;
}

bool download_ahead_t::take(const file_info_t& entry, const std::string& remote_name, const fs::path& destination,
                            taken_file_t& taken) {
  return take_item(&entry, entry.stored_name(), entry.stored_hash(), entry.stored_size(), remote_name, destination,
                   taken);
}

bool download_ahead_t::take(const patch_info_t& patch, const std::string& remote_name, const fs::path& destination,
                            taken_file_t& taken) {
  return take_item(&patch, patch.name, patch.hash, patch.size, remote_name, destination, taken);
}

bool download_ahead_t::take_item(const void* key, const std::string& name, const std::string& hash, uint64_t size,
                                 const std::string& remote_name, const fs::path& destination, taken_file_t& taken) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || !thread_.joinable()) return false;
  release();
  uint32_t found = 0;
  if (!by_key_.find(items_, base_, reinterpret_cast<uintptr_t>(key), found)) return false;
  const size_t index = found;
  // Released only by the next take.
  item_t& item = item_at(index);
  // Files the phase passed by without asking are not taken any more.
  for (size_t i = start_; i < index; ++i) drop(i);
  if (index >= start_) start_ = index + 1;
  // Once the phase's zone has moved, what comes from the old address is
  // not the phase's.
  if (step_zone_->get_name() != zone_address_) moved_ = true;
  fetch_wake_.notify_all();
  if (item.state == state_t::idle) {
    item.state = state_t::done;
    return false;
  }
  ready_wake_.wait(lock, [&] { return item.state != state_t::busy; });
  // The file differs from what the phase fetches, or the zone moved: the
  // phase fetches it itself, and nothing of this one may stay in its
  // temporary file.
  const transfer_t transfer = transfer_of(item);
  if ((item.state != state_t::ready && item.state != state_t::failed) || moved_ ||
      transfer.remote_name != remote_name || transfer.destination != destination ||
      name_chunks_[item.name_chunk - name_chunks_base_].compare(item.name_at, item.name_size, name) != 0 ||
      hash != transfer.hash || size != item.size) {
    drop(index);
    return false;
  }
  const auto result = results_.find(index);
  if (result != results_.end()) {
    taken = std::move(result->second);
    results_.erase(result);
  } else if (item.state == state_t::ready) {
    taken = taken_file_t{};
    taken.actual_hash = transfer.hash;
  } else {
    drop(index);
    return false;
  }
  if (item.state == state_t::ready) ready_bytes_ -= transfer.size;
  item.state = state_t::done;
  taken.source = common::address_for_log(step_zone_->file_address(remote_name));
  fetch_wake_.notify_all();
  return true;
}
