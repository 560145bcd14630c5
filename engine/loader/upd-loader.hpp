// The engine side of the loader interface: the product and zone-list
// records behind the handles, and the protocol every entry point follows.
// The error classes it translates are in engine/errors.hpp.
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
#include <set>
#include <string>

#include <boost/ptr_container/ptr_vector.hpp>

#include "common/exceptions.hpp"
#include "engine/errors.hpp"
#include "upd-loader.h"

// One product of the context's product list.
struct upd_product_t {
  std::string name;
  std::string group;
  // Support ended (metafile.xml).
  bool disabled = false;
  // versions.xml no longer lists the product for the version.
  bool removed = false;
  // Components the host added with this product.
  std::set<std::string> installed_names;
  // The product's components in the zone.
  std::set<std::string> zone_names;
  // Components the host excluded from the product.
  std::set<std::string> excluded_names;
};

struct if_zone_t;

// An ordered list that owns its zones; destroying it deletes every zone.
struct upd_zonelist_t : boost::ptr_vector<if_zone_t> {};

// Raises invalid_param_error with the text when p is null.
template <class T>
void throw_if_null(T* p, const char* text) {
  if (!p) {
    BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc_c(text));
  }
}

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
