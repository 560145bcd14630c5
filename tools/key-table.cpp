// Writes, as a C++ header on standard output, the table of point sums for
// the built-in public key that signature checks use, so that a process
// does not make it at its first check.
//
//   vtupd-key-table > sign-key-table.hpp
#include <cinttypes>
#include <cstdio>
#include <initializer_list>

#include "common/gost-curve.hpp"

namespace {

void print_words(const uint32_t (&words)[8]) {
  std::printf("{");
  for (int i = 0; i < 8; ++i) std::printf("0x%08" PRIX32 "u%s", words[i], i < 7 ? ", " : "");
  std::printf("}");
}

}  // namespace

int main() {
  gost_point_table_t table;
  gost_precompute_table(g_sign_public_key.x, g_sign_public_key.y, &table);
  std::printf("// Made by vtupd-key-table from the built-in public key; do not edit.\n#pragma once\n\n");
  std::printf("#include \"common/gost-curve.hpp\"\n\n");
  std::printf("constexpr gost_point_table_t k_built_in_key_table = {\n");
  for (const auto* rows : {&table.x, &table.y}) {
    std::printf("  {\n");
    for (int i = 0; i < GOST_TABLE_ENTRIES; ++i) {
      std::printf("    ");
      print_words((*rows)[i]);
      std::printf(",\n");
    }
    std::printf("  },\n");
  }
  std::printf("  {");
  for (int i = 0; i < GOST_TABLE_ENTRIES; ++i) {
    std::printf("%" PRIu32 "u%s", table.flags[i], i + 1 < GOST_TABLE_ENTRIES ? ", " : "");
  }
  std::printf("},\n};\n");
  return std::ferror(stdout) ? 1 : 0;
}
