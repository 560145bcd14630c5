// The component meta files of an update step, fetched ahead.
//
// The step prepares its components one after another, and each needs its
// revisions.xml and then its revision.xml from the zone, each a round trip,
// a signature check and a parse. While the step works, a second connection
// to the same HTTP zone fetches those files for the next components, and so
// does the step's own connection whenever the step is not transferring on
// it (not through a proxy, nor while its transfers report progress to the
// host); worker threads check and read them. The step takes a file from
// here only where it would fetch exactly that file itself (the same zone
// name and expected hash): it still decides, logs and reports everything in
// its own order. What failed here, was not fetched yet or differs, the step fetches
// itself as it always did, so a failure shows there as it always did. A
// server that refuses the second connection (503, 429, a refused or reset
// connection) stops it for the rest of the step. A fetch on the step's own
// connection follows no redirect, and one that fails there ends the fetches
// on that connection: the step meets both in its own transfer.
//
// The fetches and checks log nothing and touch nothing of the repository:
// the files wait in memory, those of the components within the window ahead
// of the step. When the step takes one, it writes the file into its place
// and logs the "Download file" line of the transfer it no longer makes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/thread-safety.hpp"
#include "engine/repository/file-info.hpp"

struct if_zone_t;
struct http_zone_t;
class second_connection_t;
struct upd_comp_t;

// What the prefetch reads of the run it works ahead of.
struct meta_prefetch_run_t {
  // Only an update run is fetched ahead for.
  bool update_run = false;
  std::string repository_dir;
  std::string version;
  std::string architecture;
  std::string platform;
  bool full_mirror = false;
  // The meta-file hashes by zone name; copied when fetching starts, so
  // that a run the prefetch does not serve copies nothing.
  const std::map<std::string, std::string>* xml_hashes = nullptr;
  // Whether the local file at path is the one the zone lists under name, as
  // the step would find it; called from the prefetch's threads.
  std::function<bool(const std::string& name, const std::string& path)> local_copy_good;
};

// The step's own connection, lent to a fetch loop of the prefetch while the
// step does not transfer on it. The step claims it before a transfer of its
// own, which waits until the loop's fetch under way there has ended, and
// gives it back when it next asks the prefetch for a file; the loop closes
// it after a fetch there failed. From begin to end the loop alone uses the
// zone, and the zone follows no redirect: the step meets one in its own
// transfer, with its log lines.
//
// Its mutex guards the prefetch's shared state as well.
class step_lease_t {
 public:
  mutable common::mutex_t mutex;

  // Lends the zone (null: nothing is lent), before the loop starts.
  void lend(http_zone_t* zone) REQUIRES(mutex) { zone_ = zone; }

  // The step's side: no fetch ahead is on the zone when claim returns, and
  // none starts before give_back; true from give_back when the loop may go
  // on.
  void claim(common::lock_t& lock) REQUIRES(mutex);
  bool give_back() REQUIRES(mutex);

  // The loop's side.
  bool closed() const REQUIRES(mutex) { return closed_; }
  bool claimed() const REQUIRES(mutex) { return claimed_; }
  // The zone for one fetch; end after it, closing the lease if it failed.
  http_zone_t* begin() REQUIRES(mutex);
  void end(bool failed) REQUIRES(mutex);

 private:
  http_zone_t* zone_ GUARDED_BY(mutex) = nullptr;
  bool claimed_ GUARDED_BY(mutex) = false;
  bool busy_ GUARDED_BY(mutex) = false;
  bool closed_ GUARDED_BY(mutex) = false;
  std::condition_variable idle_;
};

class meta_prefetch_t {
 public:
  // Starts fetching for the components of the list in its order. Nothing is
  // started (every take answers false) for a zone that is no HTTP zone, for
  // an operation other than the update run, while the log shows every
  // request, for fewer than two components, or when no second connection
  // can be had. The fetches run on the connection beside the zone. The zone is
  // bound to the run; what local_copy_good reads and the component list
  // must stay as they are until stop.
  meta_prefetch_t(meta_prefetch_run_t run, if_zone_t& zone, const std::vector<upd_comp_t>& list,
                  second_connection_t& connection);
  ~meta_prefetch_t();
  meta_prefetch_t(const meta_prefetch_t&) = delete;
  meta_prefetch_t& operator=(const meta_prefetch_t&) = delete;

  // Ends the work and waits for the threads; a transfer under way ends first.
  void stop();
  // The step has reached the component at this position: nothing before it
  // is wanted any more, and the fetches may run that far ahead of it.
  void reach(size_t position);

  // The component's revisions.xml as the zone gives it under zone_name with
  // the expected hash: written to destination, with its file list and
  // revision numbers. False when it is not here; destination is then as it
  // was.
  bool take_revisions(if_zone_t& zone, const std::string& component, const std::string& zone_name,
                      const std::string& hash, const std::string& destination, file_list_t& files,
                      std::vector<uint64_t>& revisions);
  // The same for the revision.xml of the revision the step chose.
  bool take_revision(if_zone_t& zone, const std::string& component, const std::string& zone_name,
                     const std::string& hash, const std::string& destination, file_list_t& files);

 private:
  // idle: not asked for yet; queued: waiting for the connection; busy: on
  // the connection or being checked; ready: checked and read; failed or
  // dropped: the step fetches it itself.
  enum class state_t { idle, queued, busy, ready, failed, dropped };
  struct item_t {
    state_t state = state_t::idle;
    std::string zone_name;
    std::string hash;
    std::string local_path;
    std::vector<char> bytes;
    file_list_t files;
    std::vector<uint64_t> revisions;
  };
  struct slot_t {
    std::string name;
    std::string component_dir;
    uint64_t current_rev = 0;
    uint64_t target_rev = 0;
    item_t revisions_file;
    item_t revision_file;
  };
  struct job_t {
    size_t slot;
    bool revision;
  };

  // Fetches on the second connection, or (lent) on the step's through the
  // lease.
  void fetch_loop(http_zone_t* zone, bool lent);
  // Whether a fetch loop has work or is to end.
  bool fetch_due(bool lent) const REQUIRES(lease_.mutex);
  void check_loop();
  void check(const job_t& job);
  item_t& item_of(const job_t& job) { return job.revision ? slots_[job.slot].revision_file : slots_[job.slot].revisions_file; }
  std::string expected_hash(const std::string& zone_name) const;
  // False, once the step's zone is the step's again (the lease claimed).
  bool refuse(common::lock_t& lock) REQUIRES(lease_.mutex);
  void give_back_step_zone() REQUIRES(lease_.mutex);
  // The records of a taken list, moved to memory of the calling thread.
  static void take_list(file_list_t& from, file_list_t& to);
  // Marks an item that is not busy dropped and frees what it holds.
  static void drop(item_t& item);
  // Moves a ready item's bytes and lists out and drops the item; false when
  // it is not that file.
  bool hand_out(item_t& item, const std::string& zone_name, const std::string& hash, item_t& out,
                common::lock_t& lock) REQUIRES(lease_.mutex);
  // take_revisions and take_revision: the item of the component's slot that
  // which names, put in place at destination and moved to taken.
  bool take(item_t slot_t::*which, if_zone_t& zone, const std::string& component, const std::string& zone_name,
            const std::string& hash, const std::string& destination, item_t& taken);
  // Writes what hand_out gave to destination and logs its line; false when
  // the write failed.
  static bool put_in_place(if_zone_t& zone, const item_t& taken, const std::string& zone_name,
                           const std::string& destination);

  std::function<bool(const std::string& name, const std::string& path)> local_copy_good_;
  // The second connection while the fetches run, and whose zone it is.
  http_zone_t* zone_ = nullptr;
  second_connection_t* connection_ = nullptr;
  // Read by the connection while a fetch loop waits for its turn.
  std::atomic<bool> quit_{false};
  std::string zone_address_;
  std::map<std::string, std::string> hashes_;
  std::string version_;
  std::string architecture_;
  std::string platform_;
  bool full_mirror_ = false;
  // An item passes between the threads by its state, which changes under
  // the mutex: the thread that made it busy alone touches the rest of it.
  std::vector<slot_t> slots_;
  std::unordered_map<std::string, size_t> by_name_;

  step_lease_t lease_;
  // Each waiter has its own signal, so that a finished transfer wakes the
  // checkers, a finished check the step and the fetches, and nothing else.
  std::condition_variable fetch_wake_;
  std::condition_variable check_wake_;
  std::condition_variable ready_wake_;
  // revision.xml requests, served before the next revisions.xml.
  std::deque<job_t> fetches_ GUARDED_BY(lease_.mutex);
  std::deque<job_t> checks_ GUARDED_BY(lease_.mutex);
  size_t next_ GUARDED_BY(lease_.mutex) = 0;
  size_t reached_ GUARDED_BY(lease_.mutex) = 0;
  bool stopping_ GUARDED_BY(lease_.mutex) = false;
  std::vector<std::thread> threads_;
};
