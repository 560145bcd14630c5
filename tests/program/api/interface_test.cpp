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

class interface_test : public test::script_test_t {};

TEST_F(interface_test, registration_under_exec_sets_values_and_leaves_host_fields_absent) {
  EXPECT_THAT(run("return vtupd.product, vtupd.component, vtupd.version, vtupd.installed, vtupd.path"),
              ElementsAre("nil", "nil", "nil", "nil", "nil"));
  EXPECT_THAT(run("return vtupd.all_files, vtupd.new_files, vtupd.changed_files, vtupd.removed_files"),
              ElementsAre("nil", "nil", "nil", "nil"));
  EXPECT_THAT(run("return vtupd.comp_total, vtupd.comp_current, vtupd.need_reboot, vtupd.success, #vtupd.updated, "
                  "next(vtupd.updated)"),
              ElementsAre("0", "0", "false", "true", "0", "nil"));
  EXPECT_THAT(run("return vtupd.arch, vtupd.platform"),
              ElementsAre("'" + common::get_system_arch() + "'", "'" + common::get_os_name() + "'"));
  EXPECT_THAT(run("return type(vtupd.repo_path)"), ElementsAre("'string'"));
  EXPECT_THAT(run("local n = 0 for k, v in pairs(vtupd) do if type(v) == 'function' then n = n + 1 end end "
                  "return n, type(vtupd.acquire_file), type(vtupd.check_local_file)"),
              ElementsAre("32", "'function'", "'function'"));
}

TEST_F(interface_test, registry_records_are_null_light_userdata) {
  EXPECT_THAT(run("local r = debug.getregistry() return type(r.cfg), type(r.product), type(r.component)"),
              ElementsAre("'userdata'", "'userdata'", "'userdata'"));
}

// A pointer that a script moves into the registry is never taken for a
// record: every function refuses to run.
TEST_F(interface_test, a_moved_registry_pointer_is_refused) {
  static int not_a_record = 0;
  lua_pushlightuserdata(vm_.state(), &not_a_record);
  lua_setglobal(vm_.state(), "P");
  lua_pushlightuserdata(vm_.state(), nullptr);
  lua_setglobal(vm_.state(), "NULL");
  for (const char* key : {"cfg", "product", "component"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(run(std::string("local r = debug.getregistry() local old = r.") + key + " r." + key +
                    " = P local a, b = vtupd.file_exists('.') r." + key + " = old return a, b"),
                ElementsAre("nil", HasSubstr("incorrect argument (type pointer required)")));
    EXPECT_THAT(run(std::string("debug.getregistry().") + key + " = 'x' return vtupd.progress(1, 2)"),
                ElementsAre(HasSubstr("incorrect argument (type pointer required)")));
    run(std::string("debug.getregistry().") + key + " = NULL");
  }
  EXPECT_THAT(run("return vtupd.file_exists('.')"), ElementsAre("true"));
}

// The repository and the parameters are the caller's, whoever hosts the
// script: nothing is taken from a command line the host may not have.
TEST(interface_params, the_callers_repository_and_params_reach_the_script) {
  script_settings_t settings;
  settings.repo_path = "/srv/updates/repo";
  settings.params = {"a=1", "b", "a=2", "c=x=y"};
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(nullptr, nullptr, nullptr, {"one", "two"}, 3, 1, settings);
  settings = script_settings_t();
  lua_State* state = vm.state();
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
  cfg.products.resize(3);
  cfg.products[1].flag1 = 1;
  upd_comp_t engine;
  component_t comp;
  comp.engine_comp = &engine;
  comp.name = "core";
  comp.path = "/opt/x";
  comp.current_rev = 5;
  comp.target_rev = ~uint64_t(0);
  product_t product;
  product.name = "suite";
  product.components = {&comp};
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(&cfg, &product, &comp, {}, 1, 1, script_settings_t());
  lua_State* state = vm.state();
  ASSERT_EQ(luaL_dostring(state,
                          "return table.concat({vtupd.version, vtupd.installed, vtupd.product, vtupd.components.core, "
                          "vtupd.component, vtupd.path, vtupd.cur_rev, vtupd.target_rev}, ' ')"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(state, -1), "12.1 2 suite /opt/x core /opt/x 5 -1");
  // progress names the registered component.
  const test_support::temp_dir_t tmp;
  const boost::filesystem::path out = tmp / "out";
  g_out_file.adopt(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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
  std::vector<component_t> comps(sizeof rows / sizeof rows[0]);
  product_t product;
  for (size_t i = 0; i < comps.size(); ++i) {
    comps[i].name = rows[i][0];
    comps[i].path = rows[i][1];
    product.components.push_back(&comps[i]);
    if (i == 1) product.components.push_back(nullptr);
  }
  lua_vm_t vm(test::new_state(), true);
  vm.register_api(nullptr, &product, nullptr, {}, 1, 1, script_settings_t());
  lua_State* state = vm.state();
  ASSERT_EQ(luaL_dostring(state,
                          "local n = 0 for _ in pairs(vtupd.components) do n = n + 1 end "
                          "local c = vtupd.components "
                          "return table.concat({n, c.a, c.b, c.c, c.d}, ' ')"),
            LUA_OK);
  EXPECT_STREQ(lua_tostring(state, -1), "4 /opt/3 /opt/1 /opt/2 /opt/1");
}

TEST_F(interface_test, argument_counts_and_failure_shapes) {
  struct row_t {
    const char* code;
    std::vector<std::string> prefix;  // results before the text
    const char* range;
  };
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
    ASSERT_EQ(got.size(), row.prefix.size() + 1);
    for (size_t i = 0; i < row.prefix.size(); ++i) EXPECT_EQ(got[i], row.prefix[i]);
    // The text is the diagnostic text, whose tag line holds the check's words.
    const std::string text = got.back().substr(1, got.back().size() - 2);
    EXPECT_TRUE(test_support::has_tag_value(text, std::string("incorrect argument ") + row.range)) << text;
  }
}

TEST_F(interface_test, wrong_argument_types_and_own_checks) {
  struct row_t {
    const char* code;
    std::vector<std::string> expected;  // the last one is a part of the text
  };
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
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], row.expected[i]);
    EXPECT_THAT(got.back(), HasSubstr(row.expected.back()));
  }
  // The fixed texts of the own checks come alone, without a diagnostic.
  EXPECT_THAT(run("return vtupd.slurp()"), ElementsAre("nil", "'first arg must be a string, expected file path'"));
}

TEST_F(interface_test, functions_work_inside_coroutines) {
  EXPECT_THAT(run("return coroutine.wrap(function() return vtupd.file_exists('.'), vtupd.filename() end)()"),
              ElementsAre("true", "nil", HasSubstr("incorrect argument count 0")));
}

TEST_F(interface_test, numbers_are_taken_as_path_texts) {
  EXPECT_THAT(run("return vtupd.filename(12)"), ElementsAre("'12'"));
}

TEST_F(interface_test, create_process_does_nothing) { EXPECT_TRUE(run("return vtupd.create_process(1, {})").empty()); }

}  // namespace
