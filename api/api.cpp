/*
 * Gives Lua scripts a table "vtupd" of functions for files, processes, progress records, time and
 * identifiers, and replaces their print. lua_vm_t::register_api stores the host's records,
 * publishes the functions and then fills in the values scripts read. When a script calls one, most
 * functions build a call_context_t or check the arguments themselves, do the work through
 * Boost.Filesystem or POSIX calls, and push the results. C++ exceptions are caught inside each
 * function that can throw and turned into results or a Lua error, so helpers simply throw. The
 * progress function depends on registration having run first, because it reads the component
 * record and counters stored there.
 */
#include "api/api.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "api/call-context.hpp"
#include "cmd-line.hpp"
#include "common/logger.hpp"
#include "common/file-hash.hpp"
#include "common/lzma.hpp"
#include "common/utilities.hpp"
#include "scripting.hpp"

namespace fs = boost::filesystem;

namespace api {

namespace {

// strerror may reuse its buffer on the next call, so callers format the text at once and don't
// keep the pointer.
const char* system_text(int err) { return std::strerror(err); }

// The plain C remove: a file, a link or an empty directory.
bool try_remove_or_rename(const char* path) {
  if (std::remove(path) != 0) {
    // errno is saved before the exception and the format object are built, since allocations and
    // library calls in between may change it. The other system call wrappers here do the same.
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("delete failed because of %1%") % system_text(err)).str()));
  }
  return true;
}

// symlink_status looks at the link itself, so a link whose target is gone still counts as present.
// fs::exists on the plain path would follow the link and answer false.
bool exists_no_follow(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Copies one entry by its own kind: a link as a link with the same target,
// a directory as a new directory with the source's permissions, a regular
// file as a copy that fails when the target exists. Links are never followed.
void copy_entry(const fs::path& from, const fs::path& to) {
  const fs::file_status st = fs::symlink_status(from);
  switch (st.type()) {
    // The target is copied as text. A relative one such as "../lib" is therefore resolved from the
    // new link's directory, not from the old one's.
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
      fs::copy_file(from, to, fs::copy_options::none);
      break;
    // symlink_status reports a missing path as a type and not by throwing, so the ENOENT error has
    // to be made here.
    case fs::file_not_found:
      throw fs::filesystem_error("boost::filesystem::copy", from, to,
                                 boost::system::error_code(ENOENT, boost::system::system_category()));
    // Sockets, FIFOs and devices end here: they are refused with ENOTSUP and not opened, as
    // reading a FIFO could block for good.
    default:
      throw fs::filesystem_error("boost::filesystem::copy", from, to,
                                 boost::system::error_code(ENOTSUP, boost::system::system_category()));
  }
}

// Gives copy_entry the signature call_two_path_op expects. The context is not needed, and because
// copy_entry works on any kind of entry, a directory given here is made anew without its contents.
void copy_file(const char* from, const char* to, call_context_t&) { copy_entry(from, to); }

// Whether `inner` is `outer` or lies below it, element by element.
bool is_within(const fs::path& outer, const fs::path& inner) {
  // Comparing whole elements and not characters keeps siblings apart: for outer "/a/b", the inner
  // paths "/a/b" and "/a/b/c" match, while "/a/bc" does not, although its text starts the same
  // way.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // The end test must come first, since an inner path shorter than outer leaves nothing to
    // dereference.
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
  // The destination usually doesn't exist yet, which canonical would report as an error.
  // weakly_canonical resolves the part that exists and appends the rest.
  const fs::path to = fs::weakly_canonical(dest, ec);
  if (ec) return;
  if (is_within(from, to)) {
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("cannot copy directory \"%1%\" into itself: \"%2%\"") %
                               source.string() % dest.string())
                                  .str()));
  }
}

// link() fails with EEXIST when the name is taken, so replacing an existing name depends on
// call_two_path_op removing it beforehand.
void create_hardlink(const char* existing, const char* name, call_context_t&) {
  if (::link(existing, name) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("create hardlink failed because of %1%") % system_text(err)).str()));
  }
}

// Scripts pass the link first and its target second, the reverse of ::symlink, so the two are
// swapped in the call. The target text is not checked: a link to nothing can be made.
void create_symlink(const char* link, const char* target, call_context_t&) {
  if (::symlink(target, link) != 0) {
    const int err = errno;
    BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                              (boost::format("create symlink failed because of %1%") % system_text(err)).str()));
  }
}

// A worker reports failure by throwing; a plain return means the operation was done.
// call_two_path_op relies on this when it pushes true.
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
  // Without overwrite, nothing is removed and an existing target makes the worker fail. With it,
  // the order is: settle the case of one file under both names, remove the old target, then run
  // the worker.
  try {
    call_context_t ctx(state, 2, max);
    const char* first = ctx.get(1);
    const char* second = ctx.get(2);
    // Lua truth applies: anything but nil and false turns overwrite on, so the number 0 does too.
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
      // For a symlink the first path is the one being made and the second is only its text, so
      // there is no source whose presence must be checked.
      const bool source_present = created == 1 || exists_no_follow(first);
      // fs::remove takes a file, a link or an empty directory. A directory with entries makes it
      // throw, so overwrite does not delete a whole tree.
      if (source_present && exists_no_follow(target)) fs::remove(target);
    }
    worker(first, second, ctx);
    lua_pushboolean(state, 1);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// The own checks of the functions without a call context report their fixed
// text alone, not a diagnostic.
struct arg_error_t {
  const char* text;
};

// lua_isstring accepts numbers too, and lua_tostring then turns the stack slot into a string in
// place. The returned pointer belongs to Lua and holds only while that value stays reachable, here
// as an argument on the stack.
const char* checked_text_arg(lua_State* state, int idx, const char* failure) {
  if (!lua_isstring(state, idx)) throw arg_error_t{failure};
  return lua_tostring(state, idx);
}

// The body of the tests of one path: exactly one argument, a boolean answer.
int path_test(lua_State* state, bool (*test)(const fs::path&)) {
  try {
    call_context_t ctx(state, 1, 1);
    // A status error, such as a parent directory that may not be searched, throws and reaches the
    // script as an error. A path that is merely missing is a plain false.
    lua_pushboolean(state, test(ctx.get(1)) ? 1 : 0);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

}  // namespace

// Makes the directory with any missing parents. A path that is already there is not a success: the
// script gets false and a text, so it can tell a directory it made from one it found.
int vtupd_mkdir(lua_State* state) {
  try {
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
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// Works on the text alone and doesn't touch the disk: "a/b.txt" gives "b.txt" whether or not the
// file exists.
int vtupd_filename(lua_State* state) {
  try {
    call_context_t ctx(state, 1, 1);
    const std::string name = fs::path(ctx.get(1)).filename().string();
    lua_pushlstring(state, name.data(), name.size());
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_file_exists(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::exists(p); });
}

// Lists the names, without their directory, of the entries that are not directories. The order is
// whatever the file system yields, so scripts that need a fixed one must sort.
int vtupd_enum_files(lua_State* state) {
  try {
    call_context_t ctx(state, 1, any_count);
    const fs::path dir = ctx.get(1);
    // A missing directory returns no values at all, which a script sees as nil. That differs from
    // an empty directory, which gives an empty table, and from a failure, which gives false and a
    // text.
    if (!fs::exists(dir)) return 0;
    lua_newtable(state);
    lua_Integer key = 1;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      // is_directory follows links, so a link to a directory is left out, while a link whose
      // target is gone is listed as a file.
      if (fs::is_directory(it->path())) continue;
      const std::string name = it->path().filename().string();
      lua_pushlstring(state, name.data(), name.size());
      lua_rawseti(state, -2, key++);
    }
    return 1;
  } catch (...) {
    const std::string text = current_exception_text();
    lua_pushboolean(state, 0);
    lua_pushlstring(state, text.data(), text.size());
    return 2;
  }
}

int vtupd_remove_dir(lua_State* state) {
  try {
    call_context_t ctx(state, 1, 1);
    // The number of removed entries is ignored, so a path that does not exist still answers true.
    // Links inside the tree are removed themselves and not followed.
    fs::remove_all(ctx.get(1));
    lua_pushboolean(state, 1);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_remove_file(lua_State* state) {
  try {
    call_context_t ctx(state, 1, 1);
    // False means there was nothing to remove. A real failure, for example a directory that still
    // has entries, throws and is reported as an error.
    lua_pushboolean(state, fs::remove(ctx.get(1)) ? 1 : 0);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_rename(lua_State* state) {
  try {
    call_context_t ctx(state, 2, 2);
    // The system's rename: a move across file systems fails (EXDEV) and
    // leaves the source where it was.
    fs::rename(ctx.get(1), ctx.get(2));
    lua_pushboolean(state, 1);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// Has no call context, so its only argument check is checked_text_arg; extra arguments are
// ignored. The arg_error_t handler must stand before the catch-all, which would otherwise take it.
int vtupd_remove_or_rename(lua_State* state) {
  try {
    try_remove_or_rename(checked_text_arg(state, 1, "first arg must be a string"));
    lua_pushboolean(state, 1);
    return 1;
  } catch (const arg_error_t& e) {
    return push_error_result(state, 1, e.text);
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// Copies a tree entry by entry. The walk yields a directory before its contents, so each target's
// parent exists by the time copy_entry needs it. An error part way ends the copy and leaves in
// place what was made so far.
int vtupd_copy_dir(lua_State* state) {
  try {
    call_context_t ctx(state, 2, 2);
    const std::string source = ctx.get(1);
    const fs::path dest = ctx.get(2);
    check_copy_outside_source(source, dest);
    // The destination itself may exist already. An entry below it with the same name may not:
    // copy_entry throws on it, so this does not merge into or overwrite an earlier copy.
    fs::create_directories(dest);
    // Default options: links to directories are listed, not entered.
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
      const std::string entry = it->path().string();
      // Cuts the source prefix off by length: with source "src", the entry "src/x/y" leaves
      // "/x/y". The min keeps the start within the entry's text, as substr throws when it begins
      // past the end.
      const fs::path target = dest / entry.substr(std::min(source.size(), entry.size()));
      copy_entry(it->path(), target);
    }
    lua_pushboolean(state, 1);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// The limit of 3 leaves room for the overwrite flag, and 2 marks the second path as the one being
// made.
int vtupd_copy_file(lua_State* state) { return call_two_path_op(state, copy_file, 3, 2, same_file_t::succeed); }

int vtupd_create_hardlink(lua_State* state) {
  return call_two_path_op(state, create_hardlink, 3, 2, same_file_t::fail_link);
}

// The link is the first argument, so created is 1. That makes overwrite remove the old link and
// not the thing it is to point to.
int vtupd_create_symlink(lua_State* state) {
  return call_two_path_op(state, create_symlink, 4, 1, same_file_t::not_checked);
}

// Replaces each "%" in the model by a random hexadecimal digit, so "tmp-%%%%" could give
// "tmp-3fa0". Nothing is created and the name is not reserved; the script still has to make the
// file.
int vtupd_unique_path(lua_State* state) {
  try {
    call_context_t ctx(state, 1, 1);
    const std::string text = fs::unique_path(ctx.get(1)).string();
    lua_pushlstring(state, text.data(), text.size());
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// The status is that of a link's target, so a link to a directory is true here and also in
// vtupd_is_symlink. vtupd_is_file follows links in the same way.
int vtupd_is_dir(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_directory(p); });
}

int vtupd_is_file(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_regular_file(p); });
}

// Looks at the link itself, so a link whose target is gone is still true, while vtupd_file_exists
// says false for it.
int vtupd_is_symlink(lua_State* state) {
  return path_test(state, [](const fs::path& p) { return fs::is_symlink(p); });
}

// Calls the script's function once for each directory, parents before children, with the path, a
// table of subdirectory names and a table of other names. Pending directories are kept on an
// explicit stack and not by recursion, so depth costs no C stack, and the subdirectory listed last
// is visited first.
int vtupd_walk_dir(lua_State* state) {
  try {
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
      // A directory can vanish between being listed and being visited, for instance when the
      // callback deletes it. It is passed over without an error, and a root that doesn't exist
      // gives true with no callback at all.
      if (!fs::exists(current)) continue;
      // Two links listed in one directory may both lead here before either is entered.
      if (!walked.enter(current)) continue;

      // lua_call wants the function below its arguments, so it is pushed first; the two tables are
      // then filled where they already lie.
      lua_pushvalue(state, 2);
      lua_pushlstring(state, current.data(), current.size());
      lua_newtable(state);
      lua_newtable(state);
      // Absolute indices stay right while names are pushed on top. With two script arguments the
      // function is at 3, the path at 4, and the top is 6, so dirs is 5 and files is 6.
      const int dirs = lua_gettop(state) - 1;
      const int files = dirs + 1;
      lua_Integer dir_key = 1;
      lua_Integer file_key = 1;
      const fs::path dir = current;
      for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // Links are followed, so a link to a directory is listed among the directories, and one
        // whose target is gone among the files.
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
      // The subdirectories are already queued at this point, so a callback that edits its tables
      // does not change which ones are walked. Removing one from disk does, through the exists
      // test above.
      lua_call(state, 3, 1);
      if (!lua_toboolean(state, -1)) {
        // The callback's own false or nil is still on the stack below this text, and the two
        // together are the results.
        lua_pushstring(state, "stopped by callback");
        return 2;
      }
      // Drops the callback's answer, so each round starts at the same stack height and a large
      // tree can't fill the Lua stack.
      lua_pop(state, 1);
    }
    lua_pushboolean(state, 1);
    return 1;
  } catch (const arg_error_t& e) {
    return push_error_result(state, 1, e.text);
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_are_files_equal(lua_State* state) {
  // Failures are raised as Lua errors here and not returned, so a script can't mistake a file that
  // could not be read for one that differs. The text lives outside the try block to outlast the
  // handlers that fill it.
  std::string failure;
  try {
    const char* a = checked_text_arg(state, 1, "first arg must be a string");
    const char* b = checked_text_arg(state, 2, "second arg must be a string");
    // Sizes come first because they are cheap: the files are read only when both have the same
    // size above zero. file_size also throws for a missing path or a directory.
    const uintmax_t size_a = fs::file_size(a);
    const uintmax_t size_b = fs::file_size(b);
    bool equal = false;
    if (size_a != size_b) {
      equal = false;
    } else if (size_a == 0) {
      equal = true;
    } else {
      // Equal digests are taken as equal contents; the bytes themselves are not compared.
      equal = common::get_file_hash_fast(a) == common::get_file_hash_fast(b);
    }
    lua_pushboolean(state, equal ? 1 : 0);
    return 1;
  } catch (const arg_error_t& e) {
    failure = e.text;
  } catch (...) {
    failure = current_exception_text();
  }
  // Raised outside the handlers, so no exception object is pending.
  lua_pushlstring(state, failure.data(), failure.size());
  return lua_error(state);
}

// Runs a program and waits for it to end. No shell is involved, so arguments reach the program as
// they are, without quoting or expansion of wildcards.
int vtupd_execute(lua_State* state) {
  try {
    call_context_t ctx(state, 1, any_count);
    const std::string program = ctx.get(1);
    // The argument vector is made before the fork; a value that is no text
    // makes the child fail as if its program could not be started.
    std::vector<std::string> args{program};
    bool args_ok = true;
    for (int i = 2; i <= ctx.arg_count(); ++i) {
      if (!lua_isstring(state, i)) {
        args_ok = false;
        break;
      }
      size_t len = 0;
      const char* s = lua_tolstring(state, i, &len);
      args.emplace_back(s, len);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not be changed from here on. A
    // zero byte inside an argument ends it as far as the child can see.
    for (auto& a : args) argv.push_back(&a[0]);
    // execvp finds the end of the list by this null pointer.
    argv.push_back(nullptr);

    // Output still buffered here is written out first, so it appears before anything the child
    // prints.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                                (boost::format("Cannot fork `%s' because of %s") % program % system_text(err)).str()));
    }
    // execvp returns only when it fails, so the exit with 255 is reached both for a program that
    // can't be started and for arguments that were no text. A program name without a slash is
    // looked up in PATH.
    if (pid == 0) {
      // The updater ignores SIGPIPE; an ignored signal would stay ignored
      // across execvp, and a child writing into a closed pipe expects to end.
      ::signal(SIGPIPE, SIG_DFL);
      // Never back into the script, never the parent's exit handlers.
      if (args_ok) ::execvp(argv[0], argv.data());
      ::_exit(255);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      const int err = errno;
      // A signal can interrupt the wait while the child still runs. Giving up then would leave the
      // child unreaped and its status lost.
      if (err == EINTR) continue;
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                                (boost::format("Cannot wait for `%s' because of %s") % program % system_text(err))
                                    .str()));
    }
    // This is the raw wait status, not the exit code. On Linux an exit code of 3 arrives as 768 (3
    // * 256), the 255 of a failed start as 65280, and a child ended by signal 9 as 9.
    lua_pushinteger(state, status);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_create_process(lua_State*) { return 0; }

int vtupd_now_timestamp(lua_State* state) {
  try {
    call_context_t ctx(state, 0, any_count);
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    if (!::gmtime_r(&now, &utc)) throw std::runtime_error("could not convert calendar time to UTC time");
    char text[32];
    // Fourteen digits from year to second, then three literal zeros: 17 characters, well within
    // the buffer. The fixed width in UTC makes text order the same as time order, to the second.
    const size_t len = std::strftime(text, sizeof text, "%Y%m%d%H%M%S000", &utc);
    lua_pushlstring(state, text, len);
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_uuid(lua_State* state) {
  try {
    call_context_t ctx(state, 0, any_count);
    unsigned char bytes[16];
    std::ifstream random("/dev/urandom", std::ios::binary);
    // A short read also sets failbit, so the identifier is not built from partly filled bytes.
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
      throw std::runtime_error("cannot read 16 bytes from /dev/urandom");
    }
    // Marks a version 4 (random) UUID: the high half of byte 6 becomes 4, so 0xab turns into 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // Sets the top two bits to binary 10, the standard variant: 0xff turns into 0xbf, and the
    // digit written first for this byte is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
      // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits, 36
      // characters in all.
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0x0f];
    }
    lua_pushlstring(state, text.data(), text.size());
    return 1;
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_spit(lua_State* state) {
  try {
    if (!lua_isstring(state, 1)) throw arg_error_t{"first arg must be a string, expected file contents"};
    size_t len = 0;
    const char* contents = lua_tolstring(state, 1, &len);
    const char* path = checked_text_arg(state, 2, "second arg must be a string, expected file path");
    std::ofstream out;
    // Set before open, so a failed open, write or close throws and reaches the handlers without a
    // check after each step. Opening truncates, so the old contents are gone even if the write
    // then fails.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    // The whole string, zero bytes included: slurp gives back what spit wrote.
    out.write(contents, static_cast<std::streamsize>(len));
    // The last buffered bytes are written here, and a full disk may show only now. Left to the
    // destructor, that failure would be lost.
    out.close();
    lua_pushboolean(state, 1);
    return 1;
  } catch (const arg_error_t& e) {
    return push_error_result(state, 1, e.text);
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

// Takes the size by seeking to the end and reads that many bytes in one go, so the path must be a
// file that can seek; a pipe fails here.
int vtupd_slurp(lua_State* state) {
  try {
    const char* path = checked_text_arg(state, 1, "first arg must be a string, expected file path");
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(path, std::ios::in | std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<size_t>(size), '\0');
    // If the file shrinks after its size was taken, the read falls short, sets failbit and throws,
    // so no text padded with zeros is returned. An empty file gives an empty string.
    if (size > 0) in.read(&bytes[0], size);
    lua_pushlstring(state, bytes.data(), bytes.size());
    return 1;
  } catch (const arg_error_t& e) {
    return push_error_result(state, 1, e.text);
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_lzma_unpack(lua_State* state) {
  try {
    const char* packed = checked_text_arg(state, 1, "first arg must be a string, expected compressed file path");
    const char* output = checked_text_arg(state, 2, "second arg must be a string, expected output file path");
    common::lzma::unpack(packed, output);
    lua_pushboolean(state, 1);
    return 1;
  } catch (const arg_error_t& e) {
    return push_error_result(state, 1, e.text);
  } catch (...) {
    return push_exception_error(state, 1);
  }
}

int vtupd_progress(lua_State* state) {
  try {
    call_context_t ctx(state, 2, 3);
    // Stays in place when the registry holds no usable component: a progress record with an
    // unknown name is preferred to failing the script.
    std::string name = "<unknown>";
    try {
      lua_pushstring(state, "component");
      // Swaps the key on the stack for the pointer that register_api stored under "component".
      lua_rawget(state, LUA_REGISTRYINDEX);
      const component_t* comp = lua_vm_t::get_impl_t<component_t*>::get(state, -1);
      if (comp) name = comp->name;
    } catch (const std::exception&) {
    }
    // Drops whatever the lookup pushed, even if it threw. With two arguments the component would
    // otherwise lie at index 3, the slot of the optional text.
    lua_settop(state, ctx.arg_count());
    int total = -1;
    int current = -1;
    try {
      total = ctx.get_from_global_table<int>("vtupd", "comp_total");
      current = ctx.get_from_global_table<int>("vtupd", "comp_current");
    } catch (const std::exception&) {
      // Either both counters are real or both are -1, even when the first was read before the
      // second failed.
      total = current = -1;
    }
    // Every argument is read and checked before anything is written.
    const int steps = lua_vm_t::get_impl_t<int>::get(state, 1);
    const int step = lua_vm_t::get_impl_t<int>::get(state, 2);
    const std::string text = ctx.get(3, "");
    // A call progress(10, 3, "copying") for component "core", second of five, gives
    // "operation=exec;components_total=5;component_current=2;component_name=core;total_steps=10;current_step=3;copying".
    const std::string record = (boost::format("operation=exec;components_total=%1%;component_current=%2%;"
                                              "component_name=%3%;total_steps=%4%;current_step=%5%;%6%") %
                                total % current % name % steps % step % text)
                                   .str();
    if (g_cmd_params.progress_to_console()) {
      std::cout << record << std::endl;
      common::check_console();
    }
    // Trouble with the output file is only logged and the script goes on. The console check above
    // lies outside this block, so an exception from it would reach the outer handler.
    try {
      if (g_out_file.is_open()) {
        g_out_file << record << std::endl;
        common::check_out_file(common::level::error, "Error write progress out.");
      }
    } catch (const std::exception&) {
      VTLOG(error) << "[WriteOut] " << "Error write progress out.";
    }
    return 0;
  } catch (...) {
    return push_exception_error(state, 0);
  }
}

// Stands in for Lua's print. Each argument becomes a log line of its own, not one line joined by
// tabs, and a tag at its start chooses the log level.
int global_print(lua_State* state) {
  struct tag_t {
    const char* text;
    int level;
  };
  static const tag_t tags[] = {
      {"[SCRIPT ERR]", common::level::error},
      {"[SCRIPT WRN]", common::level::warning},
      {"[SCRIPT DBG]", common::level::debug_short},
      {"[SCRIPT INF]", common::level::debug_short},
  };
  const int n = lua_gettop(state);
  for (int i = 1; i <= n; ++i) {
    // Going through the global tostring, as Lua's own print does, honours __tostring metamethods
    // and a tostring the script has replaced.
    lua_getglobal(state, "tostring");
    lua_pushvalue(state, i);
    lua_call(state, 1, 1);
    if (!lua_isstring(state, -1)) {
      return luaL_error(state, "tostring must return a string to print");
    }
    size_t len = 0;
    const char* text = lua_tolstring(state, -1, &len);
    // Carries a failure out of the handler. luaL_error does not return, so it is called only after
    // the exception and the message string have been destroyed.
    bool failed = false;
    try {
      std::string message(text, len);
      int lvl = common::level::debug_short;
      // Each tag is exactly 12 characters; the length test keeps memcmp from reading past a
      // shorter text.
      if (len >= 12) {
        for (const tag_t& tag : tags) {
          if (std::memcmp(text, tag.text, 12) == 0) {
            // "[SCRIPT ERR] disk full" becomes " disk full" at error level, with the space after
            // the tag kept. Text without a tag is logged whole at debug_short.
            message.erase(0, 12);
            lvl = tag.level;
            break;
          }
        }
      }
      common::log_line_t(g_logger, lvl) << "[ Script ] " << message;
      if (g_out_file.is_open()) {
        g_out_file << message << '\n';
        common::check_out_file(common::level::error, "Error write print out.");
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) return luaL_error(state, "print failed");
    lua_pop(state, 1);
  }
  return 0;
}

}  // namespace api

// Splits at the first "=" only: "a=b=c" gives a the value "b=c". A parameter without "=" has its
// own text as value, so "force" can be tested as cmd_params.force. When a name is repeated, the
// last one wins.
void lua_vm_t::set_params_table(const std::string& key, const std::vector<std::string>& params) {
  lua_newtable(state_);
  for (const std::string& param : params) {
    const size_t eq = param.find('=');
    const std::string name = eq == std::string::npos ? param : param.substr(0, eq);
    const std::string value = eq == std::string::npos ? param : param.substr(eq + 1);
    lua_pushlstring(state_, value.data(), value.size());
    lua_setfield(state_, -2, name.c_str());
  }
  set_in_global_table("vtupd", key);
}

void lua_vm_t::set_updated_table(const std::vector<std::string>& names) {
  lua_newtable(state_);
  // Keys start at 0, unlike the lists vtupd_enum_files makes: for the names x and y, updated[0] is
  // x and updated[1] is y.
  lua_Integer key = 0;
  for (const std::string& name : names) {
    lua_pushlstring(state_, name.data(), name.size());
    lua_rawseti(state_, -2, key++);
  }
  set_in_global_table("vtupd", "updated");
}

// Maps component names to paths. Null entries are skipped, and of two components with one name the
// later path stays. The product itself must not be null, which register_api checks before the
// call.
void lua_vm_t::set_components_table(product_t* product) {
  lua_newtable(state_);
  for (const component_t* comp : product->components) {
    if (!comp) continue;
    lua_pushlstring(state_, comp->path.data(), comp->path.size());
    lua_setfield(state_, -2, comp->name.c_str());
  }
  set_in_global_table("vtupd", "components");
}

// Prepares the state for a component's scripts and must run before them. cfg, product and
// component may be null, but are kept as bare pointers, so what they point to must outlive the
// scripts' use of it. Lua copies the extra space of the main thread into each new coroutine, so
// the records pointer has to be set before any coroutine is made.
void lua_vm_t::register_api(cfg_t* cfg, product_t* product, component_t* component,
                            const std::vector<std::string>& updated, int comp_total, int comp_current) {
  // The records the registry names are kept where scripts cannot reach them,
  // so the pointer readers can tell a registered record from a moved one.
  records_.reset(new host_records_t);
  records_->cfg = cfg;
  records_->product = product;
  records_->component = component;
  *static_cast<host_records_t**>(lua_getextraspace(state_)) = records_.get();

  // Light userdata holds only the address: Lua neither owns nor frees these records. The key
  // "component" is the one vtupd_progress looks up.
  const std::pair<const char*, void*> registry[] = {{"cfg", cfg}, {"product", product}, {"component", component}};
  for (const auto& entry : registry) {
    lua_pushlightuserdata(state_, entry.second);
    lua_setfield(state_, LUA_REGISTRYINDEX, entry.first);
  }

  // The component file functions come with the engine and are not
  // registered here.
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"mkdir", api::vtupd_mkdir},
      {"filename", api::vtupd_filename},
      {"progress", api::vtupd_progress},
      {"file_exists", api::vtupd_file_exists},
      {"enum_files", api::vtupd_enum_files},
      {"remove_dir", api::vtupd_remove_dir},
      {"remove_file", api::vtupd_remove_file},
      {"rename", api::vtupd_rename},
      {"remove_or_rename", api::vtupd_remove_or_rename},
      {"copy_dir", api::vtupd_copy_dir},
      {"copy_file", api::vtupd_copy_file},
      {"create_hardlink", api::vtupd_create_hardlink},
      {"create_symlink", api::vtupd_create_symlink},
      {"unique_path", api::vtupd_unique_path},
      {"is_dir", api::vtupd_is_dir},
      {"is_file", api::vtupd_is_file},
      {"is_symlink", api::vtupd_is_symlink},
      {"walk_dir", api::vtupd_walk_dir},
      {"are_files_equal", api::vtupd_are_files_equal},
      {"execute", api::vtupd_execute},
      {"create_process", api::vtupd_create_process},
      {"now_timestamp", api::vtupd_now_timestamp},
      {"uuid", api::vtupd_uuid},
      {"spit", api::vtupd_spit},
      {"slurp", api::vtupd_slurp},
      {"lzma_unpack", api::vtupd_lzma_unpack},
  };
  for (const auto& f : functions) set_in_global_table("vtupd", f.first, f.second);

  set_in_global_table("vtupd", "arch", common::get_system_arch());
  set_in_global_table("vtupd", "platform", common::get_os_name());
  set_in_global_table("vtupd", "comp_total", comp_total);
  set_in_global_table("vtupd", "comp_current", comp_current);

  lua_pushcfunction(state_, api::global_print);
  lua_setglobal(state_, "print");

  // Without a cfg, product or component the matching fields are simply not written, so in a fresh
  // state scripts read them as nil and have to allow for that.
  if (cfg) {
    set_in_global_table("vtupd", "version", cfg->version);
    int installed = 0;
    for (const cfg_product_t& p : cfg->products) {
      if (!p.flag1) ++installed;
    }
    set_in_global_table("vtupd", "installed", installed);
  }
  if (product) {
    set_in_global_table("vtupd", "product", product->name);
    set_components_table(product);
  }
  set_in_global_table("vtupd", "repo_path", g_cmd_params.repo_dir().string());
  if (component) {
    set_in_global_table("vtupd", "component", component->name);
    set_in_global_table("vtupd", "path", component->path);
    set_in_global_table("vtupd", "cur_rev", component->current_rev);
    set_in_global_table("vtupd", "target_rev", component->target_rev);
  }
  // Starting values, written on every registration, so what an earlier script left in them does
  // not carry over.
  set_in_global_table("vtupd", "need_reboot", false);
  set_in_global_table("vtupd", "success", true);

  set_params_table("cmd_params", g_cmd_params.script_params());
  set_updated_table(updated);
}
