// The view of the interpreter state that every script-interface function
// builds first: the registered host records, the argument count checked
// against the function's bounds, and the arguments as texts. Also the common
// failure return of the interface functions.
#pragma once

#include <climits>
#include <string>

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

// Call inside a catch-all handler: pushes n nils and the exception's text and
// returns n + 1. The interpreter's own unwinding is thrown on unchanged.
int push_exception_error(lua_State* state, int n);
// Pushes n nils and the text; returns n + 1.
int push_error_result(lua_State* state, int n, const std::string& text);
// Pushes a new table with "__gc" and "__index" set to the two functions.
void push_userdata_metatable(lua_State* state, lua_CFunction collector, lua_CFunction index);

}  // namespace api
