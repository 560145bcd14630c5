// The files of a download phase, fetched ahead on a second connection.
//
// The phase fetches its files one after another on the zone's connection:
// for each a round trip, the writes and a rename, and nothing moves on the
// wire while it writes. Here the step's second connection to the same HTTP
// zone fetches files further down the phase's list, each into the very
// temporary file that the phase would write (NAME.cache;HASH beside the
// destination), hashed as it arrives. The phase takes such a file only
// where it would fetch exactly that file itself: it still logs, reports and
// records every file in its own order, checks its hash and renames it into
// place itself. A transfer that the zone failed (a status, a broken or
// oversized body, a stall) comes to the phase as its own would have: its
// log lines, held back here, and its error. What was not fetched yet, or
// failed for another cause (the local disk, a redirect, which the phase
// follows, or a server refusing this client's second connection: 503,
// 429, a refused or reset connection, after which nothing more is fetched
// here), the phase fetches as it always did. Of the files still to come,
// the first one not begun here is left to the phase's own connection, so
// that both carry transfers.
//
// Only files that cannot be skipped are fetched here (an optional file that
// a zone lacks is asked for once), only files with a hash of 64 hexadecimal
// digits (the hash is part of the temporary file's name; any other the
// phase refuses) and a size of at
// most k_max_file_size, and never a file whose temporary file is already
// there (an earlier run's, which the phase continues). Temporary files that
// the phase does not take are removed at stop.
//
// The lists may come one by one before the phase begins: the step appends
// each component's lists, and then its patch files, once it is prepared, and its files are fetched
// while the next components are prepared. Until the phase begins, the
// fetches are bounded by a count of files and by the bytes waiting ready;
// from then on they keep within a window behind what the phase asked for.
// What a file needs is copied when its list is appended, so an entry (or a
// patch) is only a key here, and the phase takes a file only while its
// entry still names, sizes and hashes it the same way. A list holds every
// file of a sync, so what is kept of each is small: its name in one buffer
// of all names, its hash as bytes, and nothing more for a file that
// arrived as listed; and what the phase has passed goes as it goes on. Patch files are
// fetched on the same terms as the files of a list: those flagged for
// download, in the order of their list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"

class file_info_t;
struct patch_info_t;
struct if_zone_t;
struct http_zone_t;
class second_connection_t;

// A list that the phase will fetch, in the phase's order: the entries (or
// the patch files, when patches is given), the zone prefix and the local
// folder of their names. Read when it is handed over.
struct ahead_list_t {
  const std::vector<file_info_t*>* entries;
  std::string remote_prefix;
  boost::filesystem::path local_dir;
  const std::vector<patch_info_t>* patches = nullptr;
};

// A file that the phase takes from the fetches ahead.
struct taken_file_t {
  // The file's address as the phase's log shows it.
  std::string source;
  // The hash of the bytes in the temporary file: the entry's, unless the
  // zone sent other bytes.
  std::string actual_hash;
  // A transfer that failed: its log lines and its error, and no file.
  std::vector<common::kept_line_t> lines;
  std::exception_ptr error;
};

class download_ahead_t {
 public:
  // A larger file is left to the phase.
  static constexpr uint64_t k_max_file_size = uint64_t{4} << 20;
  // Before the phase begins: at most this many files fetched ahead, and no
  // new fetch while this many bytes wait ready.
  static constexpr size_t k_preparation_files = 8192;
  static constexpr uint64_t k_preparation_bytes = uint64_t{48} << 20;

  // Nothing to fetch yet: fetch_for, then append.
  explicit download_ahead_t(second_connection_t& connection);
  // Open, append every list and begin the phase.
  download_ahead_t(if_zone_t& zone, const std::vector<ahead_list_t>& lists, second_connection_t& connection);
  ~download_ahead_t();
  download_ahead_t(const download_ahead_t&) = delete;
  download_ahead_t& operator=(const download_ahead_t&) = delete;

  // The zone to fetch for. Nothing is ever started (every take answers
  // false) for a zone that is no HTTP zone, for one reached through a
  // proxy, while the log shows every request, or for fewer than two files.
  // The fetches run on the connection beside the zone, which they may share
  // with other workers of the step (they take its turn as others' second).
  // The zone must outlive the fetches (stop).
  void fetch_for(if_zone_t& zone);
  // The entries of the list, after those appended before, in the order that
  // a list download would fetch them.
  void append(const ahead_list_t& list);
  // The phase begins: the first file not begun is left to the phase's own
  // connection, and the fetches keep within the phase's window.
  void begin_phase();
  // Whether the fetches run for the zone's address: false before two files
  // came, after a stop, or once the zone moved.
  bool running() const;

  // Ends the work (its own transfer under way is cut short), waits for the
  // thread and removes the temporary files not taken.
  void stop();

  // The phase is about to fetch the entry to destination under the remote
  // name. True when the transfer is done here: either its file waits in its
  // temporary file, which is the caller's from now on, or its failure is
  // in `taken`. False when the caller fetches it itself: nothing of it is
  // fetched or left here any more. A transfer under way is waited for, as
  // the phase would wait for its own.
  bool take(const file_info_t& entry, const std::string& remote_name, const boost::filesystem::path& destination,
            taken_file_t& taken);
  // The same for a patch file that a patch list download is about to fetch.
  bool take(const patch_info_t& patch, const std::string& remote_name, const boost::filesystem::path& destination,
            taken_file_t& taken);

 private:
  // idle: not begun; busy: on the connection; ready: its bytes in its
  // temporary file; failed: the zone's failure, kept; done: taken, or left
  // to the phase.
  enum class state_t { idle, busy, ready, failed, done };
  // What the transfer of an entry needs, copied from it.
  struct item_t {
    // The address of the entry or the patch: compared, never followed.
    uint64_t key;
    uint64_t size;
    // Of the temporary file's path, to fetch a shared one once.
    uint64_t temp_key;
    uint32_t list;
    // The name: in which of the name chunks, where and how long.
    uint32_t name_chunk;
    uint32_t name_at;
    uint32_t name_size;
    state_t state;
    // Passed by while it was busy: not to be taken when it ends.
    bool passed;
    std::array<uint8_t, 32> hash;
    // Which digits of the hash's text are upper-case letters.
    uint64_t upper_digits;
  };
  // Item indices by a key of the item, open addressing: four bytes a slot.
  // The items start at index base; the slots of those released before it
  // stay taken until the table is made anew.
  class index_table_t {
   public:
    explicit index_table_t(uint64_t item_t::*key) : key_(key) {}
    // The index of the item with that key, or none.
    bool find(const std::deque<item_t>& items, size_t base, uint64_t key, uint32_t& index) const;
    // The item at index, whose key is not in the table yet.
    void insert(const std::deque<item_t>& items, size_t base, uint32_t index);
    // Made anew for the items there are.
    void rebuild(const std::deque<item_t>& items, size_t base);
    void clear() {
      slots_.clear();
      used_ = 0;
    }

   private:
    static constexpr uint32_t k_empty = UINT32_MAX;
    uint64_t item_t::*key_;
    std::vector<uint32_t> slots_;
    size_t used_ = 0;
  };
  struct transfer_t {
    std::string remote_name;
    boost::filesystem::path folder;  // the list's folder
    boost::filesystem::path destination;
    boost::filesystem::path temp;
    // The listed hash, as text.
    std::string hash;
    uint64_t size;
  };
  struct list_t {
    std::string remote_prefix;
    boost::filesystem::path local_dir;
  };
  // How a transfer ended: its bytes arrived (hashed); the zone failed it;
  // an earlier run's temporary file was there and is left alone; or it
  // failed here for another cause (the local disk, a move of the zone, a
  // stop), and what it wrote goes.
  enum class outcome_t { arrived, zone_failed, left_alone, not_made };

  transfer_t transfer_of(const item_t& item) const;
  // An item for the file of the key (an entry or a patch), unless it is
  // not to be fetched here.
  void add_item(const void* key, uint32_t list, const std::string& name, const std::string& hash, uint64_t size);
  item_t& item_at(size_t index) { return items_[index - base_]; }
  // One past the last item's index.
  size_t items_end() const { return base_ + items_.size(); }
  std::string name_of(const item_t& item) const {
    return name_chunks_[item.name_chunk - name_chunks_base_].substr(item.name_at, item.name_size);
  }
  // The items that the phase has passed and that are done go, with the
  // names that no item left uses.
  void release();
  static bool set_hash(item_t& item, const std::string& text);
  static std::string hash_of(const item_t& item);
  // take, for the file of the key as the phase names, hashes and sizes it.
  bool take_item(const void* key, const std::string& name, const std::string& hash, uint64_t size,
                 const std::string& remote_name, const boost::filesystem::path& destination, taken_file_t& taken);
  void start();
  void fetch_loop();
  // The next file to fetch, within the window and the byte budget; false
  // when there is none now.
  bool next_item(size_t& index);
  // The transfer, without the lock; the hash of the bytes, or the lines and
  // the error of the failure, go to result.
  outcome_t fetch(const transfer_t& transfer, taken_file_t& result);
  // A file that will not be taken: its temporary file goes, if it is ours.
  void drop(size_t index);

  second_connection_t& connection_;
  // Made for the phase alone: no other worker shares the connection, which
  // is made anew where the zone has moved.
  const bool alone_ = false;
  http_zone_t* step_zone_ = nullptr;
  // The second connection while the fetches run.
  http_zone_t* zone_ = nullptr;
  std::string zone_address_;
  std::vector<list_t> lists_;
  // A deque: an item stays where it is while others are appended or the
  // first ones go. The first one's index is base_.
  std::deque<item_t> items_;
  size_t base_ = 0;
  // Items released since the tables were made.
  size_t released_ = 0;
  // The names, one after the other in chunks; the first one's number is
  // name_chunks_base_.
  std::deque<std::string> name_chunks_;
  size_t name_chunks_base_ = 0;
  // The items by entry or patch (both live in the step's lists at once, so
  // that their addresses never meet).
  index_table_t by_key_{&item_t::key};
  // The items by the hash of their temporary file's path: a temporary file
  // that two entries share is fetched here for the first alone (a rare
  // collision of the hash only leaves a file to the phase).
  index_table_t by_temp_{&item_t::temp_key};
  // What a failed item holds for the phase, and the hash of a ready one
  // whose bytes are not the listed ones, by index.
  std::map<size_t, taken_file_t> results_;
  // The fetching thread's own.
  common::folders_made_t folders_;

  mutable std::mutex mutex_;
  std::condition_variable fetch_wake_;
  std::condition_variable ready_wake_;
  // The first file the phase has not yet asked for.
  size_t start_ = 0;
  // No item before this one is idle.
  size_t first_idle_ = 0;
  // Bytes of the files that wait ready.
  uint64_t ready_bytes_ = 0;
  bool in_phase_ = false;
  bool stopping_ = false;
  // Read by the connection while the thread waits for its turn.
  std::atomic<bool> quit_{false};
  // The zone moved (a redirect): nothing more is fetched or taken.
  bool moved_ = false;
  std::thread thread_;
};
