/*
 * Two threads pass buffer indices round a ring: update fills the buffer at filling_, hand_over
 * queues it, and run hashes it and puts its index back in free_. The mutex guards the queues and
 * the two flags, and changed_ announces each change to them. The filling position is used without
 * the lock, so reset, update and finish must not run at the same time as one another.
 */
#include "common/sha256-pipeline.hpp"

#include <algorithm>
#include <cstring>

namespace common {

sha256_pipeline_t::sha256_pipeline_t() : buffers_(buffer_count) {
  for (size_t i = 1; i < buffer_count; ++i) free_.push_back(i);
  filling_ = 0;
  sha256_init(&context_);
}

sha256_pipeline_t::~sha256_pipeline_t() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void sha256_pipeline_t::drain(std::unique_lock<std::mutex>& lock) {
  // An empty queue is not enough: run takes an index off it before hashing, and busy_ covers that
  // buffer.
  changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
}

void sha256_pipeline_t::reset() {
  std::unique_lock<std::mutex> lock(mutex_);
  drain(lock);
  filled_ = 0;
  sha256_init(&context_);
}

void sha256_pipeline_t::update(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    std::unique_ptr<char[]>& buffer = buffers_[filling_];
    // Buffers get their memory when first filled: a stream of small files
    // keeps to the first one.
    if (!buffer) buffer.reset(new char[buffer_size]);
    const size_t n = std::min(length, buffer_size - filled_);
    std::memcpy(buffer.get() + filled_, bytes, n);
    filled_ += n;
    bytes += n;
    length -= n;
    if (filled_ == buffer_size) hand_over();
  }
}

void sha256_pipeline_t::hand_over() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!worker_.joinable()) worker_ = std::thread(&sha256_pipeline_t::run, this);
  queued_.push_back(filling_);
  changed_.notify_all();
  // Waiting releases the mutex, which run needs to return a buffer.
  changed_.wait(lock, [this] { return !free_.empty(); });
  filling_ = free_.front();
  free_.pop_front();
  filled_ = 0;
}

std::string sha256_pipeline_t::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  drain(lock);
  // The last, partly filled buffer is hashed here.
  if (filled_ > 0) sha256_update(&context_, buffers_[filling_].get(), filled_);
  filled_ = 0;
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_end(&context_, text);
  // Leaves the object ready for another stream without a reset.
  sha256_init(&context_);
  return text;
}

void sha256_pipeline_t::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    // Tested before the queue, so buffers still queued at destruction are dropped unhashed.
    if (stop_) return;
    const size_t index = queued_.front();
    queued_.pop_front();
    busy_ = true;
    lock.unlock();
    // Only this thread touches the context while busy_ is set.
    sha256_update(&context_, buffers_[index].get(), buffer_size);
    lock.lock();
    busy_ = false;
    free_.push_back(index);
    changed_.notify_all();
  }
}

}  // namespace common
