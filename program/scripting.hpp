// The script host's wrapper of one Lua 5.3 state, its errors and the records
// a host hands to the script interface.
//
// The interpreter is Debian's C++ build: a Lua error is a C++ throw that
// unwinds through our frames (destructors run), and a C++ exception that
// reaches a protected call is swallowed there and turned into a bare status.
// So no C++ exception may cross into Lua, and no catch-all of ours may keep
// Lua's own unwinding from going on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

#include "lauxlib.h"
#include "lua.h"

#include "program/cmd-line.hpp"
#include "common/exceptions.hpp"

// Loader handles; defined by the engine.
struct upd_comp_t;
struct upd_finfo_t;
struct upd_flist_t;

// Tagged values of the script host.
typedef boost::error_info<struct tag_lua_idx_, int> tag_lua_idx;
typedef boost::error_info<struct tag_file_idx_, int> tag_file_idx;
typedef boost::error_info<struct tag_cmp_name_, std::string> tag_cmp_name;
// A copy of the loader's last error text, which the next loader call replaces.
typedef boost::error_info<struct tag_ldr_error_, std::string> tag_ldr_error;

// Interpreter status errors and global-table access.
struct lua_err_ex : virtual srv_error {};
// A value on the stack had the wrong type (tag_lua_idx says which).
struct lua_wrong_type_error : virtual lua_err_ex {};

namespace api {
// Failures of the script-interface functions.
struct runtime_error : virtual srv_error {};
// A script-interface function called with a wrong argument count.
struct arg_count_error : virtual srv_error {};
// Raised by nothing here; the common failure return gives it its what().
struct service_error : common::exception_base {};
}  // namespace api

// Records of a host run that the script interface reads through the registry
// ("cfg", "product", "component"). The host owns them; exec passes none.
struct cfg_product_t {
  std::string name;
  std::string path;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::vector<uint32_t> values;
  std::map<std::string, std::string> properties;
  // A product whose first flag is clear counts as installed.
  unsigned char flag1 = 0;
  unsigned char flag2 = 0;
};

struct cfg_t {
  std::string version;
  std::vector<cfg_product_t> products;
};

struct component_t {
  std::string name;
  std::string path;
  uint64_t current_rev = 0;
  uint64_t target_rev = 0;
  upd_comp_t* engine_comp = nullptr;
};

struct product_t {
  std::string name;
  std::vector<component_t*> components;
};

// What every script of one run is told alike, made once for the run: the
// names of the updated components (vtupd.updated) and the product's
// components with their paths (vtupd.components). Copies share one set of
// lists, which the states of the run's scripts read on demand, so
// registering a script costs the same however many components the run has.
class run_tables_t {
 public:
  static const size_t npos = static_cast<size_t>(-1);

  // From the product's component records as they are now (a null record is
  // skipped; a null product gives no components table) and the updated names.
  run_tables_t(const product_t* product, std::vector<std::string> updated);

  const std::vector<std::string>& updated() const;
  bool has_components() const;
  // Each component name once, where it first appears, with the path of the
  // last record of that name.
  const std::vector<std::pair<std::string, std::string>>& components() const;
  // The position of a name in components(), or npos.
  size_t find_component(const char* name, size_t size) const;

 private:
  struct lists_t;
  std::shared_ptr<const lists_t> lists_;
};

// What the program that runs a script tells it about the run: the text of
// vtupd.repo_path, the texts vtupd.cmd_params is made of ("name=value", or a
// bare name that is its own value), whether files are hashed with the fast
// routine, and whether vtupd.progress also prints its records.
struct script_settings_t {
  std::string repo_path;
  std::vector<std::string> params;
  bool fast_hash = false;
  bool progress_to_console = false;
};

// What the host registered in a state, kept in the state's extra space where
// no script can reach it: the registry's light userdata are checked against
// it, so a pointer that a script moved or copied there is never followed.
struct host_records_t {
  cfg_t* cfg = nullptr;
  product_t* product = nullptr;
  component_t* component = nullptr;
  script_settings_t settings;
  // Every file-information handle the engine gave to this state.
  std::set<const void*> finfo_handles;
  // The lists behind the state's vtupd.updated and vtupd.components tables,
  // which name them by their position here.
  std::vector<run_tables_t> run_tables;
};

// The records registered in this state (or in the state of this thread);
// null before registration.
host_records_t* get_host_records(lua_State* state);
// The settings registered in this state; the defaults before registration.
const script_settings_t& get_script_settings(lua_State* state);

// A Lua table converted by lua_vm_t::get_table: integer, text, nested table
// or pointer, by text key.
typedef boost::make_recursive_variant<int64_t, std::string, std::map<std::string, boost::recursive_variant_>,
                                      void*>::type lua_value_t;
typedef std::map<std::string, lua_value_t> lua_table_t;

class lua_heap_t;

class lua_vm_t {
 public:
  // A new state on a heap of its own, closed by the destructor; state() is
  // null when memory has run out.
  lua_vm_t();
  // owns: the destructor closes the state.
  lua_vm_t(lua_State* state, bool owns);
  ~lua_vm_t();
  lua_vm_t(const lua_vm_t&) = delete;
  lua_vm_t& operator=(const lua_vm_t&) = delete;

  lua_State* state() const { return state_; }

  // Opens every standard library in the state, with the panic function set.
  // The module search ignores LUA_PATH and LUA_CPATH and never looks in the
  // current directory, so neither can bring in unsigned code.
  void open_libraries();

  void push(bool value);

  // table[key] = the value on top of the stack, which is consumed. A missing
  // global table is created; a global of another type throws.
  void set_in_global_table(const std::string& table, const std::string& key);

  // table[name] = function for each entry, all in one protected call;
  // otherwise as set_in_global_table.
  typedef std::pair<const char*, lua_CFunction> function_entry_t;
  void set_functions_in_global_table(const std::string& table, const function_entry_t* functions, size_t count);

  // For bool, int, std::string, uint64_t (stored as the signed 64-bit
  // integer of its bits) and lua_CFunction.
  template <class T>
  void set_in_global_table(const std::string& table, const std::string& key, const T& value) {
    push_value(value);
    set_in_global_table(table, key);
  }

  // For int and bool. The read runs protected, so a metamethod of the table
  // that raises an error throws lua_err_ex instead of unwinding past us.
  template <class T>
  T get_from_global_table(const std::string& table, const std::string& key);

  // Typed readers of a stack slot; a refused value throws lua_wrong_type_error.
  template <class T>
  struct get_impl_t;

  // Loads and runs a script held in memory under the stack-trace handler.
  void run_buffer(const char* data, size_t size, const char* chunk_name);
  // Calls a global function without arguments under the stack-trace handler.
  void call_function(const std::string& name);
  // Logs and throws for every failing status; 0 passes.
  void lua_check_result(int status);
  // Message handler of every protected call made here: logs the stack.
  static int traceback_handler(lua_State* state);
  // Panic function of the script states: an error outside every protected
  // call would make the interpreter abort the process; this throws lua_err_ex
  // instead, after which the state may only be closed.
  static int panic_handler(lua_State* state);
  // Converts the table at idx.
  void get_table(int idx, lua_table_t& out);

  // Fills the global table vtupd, the registry records and print. The host's
  // records may be null; the settings are the caller's, kept with them.
  void register_api(cfg_t* cfg, product_t* product, component_t* component, const std::vector<std::string>& updated,
                    int comp_total, int comp_current, const script_settings_t& settings);
  // The same with the tables of the run, made once for all of its scripts
  // (from the same product).
  void register_api(cfg_t* cfg, product_t* product, component_t* component, const run_tables_t& tables,
                    int comp_total, int comp_current, const script_settings_t& settings);

 protected:
  void set_params_table(const std::string& key, const std::vector<std::string>& params);
  // vtupd.updated and vtupd.components: tables that read the run's lists
  // when a script looks (Lua code sees no difference from tables filled
  // here); the first write gives a table its own copy of the list.
  void set_updated_table(const run_tables_t& tables);
  void set_components_table(const run_tables_t& tables);
  void set_run_table(const char* key, const run_tables_t& tables, int kind);
  // The component's four file tables, read through the loader interface;
  // their handles become known to the file-information reader.
  void insert_file_tables(component_t* component);
  void insert_file_table(const std::string& key, const upd_flist_t* list);

  void push_value(bool v) { lua_pushboolean(state_, v ? 1 : 0); }
  void push_value(int v) { lua_pushinteger(state_, v); }
  void push_value(const std::string& v) { lua_pushlstring(state_, v.data(), v.size()); }
  void push_value(uint64_t v) { lua_pushinteger(state_, static_cast<lua_Integer>(v)); }
  void push_value(lua_CFunction v) { lua_pushcfunction(state_, v); }
  void push_value(const char* v) { lua_pushstring(state_, v); }

  // The garbage collector stopped for a scope (open_libraries and
  // register_api fill the state under one), when it was running.
  class collector_hold_t {
   public:
    explicit collector_hold_t(lua_State* state);
    ~collector_hold_t();
    collector_hold_t(const collector_hold_t&) = delete;
    collector_hold_t& operator=(const collector_hold_t&) = delete;

   private:
    lua_State* state_;
    bool held_;
  };

  // Pushes table[key] read under protection; throws lua_err_ex when the global
  // is not a table or the read raised an error.
  void push_global_field(const std::string& table, const std::string& key);

  // The memory of a state made here; freed after the state is closed.
  std::unique_ptr<lua_heap_t> heap_;
  lua_State* state_;
  bool owns_;
  // Set by register_api; outlives the state it describes.
  std::unique_ptr<host_records_t> records_;
};

template <>
struct lua_vm_t::get_impl_t<const char*> {
  static const char* get(lua_State* state, int idx);
};
template <>
struct lua_vm_t::get_impl_t<int> {
  static int get(lua_State* state, int idx);
};

// The pointer readers take light userdata only, and only a pointer that the
// host registered for that kind.
template <>
struct lua_vm_t::get_impl_t<cfg_t*> {
  static cfg_t* get(lua_State* state, int idx);
};
template <>
struct lua_vm_t::get_impl_t<product_t*> {
  static product_t* get(lua_State* state, int idx);
};
template <>
struct lua_vm_t::get_impl_t<component_t*> {
  static component_t* get(lua_State* state, int idx);
};
template <>
struct lua_vm_t::get_impl_t<upd_finfo_t*> {
  static upd_finfo_t* get(lua_State* state, int idx);
};

template <>
int lua_vm_t::get_from_global_table<int>(const std::string& table, const std::string& key);
template <>
bool lua_vm_t::get_from_global_table<bool>(const std::string& table, const std::string& key);
