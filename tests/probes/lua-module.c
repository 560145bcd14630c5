/* A Lua C module as an installed one would be: it takes the Lua API from the
   program that loads it and links no Lua of its own. */
#include <lauxlib.h>
#include <lua.h>

static int answer(lua_State* state) {
  lua_pushinteger(state, 42);
  return 1;
}

int luaopen_vtupd_test_module(lua_State* state) {
  static const luaL_Reg functions[] = {{"answer", answer}, {NULL, NULL}};
  luaL_newlib(state, functions);
  return 1;
}
