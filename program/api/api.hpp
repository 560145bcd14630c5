// The script interface: the functions of the global table vtupd and the
// replacement of print. Each is a native function of the interpreter that
// keeps C++ exceptions from crossing into Lua: each ends through
// api::guarded, where a failure becomes its failure result (nils and a text),
// or a script error where that is its contract.
#pragma once

#include "lua.h"

namespace api {

int vtupd_acquire_file(lua_State* state);
int vtupd_release_file(lua_State* state);
int vtupd_inst_file(lua_State* state);
int vtupd_mkdir(lua_State* state);
int vtupd_filename(lua_State* state);
int vtupd_progress(lua_State* state);
int vtupd_build_path(lua_State* state);
int vtupd_get_name_from_finfo(lua_State* state);
// check_local_file
int vtupd_check_file(lua_State* state);
int vtupd_file_exists(lua_State* state);
int vtupd_enum_files(lua_State* state);
int vtupd_remove_dir(lua_State* state);
int vtupd_remove_file(lua_State* state);
int vtupd_rename(lua_State* state);
int vtupd_remove_or_rename(lua_State* state);
int vtupd_copy_dir(lua_State* state);
int vtupd_copy_file(lua_State* state);
int vtupd_create_hardlink(lua_State* state);
int vtupd_create_symlink(lua_State* state);
int vtupd_unique_path(lua_State* state);
int vtupd_is_dir(lua_State* state);
int vtupd_is_file(lua_State* state);
int vtupd_is_symlink(lua_State* state);
int vtupd_walk_dir(lua_State* state);
int vtupd_are_files_equal(lua_State* state);
int vtupd_execute(lua_State* state);
int vtupd_create_process(lua_State* state);
int vtupd_now_timestamp(lua_State* state);
int vtupd_uuid(lua_State* state);
int vtupd_spit(lua_State* state);
int vtupd_slurp(lua_State* state);
int vtupd_lzma_unpack(lua_State* state);

// Replaces the global print: each value goes to the log and the out file.
int global_print(lua_State* state);

// Removes a file, a link or an empty directory with the plain C remove;
// throws runtime_error "delete failed because of ..." on failure.
bool try_remove_or_rename(const char* path);

}  // namespace api
