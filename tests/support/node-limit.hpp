// The node bound of unverified zone documents, lowered for a test.
#pragma once

#include <cstdint>

#include "engine/zone-xml/zone-xml.hpp"

namespace test_support {

// Sets the bound while it lives (0 keeps it) and puts the former one back.
class node_limit_t {
 public:
  explicit node_limit_t(uint64_t nodes) : before_(unverified_node_limit()) {
    if (nodes != 0) set_unverified_node_limit(nodes);
  }
  ~node_limit_t() { set_unverified_node_limit(before_); }
  node_limit_t(const node_limit_t&) = delete;
  node_limit_t& operator=(const node_limit_t&) = delete;

 private:
  uint64_t before_;
};

}  // namespace test_support
