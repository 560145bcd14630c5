#include "common/sha256-pipeline.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string one_shot(const std::string& data) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(reinterpret_cast<const uint8_t*>(data.data()), data.size(), text);
  return text;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Streams around the buffer boundaries, given in pieces of several sizes,
// hash as the whole does in one call; one object serves stream after
// stream.
TEST(Sha256Pipeline, StreamsHashAsTheirWholeContent) {
  const size_t b = common::sha256_pipeline_t::buffer_size;
  const size_t lengths[] = {0, 1, 63, 64, 65, b - 1, b, b + 1, 2 * b, 7 * b + 4097};
  const size_t pieces[] = {1, 1000, 65536, b, 3 * b + 5};
  common::sha256_pipeline_t hash;
  unsigned seed = 1;
  for (size_t length : lengths) {
    const std::string data = random_bytes(length, seed++);
    const std::string expected = one_shot(data);
    for (size_t piece : pieces) {
      if (length > 2 * b && piece == 1) continue;
      SCOPED_TRACE(testing::Message() << "length " << length << ", pieces of " << piece);
      hash.reset();
      for (size_t at = 0; at < length; at += piece) hash.update(data.data() + at, std::min(piece, length - at));
      EXPECT_EQ(expected, hash.finish());
    }
  }
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            (hash.update("abc", 3), hash.finish()));
}

// A stream given up half way (a transfer that starts again) leaves nothing
// of itself in the next one, whether its bytes were still queued or not.
TEST(Sha256Pipeline, ResetDropsTheStreamInFlight) {
  const size_t b = common::sha256_pipeline_t::buffer_size;
  const std::string first = random_bytes(5 * b + 3, 7);
  const std::string second = random_bytes(b + 11, 8);
  common::sha256_pipeline_t hash;
  hash.update(first.data(), first.size());
  hash.reset();
  hash.update(second.data(), second.size());
  EXPECT_EQ(one_shot(second), hash.finish());
  // An object destroyed with bytes queued ends its thread.
  common::sha256_pipeline_t unfinished;
  unfinished.update(first.data(), first.size());
}

}  // namespace
