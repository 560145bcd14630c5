// Runs a body under the loader's entry protocol, as every entry point does.
#pragma once

#include "engine/loader/guard.hpp"

namespace test_support {

// The loader result code of whatever the body raises; 0 when it succeeds.
// The last error is set either way.
template <class F>
int result_code(F&& body) {
  try {
    loader_guard_t guard;
    body();
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

}  // namespace test_support
