// The installed meta documents of an update step, read ahead.
//
// Preparing a component, the step reads the repository's revisions.xml of
// the component and the revision.xml of its current revision, checks their
// signatures, and hashes each to see whether it is the zone's file. A
// worker thread does that for the components within a window ahead of the
// step, each file once: opened without following a link, hashed and parsed
// from the same bytes. The step takes what was read only while the file is
// still the one that was read (the same device, inode, size, modification
// and change times); a file that changed, went or became a link since, or
// that failed to read or verify here, the step reads itself as it always
// did, so its log lines and failures stay its own. The worker logs nothing
// and writes nothing.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/file-io.hpp"
#include "common/thread-safety.hpp"
#include "engine/repository/file-info.hpp"

struct upd_comp_t;

// What the reader reads of the run it works ahead of.
struct installed_meta_run_t {
  // Only an update run is read ahead for.
  bool update_run = false;
  std::string repository_dir;
  std::string version;
  std::string architecture;
  std::string platform;
};

class installed_meta_ahead_t {
 public:
  // Starts reading for the components of the list in its order, at their
  // current revisions. Nothing is started (every take answers false) for an
  // operation other than the update run, while the log shows debug lines,
  // or for fewer than two components.
  installed_meta_ahead_t(const installed_meta_run_t& run, const std::vector<upd_comp_t>& list);
  ~installed_meta_ahead_t();
  installed_meta_ahead_t(const installed_meta_ahead_t&) = delete;
  installed_meta_ahead_t& operator=(const installed_meta_ahead_t&) = delete;

  // Ends the work and waits for the thread.
  void stop();
  // The step has reached the component at this position: nothing before it
  // is wanted any more, and the reads may run that far ahead of it.
  void reach(size_t position);
  // Waits until the component at position is read or given up; false when
  // nothing is read for it.
  bool wait_read(size_t position);

  // The installed revisions.xml at path of the component, as
  // upd_comp_t::parse_revisions_xml would read it there: its records replace
  // those of list (upd_comp_t::replace_records) and its
  // revision numbers revs; hash is the SHA-256 text of its bytes. False,
  // with everything as it was, when the step is to read the file itself.
  bool take_revisions(upd_comp_t& component, const std::string& path, file_list_t& list,
                      std::vector<uint64_t>& revs, std::string& hash);
  // The same for the installed revision.xml of the current revision, its
  // files those of the run's architecture and platform.
  bool take_revision(upd_comp_t& component, const std::string& path, file_list_t& list, std::string& hash);

 private:
  // idle: not read yet; busy: being read; read: done, the items ok or not;
  // passed: the step went past or read it itself.
  enum class state_t { idle, busy, read, passed };
  struct item_t {
    bool ok = false;
    std::string path;
    // What the file was when it was read.
    common::file_identity_t identity;
    std::string hash;
    file_list_t files;
    std::vector<uint64_t> revisions;
  };
  struct slot_t {
    std::string name;
    item_t revisions_file;
    item_t revision_file;
  };

  void read_loop();
  // Reads, hashes and parses the file at item.path; ok when all of it went.
  void read(item_t& item, bool revision) const;
  static void clear(item_t& item);
  // The item of the component's slot that which names, moved to out when it
  // was read from path and the file is still the one read.
  bool take(item_t slot_t::*which, const upd_comp_t& component, const std::string& path, item_t& out)
      EXCLUDES(mutex_);

  std::string architecture_;
  std::string platform_;
  // A slot passes between the threads by its state, which changes under
  // the mutex: the thread that made it busy alone touches the rest of it.
  std::vector<slot_t> slots_;
  std::unordered_map<std::string, size_t> by_name_;

  common::mutex_t mutex_;
  std::vector<state_t> states_ GUARDED_BY(mutex_);
  size_t next_ GUARDED_BY(mutex_) = 0;
  size_t reached_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable work_wake_;
  std::condition_variable read_wake_;
  std::thread thread_;
};
