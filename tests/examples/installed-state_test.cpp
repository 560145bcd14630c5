// The example host's record of what it installed: read, changed by name and
// written back, the order of the components kept.
#include <fstream>
#include <stdexcept>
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

// Each line stands alone: white space of any kind between fields, and a
// line that lacks a field or carries a number that is not plain decimal
// within 64 bits makes the whole file unreadable.
TEST(installed_state_test, lines_are_read_by_their_fields_and_malformed_ones_refused) {
  struct case_t {
    const char* text;
    const char* read;  // the only entry read, or null when refused
  };
  const case_t cases[] = {
      {"alpha\t1   100 base\r\n", "alpha 1 100 base"},
      {"alpha 1 100 base extra\n", "alpha 1 100 base"},
      {"alpha 18446744073709551615 0", "alpha 18446744073709551615 0 "},
      {"alpha 1\n", nullptr},
      {"   \n", nullptr},
      {"alpha x 100\n", nullptr},
      {"alpha -1 100\n", nullptr},
      {"alpha +1 100\n", nullptr},
      {"alpha 1 100abc\n", nullptr},
      {"alpha 18446744073709551616 100\n", nullptr},
  };
  test_support::temp_dir_t tmp;
  const std::string path = (tmp / "target.installed").string();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    if (c.read) {
      EXPECT_EQ(std::vector<std::string>{c.read}, lines_of(read_installed(path)));
    } else {
      EXPECT_THROW(read_installed(path), std::runtime_error);
    }
  }
}

}  // namespace
