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

// While it lives, opens and closes the FIFO as a writer whenever a reader
// waits on it: a read that should never have begun ends at once, with no
// data, so that the test fails instead of hanging, however slowly the
// machine runs. Without a reader the open fails and nothing happens.
class fifo_writer_t {
 public:
  explicit fifo_writer_t(const boost::filesystem::path& fifo) : fifo_(fifo.string()), thread_([this] { run(); }) {}
  ~fifo_writer_t() {
    done_ = true;
    thread_.join();
  }
  fifo_writer_t(const fifo_writer_t&) = delete;
  fifo_writer_t& operator=(const fifo_writer_t&) = delete;

 private:
  void run() {
    while (!done_) {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string fifo_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// While it lives, opens and closes the FIFO as a reader, again and again: an
// open for writing that should never have blocked ends at once, and its
// writes fail, so that the test fails instead of hanging, however slowly the
// machine runs.
class fifo_reader_t {
 public:
  explicit fifo_reader_t(const boost::filesystem::path& fifo) : fifo_(fifo.string()), thread_([this] { run(); }) {}
  ~fifo_reader_t() {
    done_ = true;
    thread_.join();
  }
  fifo_reader_t(const fifo_reader_t&) = delete;
  fifo_reader_t& operator=(const fifo_reader_t&) = delete;

 private:
  void run() {
    while (!done_) {
      const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string fifo_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
