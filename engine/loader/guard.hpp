// The engine side of the loader interface: the protocol every entry point
// follows. The records behind the handles are the model's
// (engine/model/handles.hpp, engine/model/context.hpp); the error classes it
// translates and their policy are in engine/errors.hpp.
//
// An entry point looks like this:
//
//   int upd_context_set_version(upd_context_t* ctx, const char* version) {
//     try {
//       loader_guard_t guard;
//       throw_if_null(ctx, "context is null");
//       throw_if_null(version, "version is null");
//       ctx->version = version;
//       return 0;
//     } catch (...) {
//       return set_result_from_exception();
//     }
//   }
//
// The guard resets the last error to 0 when the body returns normally; on an
// exception the handler translates it into a result code and a message.
#pragma once

#include <exception>
#include <string>

#include "common/exceptions.hpp"
#include "engine/errors.hpp"
#include "upd-loader.h"

// Last code := code, last message := e.what().
void set_last_error(const std::exception& e, int code);
// Code 0 and "operation successful", unless an exception is propagating
// beyond those already in flight when the entry began (a host may call in
// from a destructor during unwinding).
void reset_last_error(int uncaught_at_entry = 0);
// Translates the exception being handled into the last error and returns its
// code. Call only inside a catch handler; raises nothing.
int set_result_from_exception() noexcept;

// The entry guard: resets the last error when its scope ends normally.
class loader_guard_t {
 public:
  loader_guard_t() : uncaught_(std::uncaught_exceptions()) {}
  loader_guard_t(const loader_guard_t&) = delete;
  loader_guard_t& operator=(const loader_guard_t&) = delete;
  ~loader_guard_t() {
    reset_last_error(uncaught_);
  }

 private:
  int uncaught_;
};
