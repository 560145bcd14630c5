#include "program/lua-heap.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lauxlib.h"
#include "lua.h"
#include "program/scripting.hpp"

namespace {

struct live_block_t {
  unsigned char* data;
  size_t size;
  unsigned char fill;
};

bool holds(const live_block_t& b) {
  for (size_t i = 0; i < b.size; ++i) {
    if (b.data[i] != b.fill) return false;
  }
  return true;
}

void fill(live_block_t& b, unsigned char value) {
  b.fill = value;
  std::memset(b.data, value, b.size);
}

// Sizes around the edges that matter: a class's bounds, the last small
// size and the first large one.
size_t pick_size(std::mt19937& random) {
  static const size_t edges[] = {1, 15, 16, 17, 31, 32, 33, 255, 256, 257, 511, 512, 513, 1000, 4096, 70000};
  if (random() % 2 == 0) return edges[random() % (sizeof edges / sizeof edges[0])];
  return 1 + random() % 2048;
}

// Allocations, resizes in every direction and frees in random order, as the
// interpreter makes them: every live block keeps its bytes, is aligned, and
// shares no byte with another (each holds its own fill, rewritten after
// every step).
TEST(LuaHeap, BlocksKeepTheirBytesThroughEveryKindOfResize) {
  lua_heap_t heap;
  std::mt19937 random(20261217);
  std::vector<live_block_t> live;
  unsigned char next_fill = 1;
  for (int step = 0; step < 20000; ++step) {
    const unsigned action = random() % 3;
    if (action == 0 || live.empty()) {
      const size_t size = pick_size(random);
      // For a new block the old size names the kind of object.
      void* p = lua_heap_t::alloc(&heap, nullptr, LUA_TSTRING, size);
      ASSERT_NE(p, nullptr);
      live_block_t b{static_cast<unsigned char*>(p), size, 0};
      fill(b, next_fill++);
      live.push_back(b);
    } else if (action == 1) {
      live_block_t& b = live[random() % live.size()];
      const size_t size = pick_size(random);
      void* p = lua_heap_t::alloc(&heap, b.data, b.size, size);
      ASSERT_NE(p, nullptr);
      b.data = static_cast<unsigned char*>(p);
      const size_t kept = std::min(b.size, size);
      for (size_t i = 0; i < kept; ++i) ASSERT_EQ(b.data[i], b.fill) << "step " << step << ", byte " << i;
      b.size = size;
      fill(b, next_fill++);
    } else {
      const size_t at = random() % live.size();
      EXPECT_EQ(lua_heap_t::alloc(&heap, live[at].data, live[at].size, 0), nullptr);
      live[at] = live.back();
      live.pop_back();
    }
    if (next_fill == 0) next_fill = 1;
    if (step % 500 == 0) {
      for (const live_block_t& b : live) {
        ASSERT_TRUE(holds(b)) << "step " << step << ": a block of " << b.size << " bytes was overwritten";
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b.data) % lua_heap_t::k_align, 0u);
      }
    }
  }
  for (const live_block_t& b : live) {
    ASSERT_TRUE(holds(b));
    lua_heap_t::alloc(&heap, b.data, b.size, 0);
  }
}

TEST(LuaHeap, FreedSmallBlocksAreTakenAgain) {
  lua_heap_t heap;
  void* first = lua_heap_t::alloc(&heap, nullptr, 0, 40);
  lua_heap_t::alloc(&heap, first, 40, 0);
  // 33 to 48 bytes share a class.
  EXPECT_EQ(lua_heap_t::alloc(&heap, nullptr, 0, 33), first);
  // A resize within the class keeps the block where it is.
  EXPECT_EQ(lua_heap_t::alloc(&heap, first, 33, 48), first);
  lua_heap_t::alloc(&heap, first, 48, 0);
}

// A state on its own heap runs a script that makes and drops many objects
// of every size, long strings and tables that grow and shrink, with the
// collector running throughout.
TEST(LuaHeap, AStateOnItsOwnHeapRunsAndCollects) {
  lua_vm_t vm;
  ASSERT_NE(vm.state(), nullptr);
  vm.open_libraries();
  const std::string script = R"(
    local kept, total = {}, 0
    for round = 1, 30 do
      local t = {}
      for i = 1, 2000 do t[i] = string.rep("x", (i * 7 + round) % 700) .. i end
      for i = 1, 2000, 3 do t[i] = nil end
      local names = {}
      for k, v in pairs(t) do names[#names + 1] = v end
      table.sort(names)
      kept[round % 5] = names
      total = total + #names
      collectgarbage("step")
    end
    collectgarbage("collect")
    result = total .. ":" .. #kept[0] .. ":" .. string.rep("ab", 40000):len()
  )";
  vm.run_buffer(script.data(), script.size(), "=heap");
  lua_getglobal(vm.state(), "result");
  ASSERT_EQ(lua_type(vm.state(), -1), LUA_TSTRING);
  EXPECT_STREQ(lua_tostring(vm.state(), -1), "39990:1333:80000");
  lua_pop(vm.state(), 1);
}

}  // namespace
