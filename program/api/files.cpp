// The file, directory and link functions of vtupd.
#include "program/api/api.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "program/api/call-context.hpp"
#include "common/file-io.hpp"
#include "common/temp-names.hpp"
#include "common/utilities.hpp"

namespace fs = boost::filesystem;

namespace api {

namespace {

bool exists_no_follow(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Copies one entry by its own kind: a link as a link with the same target,
// a directory as a new directory with the source's permissions, a regular
// file as a copy that fails when the target exists. Links are never followed.
void copy_entry(const fs::path& from, const fs::path& to) {
  const fs::file_status st = fs::symlink_status(from);
  switch (st.type()) {
    case fs::symlink_file:
      fs::create_symlink(fs::read_symlink(from), to);
      break;
    case fs::directory_file:
      // Made with the source's mode (less the umask); an existing target is
      // an error, as for a file, and its permissions stay untouched.
      if (::mkdir(to.c_str(), static_cast<mode_t>(st.permissions() & fs::perms_mask)) != 0) {
        const int err = errno;
        throw fs::filesystem_error("boost::filesystem::copy_directory", from, to,
                                   boost::system::error_code(err, boost::system::system_category()));
      }
      break;
    case fs::regular_file:
      // The script chose both names: its copy keeps every bit of the source.
      common::copy_file(from, to, false, common::copy_mode_t::keep);
      break;
    case fs::file_not_found:
      throw fs::filesystem_error("boost::filesystem::copy", from, to,
                                 boost::system::error_code(ENOENT, boost::system::system_category()));
    default:
      throw fs::filesystem_error("boost::filesystem::copy", from, to,
                                 boost::system::error_code(ENOTSUP, boost::system::system_category()));
  }
}

void copy_file(const char* from, const char* to, call_context_t&) { copy_entry(from, to); }

// Whether `inner` is `outer` or lies below it, element by element.
bool is_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// A destination inside the source directory would be walked while it is
// filled, and the copy would go on until the paths grow too long: refuse it
// before anything is made. Both paths are compared with links resolved.
void check_copy_outside_source(const fs::path& source, const fs::path& dest) {
  boost::system::error_code ec;
  if (!fs::is_directory(source, ec)) return;  // the walk reports that itself
  const fs::path from = fs::canonical(source, ec);
  if (ec) return;
  const fs::path to = fs::weakly_canonical(dest, ec);
  if (ec) return;
  if (is_within(from, to)) {
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("cannot copy directory \"%1%\" into itself: \"%2%\"") %
                               source.string() % dest.string())
                                  .str()));
  }
}

void create_hardlink(const char* existing, const char* name, call_context_t&) {
  if (::link(existing, name) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("create hardlink failed because of %1%") % std::strerror(err)).str()));
  }
}

void create_symlink(const char* link, const char* target, call_context_t&) {
  if (::symlink(target, link) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("create symlink failed because of %1%") % std::strerror(err)).str()));
  }
}

typedef void (*two_path_worker_t)(const char*, const char*, call_context_t&);

// What an operation with overwrite does when both of its paths name one
// file: removing the target first would remove the file itself.
enum class same_file_t {
  not_checked,  // the paths are a link and its target text
  succeed,      // a copy onto itself: the file already holds the bytes
  fail_link,    // a link onto itself
};

// Shared body of copy_file, create_hardlink and create_symlink. created: the
// argument (1 or 2) that names the path the operation makes.
int call_two_path_op(lua_State* state, two_path_worker_t worker, int max, int created, same_file_t same) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 2, max);
    const char* first = ctx.get(1);
    const char* second = ctx.get(2);
    const bool overwrite = ctx.arg_count() > 2 && lua_toboolean(state, 3);
    if (overwrite) {
      if (same != same_file_t::not_checked && common::is_same_file(first, second)) {
        if (same == same_file_t::succeed) {
          lua_pushboolean(state, 1);
          return 1;
        }
        BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                                  (boost::format("create hardlink failed because of \"%1%\" and \"%2%\" are one file") %
                                   first % second)
                                      .str()));
      }
      // A dangling link counts as present here: it is what overwrite
      // replaces. A missing source leaves the target alone: the worker fails
      // on it without anything lost.
      const fs::path target = created == 1 ? first : second;
      const bool source_present = created == 1 || exists_no_follow(first);
      if (source_present && exists_no_follow(target)) fs::remove(target);
    }
    worker(first, second, ctx);
    lua_pushboolean(state, 1);
    return 1;
  });
}

// The body of the tests of one path: exactly one argument, a boolean answer.
int path_test(lua_State* state, bool (*test)(const fs::path&)) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    lua_pushboolean(state, test(ctx.get(1)) ? 1 : 0);
    return 1;
  });
}

}  // namespace

bool try_remove_or_rename(const char* path) {
  if (std::remove(path) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("delete failed because of %1%") % std::strerror(err)).str()));
  }
  return true;
}

int vtupd_mkdir(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, any_count);
    const char* path = ctx.get(1);
    if (fs::exists(path)) {
      const std::string text = std::string("int api::vtupd_mkdir(lua_State*)") + ": Directory already exist: " + '"' +
                               path + '"';
      lua_pushboolean(state, 0);
      lua_pushlstring(state, text.data(), text.size());
      return 2;
    }
    fs::create_directories(path);
    lua_pushboolean(state, 1);
    return 1;
  });
}

int vtupd_filename(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    const std::string name = fs::path(ctx.get(1)).filename().string();
    lua_pushlstring(state, name.data(), name.size());
    return 1;
  });
}

int vtupd_file_exists(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::exists(p); });
}

int vtupd_enum_files(lua_State* state) {
  return guarded(state, [&] {
    call_context_t ctx(state, 1, any_count);
    const fs::path dir = ctx.get(1);
    if (!fs::exists(dir)) return 0;
    lua_newtable(state);
    lua_Integer key = 1;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      if (fs::is_directory(it->path())) continue;
      const std::string name = it->path().filename().string();
      lua_pushlstring(state, name.data(), name.size());
      lua_rawseti(state, -2, key++);
    }
    return 1;
  }, [](lua_State* s, const std::string& text) {
    lua_pushboolean(s, 0);
    lua_pushlstring(s, text.data(), text.size());
    return 2;
  });
}

int vtupd_remove_dir(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    fs::remove_all(ctx.get(1));
    lua_pushboolean(state, 1);
    return 1;
  });
}

int vtupd_remove_file(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    lua_pushboolean(state, fs::remove(ctx.get(1)) ? 1 : 0);
    return 1;
  });
}

int vtupd_rename(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 2, 2);
    // The system's rename: a move across file systems fails (EXDEV) and
    // leaves the source where it was.
    fs::rename(ctx.get(1), ctx.get(2));
    lua_pushboolean(state, 1);
    return 1;
  });
}

int vtupd_remove_or_rename(lua_State* state) {
  return guarded(state, 1, [&] {
    try_remove_or_rename(checked_text_arg(state, 1, "first arg must be a string"));
    lua_pushboolean(state, 1);
    return 1;
  });
}

int vtupd_copy_dir(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 2, 2);
    const std::string source = ctx.get(1);
    const fs::path dest = ctx.get(2);
    check_copy_outside_source(source, dest);
    fs::create_directories(dest);
    // Default options: links to directories are listed, not entered.
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
      const std::string entry = it->path().string();
      const fs::path target = dest / entry.substr(std::min(source.size(), entry.size()));
      copy_entry(it->path(), target);
    }
    lua_pushboolean(state, 1);
    return 1;
  });
}

int vtupd_copy_file(lua_State* state) { return call_two_path_op(state, copy_file, 3, 2, same_file_t::succeed); }

int vtupd_create_hardlink(lua_State* state) {
  return call_two_path_op(state, create_hardlink, 3, 2, same_file_t::fail_link);
}

int vtupd_create_symlink(lua_State* state) {
  return call_two_path_op(state, create_symlink, 4, 1, same_file_t::not_checked);
}

int vtupd_unique_path(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, 1);
    const std::string text = common::random_name(ctx.get(1));
    lua_pushlstring(state, text.data(), text.size());
    return 1;
  });
}

int vtupd_is_dir(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_directory(p); });
}

int vtupd_is_file(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_regular_file(p); });
}

int vtupd_is_symlink(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_symlink(p); });
}

int vtupd_walk_dir(lua_State* state) {
  return guarded(state, 1, [&] {
    const char* root = checked_text_arg(state, 1, "first arg must be a string");
    if (!lua_isfunction(state, 2)) throw arg_error_t{"second arg must be a function"};
    // Every directory entered is remembered for the whole walk: a link to
    // one already walked (an ancestor, or a diamond of links meeting again
    // below) is listed but not entered again.
    common::walked_dirs_t walked;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string current = std::move(stack.back());
      stack.pop_back();
      if (!fs::exists(current)) continue;
      // Two links listed in one directory may both lead here before either is entered.
      if (!walked.enter(current)) continue;

      lua_pushvalue(state, 2);
      lua_pushlstring(state, current.data(), current.size());
      lua_newtable(state);
      lua_newtable(state);
      const int dirs = lua_gettop(state) - 1;
      const int files = dirs + 1;
      lua_Integer dir_key = 1;
      lua_Integer file_key = 1;
      const fs::path dir = current;
      for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (fs::is_directory(it->path())) {
          const std::string sub = (dir / name).string();
          if (!walked.was_entered(sub)) stack.push_back(sub);
          lua_pushlstring(state, name.data(), name.size());
          lua_rawseti(state, dirs, dir_key++);
        } else {
          lua_pushlstring(state, name.data(), name.size());
          lua_rawseti(state, files, file_key++);
        }
      }
      lua_call(state, 3, 1);
      if (!lua_toboolean(state, -1)) {
        lua_pushstring(state, "stopped by callback");
        return 2;
      }
      lua_pop(state, 1);
    }
    lua_pushboolean(state, 1);
    return 1;
  });
}

}  // namespace api
