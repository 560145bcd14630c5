// A writer and a reader for a FIFO that a test plants where a program must
// neither read nor write.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

namespace test_support {

// While it lives, opens and closes the FIFO with `flags` again and again.
class fifo_peer_t {
 public:
  fifo_peer_t(const boost::filesystem::path& fifo, int flags)
      : fifo_(fifo.string()), flags_(flags), thread_([this] { run(); }) {}
  ~fifo_peer_t() {
    done_ = true;
    thread_.join();
  }
  fifo_peer_t(const fifo_peer_t&) = delete;
  fifo_peer_t& operator=(const fifo_peer_t&) = delete;

 private:
  void run() {
    while (!done_) {
      const int fd = ::open(fifo_.c_str(), flags_ | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string fifo_;
  const int flags_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Opens the FIFO as a writer whenever a reader waits on it: a read that
// should never have begun ends at once, with no data, so that the test fails
// instead of hanging, however slowly the machine runs. Without a reader the
// open fails and nothing happens.
struct fifo_writer_t : fifo_peer_t {
  explicit fifo_writer_t(const boost::filesystem::path& fifo) : fifo_peer_t(fifo, O_WRONLY) {}
};

// Opens the FIFO as a reader: an open for writing that should never have
// blocked ends at once, and its writes fail, so that the test fails instead
// of hanging.
struct fifo_reader_t : fifo_peer_t {
  explicit fifo_reader_t(const boost::filesystem::path& fifo) : fifo_peer_t(fifo, O_RDONLY) {}
};

}  // namespace test_support
