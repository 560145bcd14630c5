// The view of the interpreter state that every script-interface function
// builds first: the registered host records, the argument count checked
// against the function's bounds, and the arguments as texts. Also the guard
// that every interface function ends through.
#pragma once

#include <climits>
#include <string>
#include <utility>

#include "program/scripting.hpp"

namespace api {

// The upper bound of a function that takes any number of arguments.
constexpr int any_count = INT_MAX;

class call_context_t : public lua_vm_t {
 public:
  // Throws arg_count_error when the argument count is not in [min, max].
  call_context_t(lua_State* state, int min, int max);

  // The argument as text (a number is converted in its stack slot).
  const char* get(int idx) const;
  // The default when the argument is absent or nil, else its text.
  const char* get(int idx, const char* def) const;

  int arg_count() const { return arg_count_; }
  cfg_t* cfg() const { return cfg_; }
  product_t* product() const { return product_; }
  component_t* component() const { return component_; }

 private:
  cfg_t* cfg_ = nullptr;
  product_t* product_ = nullptr;
  component_t* component_ = nullptr;
  int arg_count_ = 0;
};

// The own argument checks of the functions without a call context report
// their fixed text alone, not a diagnostic: thrown by checked_text_arg and
// caught before the catch-all.
struct arg_error_t {
  const char* text;
};

// The argument as text when it is a string or a number; otherwise throws
// arg_error_t with the failure text.
const char* checked_text_arg(lua_State* state, int idx, const char* failure);

// The text of the exception being handled: what() of service_error, the
// diagnostic text of the program's own exceptions, what() of a standard one.
// Any other exception (the interpreter's own unwinding) is thrown on.
std::string current_exception_text();

// Pushes n nils and the text; returns n + 1.
int push_error_result(lua_State* state, int n, const std::string& text);

// The one end of every script function: runs the body and returns what it
// returns. A failure becomes a text (an argument check's own text, else
// current_exception_text) that `fail(state, text)` turns into the function's
// failure result or script error, after the handler has ended so that no
// exception is pending when it raises one. The interpreter's own unwinding
// (a Lua error thrown through the body) goes on untouched.
template <class Body, class Fail>
int guarded(lua_State* state, Body&& body, Fail&& fail) {
  std::string failure;
  try {
    return body();
  } catch (const arg_error_t& e) {
    failure = e.text;
  } catch (...) {
    failure = current_exception_text();
  }
  return fail(state, failure);
}

// The usual failure result: n nils and the text.
template <class Body>
int guarded(lua_State* state, int n, Body&& body) {
  return guarded(state, std::forward<Body>(body),
                 [n](lua_State* s, const std::string& text) { return push_error_result(s, n, text); });
}
// Pushes a new table with "__gc" and "__index" set to the two functions.
void push_userdata_metatable(lua_State* state, lua_CFunction collector, lua_CFunction index);

}  // namespace api
