// vtupd.updated and vtupd.components: tables that every script of a run
// reads from one set of lists made for the run.
//
// A script gets an empty table whose metatable answers indexing, #, pairs
// and ipairs from the lists, with the keys, values, lengths and order of the
// tables the lists would fill. The first write gives the table its own copy,
// filled as those tables are, and from then on every access goes to the
// copy. Only raw access (next, rawget, rawlen, rawset) and the metatable
// itself show the difference.
//
// The metamethods find the lists through the state's host records, never
// through a value a script could reach and replace: upvalue 1 is the lists'
// position among the records' run tables, upvalue 2 a table whose [1] holds
// the copy once there is one.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "program/scripting.hpp"

struct run_tables_t::lists_t {
  std::vector<std::string> updated;
  bool has_components = false;
  std::vector<std::pair<std::string, std::string>> components;
  // Views of the names in components.
  std::unordered_map<std::string_view, size_t> positions;
};

run_tables_t::run_tables_t(const product_t* product, std::vector<std::string> updated) {
  std::shared_ptr<lists_t> lists = std::make_shared<lists_t>();
  lists->updated = std::move(updated);
  if (product) {
    lists->has_components = true;
    // Views of the records' names while the list grows; its own strings
    // stay put only once it is complete.
    std::unordered_map<std::string_view, size_t> first;
    for (const component_t* comp : product->components) {
      if (!comp) continue;
      const auto placed = first.emplace(comp->name, lists->components.size());
      if (placed.second) {
        lists->components.emplace_back(comp->name, comp->path);
      } else {
        lists->components[placed.first->second].second = comp->path;
      }
    }
    lists->positions.reserve(lists->components.size());
    for (size_t i = 0; i < lists->components.size(); ++i) lists->positions.emplace(lists->components[i].first, i);
  }
  lists_ = std::move(lists);
}

const std::vector<std::string>& run_tables_t::updated() const { return lists_->updated; }

bool run_tables_t::has_components() const { return lists_->has_components; }

const std::vector<std::pair<std::string, std::string>>& run_tables_t::components() const {
  return lists_->components;
}

size_t run_tables_t::find_component(const char* name, size_t size) const {
  const auto it = lists_->positions.find(std::string_view(name, size));
  return it == lists_->positions.end() ? npos : it->second;
}

namespace {

enum table_kind_t { k_updated = 0, k_components = 1 };

// The tables the lists fill when a script writes to them (and when a list
// is empty, in place of the reading table).
void push_updated_copy(lua_State* state, const std::vector<std::string>& names) {
  // Key 0 lies outside the array part.
  lua_createtable(state, names.size() > 1 ? static_cast<int>(std::min<size_t>(names.size() - 1, INT_MAX)) : 0, 1);
  lua_Integer key = 0;
  for (const std::string& name : names) {
    lua_pushlstring(state, name.data(), name.size());
    lua_rawseti(state, -2, key++);
  }
}

void push_components_copy(lua_State* state, const run_tables_t& lists) {
  const auto& components = lists.components();
  lua_createtable(state, 0, static_cast<int>(std::min<size_t>(components.size(), INT_MAX)));
  const int table = lua_gettop(state);
  // The components mostly share one path: its string is made once and kept
  // in the slot above the table.
  lua_pushnil(state);
  const int path_slot = table + 1;
  const std::string* last_path = nullptr;
  for (const auto& comp : components) {
    if (last_path == nullptr || *last_path != comp.second) {
      lua_pushlstring(state, comp.second.data(), comp.second.size());
      lua_replace(state, path_slot);
      last_path = &comp.second;
    }
    lua_pushlstring(state, comp.first.data(), comp.first.size());
    lua_pushvalue(state, path_slot);
    lua_rawset(state, table);
  }
  lua_settop(state, table);
}

const run_tables_t& lists_of(lua_State* state) {
  const host_records_t* records = get_host_records(state);
  int is_int = 0;
  const lua_Integer pos = lua_tointegerx(state, lua_upvalueindex(1), &is_int);
  if (records == nullptr || !is_int || pos < 0 || static_cast<size_t>(pos) >= records->run_tables.size() ||
      lua_type(state, lua_upvalueindex(2)) != LUA_TTABLE) {
    luaL_error(state, "the component lists of this table are gone");
  }
  return records->run_tables[static_cast<size_t>(pos)];
}

// Pushes the table's own copy and returns true, or pushes nothing and
// returns false.
bool push_own_copy(lua_State* state) {
  if (lua_rawgeti(state, lua_upvalueindex(2), 1) == LUA_TTABLE) return true;
  lua_pop(state, 1);
  return false;
}

// The position a key names in the updated list, or -1. A float with an
// integer value is that integer, as for any table key.
lua_Integer updated_position(lua_State* state, int idx, size_t count) {
  if (lua_type(state, idx) != LUA_TNUMBER) return -1;
  int is_int = 0;
  const lua_Integer key = lua_tointegerx(state, idx, &is_int);
  if (!is_int || key < 0 || static_cast<lua_Unsigned>(key) >= count) return -1;
  return key;
}

// The position a key names among the components, or npos: string keys only.
size_t component_position(lua_State* state, int idx, const run_tables_t& lists) {
  if (lua_type(state, idx) != LUA_TSTRING) return run_tables_t::npos;
  size_t size = 0;
  const char* name = lua_tolstring(state, idx, &size);
  return lists.find_component(name, size);
}

void push_updated_name(lua_State* state, const run_tables_t& lists, lua_Integer pos) {
  const std::string& name = lists.updated()[static_cast<size_t>(pos)];
  lua_pushlstring(state, name.data(), name.size());
}

int index_table(lua_State* state, table_kind_t kind) {
  const run_tables_t& lists = lists_of(state);
  if (push_own_copy(state)) {
    lua_pushvalue(state, 2);
    lua_rawget(state, -2);
    return 1;
  }
  if (kind == k_updated) {
    const lua_Integer pos = updated_position(state, 2, lists.updated().size());
    if (pos < 0) {
      lua_pushnil(state);
    } else {
      push_updated_name(state, lists, pos);
    }
    return 1;
  }
  const size_t pos = component_position(state, 2, lists);
  if (pos == run_tables_t::npos) {
    lua_pushnil(state);
  } else {
    const std::string& path = lists.components()[pos].second;
    lua_pushlstring(state, path.data(), path.size());
  }
  return 1;
}

int newindex_table(lua_State* state, table_kind_t kind) {
  const run_tables_t& lists = lists_of(state);
  // The failures of an assignment to a plain table, where the script made it.
  if (lua_isnil(state, 2)) return luaL_error(state, "table index is nil");
  if (lua_type(state, 2) == LUA_TNUMBER && !lua_isinteger(state, 2) && std::isnan(lua_tonumber(state, 2))) {
    return luaL_error(state, "table index is NaN");
  }
  if (!push_own_copy(state)) {
    if (kind == k_updated) {
      push_updated_copy(state, lists.updated());
    } else {
      push_components_copy(state, lists);
    }
    lua_pushvalue(state, -1);
    lua_rawseti(state, lua_upvalueindex(2), 1);
  }
  lua_pushvalue(state, 2);
  lua_pushvalue(state, 3);
  lua_rawset(state, -3);
  return 0;
}

int len_table(lua_State* state, table_kind_t kind) {
  const run_tables_t& lists = lists_of(state);
  if (push_own_copy(state)) {
    lua_pushinteger(state, static_cast<lua_Integer>(lua_rawlen(state, -1)));
    return 1;
  }
  // Keys from 0: the border of the filled table is the last key. A table of
  // names has no integer keys at all.
  const size_t count = kind == k_updated ? lists.updated().size() : 0;
  lua_pushinteger(state, count > 1 ? static_cast<lua_Integer>(count - 1) : 0);
  return 1;
}

int next_failure(lua_State* state) {
  lua_pushliteral(state, "invalid key to 'next'");
  return lua_error(state);
}

// The order of the filled table: keys 1 to the last in its array part, then
// key 0 from its hash part; the copy, once there is one, has that order too.
int next_updated(lua_State* state) {
  const run_tables_t& lists = lists_of(state);
  lua_settop(state, 2);
  if (push_own_copy(state)) {
    lua_pushvalue(state, 2);
    if (lua_next(state, 3)) return 2;
    lua_pushnil(state);
    return 1;
  }
  const lua_Integer count = static_cast<lua_Integer>(lists.updated().size());
  lua_Integer next = -1;
  if (lua_isnil(state, 2)) {
    next = count > 1 ? 1 : count - 1;
  } else {
    const lua_Integer pos = updated_position(state, 2, lists.updated().size());
    if (pos < 0) return next_failure(state);
    next = pos == 0 ? -1 : (pos + 1 < count ? pos + 1 : 0);
  }
  if (next < 0) {
    lua_pushnil(state);
    return 1;
  }
  lua_pushinteger(state, next);
  push_updated_name(state, lists, next);
  return 2;
}

// The names in list order, then any other key the copy holds. The order
// stays when the copy comes in the middle of a traversal, so assigning to
// an existing field while traversing works as in a plain table.
int next_component(lua_State* state) {
  const run_tables_t& lists = lists_of(state);
  lua_settop(state, 2);
  const bool has_copy = push_own_copy(state);
  const auto& components = lists.components();
  size_t pos = 0;
  bool other_key = false;
  if (!lua_isnil(state, 2)) {
    const size_t found = component_position(state, 2, lists);
    if (found == run_tables_t::npos) {
      other_key = true;
    } else {
      pos = found + 1;
    }
  }
  if (!other_key) {
    for (; pos < components.size(); ++pos) {
      const std::string& name = components[pos].first;
      lua_pushlstring(state, name.data(), name.size());
      if (!has_copy) {
        const std::string& path = components[pos].second;
        lua_pushlstring(state, path.data(), path.size());
        return 2;
      }
      lua_pushvalue(state, -1);
      if (lua_rawget(state, 3) != LUA_TNIL) return 2;
      lua_pop(state, 2);
    }
    lua_pushnil(state);
    if (!has_copy) return 1;
  } else {
    if (!has_copy) return next_failure(state);
    lua_pushvalue(state, 2);
  }
  while (lua_next(state, 3)) {
    if (component_position(state, -2, lists) != run_tables_t::npos) {
      lua_pop(state, 1);
      continue;
    }
    return 2;
  }
  lua_pushnil(state);
  return 1;
}

template <table_kind_t kind>
int index_of(lua_State* state) {
  return index_table(state, kind);
}
template <table_kind_t kind>
int newindex_of(lua_State* state) {
  return newindex_table(state, kind);
}
template <table_kind_t kind>
int len_of(lua_State* state) {
  return len_table(state, kind);
}

// pairs: the iterator (upvalue 3), the table, nil.
int pairs_of(lua_State* state) {
  lua_pushvalue(state, lua_upvalueindex(3));
  lua_pushvalue(state, 1);
  lua_pushnil(state);
  return 3;
}

// Run protected: arguments the lists' position among the host records' run
// tables and the kind of table; pushes the table.
int push_run_table(lua_State* state) {
  const lua_Integer pos = lua_tointeger(state, 1);
  const table_kind_t kind = lua_tointeger(state, 2) == k_updated ? k_updated : k_components;
  lua_settop(state, 0);
  const host_records_t* records = get_host_records(state);
  if (records == nullptr || pos < 0 || static_cast<size_t>(pos) >= records->run_tables.size()) {
    return luaL_error(state, "no component lists at %d", static_cast<int>(pos));
  }
  const run_tables_t& lists = records->run_tables[static_cast<size_t>(pos)];
  // An empty list gives the table it fills, which costs nothing to make.
  if (kind == k_updated && lists.updated().empty()) {
    push_updated_copy(state, lists.updated());
    return 1;
  }
  if (kind == k_components && lists.components().empty()) {
    push_components_copy(state, lists);
    return 1;
  }
  lua_createtable(state, 0, 0);  // 1: what the script sees
  lua_createtable(state, 0, 4);  // 2: its metatable
  lua_pushinteger(state, pos);   // 3
  lua_createtable(state, 1, 0);  // 4: the copy's place
  const auto push_closure = [state](lua_CFunction f, int extra) {
    lua_pushvalue(state, 3);
    lua_pushvalue(state, 4);
    if (extra) lua_pushvalue(state, extra);
    lua_pushcclosure(state, f, extra ? 3 : 2);
  };
  push_closure(kind == k_updated ? index_of<k_updated> : index_of<k_components>, 0);
  lua_setfield(state, 2, "__index");
  push_closure(kind == k_updated ? newindex_of<k_updated> : newindex_of<k_components>, 0);
  lua_setfield(state, 2, "__newindex");
  push_closure(kind == k_updated ? len_of<k_updated> : len_of<k_components>, 0);
  lua_setfield(state, 2, "__len");
  push_closure(kind == k_updated ? next_updated : next_component, 0);  // 5
  push_closure(pairs_of, 5);
  lua_setfield(state, 2, "__pairs");
  lua_settop(state, 2);
  lua_setmetatable(state, 1);
  return 1;
}

}  // namespace

void lua_vm_t::set_updated_table(const run_tables_t& tables) { set_run_table("updated", tables, k_updated); }

void lua_vm_t::set_components_table(const run_tables_t& tables) {
  set_run_table("components", tables, k_components);
}

void lua_vm_t::set_run_table(const char* key, const run_tables_t& tables, int kind) {
  records_->run_tables.push_back(tables);
  struct restore_t {
    lua_State* state;
    int top;
    ~restore_t() { lua_settop(state, top); }
  } restore{state_, lua_gettop(state_)};
  lua_pushcfunction(state_, push_run_table);
  lua_pushinteger(state_, static_cast<lua_Integer>(records_->run_tables.size() - 1));
  lua_pushinteger(state_, kind);
  lua_check_result(lua_pcall(state_, 2, 1, 0));
  set_in_global_table("vtupd", key);
}
