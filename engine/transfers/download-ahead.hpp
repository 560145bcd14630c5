// The files of a download phase, fetched ahead on a second connection.
//
// The phase fetches its files one after another on the zone's connection:
// for each a round trip, the writes and a rename, and nothing moves on the
// wire while it writes. Here a second connection to the same HTTP zone
// fetches files further down the phase's list, each into the very temporary
// file that the phase would write (NAME.cache;HASH beside the destination),
// hashed as it arrives. The phase takes such a file only where it would
// fetch exactly that file itself (the same name, destination, hash and
// size): it still logs, reports and records every file in its own order,
// and renames it into place itself. What failed here or was not fetched
// yet, the phase fetches as it always did, so a failure shows there as it
// always did. Of the files still to come, the first one not begun here is
// left to the phase's own connection, so that both carry transfers.
//
// Only files that cannot be skipped are fetched here (an optional file that
// a zone lacks is asked for once), only files with a hash and a size of at
// most k_max_file_size, and never a file whose temporary file is already
// there (an earlier run's, which the phase continues). Nothing here is
// logged. Temporary files that the phase does not take are removed at stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/filesystem/path.hpp>

class file_info_t;
struct if_zone_t;
struct http_zone_t;
class second_connection_t;

// A list that the phase will fetch, in the phase's order: the entries, the
// zone prefix and the local folder of their stored names. The entries'
// names, hashes and sizes stay as they are while the fetches run.
struct ahead_list_t {
  const std::vector<file_info_t*>* entries;
  std::string remote_prefix;
  boost::filesystem::path local_dir;
};

class download_ahead_t {
 public:
  // A larger file is left to the phase.
  static constexpr uint64_t k_max_file_size = uint64_t{4} << 20;

  // Starts fetching for the entries of the lists in their order that a list
  // download would fetch. Nothing is started (every take answers false) for
  // a zone that is no HTTP zone, for one reached through a proxy, while the
  // log shows every request, or for fewer than two files. The fetches run
  // on the connection beside the zone. The zone and the lists must outlive
  // the fetches (stop).
  download_ahead_t(if_zone_t& zone, std::vector<ahead_list_t> lists, second_connection_t& connection);
  ~download_ahead_t();
  download_ahead_t(const download_ahead_t&) = delete;
  download_ahead_t& operator=(const download_ahead_t&) = delete;

  // Ends the work (a transfer under way is cut short), waits for the thread
  // and removes the temporary files not taken.
  void stop();

  // The phase is about to fetch the entry to destination under the remote
  // name. True when its file waits complete, with the entry's hash, in its
  // temporary file, which is the caller's from now on; then source is the
  // file's address as the phase's log shows it. False when the caller
  // fetches it itself: nothing of it is fetched or left here any more. A
  // file whose transfer is under way is waited for while it moves.
  bool take(const file_info_t& entry, const std::string& remote_name, const boost::filesystem::path& destination,
            std::string& source);

 private:
  // idle: not begun; busy: on the connection; ready: complete and checked;
  // failed: the phase fetches it; done: taken or left to the phase.
  enum class state_t { idle, busy, ready, failed, done };
  struct item_t {
    const file_info_t* entry;
    uint32_t list;
    state_t state;
  };
  // What a transfer of an item needs, copied from its entry.
  struct transfer_t {
    std::string remote_name;
    boost::filesystem::path destination;
    boost::filesystem::path temp;
    std::string hash;
    uint64_t size;
  };
  transfer_t transfer_of(const item_t& item) const;

  enum class outcome_t { ready, failed, left_alone };

  void fetch_loop();
  // The next file to fetch, within the window and the byte budget; false
  // when there is none now.
  bool next_item(size_t& index) const;
  // The transfer and its check, without the lock: ready, failed (the
  // temporary file to be removed), or left alone (an earlier run's
  // temporary file is there).
  outcome_t fetch(const transfer_t& transfer);
  // A file that will not be taken: its temporary file goes, if it is ours.
  void drop(item_t& item);

  http_zone_t* step_zone_ = nullptr;
  // The second connection while the fetches run.
  http_zone_t* zone_ = nullptr;
  std::string zone_address_;
  std::vector<ahead_list_t> lists_;
  std::vector<item_t> items_;
  std::unordered_map<const file_info_t*, size_t> by_entry_;

  std::mutex mutex_;
  std::condition_variable fetch_wake_;
  std::condition_variable ready_wake_;
  // The first file the phase has not yet asked for.
  size_t start_ = 0;
  // Bytes of the files that wait ready.
  uint64_t ready_bytes_ = 0;
  bool stopping_ = false;
  // The zone moved (a redirect): nothing more is fetched.
  bool moved_ = false;
  std::thread thread_;
};
