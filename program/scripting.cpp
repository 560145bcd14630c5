#include "program/scripting.hpp"

#include <cstring>
#include <string>

#include <boost/format.hpp>

#include "lualib.h"

#include "common/logger.hpp"
#include "program/lua-heap.hpp"

namespace {

// Restores the stack top when a scope ends, also by an exception.
class stack_guard_t {
 public:
  stack_guard_t(lua_State* state, int top) : state_(state), top_(top) {}
  ~stack_guard_t() { lua_settop(state_, top_); }
  stack_guard_t(const stack_guard_t&) = delete;
  stack_guard_t& operator=(const stack_guard_t&) = delete;

 private:
  lua_State* state_;
  int top_;
};

[[noreturn]] void throw_not_a_table() {
  BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc_c("global name is not a table"));
}

// The protected helpers take the table name and the key as light userdata
// pointing to std::string: nothing is allocated before the protected call, so
// no garbage collection step (and no finaliser of the script's) can run
// unprotected.
const std::string& text_arg(lua_State* state, int idx) {
  return *static_cast<const std::string*>(lua_touserdata(state, idx));
}

void push_text_arg(lua_State* state, const std::string& text) {
  lua_pushlightuserdata(state, const_cast<std::string*>(&text));
}

// Pushes the global table of that name, made when missing; false (nothing
// pushed) when the global is of another type.
bool push_global_table(lua_State* state, const char* table) {
  const int type = lua_getglobal(state, table);
  if (type == LUA_TNIL) {
    lua_pop(state, 1);
    // Room for what register_api puts in vtupd, so that filling it does
    // not grow the table step by step.
    lua_createtable(state, 0, 64);
    lua_pushvalue(state, -1);
    lua_setglobal(state, table);
  } else if (type != LUA_TTABLE) {
    lua_pop(state, 1);
    return false;
  }
  return true;
}

// (table name, key, value) -> true, or false when the global is not a table.
// Runs protected, as lua_setfield may call metamethods of the script's.
int protected_set_field(lua_State* state) {
  const char* key = text_arg(state, 2).c_str();
  if (!push_global_table(state, text_arg(state, 1).c_str())) {
    lua_pushboolean(state, 0);
    return 1;
  }
  lua_pushvalue(state, 3);
  lua_setfield(state, -2, key);
  lua_pushboolean(state, 1);
  return 1;
}

struct function_list_t {
  const lua_vm_t::function_entry_t* entries;
  size_t count;
};

// (table name, function list) -> true, or false when the global is not a
// table: every function set in one protected call.
int protected_set_functions(lua_State* state) {
  const function_list_t& list = *static_cast<const function_list_t*>(lua_touserdata(state, 2));
  if (!push_global_table(state, text_arg(state, 1).c_str())) {
    lua_pushboolean(state, 0);
    return 1;
  }
  for (size_t i = 0; i < list.count; ++i) {
    lua_pushcfunction(state, list.entries[i].second);
    lua_setfield(state, -2, list.entries[i].first);
  }
  lua_pushboolean(state, 1);
  return 1;
}

// (table name, key) -> true and table[key], or false when the global is not a table.
int protected_get_field(lua_State* state) {
  if (lua_getglobal(state, text_arg(state, 1).c_str()) != LUA_TTABLE) {
    lua_pushboolean(state, 0);
    lua_pushnil(state);
    return 2;
  }
  const std::string& key = text_arg(state, 2);
  lua_pushlstring(state, key.data(), key.size());
  lua_gettable(state, -2);
  lua_pushboolean(state, 1);
  lua_insert(state, -2);
  return 2;
}

// (name) -> the global of that name; protected because _G may have an
// __index of the script's.
int protected_get_global(lua_State* state) {
  lua_getglobal(state, text_arg(state, 1).c_str());
  return 1;
}

// Drops the relative templates ("./?.lua", "./?.so") from package.path and
// package.cpath: they search the current directory, where an unsigned file
// may lie, so a signed script's require loads only installed modules.
int drop_relative_module_paths(lua_State* state) {
  if (lua_getglobal(state, "package") != LUA_TTABLE) return 0;
  for (const char* field : {"path", "cpath"}) {
    if (lua_getfield(state, -1, field) == LUA_TSTRING) {
      const std::string templates = lua_tostring(state, -1);
      std::string kept;
      for (size_t start = 0; start <= templates.size();) {
        size_t end = templates.find(';', start);
        if (end == std::string::npos) end = templates.size();
        if (end > start && templates[start] == '/') {
          kept += (kept.empty() ? "" : ";") + templates.substr(start, end - start);
        }
        start = end + 1;
      }
      lua_pushlstring(state, kept.data(), kept.size());
      lua_setfield(state, -3, field);
    }
    lua_pop(state, 1);
  }
  return 0;
}

std::string message_at_top(lua_State* state) {
  size_t len = 0;
  const char* text = lua_isstring(state, -1) ? lua_tolstring(state, -1, &len) : nullptr;
  return text ? std::string(text, len) : std::string();
}

// The frames of a trace shown from the top and from the bottom of the stack.
constexpr int k_trace_head = 50;
constexpr int k_trace_tail = 20;

// The level of the outermost frame: found by doubling, then halving.
int deepest_level(lua_State* state) {
  lua_Debug ar;
  int found = 0;
  int missing = 1;
  while (lua_getstack(state, missing, &ar)) {
    found = missing;
    missing *= 2;
  }
  while (found + 1 < missing) {
    const int middle = found + (missing - found) / 2;
    if (lua_getstack(state, middle, &ar)) {
      found = middle;
    } else {
      missing = middle;
    }
  }
  return found;
}

void** extra_space(lua_State* state) { return static_cast<void**>(lua_getextraspace(state)); }

[[noreturn]] void throw_pointer_required(int idx) {
  BOOST_THROW_EXCEPTION(lua_wrong_type_error() << common::tag_error_desc_c("incorrect argument (type pointer required)")
                                               << tag_lua_idx(idx));
}

const void* light_userdata_at(lua_State* state, int idx) {
  if (lua_type(state, idx) != LUA_TLIGHTUSERDATA) throw_pointer_required(idx);
  return lua_touserdata(state, idx);
}

// A registry record is taken only when it is the very pointer registered.
template <class T>
T* registered_pointer(lua_State* state, int idx, T* host_records_t::*field) {
  const void* p = light_userdata_at(state, idx);
  const host_records_t* records = get_host_records(state);
  T* registered = records ? records->*field : nullptr;
  if (p != registered) throw_pointer_required(idx);
  return registered;
}

}  // namespace

host_records_t* get_host_records(lua_State* state) { return static_cast<host_records_t*>(*extra_space(state)); }

const script_settings_t& get_script_settings(lua_State* state) {
  static const script_settings_t defaults;
  const host_records_t* records = get_host_records(state);
  return records ? records->settings : defaults;
}

lua_vm_t::lua_vm_t() : heap_(new lua_heap_t), state_(lua_newstate(&lua_heap_t::alloc, heap_.get())), owns_(true) {
  if (state_ == nullptr) return;
  *extra_space(state_) = nullptr;
  // As a state of luaL_newstate: an error before open_libraries must not
  // abort the process.
  lua_atpanic(state_, panic_handler);
}

lua_vm_t::lua_vm_t(lua_State* state, bool owns) : state_(state), owns_(owns) {
  // A new state's extra space is not initialised; until register_api fills
  // it, the pointer readers must find no records rather than garbage.
  if (owns_ && state_) *extra_space(state_) = nullptr;
}

lua_vm_t::~lua_vm_t() {
  if (owns_ && state_) {
    lua_close(state_);
  }
}

void lua_vm_t::open_libraries() {
  lua_atpanic(state_, panic_handler);
  // Every object made here stays alive: a collection step in between would
  // only walk them.
  const collector_hold_t hold(state_);
  // A globals table with room for the libraries and the base functions
  // (about 40 names), so that opening them does not grow it step by step;
  // nothing holds the state's first one yet.
  lua_createtable(state_, 0, 64);
  lua_rawseti(state_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushboolean(state_, 1);
  lua_setfield(state_, LUA_REGISTRYINDEX, "LUA_NOENV");
  luaL_openlibs(state_);
  lua_pushcfunction(state_, drop_relative_module_paths);
  lua_check_result(lua_pcall(state_, 0, 0, 0));
}

lua_vm_t::collector_hold_t::collector_hold_t(lua_State* state)
    : state_(state), held_(lua_gc(state, LUA_GCISRUNNING, 0) != 0) {
  if (held_) lua_gc(state_, LUA_GCSTOP, 0);
}

lua_vm_t::collector_hold_t::~collector_hold_t() {
  if (held_) lua_gc(state_, LUA_GCRESTART, 0);
}

void lua_vm_t::push(bool value) { lua_pushboolean(state_, value ? 1 : 0); }

void lua_vm_t::set_in_global_table(const std::string& table, const std::string& key) {
  const int value_idx = lua_gettop(state_);
  stack_guard_t guard(state_, value_idx - 1);
  lua_pushcfunction(state_, protected_set_field);
  push_text_arg(state_, table);
  push_text_arg(state_, key);
  lua_pushvalue(state_, value_idx);
  lua_check_result(lua_pcall(state_, 3, 1, 0));
  if (!lua_toboolean(state_, -1)) throw_not_a_table();
}

void lua_vm_t::set_functions_in_global_table(const std::string& table, const function_entry_t* functions,
                                             size_t count) {
  stack_guard_t guard(state_, lua_gettop(state_));
  function_list_t list = {functions, count};
  lua_pushcfunction(state_, protected_set_functions);
  push_text_arg(state_, table);
  lua_pushlightuserdata(state_, &list);
  lua_check_result(lua_pcall(state_, 2, 1, 0));
  if (!lua_toboolean(state_, -1)) throw_not_a_table();
}

void lua_vm_t::push_global_field(const std::string& table, const std::string& key) {
  const int top = lua_gettop(state_);
  lua_pushcfunction(state_, protected_get_field);
  push_text_arg(state_, table);
  push_text_arg(state_, key);
  const int status = lua_pcall(state_, 2, 2, 0);
  if (status != LUA_OK) {
    stack_guard_t guard(state_, top);
    lua_check_result(status);
  }
  const bool is_table = lua_toboolean(state_, -2);
  lua_remove(state_, -2);
  if (!is_table) {
    lua_settop(state_, top);
    throw_not_a_table();
  }
}

template <>
int lua_vm_t::get_from_global_table<int>(const std::string& table, const std::string& key) {
  stack_guard_t guard(state_, lua_gettop(state_));
  push_global_field(table, key);
  return get_impl_t<int>::get(state_, -1);
}

template <>
bool lua_vm_t::get_from_global_table<bool>(const std::string& table, const std::string& key) {
  stack_guard_t guard(state_, lua_gettop(state_));
  push_global_field(table, key);
  return lua_toboolean(state_, -1) != 0;
}

const char* lua_vm_t::get_impl_t<const char*>::get(lua_State* state, int idx) {
  if (!lua_isstring(state, idx)) {
    BOOST_THROW_EXCEPTION(lua_wrong_type_error() << common::tag_error_desc_c("incorrect argument (string required)")
                                                 << tag_lua_idx(idx));
  }
  return lua_tolstring(state, idx, nullptr);
}

int lua_vm_t::get_impl_t<int>::get(lua_State* state, int idx) {
  if (!lua_isnumber(state, idx)) {
    BOOST_THROW_EXCEPTION(lua_wrong_type_error() << common::tag_error_desc_c("incorrect argument (integer required)")
                                                 << tag_lua_idx(idx));
  }
  // Only the low 32 bits are kept; a number without an exact integer gives 0.
  return static_cast<int>(static_cast<uint32_t>(lua_tointegerx(state, idx, nullptr)));
}

cfg_t* lua_vm_t::get_impl_t<cfg_t*>::get(lua_State* state, int idx) {
  return registered_pointer(state, idx, &host_records_t::cfg);
}

product_t* lua_vm_t::get_impl_t<product_t*>::get(lua_State* state, int idx) {
  return registered_pointer(state, idx, &host_records_t::product);
}

component_t* lua_vm_t::get_impl_t<component_t*>::get(lua_State* state, int idx) {
  return registered_pointer(state, idx, &host_records_t::component);
}

upd_finfo_t* lua_vm_t::get_impl_t<upd_finfo_t*>::get(lua_State* state, int idx) {
  const void* p = light_userdata_at(state, idx);
  const host_records_t* records = get_host_records(state);
  if (!records || !records->finfo_handles.count(p)) throw_pointer_required(idx);
  return static_cast<upd_finfo_t*>(const_cast<void*>(p));
}

void lua_vm_t::run_buffer(const char* data, size_t size, const char* chunk_name) {
  stack_guard_t guard(state_, 0);
  lua_pushcfunction(state_, traceback_handler);
  lua_check_result(luaL_loadbufferx(state_, data, size, chunk_name, nullptr));
  VTLOG(debug_short) << "[ Script ] " << "Scripts loaded and compiled";
  lua_check_result(lua_pcall(state_, 0, 1, 1));
  VTLOG(debug_short) << "[ Script ] " << "Scripts executed";
}

void lua_vm_t::call_function(const std::string& name) {
  const int top = lua_gettop(state_);
  stack_guard_t guard(state_, top);
  lua_pushcfunction(state_, traceback_handler);
  lua_pushcfunction(state_, protected_get_global);
  push_text_arg(state_, name);
  lua_check_result(lua_pcall(state_, 1, 1, 0));
  lua_check_result(lua_pcall(state_, 0, 1, top + 1));
  VTLOG(debug_short) << "[ Script ] " << "Function " << name << " successfully executed";
}

void lua_vm_t::lua_check_result(int status) {
  switch (status) {
    case LUA_OK:
      return;
    case LUA_ERRRUN: {
      const std::string message = message_at_top(state_);
      VTLOG(error) << "[ Script ] " << "Lua runtime error: " << message;
      get_impl_t<const char*>::get(state_, -1);
      BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc(
                                (boost::format("runtime error: %1%") % message).str()));
    }
    case LUA_ERRSYNTAX: {
      const std::string message = message_at_top(state_);
      VTLOG(error) << "[ Script ] " << "Syntax error: " << message;
      get_impl_t<const char*>::get(state_, -1);
      BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc(
                                (boost::format("syntax error: %1%") % message).str()));
    }
    case LUA_ERRMEM:
      VTLOG(error) << "[ Script ] " << "Lua error: Out of memory";
      BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc_c("Out of memory"));
    case LUA_ERRERR: {
      const std::string message = message_at_top(state_);
      VTLOG(error) << "[ Script ] " << "Lua error while runing error function: " << message;
      get_impl_t<const char*>::get(state_, -1);
      BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc(
                                (boost::format("error while runing error function: %1%") % message).str()));
    }
    default: {
      // A failing finaliser (LUA_ERRGCMM), or a C++ exception that crossed the
      // protected call (the interpreter's catch-all reports -1): a failure too.
      const std::string message = message_at_top(state_);
      VTLOG(error) << "[ Script ] " << "Lua error with status " << status << ": " << message;
      BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc(
                                (boost::format("error with status %1%: %2%") % status % message).str()));
    }
  }
}

int lua_vm_t::traceback_handler(lua_State* state) {
  const char* text = lua_tolstring(state, 1, nullptr);
  try {
    if (text) {
      VTLOG(error) << "[ Script ] " << "Lua error <" << text << "> stack:";
    } else {
      VTLOG(error) << "[ Script ] " << "Unknown Lua error stack:";
    }
    // Each lookup of a level walks the stack from the top, so a trace of a
    // stack overflow (some 100000 frames) would take minutes and flood the
    // log: the frames in the middle of a deep stack are left out.
    const int deepest = deepest_level(state);
    lua_Debug ar;
    for (int level = 1; lua_getstack(state, level, &ar); ++level) {
      if (level == k_trace_head + 1 && deepest > k_trace_head + k_trace_tail) {
        const int skipped = deepest - k_trace_head - k_trace_tail;
        VTLOG(error) << "[ Script ] " << "... (" << skipped << " levels skipped)";
        level += skipped;
        if (!lua_getstack(state, level, &ar)) break;
      }
      lua_getinfo(state, "nSl", &ar);
      common::log_line_t line(g_logger, common::level::error);
      line << "[ Script ] " << level << ". ";
      if (ar.namewhat && *ar.namewhat) line << '"' << ar.namewhat << '"' << ' ';
      line << ar.what << "-function";
      if (ar.name) line << " (" << ar.name << ")";
      if (std::strcmp(ar.what, "C") != 0) {
        auto shown = [](int n) { return n == -1 ? 0 : n; };
        line << ", line " << shown(ar.currentline) << " (" << shown(ar.linedefined) << "-"
             << shown(ar.lastlinedefined) << ") \"" << ar.source << '"';
      }
    }
  } catch (const std::exception&) {
    // The trace is lost; the error itself goes on.
  }
  lua_settop(state, 1);
  return 1;
}

int lua_vm_t::panic_handler(lua_State* state) {
  const std::string message = lua_isstring(state, -1) ? message_at_top(state) : std::string("unknown error");
  VTLOG(error) << "[ Script ] " << "Lua error outside a protected call: " << message;
  BOOST_THROW_EXCEPTION(lua_err_ex() << common::tag_error_desc(
                            (boost::format("unprotected error: %1%") % message).str()));
}

namespace {

class getter_t {
 public:
  explicit getter_t(lua_State* state) : state_(state) {}

  std::string get_key(int idx) {
    switch (lua_type(state_, idx)) {
      case LUA_TNUMBER:
        return std::to_string(static_cast<long long>(lua_tointegerx(state_, idx, nullptr)));
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(state_, idx, &len);
        return std::string(s, len);
      }
      default:
        BOOST_THROW_EXCEPTION(lua_wrong_type_error()
                              << common::tag_error_desc_c(
                                     "incorrect argument for key (only strings and integers are supported )")
                              << tag_lua_idx(idx));
    }
  }

  void get_value(int idx, lua_table_t& out, const std::string& key) {
    switch (lua_type(state_, idx)) {
      case LUA_TBOOLEAN:
        out[key] = static_cast<int64_t>(lua_toboolean(state_, idx) ? 1 : 0);
        break;
      case LUA_TNUMBER:
        out[key] = static_cast<int64_t>(lua_tointegerx(state_, idx, nullptr));
        break;
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(state_, idx, &len);
        out[key] = std::string(s, len);
        break;
      }
      case LUA_TTABLE: {
        lua_table_t nested;
        convert(idx, nested);
        out[key] = std::move(nested);
        break;
      }
      case LUA_TLIGHTUSERDATA:
      case LUA_TUSERDATA:
        out[key] = lua_touserdata(state_, idx);
        break;
      default:
        BOOST_THROW_EXCEPTION(
            lua_wrong_type_error()
            << common::tag_error_desc_c(
                   "incorrect argument for key (only strings, booleans, tables or integers are supported )")
            << tag_lua_idx(idx));
    }
  }

  void convert(int idx, lua_table_t& out) {
    if (!lua_istable(state_, idx)) {
      BOOST_THROW_EXCEPTION(lua_wrong_type_error() << common::tag_error_desc_c("incorrect argument (table required)")
                                                   << tag_lua_idx(idx));
    }
    const int top = lua_gettop(state_);
    stack_guard_t guard(state_, top);
    luaL_checkstack(state_, 3, "table nested too deep");
    lua_pushvalue(state_, idx);
    lua_pushnil(state_);
    while (lua_next(state_, -2)) {
      // get_key never converts the key in place, which would confuse lua_next.
      const std::string key = get_key(-2);
      get_value(-1, out, key);
      lua_pop(state_, 1);
    }
  }

 private:
  lua_State* state_;
};

}  // namespace

void lua_vm_t::get_table(int idx, lua_table_t& out) {
  const int abs = lua_absindex(state_, idx);
  getter_t(state_).convert(abs, out);
}
