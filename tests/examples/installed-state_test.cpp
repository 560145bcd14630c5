// The example host's record of what it installed: read, changed by name and
// written back, the order of the components kept.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples/installed-state.hpp"
#include "support/temp-dir.hpp"

namespace {

std::vector<std::string> lines_of(const installed_list_t& list) {
  std::vector<std::string> lines;
  for (const installed_component_t& c : list)
    lines.push_back(c.name + " " + std::to_string(c.revision) + " " + std::to_string(c.timestamp) + " " + c.group);
  return lines;
}

installed_component_t component(const std::string& name, uint64_t revision) {
  installed_component_t c;
  c.name = name;
  c.revision = revision;
  c.timestamp = 100 * revision;
  c.group = "base";
  return c;
}

TEST(installed_state_test, a_name_is_kept_once_in_its_place_through_reads_changes_and_removals) {
  test_support::temp_dir_t tmp;
  const std::string path = (tmp / "target.installed").string();
  {
    std::ofstream out(path);
    // A later line of a name replaces the earlier one in its place.
    out << "alpha 1 100 base\nbeta 1 100\n\ngamma 2 200 base\nalpha 3 300 base\n";
  }
  installed_list_t list = read_installed(path);
  EXPECT_EQ((std::vector<std::string>{"alpha 3 300 base", "beta 1 100 ", "gamma 2 200 base"}), lines_of(list));

  // Every removal shifts what follows; each name must still find its own entry.
  erase_installed(list, "alpha");
  erase_installed(list, "nobody");
  set_installed(list, component("delta", 1));
  set_installed(list, component("gamma", 4));
  set_installed(list, component("beta", 5));
  erase_installed(list, "gamma");
  set_installed(list, component("delta", 6));
  set_installed(list, component("alpha", 7));
  const std::vector<std::string> expected = {"beta 5 500 base", "delta 6 600 base", "alpha 7 700 base"};
  EXPECT_EQ(expected, lines_of(list));

  write_installed(path, list);
  EXPECT_EQ(expected, lines_of(read_installed(path)));
}

}  // namespace
