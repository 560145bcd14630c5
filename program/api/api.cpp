// The process, time, identifier, data, progress and print functions of
// vtupd, and their registration.
#include "program/api/api.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "program/api/call-context.hpp"
#include "common/logger.hpp"
#include "common/file-hash.hpp"
#include "common/lzma.hpp"
#include "common/utilities.hpp"
#include "program/out-file.hpp"
#include "program/scripting.hpp"

namespace fs = boost::filesystem;

namespace api {

namespace {

// The failure of a function whose contract is a script error with the text.
int raise_script_error(lua_State* state, const std::string& text) {
  // The text goes in with its length, so zero bytes in it survive; lua_error takes the value on
  // top as the error and does not return.
  lua_pushlstring(state, text.data(), text.size());
  return lua_error(state);
}

}  // namespace

// Compares sizes first and hashes only when they agree and are not zero: files of 10 and 12 bytes
// differ without being read. A missing file makes file_size throw, which reaches the script as an
// error and not as "not equal".
int vtupd_are_files_equal(lua_State* state) {
  return guarded(state, [&] {
    const char* a = checked_text_arg(state, 1, "first arg must be a string");
    const char* b = checked_text_arg(state, 2, "second arg must be a string");
    const uintmax_t size_a = fs::file_size(a);
    const uintmax_t size_b = fs::file_size(b);
    bool equal = false;
    if (size_a != size_b) {
      equal = false;
    } else if (size_a == 0) {
      // Two empty files are equal by size alone, so no hash is asked for.
      equal = true;
    } else {
      // Equal means equal hashes here; the bytes themselves are not compared side by side.
      equal = common::get_file_hash_fast(a) == common::get_file_hash_fast(b);
    }
    lua_pushboolean(state, equal ? 1 : 0);
    return 1;
  }, raise_script_error);
}

// Runs a program with the remaining arguments and blocks until it ends. The program name is also
// the child's argv[0], and execvp looks it up in PATH when it has no slash. A program that cannot
// be started is no error here: the child exits with 255 and the script sees that in the status.
int vtupd_execute(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 1, any_count);
    const std::string program = ctx.get(1);
    // The argument vector is made before the fork; a value that is no text
    // makes the child fail as if its program could not be started.
    std::vector<std::string> args{program};
    bool args_ok = true;
    for (int i = 2; i <= ctx.arg_count(); ++i) {
      // Numbers pass this test too, and lua_tolstring turns them into text; nil, booleans and
      // tables do not pass.
      if (!lua_isstring(state, i)) {
        args_ok = false;
        break;
      }
      size_t len = 0;
      const char* s = lua_tolstring(state, i, &len);
      args.emplace_back(s, len);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not grow or change from here
    // until the child has called execvp.
    for (auto& a : args) argv.push_back(&a[0]);
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // What the updater has buffered goes out first, so that it stands before anything the child
    // writes to the same output.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      // errno is saved at once, since building the message may change it.
      const int err = errno;
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                                (boost::format("Cannot fork `%s' because of %s") % program % std::strerror(err)).str()));
    }
    if (pid == 0) {
      // The updater ignores SIGPIPE; an ignored signal would stay ignored
      // across execvp, and a child writing into a closed pipe expects to end.
      ::signal(SIGPIPE, SIG_DFL);
      // Never back into the script, never the parent's exit handlers.
      if (args_ok) ::execvp(argv[0], argv.data());
      ::_exit(255);
    }
    // A signal can interrupt the wait while the child still runs; only EINTR is tried again,
    // because returning then would leave the child unreaped and its status unknown.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      BOOST_THROW_EXCEPTION(runtime_error() << common::tag_error_desc(
                                (boost::format("Cannot wait for `%s' because of %s") % program % std::strerror(err))
                                    .str()));
    }
    // The script gets the raw wait status, not the exit code: on Linux an exit code of 3 arrives
    // as 768 (3 * 256), and a program that could not be started as 65280 (255 * 256). A child
    // ended by a signal has the signal number in the low bits.
    lua_pushinteger(state, status);
    return 1;
  });
}

int vtupd_create_process(lua_State*) { return 0; }

// Gives the current UTC time as digits from year to second, with a fixed "000" where milliseconds
// would stand: 2024-03-05 07:08:09 becomes "20240305070809000". The fixed width lets scripts order
// two stamps by comparing them as text. Arguments are accepted and ignored.
int vtupd_now_timestamp(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 0, any_count);
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    if (!::gmtime_r(&now, &utc)) throw std::runtime_error("could not convert calendar time to UTC time");
    char text[32];
    // Fourteen digits and three zeros make 17 characters, well within the buffer; len leaves out
    // the closing zero byte.
    const size_t len = std::strftime(text, sizeof text, "%Y%m%d%H%M%S000", &utc);
    lua_pushlstring(state, text, len);
    return 1;
  });
}

// Makes a random (version 4) UUID from 16 bytes of the system's random source, written as 36
// lower-case characters.
int vtupd_uuid(lua_State* state) {
  return guarded(state, 1, [&] {
    call_context_t ctx(state, 0, any_count);
    unsigned char bytes[16];
    std::ifstream random("/dev/urandom", std::ios::binary);
    // A failed open leaves the stream in a failed state, so this one test covers both a missing
    // device and a short read.
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
      throw std::runtime_error("cannot read 16 bytes from /dev/urandom");
    }
    // The high half of byte 6 holds the version, 4: 0xb7 becomes 0x47, and the third group starts
    // with "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 hold the variant, binary 10: 0xff becomes 0xbf, so the fourth
    // group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
      // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0x0f];
    }
    lua_pushlstring(state, text.data(), text.size());
    return 1;
  });
}

// Writes the first argument to the file named by the second, replacing what the file held. The
// contents come before the path, and a number is accepted as contents in its text form.
int vtupd_spit(lua_State* state) {
  return guarded(state, 1, [&] {
    if (!lua_isstring(state, 1)) throw arg_error_t{"first arg must be a string, expected file contents"};
    size_t len = 0;
    const char* contents = lua_tolstring(state, 1, &len);
    const char* path = checked_text_arg(state, 2, "second arg must be a string, expected file path");
    std::ofstream out;
    // Set before the open, so that a failed open, write or close throws and no step needs its own
    // check.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    // The whole string, zero bytes included: slurp gives back what spit wrote.
    out.write(contents, static_cast<std::streamsize>(len));
    // Closed by hand because the last buffered bytes may be written only now; the destructor would
    // swallow a failure that this call throws.
    out.close();
    lua_pushboolean(state, 1);
    return 1;
  });
}

// Gives back a whole file as one string, zero bytes included. The size is taken by seeking to the
// end, so the path must name something seekable.
int vtupd_slurp(lua_State* state) {
  return guarded(state, 1, [&] {
    const char* path = checked_text_arg(state, 1, "first arg must be a string, expected file path");
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(path, std::ios::in | std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // The buffer is sized once, before the read; should the file shrink in between, the read comes
    // up short, sets failbit and throws, so no half-filled string is returned.
    std::string bytes(static_cast<size_t>(size), '\0');
    // An empty file skips the read and yields "".
    if (size > 0) in.read(&bytes[0], size);
    lua_pushlstring(state, bytes.data(), bytes.size());
    return 1;
  });
}

// True is the only value pushed here; a failed unpack has to arrive as an exception to be
// reported.
int vtupd_lzma_unpack(lua_State* state) {
  return guarded(state, 1, [&] {
    const char* packed = checked_text_arg(state, 1, "first arg must be a string, expected compressed file path");
    const char* output = checked_text_arg(state, 2, "second arg must be a string, expected output file path");
    common::lzma::unpack(packed, output);
    lua_pushboolean(state, 1);
    return 1;
  });
}

// Reports a script's progress as one line of key=value fields, to the console if the settings ask
// for it and to the out file if one is open. The arguments are the total steps, the current step
// and an optional text. Component data that cannot be read falls back to placeholders, so it does
// not stop the report; bad arguments do.
int vtupd_progress(lua_State* state) {
  return guarded(state, 0, [&] {
    call_context_t ctx(state, 2, 3);
    std::string name = "<unknown>";
    try {
      lua_pushstring(state, "component");
      lua_rawget(state, LUA_REGISTRYINDEX);
      const component_t* comp = lua_vm_t::get_impl_t<component_t*>::get(state, -1);
      if (comp) name = comp->name;
    } catch (const std::exception&) {
    }
    // Drops whatever the registry lookup left on the stack, whether or not the reader threw, so
    // only the arguments remain.
    lua_settop(state, ctx.arg_count());
    int total = -1;
    int current = -1;
    try {
      total = ctx.get_from_global_table<int>("vtupd", "comp_total");
      current = ctx.get_from_global_table<int>("vtupd", "comp_current");
    } catch (const std::exception&) {
      // Both go back to -1 together, so a total that was read is not reported beside a missing
      // current number.
      total = current = -1;
    }
    // Every argument is read and checked before anything is written.
    const int steps = lua_vm_t::get_impl_t<int>::get(state, 1);
    const int step = lua_vm_t::get_impl_t<int>::get(state, 2);
    const std::string text = ctx.get(3, "");
    // The text follows the last semicolon without a key of its own: steps 10, step 4 and "copying"
    // end the line with "total_steps=10;current_step=4;copying".
    const std::string record = (boost::format("operation=exec;components_total=%1%;component_current=%2%;"
                                              "component_name=%3%;total_steps=%4%;current_step=%5%;%6%") %
                                total % current % name % steps % step % text)
                                   .str();
    if (get_script_settings(state).progress_to_console) {
      std::cout << record << std::endl;
      common::check_console();
    }
    // A failing out file is logged and goes no further, so the script keeps running; std::endl
    // flushes each record, which brings a write failure out before the check.
    try {
      if (g_out_file.is_open()) {
        g_out_file << record << std::endl;
        check_out_file(common::level::error, "Error write progress out.");
      }
    } catch (const std::exception&) {
      VTLOG(error) << "[WriteOut] " << "Error write progress out.";
    }
    return 0;
  });
}

// Logs each argument as a line of its own, where the stock print joins them with tabs; a call
// without arguments writes nothing. A leading 12-character tag picks the log level and is cut off.
// C++ exceptions end as the script error "print failed", without their own text.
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
  return guarded(state, [&] {
    const int n = lua_gettop(state);
    for (int i = 1; i <= n; ++i) {
      // Looked up anew for each value, so a tostring replaced by the script is honoured.
      lua_getglobal(state, "tostring");
      lua_pushvalue(state, i);
      lua_call(state, 1, 1);
      if (!lua_isstring(state, -1)) {
        return luaL_error(state, "tostring must return a string to print");
      }
      size_t len = 0;
      const char* text = lua_tolstring(state, -1, &len);
      std::string message(text, len);
      int lvl = common::level::debug_short;
      // Each tag is 12 characters long; a shorter message cannot carry one, and memcmp must not
      // read past its end.
      if (len >= 12) {
        for (const tag_t& tag : tags) {
          if (std::memcmp(text, tag.text, 12) == 0) {
            // "[SCRIPT WRN] low space" is logged as " low space" at warning level; the blank after
            // the tag stays.
            message.erase(0, 12);
            lvl = tag.level;
            break;
          }
        }
      }
      common::log_line_t(g_logger, lvl) << "[ Script ] " << message;
      if (g_out_file.is_open()) {
        g_out_file << message << '\n';
        check_out_file(common::level::error, "Error write print out.");
      }
      // Brings the stack back to the n arguments, so it does not grow with their number.
      lua_pop(state, 1);
    }
    return 0;
  }, [](lua_State* s, const std::string&) { return luaL_error(s, "print failed"); });
}

}  // namespace api

// Turns "name=value" strings into a Lua table and stores it in vtupd under the given key. A
// repeated name keeps its last value.
void lua_vm_t::set_params_table(const std::string& key, const std::vector<std::string>& params) {
  lua_newtable(state_);
  for (const std::string& param : params) {
    // Only the first "=" splits: "a=b=c" gives a the value "b=c", "a=" gives it "", and a bare
    // "quiet" becomes quiet = "quiet".
    const size_t eq = param.find('=');
    const std::string name = eq == std::string::npos ? param : param.substr(0, eq);
    const std::string value = eq == std::string::npos ? param : param.substr(eq + 1);
    lua_pushlstring(state_, value.data(), value.size());
    lua_setfield(state_, -2, name.c_str());
  }
  set_in_global_table("vtupd", key);
}

// Builds the run tables from the product and the updated list, then hands over to the overload
// below, which does the registration.
void lua_vm_t::register_api(cfg_t* cfg, product_t* product, component_t* component,
                            const std::vector<std::string>& updated, int comp_total, int comp_current,
                            const script_settings_t& settings) {
  register_api(cfg, product, component, run_tables_t(product, updated), comp_total, comp_current, settings);
}

// Prepares the state for a component's script: it stores the host records and their registry
// names, then fills vtupd with functions and values. The configuration, product and component may
// each be null; their fields are then not set, so values of an earlier registration in the same
// state stay.
void lua_vm_t::register_api(cfg_t* cfg, product_t* product, component_t* component, const run_tables_t& tables,
                            int comp_total, int comp_current, const script_settings_t& settings) {
  // Nothing made here is garbage; the collector runs again once all is set.
  const collector_hold_t hold(state_);
  // The records the registry names are kept where scripts cannot reach them,
  // so the pointer readers can tell a registered record from a moved one.
  std::unique_ptr<host_records_t> records(new host_records_t);
  // The tables of an earlier registration in this state still read their
  // lists.
  if (records_) records->run_tables = std::move(records_->run_tables);
  // This releases the earlier records, which is why their run tables were moved out first and why
  // the pointer in the state's extra space has to be stored again below.
  records_ = std::move(records);
  records_->cfg = cfg;
  records_->product = product;
  records_->component = component;
  records_->settings = settings;
  *static_cast<host_records_t**>(lua_getextraspace(state_)) = records_.get();

  // These names are the ones call_context_t and vtupd_progress look up. A null record is stored as
  // a null light userdata, not as nil.
  const std::pair<const char*, void*> registry[] = {{"cfg", cfg}, {"product", product}, {"component", component}};
  for (const auto& entry : registry) {
    lua_pushlightuserdata(state_, entry.second);
    lua_setfield(state_, LUA_REGISTRYINDEX, entry.first);
  }

  static const function_entry_t functions[] = {
      {"acquire_file", api::vtupd_acquire_file},
      {"release_file", api::vtupd_release_file},
      {"inst_file", api::vtupd_inst_file},
      {"mkdir", api::vtupd_mkdir},
      {"filename", api::vtupd_filename},
      {"progress", api::vtupd_progress},
      {"build_path", api::vtupd_build_path},
      {"get_name_from_finfo", api::vtupd_get_name_from_finfo},
      {"check_local_file", api::vtupd_check_file},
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
  // The count comes from the array itself, so a new function needs only its row above.
  set_functions_in_global_table("vtupd", functions, sizeof functions / sizeof functions[0]);

  // What the system is does not change while the program runs: asked once.
  static const std::string arch = common::get_system_arch();
  static const std::string platform = common::get_os_name();
  set_in_global_table("vtupd", "arch", arch);
  set_in_global_table("vtupd", "platform", platform);
  // vtupd_progress reads these two back by the same names for its records.
  set_in_global_table("vtupd", "comp_total", comp_total);
  set_in_global_table("vtupd", "comp_current", comp_current);

  lua_pushcfunction(state_, api::global_print);
  lua_setglobal(state_, "print");

  if (cfg) {
    set_in_global_table("vtupd", "version", cfg->version);
    // Products with flag1 set are left out: three products, one of them flagged, give 2.
    int installed = 0;
    for (const cfg_product_t& p : cfg->products) {
      if (!p.flag1) ++installed;
    }
    set_in_global_table("vtupd", "installed", installed);
  }
  if (product) {
    set_in_global_table("vtupd", "product", product->name);
    set_components_table(tables);
  }
  set_in_global_table("vtupd", "repo_path", settings.repo_path);
  if (component) {
    set_in_global_table("vtupd", "component", component->name);
    set_in_global_table("vtupd", "path", component->path);
    set_in_global_table("vtupd", "cur_rev", component->current_rev);
    set_in_global_table("vtupd", "target_rev", component->target_rev);
    insert_file_tables(component);
  }
  // Starting values for the run; registering again in the same state resets both.
  set_in_global_table("vtupd", "need_reboot", false);
  set_in_global_table("vtupd", "success", true);

  set_params_table("cmd_params", settings.params);
  set_updated_table(tables);
}
