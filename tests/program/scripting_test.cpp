// The Lua state wrapper: global tables, typed readers, running buffers and
// functions, the stack-trace handler and the status checks.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"
#include "program/scripting.hpp"
#include "support/error-text.hpp"

using ::testing::HasSubstr;

namespace {

using test_support::error_text;

class scripting_test : public ::testing::Test {
 protected:
  lua_State* L() { return vm_.state(); }

  // Runs a buffer and returns the description of the exception, "" on success.
  std::string run(const std::string& code, const char* name = "test.lua") {
    try {
      vm_.run_buffer(code.data(), code.size(), name);
    } catch (const boost::exception& e) {
      return error_text(e);
    }
    EXPECT_EQ(lua_gettop(L()), 0);
    return "";
  }

  test::log_capture_t log_;
  lua_vm_t vm_{test::new_state(), true};
};

template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const lua_wrong_type_error& e) {
    const int* idx = boost::get_error_info<tag_lua_idx>(e);
    return std::string("wrong type ") + *boost::get_error_info<common::tag_error_desc_c>(e) + " at " +
           (idx ? std::to_string(*idx) : "?");
  } catch (const lua_err_ex& e) {
    auto d = boost::get_error_info<common::tag_error_desc_c>(e);
    return std::string("lua error ") + (d ? *d : "");
  }
  return "none";
}

TEST_F(scripting_test, global_table_writes_create_the_table_and_refuse_other_values) {
  vm_.set_in_global_table("t", "b", true);
  vm_.set_in_global_table("t", "i", 42);
  vm_.set_in_global_table("t", "s", std::string("text"));
  vm_.set_in_global_table("t", "u", ~uint64_t(0));
  lua_pushinteger(L(), 7);
  vm_.set_in_global_table("t", "top");
  EXPECT_EQ(lua_gettop(L()), 0);
  ASSERT_EQ(luaL_dostring(L(), "return tostring(t.b) .. ' ' .. t.i .. ' ' .. t.s .. ' ' .. t.u .. ' ' .. t.top"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(L(), -1), "true 42 text -1 7");
  lua_settop(L(), 0);
  EXPECT_EQ(vm_.get_from_global_table<int>("t", "i"), 42);
  EXPECT_TRUE(vm_.get_from_global_table<bool>("t", "s"));
  EXPECT_FALSE(vm_.get_from_global_table<bool>("t", "missing"));

  const lua_vm_t::function_entry_t functions[] = {{"one", [](lua_State* s) { return lua_pushinteger(s, 1), 1; }},
                                                  {"two", [](lua_State* s) { return lua_pushinteger(s, 2), 1; }}};
  vm_.set_functions_in_global_table("t", functions, 2);
  vm_.set_functions_in_global_table("f", functions, 2);
  EXPECT_EQ(lua_gettop(L()), 0);
  ASSERT_EQ(luaL_dostring(L(), "return t.one() + t.two() * 10 + f.two() * 100 + #t.s"), LUA_OK);
  EXPECT_EQ(lua_tointeger(L(), -1), 225);
  lua_settop(L(), 0);

  ASSERT_EQ(luaL_dostring(L(), "n = 5"), LUA_OK);
  EXPECT_EQ(failure_of([&] { vm_.set_in_global_table("n", "k", 1); }), "lua error global name is not a table");
  EXPECT_EQ(failure_of([&] { vm_.set_functions_in_global_table("n", functions, 2); }),
            "lua error global name is not a table");
  EXPECT_EQ(failure_of([&] { vm_.get_from_global_table<bool>("n", "k"); }), "lua error global name is not a table");
  EXPECT_EQ(failure_of([&] { vm_.get_from_global_table<int>("nothing", "k"); }),
            "lua error global name is not a table");
  EXPECT_EQ(lua_gettop(L()), 0);
}

// A metamethod of the script's that raises an error is a failure of the
// read or write, not an unwinding past the caller.
TEST_F(scripting_test, global_table_access_runs_protected) {
  ASSERT_EQ(luaL_dostring(L(), "t = setmetatable({}, {__index = function() error('no read') end, "
                               "__newindex = function() error('no write') end})"),
            LUA_OK);
  try {
    vm_.get_from_global_table<bool>("t", "k");
    ADD_FAILURE();
  } catch (const lua_err_ex& e) {
    EXPECT_THAT(error_text(e), HasSubstr("no read"));
  }
  try {
    vm_.set_in_global_table("t", "k", 1);
    ADD_FAILURE();
  } catch (const lua_err_ex& e) {
    EXPECT_THAT(error_text(e), HasSubstr("no write"));
  }
  const lua_vm_t::function_entry_t functions[] = {{"k", [](lua_State*) { return 0; }}};
  try {
    vm_.set_functions_in_global_table("t", functions, 1);
    ADD_FAILURE();
  } catch (const lua_err_ex& e) {
    EXPECT_THAT(error_text(e), HasSubstr("no write"));
  }
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(scripting_test, readers_convert_and_refuse) {
  lua_pushnumber(L(), 2.5);
  lua_pushstring(L(), "12");
  lua_pushinteger(L(), 4294967297LL);
  lua_pushinteger(L(), 7);
  lua_newtable(L());
  EXPECT_EQ(lua_vm_t::get_impl_t<int>::get(L(), 1), 0);
  EXPECT_EQ(lua_vm_t::get_impl_t<int>::get(L(), 2), 12);
  EXPECT_EQ(lua_vm_t::get_impl_t<int>::get(L(), 3), 1);
  EXPECT_STREQ(lua_vm_t::get_impl_t<const char*>::get(L(), 4), "7");
  EXPECT_EQ(lua_type(L(), 4), LUA_TSTRING);
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<int>::get(L(), 5); }),
            "wrong type incorrect argument (integer required) at 5");
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<const char*>::get(L(), 5); }),
            "wrong type incorrect argument (string required) at 5");
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<const char*>::get(L(), 9); }),
            "wrong type incorrect argument (string required) at 9");
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<cfg_t*>::get(L(), 4); }),
            "wrong type incorrect argument (type pointer required) at 4");
  // Before any registration no pointer is a record.
  int other = 0;
  lua_pushlightuserdata(L(), &other);
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<component_t*>::get(L(), 6); }),
            "wrong type incorrect argument (type pointer required) at 6");
}

// Only a handle that the engine gave to this state is a file handle; any
// other light userdata, null included, is refused.
TEST_F(scripting_test, file_handles_are_only_registered_pointers) {
  vm_.register_api(nullptr, nullptr, nullptr, {}, 0, 0, script_settings_t());
  int other = 0;
  lua_pushlightuserdata(L(), &other);
  lua_pushlightuserdata(L(), nullptr);
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<upd_finfo_t*>::get(L(), 1); }),
            "wrong type incorrect argument (type pointer required) at 1");
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<upd_finfo_t*>::get(L(), 2); }),
            "wrong type incorrect argument (type pointer required) at 2");
  // The registered (null) records pass, another pointer does not.
  EXPECT_EQ(lua_vm_t::get_impl_t<component_t*>::get(L(), 2), nullptr);
  EXPECT_EQ(failure_of([&] { lua_vm_t::get_impl_t<component_t*>::get(L(), 1); }),
            "wrong type incorrect argument (type pointer required) at 1");
}

TEST_F(scripting_test, run_buffer_logs_its_steps_and_empties_the_stack) {
  EXPECT_EQ(run("x = 1 return 1, 2, 3"), "");
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] Scripts loaded and compiled"));
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] Scripts executed"));
}

TEST_F(scripting_test, syntax_error_fails_before_it_is_compiled) {
  EXPECT_EQ(run("x = = 1"), "syntax error: [string \"test.lua\"]:1: unexpected symbol near '='");
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Syntax error: [string \"test.lua\"]:1: unexpected symbol near '='"))
      << log_.all();
  EXPECT_FALSE(log_.contains("Scripts loaded and compiled"));
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(scripting_test, runtime_error_logs_the_stack) {
  EXPECT_EQ(run("local function inner() error('boom') end\n"
                "function outer() inner() end\n"
                "outer()\n"),
            "runtime error: [string \"test.lua\"]:1: boom");
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Lua error <[string \"test.lua\"]:1: boom> stack:"))
      << log_.all();
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] 1. \"global\" C-function (error)")) << log_.all();
  EXPECT_TRUE(log_.has(common::level::error,
                       "[ Script ] 2. \"upvalue\" Lua-function (inner), line 1 (1-1) \"test.lua\""))
      << log_.all();
  EXPECT_TRUE(log_.has(common::level::error,
                       "[ Script ] 3. \"global\" Lua-function (outer), line 2 (2-2) \"test.lua\""))
      << log_.all();
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] 4. main-function, line 3 (0-0) \"test.lua\"")) << log_.all();
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Lua runtime error: [string \"test.lua\"]:1: boom"));
  EXPECT_EQ(lua_gettop(L()), 0);
}

// A deep stack is shown by its first and last frames, so a stack overflow
// fails at once instead of logging every one of its frames.
TEST_F(scripting_test, a_deep_stack_is_logged_by_its_ends) {
  EXPECT_EQ(run("local function f(n) if n == 0 then error('deep') end return 1 + f(n - 1) end\nf(199)\n"),
            "runtime error: [string \"test.lua\"]:1: deep");
  // Levels: 1 the C function error, 2 to 201 f, 202 the main chunk.
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] 50. \"upvalue\" Lua-function (f), line 1 (1-1) \"test.lua\""))
      << log_.all();
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] ... (132 levels skipped)")) << log_.all();
  EXPECT_FALSE(log_.contains("[ Script ] 51. "));
  EXPECT_FALSE(log_.contains("[ Script ] 182. "));
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] 183. \"upvalue\" Lua-function (f), line 1 (1-1) \"test.lua\""));
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] 202. main-function, line 2 (0-0) \"test.lua\""));
  EXPECT_FALSE(log_.contains("[ Script ] 203. "));
  log_.records.clear();
  EXPECT_THAT(run("local function f() return 1 + f() end\nf()\n"), HasSubstr("stack overflow"));
  EXPECT_LT(log_.records.size(), 100u);
}

TEST_F(scripting_test, an_error_value_that_is_no_text) {
  const std::string code = "error({})";
  try {
    vm_.run_buffer(code.data(), code.size(), "t");
    ADD_FAILURE();
  } catch (const lua_wrong_type_error& e) {
    EXPECT_EQ(*boost::get_error_info<tag_lua_idx>(e), -1);
  }
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Unknown Lua error stack:"));
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Lua runtime error: "));
}

TEST_F(scripting_test, call_function_runs_a_global_and_fails_on_a_missing_one) {
  ASSERT_EQ(run("function f() done = true end"), "");
  lua_pushinteger(L(), 1);
  vm_.call_function("f");
  EXPECT_EQ(lua_gettop(L()), 1);
  lua_settop(L(), 0);
  EXPECT_TRUE(log_.has(common::level::debug_short, "[ Script ] Function f successfully executed"));
  try {
    vm_.call_function("missing");
    ADD_FAILURE();
  } catch (const lua_err_ex& e) {
    EXPECT_THAT(error_text(e), HasSubstr("runtime error: attempt to call a nil value"));
  }
  EXPECT_TRUE(log_.contains("Lua error <attempt to call a nil value> stack:"));
  // A lookup through an __index of the script's that raises is a failure too.
  ASSERT_EQ(run("setmetatable(_G, {__index = function() error('strict') end})"), "");
  EXPECT_THROW(vm_.call_function("undefined"), lua_err_ex);
  EXPECT_EQ(lua_gettop(L()), 0);
}

int throws_cpp(lua_State*) { throw std::runtime_error("escaped"); }

// Statuses other than the named ones are failures too: a C++ exception that
// crossed the protected call, an error in a finaliser.
TEST_F(scripting_test, every_failing_status_throws) {
  lua_pushcfunction(L(), throws_cpp);
  lua_setglobal(L(), "throws_cpp");
  EXPECT_THAT(run("throws_cpp()"), HasSubstr("error with status"));
  EXPECT_THAT(run("setmetatable({}, {__gc = function() error('in gc') end}) collectgarbage()"),
              HasSubstr("in gc"));
  EXPECT_TRUE(log_.contains("[ Script ] Lua error with status 5: "));
  EXPECT_EQ(failure_of([&] { vm_.lua_check_result(LUA_ERRMEM); }), "lua error Out of memory");
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Lua error: Out of memory"));
  lua_pushstring(L(), "msg");
  EXPECT_THROW(vm_.lua_check_result(LUA_ERRERR), lua_err_ex);
  EXPECT_TRUE(log_.has(common::level::error, "[ Script ] Lua error while runing error function: msg"));
  lua_settop(L(), 0);
  EXPECT_NO_THROW(vm_.lua_check_result(LUA_OK));
}

// The last resort: an error outside every protected call throws instead of
// aborting the process.
TEST(scripting_panic, an_unprotected_error_throws) {
  test::log_capture_t log;
  lua_vm_t vm(test::new_state(), true);
  lua_atpanic(vm.state(), lua_vm_t::panic_handler);
  lua_pushstring(vm.state(), "nowhere to go");
  try {
    lua_error(vm.state());
    ADD_FAILURE();
  } catch (const lua_err_ex& e) {
    EXPECT_EQ(*boost::get_error_info<common::tag_error_desc>(e), "unprotected error: nowhere to go");
  }
  EXPECT_TRUE(log.has(common::level::error, "[ Script ] Lua error outside a protected call: nowhere to go"));
}

// Only absolute templates stay in the module search; the installed places do.
TEST(scripting_modules, open_libraries_keeps_only_absolute_search_templates) {
  lua_vm_t vm(luaL_newstate(), true);
  vm.open_libraries();
  for (const char* field : {"path", "cpath"}) {
    lua_getglobal(vm.state(), "package");
    lua_getfield(vm.state(), -1, field);
    const std::string templates = lua_tostring(vm.state(), -1);
    lua_pop(vm.state(), 2);
    SCOPED_TRACE(templates);
    EXPECT_FALSE(templates.empty());
    EXPECT_EQ('/', templates[0]);
    EXPECT_EQ(std::string::npos, templates.find(";;"));
    for (const char* relative : {";.", ";?", "./"}) EXPECT_EQ(std::string::npos, templates.find(relative)) << relative;
  }
  lua_getglobal(vm.state(), "package");
  lua_getfield(vm.state(), -1, "path");
  EXPECT_THAT(lua_tostring(vm.state(), -1), HasSubstr("/usr/share/lua/5.3/?.lua"));
  lua_pop(vm.state(), 2);
}

// The collector is held while the libraries and the script interface are
// set up, and runs again when a script starts: the same set of globals as
// a state of luaL_openlibs, and a script that makes garbage gets it freed.
TEST(scripting_modules, a_filled_state_has_the_standard_globals_and_a_running_collector) {
  lua_vm_t reference(luaL_newstate(), true);
  luaL_openlibs(reference.state());
  const auto globals = [](lua_State* state) {
    std::vector<std::string> names;
    lua_pushglobaltable(state);
    for (lua_pushnil(state); lua_next(state, -2) != 0; lua_pop(state, 1)) names.push_back(lua_tostring(state, -2));
    lua_pop(state, 1);
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const bool with_api : {false, true}) {
    SCOPED_TRACE(with_api ? "after register_api" : "after open_libraries");
    lua_vm_t vm;
    ASSERT_NE(vm.state(), nullptr);
    vm.open_libraries();
    std::vector<std::string> expected = globals(reference.state());
    if (with_api) {
      vm.register_api(nullptr, nullptr, nullptr, {}, 0, 0, script_settings_t());
      expected.push_back("vtupd");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(globals(vm.state()), expected);
    const std::string script = R"(
      running = collectgarbage("isrunning")
      local before = collectgarbage("count")
      for i = 1, 20000 do local t = {i, tostring(i)} end
      grew = collectgarbage("count") - before
    )";
    vm.run_buffer(script.data(), script.size(), "=gc");
    lua_getglobal(vm.state(), "running");
    EXPECT_TRUE(lua_toboolean(vm.state(), -1));
    lua_getglobal(vm.state(), "grew");
    // 20,000 tables and strings kept would take some 2 MiB.
    EXPECT_LT(lua_tonumber(vm.state(), -1), 1024.0);
    lua_pop(vm.state(), 2);
  }
}

TEST_F(scripting_test, get_table_converts_keys_and_values) {
  ASSERT_EQ(luaL_dostring(L(), "return {[1] = 'one', ['1'] = 'uno', [-3] = true, s = 2.5, n = {x = 1}}"), LUA_OK);
  lua_table_t t;
  vm_.get_table(-1, t);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.count("1"), 1u);
  EXPECT_EQ(boost::get<int64_t>(t["-3"]), 1);
  EXPECT_EQ(boost::get<int64_t>(t["s"]), 0);
  EXPECT_EQ(boost::get<int64_t>(boost::get<lua_table_t>(t["n"])["x"]), 1);
  lua_settop(L(), 0);

  ASSERT_EQ(luaL_dostring(L(), "return {[true] = 1}"), LUA_OK);
  EXPECT_EQ(failure_of([&] {
              lua_table_t u;
              vm_.get_table(-1, u);
            }),
            "wrong type incorrect argument for key (only strings and integers are supported ) at -2");
  lua_settop(L(), 0);
  ASSERT_EQ(luaL_dostring(L(), "return {f = print}"), LUA_OK);
  EXPECT_THAT(failure_of([&] {
                lua_table_t u;
                vm_.get_table(-1, u);
              }),
              HasSubstr("only strings, booleans, tables or integers are supported ) at -1"));
  lua_settop(L(), 0);
  lua_pushinteger(L(), 1);
  EXPECT_EQ(failure_of([&] {
              lua_table_t u;
              vm_.get_table(1, u);
            }),
            "wrong type incorrect argument (table required) at 1");
}

}  // namespace
