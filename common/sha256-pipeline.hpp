// SHA-256 of a stream, computed beside the thread that produces the bytes.
//
// The bytes are copied into one of a few fixed buffers; each full buffer
// goes to a hashing thread of the object's own, so a transfer and its hash
// overlap. The memory is the same whatever the length of the stream: the
// producer waits for a free buffer when all are queued. A stream shorter
// than one buffer never leaves the producer's thread.
//
//   common::sha256_pipeline_t hash;
//   hash.reset();
//   hash.update(data, length);        // any number of times
//   std::string text = hash.finish(); // lowercase hexadecimal
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sha2.hpp"

namespace common {

class sha256_pipeline_t {
 public:
  static constexpr size_t buffer_count = 4;
  static constexpr size_t buffer_size = 512 * 1024;

  sha256_pipeline_t();
  ~sha256_pipeline_t();
  sha256_pipeline_t(const sha256_pipeline_t&) = delete;
  sha256_pipeline_t& operator=(const sha256_pipeline_t&) = delete;

  // Starts a new stream, once the hashing thread is done with the last.
  void reset();
  void update(const void* data, size_t length);
  // The hash of everything given since reset(), as sha256_end writes it.
  std::string finish();

 private:
  void run();
  // Waits until the hashing thread has nothing left to do.
  void drain(std::unique_lock<std::mutex>& lock);
  void hand_over();

  // Not zeroed: a short stream touches only the pages it fills.
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::deque<size_t> free_;
  std::deque<size_t> queued_;
  size_t filling_ = 0;
  size_t filled_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  sha256_ctx_t context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

}  // namespace common
