// The component file functions of vtupd and the component's file tables:
// names, local paths and checks of the files the engine lists, their
// placing for the script, and their installation.
#include "program/api/api.hpp"

#include <strings.h>

#include <cstdint>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "program/api/call-context.hpp"
#include "common/file-io.hpp"
#include "common/file-hash.hpp"
#include "common/file-remover.hpp"
#include "common/logger.hpp"
#include "common/temp-names.hpp"
#include "engine/zone-xml/zone-names.hpp"
#include "program/scripting.hpp"
#include "upd-loader.h"

namespace fs = boost::filesystem;

namespace api {

namespace {

[[noreturn]] void throw_loader_failure(const char* format) {
  BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                            (boost::format(format) % upd_get_last_error_message()).str()));
}

[[noreturn]] void throw_bad_finfo_path() {
  BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc_c("bad finfo path"));
}

std::string finfo_name(const upd_finfo_t* file) {
  const char* name = nullptr;
  if (upd_finfo_get_name(file, &name) != 0) throw_loader_failure("cannot get file name because of %1%");
  return name;
}

uint64_t finfo_size(const upd_finfo_t* file) {
  uint64_t size = 0;
  if (upd_finfo_get_size(file, &size) != 0) throw_loader_failure("cannot get file size because of %1%");
  return size;
}

std::string finfo_hash(const upd_finfo_t* file) {
  const char* hash = nullptr;
  if (upd_finfo_get_hash(file, &hash) != 0) throw_loader_failure("cannot get file hash because of %1%");
  return hash;
}

// The base joined with every element of the name after its first element
// "common". A name a zone could not use (an element ".." would lead out of
// the base), one without "common" and one with nothing after it are
// refused. The base is the script's own choice and is taken as it is.
fs::path local_path(const std::string& name, const fs::path& base) {
  if (zone_name_fault(name)) throw_bad_finfo_path();
  const fs::path p(name);
  auto it = p.begin();
  while (it != p.end() && *it != "common") ++it;
  if (it == p.end() || ++it == p.end()) throw_bad_finfo_path();
  fs::path out = base;
  for (; it != p.end(); ++it) out /= *it;
  return out;
}

bool equal_hashes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Whether the destination holds the reference content.
bool is_same_file(const fs::path& dest, const fs::path& source, uint64_t size, const std::string& hash,
                  bool fast_hash) {
  VTLOG(debug_short) << "[InstFile] " << "Compare files: " << source.string() << " and " << dest.string();
  if (fs::file_size(dest) != size) return false;
  if (!equal_hashes(common::get_file_hash(dest.string(), fast_hash), hash)) return false;
  VTLOG(debug_short) << "[InstFile] " << "Files have equal size " << size << " and hashes " << hash;
  return true;
}

void mark_failed(lua_State* state) {
  try {
    lua_vm_t vm(state, false);
    vm.set_in_global_table("vtupd", "success", false);
  } catch (const std::exception&) {
    // A script that replaced vtupd has nowhere to be told.
  }
}

// Moves the source over the destination, which a rename replaces whole.
// Across file systems the content is copied to a temporary name beside the
// destination and renamed into place; only then is the source removed.
void move_file(const fs::path& source, const fs::path& dest) {
  boost::system::error_code ec;
  fs::rename(source, dest, ec);
  if (!ec) return;
  if (ec != boost::system::errc::cross_device_link) {
    throw fs::filesystem_error("boost::filesystem::rename", source, dest, ec);
  }
  common::file_remover_t temp(common::name_beside(dest, ".%%%%%%%%%%%%.inst"));
  // What the rename would have kept.
  common::copy_file(source, temp.path(), false, common::copy_mode_t::keep);
  fs::rename(temp.path(), dest);
  temp.release();
  fs::remove(source);
}

}  // namespace

int vtupd_get_name_from_finfo(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    const std::string name = finfo_name(lua_vm_t::get_impl_t<upd_finfo_t*>::get(state, 1));
    lua_pushlstring(state, name.data(), name.size());
    return 1;
  });
}

int vtupd_build_path(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 2, 2);
    const upd_finfo_t* file = lua_vm_t::get_impl_t<upd_finfo_t*>::get(state, 1);
    const std::string path = local_path(finfo_name(file), ctx.get(2)).string();
    lua_pushlstring(state, path.data(), path.size());
    return 1;
  });
}

int vtupd_check_file(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 2, 2);
    const upd_finfo_t* file = lua_vm_t::get_impl_t<upd_finfo_t*>::get(state, 1);
    const fs::path local = local_path(finfo_name(file), ctx.get(2));
    const uint64_t size = finfo_size(file);
    const std::string hash = finfo_hash(file);
    if (!fs::exists(local)) {
      VTLOG(none) << " ... FAILED";
      VTLOG(debug_short) << "[ChckFile] " << "File " << local.string() << " was not found ";
      lua_pushboolean(state, 0);
      return 1;
    }
    const uintmax_t local_size = fs::file_size(local);
    if (local_size != size) {
      VTLOG(none) << " ... FAILED";
      VTLOG(debug_short) << "[ChckFile] " << " -size: " << local_size << " control size: " << size;
    } else {
      const std::string local_hash = common::get_file_hash(local.string(), get_script_settings(state).fast_hash);
      if (equal_hashes(local_hash, hash)) {
        VTLOG(none) << " ... OK";
        lua_pushboolean(state, 1);
        return 1;
      }
      VTLOG(none) << " ... FAILED";
      VTLOG(debug_short) << "[ChckFile] " << " -hash: " << hash << " control hash: " << local_hash;
    }
    VTLOG(warning) << "[ChckFile] " << "File " << local.string() << " is invalid!";
    try_remove_or_rename(local.c_str());
    lua_pushboolean(state, 0);
    return 1;
  });
}

int vtupd_acquire_file(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    // Under exec no component is registered, and no file is known either.
    if (!ctx.component()) {
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc_c(
                                "cannot acquire file because no component is registered"));
    }
    const upd_finfo_t* file = lua_vm_t::get_impl_t<upd_finfo_t*>::get(state, 1);
    const char* placed = nullptr;
    if (upd_comp_place_file(ctx.component()->engine_comp, file, &placed) != 0) {
      throw_loader_failure("cannot acquire file because of %1%");
    }
    lua_pushstring(state, placed);
    return 1;
  });
}

int vtupd_release_file(lua_State* state) {
  return guarded(state, 0, [&] {
    call_context_t ctx(state, 1, 1);
    if (upd_remove_placed_file(ctx.get(1)) != 0) throw_loader_failure("cannot release file because of %1%");
    return 0;
  });
}

int vtupd_inst_file(lua_State* state) {
  return guarded(state, [&] {
    call_context_t ctx(state, 1, 3);
    const fs::path dest = ctx.get(1);
    const char* source_arg = ctx.get(2, nullptr);
    const upd_finfo_t* file = nullptr;
    if (ctx.arg_count() >= 3 && !lua_isnoneornil(state, 3)) file = lua_vm_t::get_impl_t<upd_finfo_t*>::get(state, 3);
    const fs::path source = source_arg ? fs::path(source_arg) : fs::path();
    // Whatever happens below, a source still there at the end goes.
    common::file_remover_t source_remover(source);

    const bool dest_exists = fs::exists(dest);
    if (source.empty() && !dest_exists) return 0;
    if (!source.empty() && !fs::exists(source)) {
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc_c("bad source path (not exists)"));
    }
    if (!source.empty() && dest_exists) {
      // One file under both names is already where it belongs; removing the
      // destination or the source would destroy it.
      if (fs::equivalent(dest, source)) {
        source_remover.release();
        lua_pushboolean(state, 0);
        return 1;
      }
      const uint64_t size = file ? finfo_size(file) : fs::file_size(source);
      const std::string hash =
          file ? finfo_hash(file) : common::get_file_hash(source.string(), get_script_settings(state).fast_hash);
      if (is_same_file(dest, source, size, hash, get_script_settings(state).fast_hash)) {
        lua_pushboolean(state, 0);
        return 1;
      }
    }
    // A file in the way is replaced by the rename itself, so a failing move
    // leaves it; anything else (an empty directory) goes first.
    if (dest_exists && (source.empty() || fs::is_directory(dest))) try_remove_or_rename(dest.c_str());
    if (!source.empty()) {
      VTLOG(debug_short) << "[InstFile] " << "Moving " << source << " to " << dest << "...";
      if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
      move_file(source, dest);
    }
    lua_pushboolean(state, 1);
    return 1;
  }, [](lua_State* s, const std::string& text) {
    mark_failed(s);
    return push_error_result(s, 1, text);
  });
}

}  // namespace api

void lua_vm_t::insert_file_table(const std::string& key, const upd_flist_t* list) {
  lua_newtable(state_);
  const int count = upd_flist_count(list);
  for (int i = 0; i < count; ++i) {
    const upd_finfo_t* file = nullptr;
    if (upd_flist_get(list, static_cast<unsigned>(i), &file) != 0) {
      lua_pop(state_, 1);
      BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("cannot get file info at index")
                                        << tag_file_idx(i) << tag_ldr_error(upd_get_last_error_message()));
    }
    if (records_) records_->finfo_handles.insert(file);
    lua_pushlightuserdata(state_, const_cast<upd_finfo_t*>(file));
    lua_rawseti(state_, -2, i);
  }
  set_in_global_table("vtupd", key);
}

void lua_vm_t::insert_file_tables(component_t* component) {
  upd_comp_info_t info{};
  if (upd_comp_get_info(component->engine_comp, &info) != 0) {
    BOOST_THROW_EXCEPTION(srv_error() << common::tag_error_desc_c("cannot get info for component")
                                      << tag_cmp_name(component->name)
                                      << tag_ldr_error(upd_get_last_error_message()));
  }
  insert_file_table("all_files", info.all_files);
  insert_file_table("new_files", info.new_files);
  insert_file_table("changed_files", info.changed_files);
  insert_file_table("removed_files", info.removed_files);
}
