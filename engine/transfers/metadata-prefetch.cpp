// The component meta files of an update step, fetched ahead on a connection
// of their own and checked on worker threads.
#include "engine/transfers/metadata-prefetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/platform.hpp"
#include "engine/model/components.hpp"
#include "engine/transfers/http-zone.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

namespace fs = boost::filesystem;

namespace {

// How many components the fetches may run ahead of the step.
const size_t k_window = 24;
// Threads that check signatures and read the documents; the checks cost
// more than the transfers.
const unsigned k_checkers = 3;

// The file at path, through a temporary file beside it and a rename, so the
// path holds the old file or the whole new one; false, with the path as it
// was, when that fails.
bool write_whole_file(const std::string& path, const std::string& hash, const std::vector<char>& bytes) {
  const std::string temp = path + repository_names::download_mark + hash;
  // Opened as a file stream opens it for writing, without the stream: one
  // write for the whole document.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  boost::system::error_code ec;
  if (written) fs::rename(temp, path, ec);
  if (!written || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

void step_lease_t::claim(common::lock_t& lock) {
  if (zone_ == nullptr) return;
  claimed_ = true;
  while (busy_) lock.wait(idle_);
}

bool step_lease_t::give_back() {
  if (zone_ == nullptr || !claimed_) return false;
  claimed_ = false;
  return true;
}

http_zone_t* step_lease_t::begin() {
  busy_ = true;
  zone_->follows_no_redirect = true;
  return zone_;
}

void step_lease_t::end(bool failed) {
  zone_->follows_no_redirect = false;
  busy_ = false;
  if (failed) closed_ = true;
  idle_.notify_all();
}

meta_prefetch_t::meta_prefetch_t(meta_prefetch_run_t run, if_zone_t& zone, const std::vector<upd_comp_t>& list,
                                 second_connection_t& connection)
    : local_copy_good_(std::move(run.local_copy_good)) {
  http_zone_t* http = dynamic_cast<http_zone_t*>(&zone);
  if (http == nullptr || !run.update_run || g_logger.threshold >= common::level::debug || list.size() < 2) return;
  try {
    zone_ = connection.beside(*http);
    if (zone_ == nullptr) return;
    connection_ = &connection;
    zone_address_ = http->base_address;
    if (run.xml_hashes != nullptr) hashes_ = *run.xml_hashes;
    version_ = run.version;
    architecture_ = run.architecture;
    platform_ = run.platform;
    full_mirror_ = run.full_mirror;
    slots_.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      slot_t& s = slots_[i];
      s.name = list[i].name;
      s.component_dir = repo_layout::component_dir(run.repository_dir, version_, s.name);
      s.current_rev = list[i].current_rev;
      s.target_rev = list[i].target_rev;
      by_name_.emplace(s.name, i);
    }
    threads_.emplace_back(&meta_prefetch_t::fetch_loop, this, zone_, false);
    // The step's connection is idle while it prepares: it carries fetches
    // too whenever the step does not need it. Not where a transfer could
    // change what the zone does next (a proxy's authentication) or report
    // progress to the host.
    if (http->settings().proxy_address.empty() && !http->progress.has_total()) {
      {
        common::lock_t lock(lease_.mutex);
        lease_.lend(http);
      }
      threads_.emplace_back(&meta_prefetch_t::fetch_loop, this, nullptr, true);
    }
    for (unsigned i = 0; i < k_checkers; ++i) threads_.emplace_back(&meta_prefetch_t::check_loop, this);
  } catch (...) {
    // Whatever could not start, the step does as it always did.
    stop();
    slots_.clear();
    by_name_.clear();
  }
}

meta_prefetch_t::~meta_prefetch_t() { stop(); }

void meta_prefetch_t::stop() {
  {
    common::lock_t lock(lease_.mutex);
    stopping_ = true;
    quit_ = true;
  }
  if (connection_ != nullptr) connection_->wake();
  fetch_wake_.notify_all();
  check_wake_.notify_all();
  ready_wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  const bool had_threads = !threads_.empty();
  threads_.clear();
  zone_ = nullptr;
  // Nothing is handed out after a stop, and what was read goes.
  for (slot_t& s : slots_) {
    for (item_t* item : {&s.revisions_file, &s.revision_file}) {
      *item = item_t();
      item->state = state_t::dropped;
    }
  }
  // What the threads parsed and freed stays with their allocator arenas,
  // resident for the rest of the run, unless handed back.
  if (had_threads) common::platform::return_free_memory();
}

void meta_prefetch_t::reach(size_t position) {
  {
    common::lock_t lock(lease_.mutex);
    // What the step has passed is not taken any more: its bytes go, so that
    // only the window ahead of the step is held.
    for (size_t i = reached_; i < position && i < slots_.size(); ++i) {
      for (item_t* item : {&slots_[i].revisions_file, &slots_[i].revision_file}) {
        if (item->state == state_t::ready) drop(*item);
      }
    }
    reached_ = std::max(reached_, position);
    next_ = std::max(next_, position);
    give_back_step_zone();
  }
  fetch_wake_.notify_all();
}

std::string meta_prefetch_t::expected_hash(const std::string& zone_name) const {
  const auto it = hashes_.find(zone_name);
  return it == hashes_.end() ? std::string() : it->second;
}

bool meta_prefetch_t::fetch_due(bool lent) const {
  if (stopping_ || (lent && lease_.closed())) return true;
  if (lent && lease_.claimed()) return false;
  return !fetches_.empty() || (next_ < slots_.size() && next_ < reached_ + k_window);
}

void meta_prefetch_t::fetch_loop(http_zone_t* zone, bool lent) {
  common::quiet_thread_t quiet;
  common::lock_t lock(lease_.mutex);
  for (;;) {
    while (!fetch_due(lent)) lock.wait(fetch_wake_);
    if (stopping_ || (lent && lease_.closed())) return;
    // The second connection has stopped for the step (a server refusing
    // this client's second connection); the step's own may go on.
    if (!lent && zone->ahead_stopped()) return;
    job_t job{0, false};
    if (!fetches_.empty()) {
      job = fetches_.front();
      fetches_.pop_front();
    } else {
      job = {next_++, false};
      item_t& item = item_of(job);
      if (item.state != state_t::idle) continue;
      item.state = state_t::queued;
    }
    item_t& item = item_of(job);
    if (item.state != state_t::queued) continue;
    if (job.slot < reached_) {
      item.state = state_t::dropped;
      continue;
    }
    const slot_t& slot = slots_[job.slot];
    if (!job.revision) {
      item.zone_name = repo_layout::revisions_xml("", version_, slot.name);
      item.local_path = repo_layout::join(slot.component_dir, "revisions.xml");
      item.hash = expected_hash(item.zone_name);
    }
    item.state = state_t::busy;
    const std::string zone_name = item.zone_name, hash = item.hash, local_path = item.local_path;
    // The step's zone is this loop's alone until the lease ends.
    if (lent) zone = lease_.begin();
    lock.unlock();

    bool fetched = false, failed = false, moved = false;
    // The second connection is this loop's from its turn to its end, the
    // reads of the zone after the transfer included; its turn goes before
    // the files' fetches.
    const bool turn = lent || connection_->take_turn(this, true, quit_);
    try {
      // A local copy that the step will find good needs no transfer.
      // The document stays in memory, under the zone's document cap, until
      // the step takes it; the zone checks it against the hash.
      // Nor when a fetch of the files moved the second connection.
      if (!turn || (!lent && zone->get_name() != zone_address_)) {
        failed = true;
      } else if (!local_copy_good_(zone_name, local_path)) {
        zone->download_document(zone_name, hash, item.bytes);
        fetched = true;
      }
    } catch (...) {
      failed = true;
      std::vector<char>().swap(item.bytes);
      // Refused on the second connection: nothing more is asked there.
      if (!lent && zone->refused()) zone->stop_ahead();
    }
    // A zone that moved elsewhere (a 204 redirect) is the step's to follow.
    if (turn) moved = zone->get_name() != zone_address_;
    if (turn && !lent) connection_->end_turn(this);

    lock.lock();
    // What failed on the step's connection (a redirect it did not follow
    // among them) the step meets itself, and nothing more is fetched ahead
    // of it, as after a move.
    if (lent) {
      lease_.end(failed);
      zone = nullptr;
      if (failed) moved = true;
    }
    if (fetched && !moved) {
      checks_.push_back(job);
      check_wake_.notify_one();
      continue;
    }
    item.state = state_t::failed;
    if (!job.revision && slots_[job.slot].revision_file.state == state_t::idle) {
      slots_[job.slot].revision_file.state = state_t::failed;
    }
    if (moved) {
      // Nothing more is fetched.
      next_ = slots_.size();
      for (const job_t& j : fetches_) item_of(j).state = state_t::failed;
      fetches_.clear();
    }
    ready_wake_.notify_all();
    if (!lent && zone->ahead_stopped()) return;
  }
}

void meta_prefetch_t::check_loop() {
  common::quiet_thread_t quiet;
  common::lock_t lock(lease_.mutex);
  for (;;) {
    while (!stopping_ && checks_.empty()) lock.wait(check_wake_);
    if (stopping_) return;
    const job_t job = checks_.front();
    checks_.pop_front();
    lock.unlock();
    check(job);
    lock.lock();
    ready_wake_.notify_all();
  }
}

// Runs without the lock on a busy item, which nothing else touches.
void meta_prefetch_t::check(const job_t& job) {
  item_t& item = item_of(job);
  bool ok = false;
  try {
    // The document is built from the bytes that the step writes. An empty
    // file is no document; the step meets it itself.
    const std::vector<char>& bytes = item.bytes;
    if (bytes.empty()) throw std::runtime_error("empty meta file");
    const unsigned int size = static_cast<unsigned int>(bytes.size());
    if (job.revision) {
      revision_xml_t doc(bytes.data(), size, true);
      item.files = make_file_list(full_mirror_ ? doc.get_files() : doc.get_files(architecture_, platform_));
    } else {
      revisions_xml_t doc(bytes.data(), size, true);
      item.files = make_file_list(doc.get_files());
      item.revisions = doc.get_revisions_list();
    }
    ok = true;
  } catch (...) {
  }
  if (!ok) std::vector<char>().swap(item.bytes);

  common::lock_t lock(lease_.mutex);
  item.state = ok ? state_t::ready : state_t::failed;
  // Passed while it was checked: not taken any more.
  if (ok && job.slot < reached_) drop(item);
  if (job.revision) return;
  slot_t& slot = slots_[job.slot];
  if (slot.revision_file.state != state_t::idle) return;
  if (!ok || item.revisions.empty() || stopping_) {
    slot.revision_file.state = state_t::failed;
    return;
  }
  // The revision the step will most likely choose: the host's target, else
  // the newest. Another choice simply finds nothing here.
  const uint64_t target =
      slot.target_rev != 0 ? slot.target_rev : *std::max_element(item.revisions.begin(), item.revisions.end());
  item_t& next = slot.revision_file;
  next.zone_name = repo_layout::revision_xml("", version_, slot.name, target);
  next.hash = expected_hash(next.zone_name);
  next.local_path = slot.current_rev != 0
                        ? repo_layout::join(repo_layout::join(slot.component_dir, std::to_string(slot.current_rev)),
                                            "revision.xml")
                        : std::string();
  next.state = state_t::queued;
  fetches_.push_back({job.slot, true});
  fetch_wake_.notify_all();
}

void meta_prefetch_t::drop(item_t& item) {
  item.state = state_t::dropped;
  std::vector<char>().swap(item.bytes);
  item.files = file_list_t();
  item.revisions = std::vector<uint64_t>();
}

bool meta_prefetch_t::hand_out(item_t& item, const std::string& zone_name, const std::string& hash, item_t& out,
                               common::lock_t& lock) {
  if (item.state == state_t::idle || item.state == state_t::queued) {
    item.state = state_t::dropped;
    return false;
  }
  while (item.state == state_t::busy) lock.wait(ready_wake_);
  if (item.state != state_t::ready || item.zone_name != zone_name || item.hash != hash) {
    drop(item);
    return false;
  }
  item.state = state_t::dropped;
  out.bytes.swap(item.bytes);
  out.files.swap(item.files);
  out.revisions.swap(item.revisions);
  return true;
}

bool meta_prefetch_t::put_in_place(if_zone_t& zone, const item_t& taken, const std::string& zone_name,
                                   const std::string& destination) {
  // The step's own transfer meets whatever made the write fail.
  if (!write_whole_file(destination, taken.hash, taken.bytes)) return false;
  // The line the zone writes for the transfer it no longer makes.
  http_zone_t& http = dynamic_cast<http_zone_t&>(zone);
  http.log_download(address_for_log(http.file_address(zone_name)), destination, 0);
  return true;
}

void meta_prefetch_t::take_list(file_list_t& from, file_list_t& to) {
  // A copy made here, on the step's thread: the records live as long as the
  // step's lists, and left where a checker made them they would pin its
  // arena's pages, the parser's freed memory among them, to the end.
  file_list_t own(from.begin(), from.end());
  to.swap(own);
  from = file_list_t();
}

bool meta_prefetch_t::refuse(common::lock_t& lock) {
  // The step fetches the file itself: its connection is its own until it
  // comes back here.
  lease_.claim(lock);
  return false;
}

void meta_prefetch_t::give_back_step_zone() {
  if (lease_.give_back()) fetch_wake_.notify_all();
}

bool meta_prefetch_t::take(item_t slot_t::*which, if_zone_t& zone, const std::string& component,
                           const std::string& zone_name, const std::string& hash, const std::string& destination,
                           item_t& taken) {
  common::lock_t lock(lease_.mutex);
  give_back_step_zone();
  const auto it = by_name_.find(component);
  if (it == by_name_.end()) return refuse(lock);
  taken.hash = hash;
  if (!hand_out(slots_[it->second].*which, zone_name, hash, taken, lock)) return refuse(lock);
  lock.unlock();
  if (!put_in_place(zone, taken, zone_name, destination)) {
    lock.lock();
    return refuse(lock);
  }
  return true;
}

bool meta_prefetch_t::take_revisions(if_zone_t& zone, const std::string& component, const std::string& zone_name,
                                     const std::string& hash, const std::string& destination, file_list_t& files,
                                     std::vector<uint64_t>& revisions) {
  item_t taken;
  if (!take(&slot_t::revisions_file, zone, component, zone_name, hash, destination, taken)) return false;
  take_list(taken.files, files);
  revisions.assign(taken.revisions.begin(), taken.revisions.end());
  return true;
}

bool meta_prefetch_t::take_revision(if_zone_t& zone, const std::string& component, const std::string& zone_name,
                                    const std::string& hash, const std::string& destination, file_list_t& files) {
  item_t taken;
  if (!take(&slot_t::revision_file, zone, component, zone_name, hash, destination, taken)) return false;
  take_list(taken.files, files);
  return true;
}
