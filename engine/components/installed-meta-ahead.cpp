// The installed meta documents of an update step, read, hashed and checked
// on a worker thread ahead of the step.
#include "engine/components/installed-meta-ahead.hpp"

#include <algorithm>
#include <utility>

#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/platform.hpp"
#include "common/sha2.hpp"
#include "common/xml-doc.hpp"
#include "engine/model/components.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

namespace {

// How many components the reads may run ahead of the step.
const size_t k_window = 16;

// The whole regular file at path, not through a link, into bytes, with its
// status when it was opened; false when any of that fails, the file is
// empty or it changed while it was read.
bool read_whole(const std::string& path, std::vector<char>& bytes, struct stat& status) {
  try {
    common::regular_file2vector(path.c_str(), bytes, common::k_max_xml_file_size, status);
  } catch (...) {
    // The step reads it again and meets the failure itself.
    return false;
  }
  return !bytes.empty();
}

// The records of a taken list, copied on the calling thread: left where the
// worker made them they would pin its allocator's pages to the end.
void take_list(file_list_t& from, file_list_t& to) {
  file_list_t own(from.begin(), from.end());
  to.swap(own);
  from = file_list_t();
}

}  // namespace

installed_meta_ahead_t::installed_meta_ahead_t(const installed_meta_run_t& run, const std::vector<upd_comp_t>& list) {
  if (!run.update_run || g_logger.threshold >= common::level::debug || list.size() < 2) return;
  architecture_ = run.architecture;
  platform_ = run.platform;
  try {
    slots_.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      slot_t& s = slots_[i];
      s.name = list[i].name;
      const std::string dir = repo_layout::component_dir(run.repository_dir, run.version, s.name);
      s.revisions_file.path = repo_layout::join(dir, "revisions.xml");
      if (list[i].current_rev != 0) {
        s.revision_file.path =
            repo_layout::join(repo_layout::join(dir, std::to_string(list[i].current_rev)), "revision.xml");
      }
      by_name_.emplace(s.name, i);
    }
    {
      common::lock_t lock(mutex_);
      states_.assign(slots_.size(), state_t::idle);
    }
    thread_ = std::thread(&installed_meta_ahead_t::read_loop, this);
  } catch (...) {
    // Whatever could not start, the step does as it always did.
    stop();
    slots_.clear();
    by_name_.clear();
  }
}

installed_meta_ahead_t::~installed_meta_ahead_t() { stop(); }

void installed_meta_ahead_t::stop() {
  {
    common::lock_t lock(mutex_);
    stopping_ = true;
    // Nothing is handed out after a stop.
    states_.assign(states_.size(), state_t::passed);
  }
  work_wake_.notify_all();
  read_wake_.notify_all();
  if (!thread_.joinable()) return;
  thread_.join();
  for (slot_t& s : slots_) {
    clear(s.revisions_file);
    clear(s.revision_file);
  }
  // What the worker parsed and freed stays with its allocator arena,
  // resident for the rest of the run, unless handed back.
  common::platform::return_free_memory();
}

void installed_meta_ahead_t::reach(size_t position) {
  {
    common::lock_t lock(mutex_);
    if (stopping_) return;
    // What the step has passed is not taken any more: its lists go, so that
    // only the window ahead of the step is held.
    for (size_t i = reached_; i < position && i < slots_.size(); ++i) {
      if (states_[i] != state_t::read) continue;
      states_[i] = state_t::passed;
      clear(slots_[i].revisions_file);
      clear(slots_[i].revision_file);
    }
    reached_ = std::max(reached_, position);
    next_ = std::max(next_, position);
  }
  work_wake_.notify_all();
}

bool installed_meta_ahead_t::wait_read(size_t position) {
  common::lock_t lock(mutex_);
  if (position >= states_.size()) return false;
  while (states_[position] == state_t::busy || (states_[position] == state_t::idle && !stopping_ &&
                                                position < reached_ + k_window && position >= next_)) {
    lock.wait(read_wake_);
  }
  return states_[position] == state_t::read;
}

void installed_meta_ahead_t::read_loop() {
  common::quiet_thread_t quiet;
  common::lock_t lock(mutex_);
  for (;;) {
    while (!stopping_ && !(next_ < slots_.size() && next_ < reached_ + k_window)) lock.wait(work_wake_);
    if (stopping_) return;
    const size_t i = next_++;
    if (states_[i] != state_t::idle) continue;
    states_[i] = state_t::busy;
    lock.unlock();
    slot_t& slot = slots_[i];
    read(slot.revisions_file, false);
    if (!slot.revision_file.path.empty()) read(slot.revision_file, true);
    lock.lock();
    states_[i] = state_t::read;
    // Passed while it was read: not taken any more.
    if (i < reached_ || stopping_) {
      states_[i] = state_t::passed;
      clear(slot.revisions_file);
      clear(slot.revision_file);
    }
    read_wake_.notify_all();
  }
}

// Runs without the lock on a busy slot, which nothing else touches.
void installed_meta_ahead_t::read(item_t& item, bool revision) const {
  std::vector<char> bytes;
  struct stat status;
  if (!read_whole(item.path, bytes, status)) return;
  try {
    // The hash and the document of the same bytes.
    common::sha256_hash_t hash;
    hash.init();
    hash.update(bytes.data(), bytes.size());
    hash.final();
    const unsigned int size = static_cast<unsigned int>(bytes.size());
    if (revision) {
      revision_xml_t doc(bytes.data(), size, true);
      item.files = make_file_list(doc.get_files(architecture_, platform_));
    } else {
      revisions_xml_t doc(bytes.data(), size, true);
      item.files = make_file_list(doc.get_files());
      item.revisions = doc.get_revisions_list();
    }
    item.hash = hash.str();
    item.identity = common::file_identity_t::of(status);
    item.ok = true;
  } catch (...) {
    // The step reads it again and meets the failure itself.
    item.files = file_list_t();
    item.revisions.clear();
  }
}

void installed_meta_ahead_t::clear(item_t& item) {
  item.ok = false;
  item.hash.clear();
  item.files = file_list_t();
  item.revisions = std::vector<uint64_t>();
}

bool installed_meta_ahead_t::take(item_t slot_t::*which, const upd_comp_t& component, const std::string& path,
                                  item_t& out) {
  const auto it = by_name_.find(component.name);
  if (it == by_name_.end()) return false;
  const size_t i = it->second;
  {
    common::lock_t lock(mutex_);
    // Not read yet: the step reads it, and the worker leaves it.
    if (states_[i] == state_t::idle) states_[i] = state_t::passed;
    while (states_[i] == state_t::busy) lock.wait(read_wake_);
    if (states_[i] != state_t::read) return false;
  }
  // A slot that was read stays the step's: the worker does not touch it
  // again, and only the step's thread passes it.
  item_t& item = slots_[i].*which;
  if (!item.ok || item.path != path) return false;
  out.hash.swap(item.hash);
  out.files.swap(item.files);
  out.revisions.swap(item.revisions);
  out.identity = item.identity;
  clear(item);
  // Only the file that was read: a change, a removal or a link in its place
  // since, and the step reads what is there now.
  struct stat now;
  return ::lstat(path.c_str(), &now) == 0 && out.identity == common::file_identity_t::of(now);
}

bool installed_meta_ahead_t::take_revisions(upd_comp_t& component, const std::string& path, file_list_t& list,
                                            std::vector<uint64_t>& revs, std::string& hash) {
  item_t taken;
  if (!take(&slot_t::revisions_file, component, path, taken)) return false;
  file_list_t files;
  take_list(taken.files, files);
  component.replace_records(list, std::move(files));
  revs.assign(taken.revisions.begin(), taken.revisions.end());
  hash.swap(taken.hash);
  return true;
}

bool installed_meta_ahead_t::take_revision(upd_comp_t& component, const std::string& path, file_list_t& list,
                                           std::string& hash) {
  item_t taken;
  if (!take(&slot_t::revision_file, component, path, taken)) return false;
  file_list_t files;
  take_list(taken.files, files);
  component.replace_records(list, std::move(files));
  hash.swap(taken.hash);
  return true;
}
