/*
 * Reads the registered host records and the arguments for the native functions, and shapes what
 * they hand back on failure. A call_context_t fetches the records under the names register_api
 * stored, then fixes the argument count that its getters rely on. Failures leave as exceptions,
 * which current_exception_text and push_error_result can turn into Lua results.
 */
#include "program/api/call-context.hpp"

#include <boost/format.hpp>

namespace api {

namespace {

template <class T>
T* read_registry_record(lua_State* state, const char* key) {
  // The value is popped by a destructor, so the stack is level again even when the reader throws.
  lua_pushstring(state, key);
  lua_rawget(state, LUA_REGISTRYINDEX);
  struct pop_t {
    lua_State* s;
    ~pop_t() { lua_pop(s, 1); }
  } pop{state};
  return lua_vm_t::get_impl_t<T*>::get(state, -1);
}

}  // namespace

call_context_t::call_context_t(lua_State* state, int min, int max) : lua_vm_t(state, false) {
  cfg_ = read_registry_record<cfg_t>(state, "cfg");
  product_ = read_registry_record<product_t>(state, "product");
  component_ = read_registry_record<component_t>(state, "component");
  // Counted after the record reads have cleaned up, so only the caller's arguments are included;
  // both bounds are inclusive.
  arg_count_ = lua_gettop(state);
  if (arg_count_ < min || arg_count_ > max) {
    BOOST_THROW_EXCEPTION(arg_count_error() << common::tag_error_desc(
                              (boost::format("incorrect argument count %1%, must be in range [%2%, %3%]") %
                               arg_count_ % min % max)
                                  .str()));
  }
}

const char* call_context_t::get(int idx) const { return get_impl_t<const char*>::get(state_, idx); }

const char* call_context_t::get(int idx, const char* def) const {
  // An index past the arguments takes the default even if something pushed later now sits there.
  if (idx > arg_count_ || lua_isnoneornil(state_, idx)) return def;
  return get(idx);
}

std::string current_exception_text() {
  // Call this only inside a catch handler: rethrowing with nothing in flight ends the program. An
  // exception that is both a boost and a std one gives its diagnostic text, as boost is tried
  // first.
  try {
    throw;
  } catch (const service_error& e) {
    return e.what();
  } catch (const boost::exception& e) {
    return common::diagnostic_text(e);
  } catch (const std::exception& e) {
    return e.what();
  }
}

int push_error_result(lua_State* state, int n, const std::string& text) {
  // With n = 1 the script receives nil and the text, two results.
  for (int i = 0; i < n; ++i) lua_pushnil(state);
  lua_pushlstring(state, text.data(), text.size());
  return n + 1;
}

const char* checked_text_arg(lua_State* state, int idx, const char* failure) {
  // Numbers pass too and are converted in place; the returned pointer holds only while the value
  // stays on the stack.
  if (!lua_isstring(state, idx)) throw arg_error_t{failure};
  return lua_tostring(state, idx);
}

void push_userdata_metatable(lua_State* state, lua_CFunction collector, lua_CFunction index) {
  // The table is left on top of the stack for the caller to attach. Lua honours __gc only if it is
  // present when the metatable is set.
  lua_newtable(state);
  lua_pushcfunction(state, collector);
  lua_setfield(state, -2, "__gc");
  lua_pushcfunction(state, index);
  lua_setfield(state, -2, "__index");
}

}  // namespace api
