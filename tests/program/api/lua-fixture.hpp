// A fresh interpreter state with the script interface registered, a log
// capture and a temporary directory; runs Lua snippets and describes their
// results as texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include "common/logger.hpp"
#include "program/scripting.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace test {

using test_support::log_capture_t;
using test_support::log_record_t;

inline lua_State* new_state() {
  lua_State* state = luaL_newstate();
  luaL_openlibs(state);
  return state;
}

// One value as text: nil, true, false, a number in decimal, a string quoted
// with single quotes, or the type name of anything else.
inline std::string describe(lua_State* state, int idx) {
  switch (lua_type(state, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(state, idx) ? "true" : "false";
    case LUA_TNUMBER: {
      lua_pushvalue(state, idx);
      std::string s = lua_tostring(state, -1);
      lua_pop(state, 1);
      return s;
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(state, idx, &len);
      return "'" + std::string(s, len) + "'";
    }
    default: return luaL_typename(state, idx);
  }
}

class script_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.register_api(nullptr, nullptr, nullptr, {}, 0, 0, script_settings_t());
    lua_pushstring(vm_.state(), tmp_.string().c_str());
    lua_setglobal(vm_.state(), "TMP");
  }
  // Runs the snippet; its results, or "error: " and the message.
  std::vector<std::string> run(const std::string& code) {
    lua_State* state = vm_.state();
    lua_settop(state, 0);
    std::vector<std::string> out;
    if (luaL_loadstring(state, code.c_str()) != LUA_OK || lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK) {
      out.push_back("error: " + describe(state, -1));
    } else {
      for (int i = 1; i <= lua_gettop(state); ++i) out.push_back(describe(state, i));
    }
    lua_settop(state, 0);
    return out;
  }

  std::string path(const std::string& rel) const { return (tmp_ / rel).string(); }

  log_capture_t log_;
  lua_vm_t vm_{new_state(), true};
  test_support::temp_dir_t tmp_dir_;
  const boost::filesystem::path tmp_ = tmp_dir_.path();
};

}  // namespace test
