// The memory of one interpreter state.
//
// A script state holds many small objects (strings, table heads, closures,
// upvalues) and a host makes, fills and closes one state per component: with
// the C library's allocator, making and freeing them took more time than
// the script. Here a block of up to k_max_small bytes comes from chunks of
// the heap's own, in classes k_align bytes apart, each class with a free
// list; a larger block comes from malloc. The interpreter passes the size of
// every block it resizes or frees, so no block carries a header. The chunks
// go back when the heap is destroyed, after its state is closed.
//
// A freed small block stays in its class for the state's later blocks of
// that class; it is not given back before the state is closed.
#pragma once

#include <cstddef>

class lua_heap_t {
 public:
  lua_heap_t() = default;
  // Frees the chunks: the state on this heap must be closed first.
  ~lua_heap_t();
  lua_heap_t(const lua_heap_t&) = delete;
  lua_heap_t& operator=(const lua_heap_t&) = delete;

  // The state's allocation function (lua_Alloc), with the heap as its user
  // data. Never throws: a failed allocation returns null, and a block that
  // shrinks is never refused.
  static void* alloc(void* heap, void* block, size_t old_size, size_t new_size);

  static constexpr size_t k_align = 16;
  static constexpr size_t k_max_small = 512;

 private:
  static constexpr size_t k_classes = k_max_small / k_align;
  static constexpr size_t k_chunk_size = 64 * 1024;

  struct free_block_t {
    free_block_t* next;
  };
  // The first bytes of every chunk link it to the chunk taken before it.
  struct chunk_head_t {
    chunk_head_t* previous;
  };

  // size 1 to k_max_small.
  static size_t class_of(size_t size) { return (size - 1) / k_align; }
  // A small block, or null when no chunk can be had.
  void* take(size_t size);
  void give(void* block, size_t size);
  void* resize(void* block, size_t old_size, size_t new_size);

  free_block_t* free_[k_classes] = {};
  char* next_ = nullptr;
  char* end_ = nullptr;
  chunk_head_t* chunks_ = nullptr;
};
