// The vtupd table after registration, the argument-count checks and the
// shapes of the failure results.
#include <fcntl.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"
#include "program/cmd-line.hpp"
#include "program/out-file.hpp"
#include "engine/model/components.hpp"
#include "common/utilities.hpp"
#include "support/error-text.hpp"
#include "support/temp-dir.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Checks what a script finds in the vtupd table after register_api, and how its functions answer
// wrong calls. Tests on the fixture use a state registered without host records and get their
// results as texts from run; the others create their own lua_vm_t, pass records, lists and
// settings to register_api, and only then execute a chunk and read the Lua stack. Records are
// handed over by pointer, so they are declared before the state that uses them. The run_tables
// tests compare the tables that look up their entries on access with plain tables filled
// beforehand.
class interface_test : public test::script_test_t {};

TEST_F(interface_test, registration_under_exec_sets_values_and_leaves_host_fields_absent) {
  EXPECT_THAT(run("return vtupd.product, vtupd.component, vtupd.version, vtupd.installed, vtupd.path"),
              ElementsAre("nil", "nil", "nil", "nil", "nil"));
  EXPECT_THAT(run("return vtupd.all_files, vtupd.new_files, vtupd.changed_files, vtupd.removed_files"),
              ElementsAre("nil", "nil", "nil", "nil"));
  // The next function ignores metamethods and sees only what is stored in the table itself, while
  // # may be answered by one, so the two check emptiness in different ways.
  EXPECT_THAT(run("return vtupd.comp_total, vtupd.comp_current, vtupd.need_reboot, vtupd.success, #vtupd.updated, "
                  "next(vtupd.updated)"),
              ElementsAre("0", "0", "false", "true", "0", "nil"));
  EXPECT_THAT(run("return vtupd.arch, vtupd.platform"),
              ElementsAre("'" + common::get_system_arch() + "'", "'" + common::get_os_name() + "'"));
  EXPECT_THAT(run("return type(vtupd.repo_path)"), ElementsAre("'string'"));
  // The count covers every function in the table, so adding or removing one means changing this
  // number.
  EXPECT_THAT(run("local n = 0 for k, v in pairs(vtupd) do if type(v) == 'function' then n = n + 1 end end "
                  "return n, type(vtupd.acquire_file), type(vtupd.check_local_file)"),
              ElementsAre("32", "'function'", "'function'"));
}

TEST_F(interface_test, registry_records_are_null_light_userdata) {
  // A missing record still leaves its key in the registry with a pointer as the value; an absent
  // key would give 'nil' here.
  EXPECT_THAT(run("local r = debug.getregistry() return type(r.cfg), type(r.product), type(r.component)"),
              ElementsAre("'userdata'", "'userdata'", "'userdata'"));
}

// A pointer that a script moves into the registry is never taken for a
// record: every function refuses to run.
TEST_F(interface_test, a_moved_registry_pointer_is_refused) {
  // Only the address matters. It is a valid pointer to something that is no record, so a check for
  // null alone would let it through.
  static int not_a_record = 0;
  lua_pushlightuserdata(vm_.state(), &not_a_record);
  lua_setglobal(vm_.state(), "P");
  // Lua source has no literal for a light userdata, so both pointers are handed to the scripts as
  // globals.
  lua_pushlightuserdata(vm_.state(), nullptr);
  lua_setglobal(vm_.state(), "NULL");
  for (const char* key : {"cfg", "product", "component"}) {
    SCOPED_TRACE(key);
    // The old value is put back inside the same chunk, so that each round tests one changed key
    // with the other two intact.
    EXPECT_THAT(run(std::string("local r = debug.getregistry() local old = r.") + key + " r." + key +
                    " = P local a, b = vtupd.file_exists('.') r." + key + " = old return a, b"),
                ElementsAre("nil", HasSubstr("incorrect argument (type pointer required)")));
    // A value that is no pointer at all is refused in the same way. As progress gives its failures
    // without a leading nil, the text is the only result.
    EXPECT_THAT(run(std::string("debug.getregistry().") + key + " = 'x' return vtupd.progress(1, 2)"),
                ElementsAre(HasSubstr("incorrect argument (type pointer required)")));
    // The previous chunk left the string in the registry; without this, the next key would be
    // tested with this one still broken.
    run(std::string("debug.getregistry().") + key + " = NULL");
  }
  // With the three keys restored the functions work again, so a refusal leaves nothing behind in
  // the state.
  EXPECT_THAT(run("return vtupd.file_exists('.')"), ElementsAre("true"));
}

// The repository and the parameters are the caller's, whoever hosts the
// script: nothing is taken from a command line the host may not have.
TEST(interface_params, the_callers_repository_and_params_reach_the_script) {
  script_settings_t settings;
  settings.repo_path = "/srv/updates/repo";
  // Covers the rules for parameters: the later "a" wins, a name without "=" has itself as its
  // value, and only the first "=" separates, so c is "x=y". Four entries therefore give three
  // keys.
  settings.params = {"a=1", "b", "a=2", "c=x=y"};
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(nullptr, nullptr, nullptr, {"one", "two"}, 3, 1, settings);
  // Clears the caller's copy before the script runs, so the values below can only come from what
  // registration kept.
  settings = script_settings_t();
  lua_State* state = vm.state();
  // The updated names start at key 0, so # gives 1 for two names. The two numbers after it are the
  // total of 3 and the current component 1 passed above.
  ASSERT_EQ(luaL_dostring(state,
                          "local n = 0 for _ in pairs(vtupd.cmd_params) do n = n + 1 end "
                          "local p = vtupd.cmd_params "
                          "return n .. ' ' .. p.a .. ' ' .. p.b .. ' ' .. p.c .. ' ' .. vtupd.updated[0] .. ' ' .. "
                          "vtupd.updated[1] .. ' ' .. #vtupd.updated .. ' ' .. vtupd.comp_total .. ' ' .. "
                          "vtupd.comp_current .. ' ' .. vtupd.repo_path"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(state, -1), "3 2 b x=y one two 1 3 1 /srv/updates/repo");
}

TEST(interface_records, host_records_fill_their_fields) {
  cfg_t cfg;
  cfg.version = "12.1";
  // One of the three products has flag1 set and is not counted, so vtupd.installed is 3 - 1 = 2.
  cfg.products.resize(3);
  cfg.products[1].flag1 = 1;
  upd_comp_t engine;
  component_t comp;
  comp.engine_comp = &engine;
  comp.name = "core";
  comp.path = "/opt/x";
  comp.current_rev = 5;
  // Lua integers are signed with 64 bits, so the largest unsigned value arrives in the script as
  // -1.
  comp.target_rev = ~uint64_t(0);
  product_t product;
  product.name = "suite";
  product.components = {&comp};
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(&cfg, &product, &comp, {}, 1, 1, script_settings_t());
  lua_State* state = vm.state();
  // Joining needs every field to be present: a nil among them would raise an error or cut the text
  // short.
  ASSERT_EQ(luaL_dostring(state,
                          "return table.concat({vtupd.version, vtupd.installed, vtupd.product, vtupd.components.core, "
                          "vtupd.component, vtupd.path, vtupd.cur_rev, vtupd.target_rev}, ' ')"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(state, -1), "12.1 2 suite /opt/x core /opt/x 5 -1");
  // progress names the registered component.
  const test_support::temp_dir_t tmp;
  const boost::filesystem::path out = tmp / "out";
  // This output object is shared by the whole process, so it gets a file only for this one call
  // and is closed again below, before the line is read back.
  g_out_file.adopt(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // Counts the results themselves: progress returns none on success, which a plain comparison with
  // nil could not tell from one nil.
  ASSERT_EQ(luaL_dostring(state, "return select('#', vtupd.progress(1, 1))"), LUA_OK);
  EXPECT_EQ(lua_tointeger(state, -1), 0);
  g_out_file.close();
  std::ifstream in(out.string());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "operation=exec;components_total=1;component_current=1;component_name=core;total_steps=1;"
                  "current_step=1;");
}

// Each component's own path under its name; a name given twice keeps the
// later path, and a missing record is skipped.
TEST(interface_records, the_components_table_maps_each_name_to_its_path) {
  const char* const rows[][2] = {{"a", "/opt/1"}, {"b", "/opt/1"}, {"c", "/opt/2"}, {"d", "/opt/1"}, {"a", "/opt/3"}};
  // Sized once, before any address is taken; growing the vector later would invalidate the
  // pointers in product.components.
  std::vector<component_t> comps(sizeof rows / sizeof rows[0]);
  product_t product;
  for (size_t i = 0; i < comps.size(); ++i) {
    comps[i].name = rows[i][0];
    comps[i].path = rows[i][1];
    product.components.push_back(&comps[i]);
    // Puts a null entry between valid ones, so the names after it prove that it is skipped and
    // does not end the list.
    if (i == 1) product.components.push_back(nullptr);
  }
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(nullptr, &product, nullptr, {}, 1, 1, script_settings_t());
  lua_State* state = vm.state();
  // Five records share four names. The path of "a" is that of its last record, and the paths of b
  // and d are equal without being neighbours.
  ASSERT_EQ(luaL_dostring(state,
                          "local n = 0 for _ in pairs(vtupd.components) do n = n + 1 end "
                          "local c = vtupd.components "
                          "return table.concat({n, c.a, c.b, c.c, c.d}, ' ')"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(state, -1), "4 /opt/3 /opt/1 /opt/2 /opt/1");
}

// vtupd.updated and vtupd.components read the lists of the run when a
// script looks. Beside each stands a table filled with the same entries,
// as a plain table holds them; every row runs on both and must give the
// same results. Writes land in the script's own copy.
class run_tables_test : public ::testing::TestWithParam<size_t> {
 protected:
  // The parameter is the number of components. The vector gets its full size first because the
  // product keeps pointers to its elements.
  void SetUp() override {
    comps_.resize(GetParam());
    for (size_t i = 0; i < comps_.size(); ++i) {
      names_.push_back("comp" + std::to_string(i));
      comps_[i].name = names_.back();
      // Indexes 2, 5, 8 and so on get the other path, so the list has both equal neighbours and
      // changes between them.
      comps_[i].path = i % 3 == 2 ? "/opt/other" : "/opt/suite";
      product_.components.push_back(&comps_[i]);
    }
    fresh();
  }

  // A new registration in the state, and new tables beside it.
  void fresh() {
    // Registering again in the same state gives vtupd new tables, so the writes of an earlier row
    // are gone.
    vm_.register_api(nullptr, &product_, nullptr, run_tables_t(&product_, names_), 1, 1, script_settings_t());
    lua_State* state = vm_.state();
    // Keys from 0, as the registration used to fill them.
    lua_createtable(state, names_.size() > 1 ? static_cast<int>(names_.size() - 1) : 0, 1);
    // Three names get the keys 0, 1 and 2, so # is 2, and both one name and none give 0. The size
    // hints keep key 0 out of the array part, which decides the traversal order and the border
    // after a hole that the other table has to match.
    for (size_t i = 0; i < names_.size(); ++i) {
      lua_pushstring(state, names_[i].c_str());
      lua_rawseti(state, -2, static_cast<lua_Integer>(i));
    }
    lua_setglobal(state, "UPDATED");
    lua_createtable(state, 0, static_cast<int>(comps_.size()));
    // A raw copy of each name and path, made with the same last-one-wins rule that repeated keys
    // have in a plain table.
    for (const component_t& c : comps_) {
      lua_pushstring(state, c.path.c_str());
      lua_setfield(state, -2, c.name.c_str());
    }
    lua_setglobal(state, "COMPONENTS");
  }

  // The results of the code with t as the table, as one text.
  std::string on(const std::string& table, const std::string& code) {
    lua_State* state = vm_.state();
    lua_settop(state, 0);
    std::string out;
    const std::string chunk = "local t = " + table + " " + code;
    // The fixed chunk name makes the position in error messages the same for both tables, so
    // failing rows can be compared word for word.
    if (luaL_loadbuffer(state, chunk.data(), chunk.size(), "=row") != LUA_OK ||
        lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK) {
      // An error becomes part of the returned text, so a row in which both tables fail alike
      // passes, and one in which only one fails does not.
      out = "error: " + test::describe(state, -1);
    } else {
      for (int i = 1; i <= lua_gettop(state); ++i) out += (i > 1 ? " " : "") + test::describe(state, i);
    }
    lua_settop(state, 0);
    return out;
  }

  std::vector<std::string> names_;
  std::vector<component_t> comps_;
  product_t product_;
  // Declared last and so destroyed first, while the names, components and product that its tables
  // refer to still exist.
  lua_vm_t vm_{test::new_state(), true};
};

// Every key and value of t in traversal order, and #t.
const char* const k_list = "local o = {} for k, v in pairs(t) do o[#o + 1] = tostring(k) .. '=' .. tostring(v) end ";

TEST_P(run_tables_test, the_updated_table_reads_as_the_filled_one) {
  // No expected values are written here, since the plain table is the reference for each size. The
  // reads include keys that look alike but differ: 1.0 is the same key as 1, while '1' is another
  // and 0.5 is absent.
  const char* const rows[] = {
      "return #t, type(t)",
      "return t[0], t[1], t[#t], t[#t + 1], t[-1], t[1.0], t[0.5], t['1'], t.comp0, t[true]",
      "local o = {} for k, v in pairs(t) do o[#o + 1] = k .. '=' .. v end return table.concat(o, ' ')",
      "local o = {} for i, v in ipairs(t) do o[#o + 1] = i .. '=' .. v end return table.concat(o, ' ')",
      "return table.concat(t, ',', 0, #t), select('#', table.unpack(t, 0))",
      "local n = 0 for k in pairs(t) do n = n + 1 end return n",
      // Writes: a new key, a key removed, one replaced; the table library.
      "t[#t + 1] = 'added' t[0] = nil t[1] = 'one' t.x = 'y' return #t, t[0], t[1], t.x, t[#t]",
      "table.insert(t, 'last') table.insert(t, 1, 'first') return #t, table.concat(t, ',', 0, #t)",
      "local r = table.remove(t, 1) return r, #t, table.concat(t, ',', 0, #t)",
      "table.sort(t, function(a, b) return a > b end) return table.concat(t, ',', 1, #t), t[0]",
      // A hole: # gives the border the filled table gives.
      "t[2] = nil t[5] = nil return #t",
      "t[#t] = nil return #t, t[#t + 1]",
      // Fields assigned while traversing, as a plain table allows.
      "for k, v in pairs(t) do t[k] = v .. '!' end local o = {} for k, v in pairs(t) do o[#o + 1] = k .. '=' .. v end "
      "return table.concat(o, ' ')",
      "for k in pairs(t) do t[k] = nil end return #t, t[0], t[1]",
      // Writes after the copy, and their order.
      "t.a = 1 t.b = 2 t[100000] = 3 local o = {} for k, v in pairs(t) do o[#o + 1] = tostring(k) end "
      "return table.concat(o, ' ')",
      "return pcall(function() t[nil] = 1 end)",
      "return pcall(function() t[0 / 0] = 1 end)",
      "local f, s = pairs(t) return pcall(f, s, 'nokey')",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // The write rows run on a fresh pair of tables.
    fresh();
    // Both chunks start from unchanged tables; a write made by the first goes to UPDATED and
    // cannot reach vtupd.updated.
    const std::string eager = on("UPDATED", row);
    EXPECT_EQ(eager, on("vtupd.updated", row));
  }
}

TEST_P(run_tables_test, the_components_table_reads_as_the_filled_one) {
  // The filled table's traversal order is its hash order: compared sorted.
  const std::string sorted = std::string(k_list) + "table.sort(o) return table.concat(o, ' ')";
  // The largest size ends at comp999, so comp9999 is absent for each of them. The row that assigns
  // comp0 during a traversal does so on the second entry, when comp0 is sure to exist, because
  // adding a new key while traversing is undefined in Lua.
  const std::string rows[] = {
      "return #t, t.comp0, t.comp2, t.comp9999, t[0], t[1], t['']",
      sorted,
      "t.comp0 = nil t.new = '/opt/new' t[1] = 'one' " + sorted,
      "t.comp1 = '/x' return t.comp1, #t",
      "for k, v in pairs(t) do t[k] = v .. '!' end " + sorted,
      "local n = 0 for k, v in pairs(t) do if n == 1 then t.comp0 = 'changed' end n = n + 1 end return n",
      "return pcall(function() t[nil] = 1 end)",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    fresh();
    EXPECT_EQ(on("COMPONENTS", row), on("vtupd.components", row));
  }
}

// The sizes are the edges of the key layout: no entry, only key 0, the first key 1, the first
// component with the other path, and a long list.
INSTANTIATE_TEST_SUITE_P(Sizes, run_tables_test, ::testing::Values(0, 1, 2, 3, 1000));

// The scripts of one run share the lists: what one writes stays in its own
// state, and the tables of an earlier registration in a state keep their
// lists and their writes.
TEST(run_tables, scripts_share_the_lists_and_keep_their_writes) {
  std::vector<component_t> comps(2);
  comps[0].name = "a";
  comps[1].name = "b";
  product_t product;
  product.components = {&comps[0], &comps[1]};
  // One object serves both registrations below, as it would for the scripts of one run.
  const run_tables_t tables(&product, {"a", "b"});
  lua_vm_t first(test::new_state(), true);
  lua_vm_t second(test::new_state(), true);
  first.register_api(nullptr, &product, nullptr, tables, 2, 1, script_settings_t());
  second.register_api(nullptr, &product, nullptr, tables, 2, 2, script_settings_t());
  // OLD keeps hold of the first updated table, which the later registration replaces in vtupd.
  ASSERT_EQ(luaL_dostring(first.state(), "vtupd.updated[0] = 'x' vtupd.components.a = 'y' OLD = vtupd.updated"),
            LUA_OK);
  ASSERT_EQ(luaL_dostring(second.state(), "return vtupd.updated[0], vtupd.components.a"), LUA_OK);
  // The second state sees the original name and the component's empty path, not the values written
  // in the first state.
  EXPECT_EQ(test::describe(second.state(), -2) + " " + test::describe(second.state(), -1), "'a' ''");
  // Registers new names but no product. The updated table is replaced, while the components table
  // of the earlier registration stays with its written value, hence 'y' below.
  first.register_api(nullptr, nullptr, nullptr, {"c"}, 1, 1, script_settings_t());
  ASSERT_EQ(luaL_dostring(first.state(), "return OLD[0], vtupd.updated[0], vtupd.components.a"), LUA_OK);
  EXPECT_EQ(test::describe(first.state(), -3) + " " + test::describe(first.state(), -2) + " " +
                test::describe(first.state(), -1),
            "'x' 'c' 'y'");
}

// A script that swaps the hidden values of a metamethod gets an error, never
// another object read as the lists.
TEST(run_tables, a_script_cannot_point_a_table_elsewhere) {
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(nullptr, nullptr, nullptr, {"a", "b"}, 2, 1, script_settings_t());
  lua_State* state = vm.state();
  // Replaces one of the first two upvalues of the __index function with a number, a userdata of a
  // foreign kind or a string. Each must be noticed before it is used to reach the lists.
  for (const char* swap : {"debug.setupvalue(f, 1, 7)", "debug.setupvalue(f, 1, io.stdout)",
                           "debug.setupvalue(f, 2, 'x')", "debug.setupvalue(f, 1, -1)"}) {
    SCOPED_TRACE(swap);
    // The pcall inside the chunk catches the error, so the chunk itself succeeds and leaves false
    // and the message as its two results.
    ASSERT_EQ(luaL_dostring(state, (std::string("local f = getmetatable(vtupd.updated).__index ") + swap +
                                    " return pcall(function() return vtupd.updated[0] end)")
                                       .c_str()),
              LUA_OK);
    EXPECT_FALSE(lua_toboolean(state, -2));
    EXPECT_THAT(test::describe(state, -1), HasSubstr("the component lists of this table are gone"));
    lua_settop(state, 0);
    // The changed upvalue stays in the function, so the next row starts from a newly registered
    // table.
    vm.register_api(nullptr, nullptr, nullptr, {"a", "b"}, 2, 1, script_settings_t());
  }
}

TEST_F(interface_test, argument_counts_and_failure_shapes) {
  struct row_t {
    const char* code;
    // The results before the text differ by function: mostly nil, false for enum_files, and
    // nothing for progress.
    std::vector<std::string> prefix;  // results before the text
    const char* range;
  };
  // An upper bound of 2147483647, the largest 32-bit int, means in practice that extra arguments
  // are accepted. The other rows try the nearest counts outside their range, such as 1 and 4 for
  // progress with [2, 3].
  const row_t rows[] = {
      {"return vtupd.mkdir()", {"nil"}, "count 0, must be in range [1, 2147483647]"},
      {"return vtupd.filename()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.filename('a', 'b')", {"nil"}, "count 2, must be in range [1, 1]"},
      {"return vtupd.progress(1)", {}, "count 1, must be in range [2, 3]"},
      {"return vtupd.progress(1, 2, 'x', 4)", {}, "count 4, must be in range [2, 3]"},
      {"return vtupd.file_exists()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.enum_files()", {"false"}, "count 0, must be in range [1, 2147483647]"},
      {"return vtupd.remove_dir()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.remove_file()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.rename('a')", {"nil"}, "count 1, must be in range [2, 2]"},
      {"return vtupd.copy_dir('a')", {"nil"}, "count 1, must be in range [2, 2]"},
      {"return vtupd.copy_file('a', 'b', true, 4)", {"nil"}, "count 4, must be in range [2, 3]"},
      {"return vtupd.create_hardlink('a')", {"nil"}, "count 1, must be in range [2, 3]"},
      {"return vtupd.create_symlink('a', 'b', true, 4, 5)", {"nil"}, "count 5, must be in range [2, 4]"},
      {"return vtupd.unique_path()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.is_dir()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.is_file()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.is_symlink()", {"nil"}, "count 0, must be in range [1, 1]"},
      {"return vtupd.execute()", {"nil"}, "count 0, must be in range [1, 2147483647]"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.code);
    const std::vector<std::string> got = run(row.code);
    // Must hold before the loop indexes the results: the prefix and exactly one text after it.
    ASSERT_EQ(got.size(), row.prefix.size() + 1);
    for (size_t i = 0; i < row.prefix.size(); ++i) EXPECT_EQ(got[i], row.prefix[i]);
    // The text is the diagnostic text, whose tag line holds the check's words.
    const std::string text = got.back().substr(1, got.back().size() - 2);
    // The quotes that the text form puts around a string have been cut off, as the tag search
    // needs the bare diagnostic text.
    EXPECT_TRUE(test_support::has_tag_value(text, std::string("incorrect argument ") + row.range)) << text;
  }
}

TEST_F(interface_test, wrong_argument_types_and_own_checks) {
  struct row_t {
    const char* code;
    std::vector<std::string> expected;  // the last one is a part of the text
  };
  // Three shapes of failure appear: nil with a text, a text alone from progress, and from
  // are_files_equal a raised error that ends the chunk. Calls without arguments to slurp reach its
  // own type check and not a count check.
  const row_t rows[] = {
      {"return vtupd.file_exists({})", {"nil", "incorrect argument (string required)"}},
      {"return vtupd.progress('x', 1)", {"incorrect argument (integer required)"}},
      {"return vtupd.remove_or_rename({})", {"nil", "first arg must be a string"}},
      {"return vtupd.walk_dir(true, print)", {"nil", "first arg must be a string"}},
      {"return vtupd.walk_dir('.', 'f')", {"nil", "second arg must be a function"}},
      {"return vtupd.spit({}, 'p')", {"nil", "first arg must be a string, expected file contents"}},
      {"return vtupd.spit('x', {})", {"nil", "second arg must be a string, expected file path"}},
      {"return vtupd.slurp()", {"nil", "first arg must be a string, expected file path"}},
      {"return vtupd.lzma_unpack(nil, 'o')", {"nil", "first arg must be a string, expected compressed file path"}},
      {"return vtupd.lzma_unpack('i')", {"nil", "second arg must be a string, expected output file path"}},
      {"return vtupd.are_files_equal({}, 'b')", {"error: 'first arg must be a string'"}},
      {"return vtupd.are_files_equal('a', nil)", {"error: 'second arg must be a string'"}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.code);
    const std::vector<std::string> got = run(row.code);
    ASSERT_EQ(got.size(), row.expected.size());
    // Compares every result but the last exactly. Writing i + 1 on the left avoids the unsigned
    // wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], row.expected[i]);
    EXPECT_THAT(got.back(), HasSubstr(row.expected.back()));
  }
  // The fixed texts of the own checks come alone, without a diagnostic.
  EXPECT_THAT(run("return vtupd.slurp()"), ElementsAre("nil", "'first arg must be a string, expected file path'"));
}

TEST_F(interface_test, functions_work_inside_coroutines) {
  // A coroutine calls the functions with its own lua_State, so the records must be found from
  // there too. The first call is cut to one value, while the last one keeps both its nil and its
  // text, which makes three results.
  EXPECT_THAT(run("return coroutine.wrap(function() return vtupd.file_exists('.'), vtupd.filename() end)()"),
              ElementsAre("true", "nil", HasSubstr("incorrect argument count 0")));
}

TEST_F(interface_test, numbers_are_taken_as_path_texts) {
  // Lua's usual conversion of numbers to strings applies, so a number passes where a string is
  // required and the result is the string '12'.
  EXPECT_THAT(run("return vtupd.filename(12)"), ElementsAre("'12'"));
}

// The call accepts a number and a table without complaint and returns no results, not even nil.
TEST_F(interface_test, create_process_does_nothing) { EXPECT_TRUE(run("return vtupd.create_process(1, {})").empty()); }

}  // namespace
