#include "program/lua-heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(void*) <= lua_heap_t::k_align && alignof(std::max_align_t) <= lua_heap_t::k_align,
              "a small block must hold a free-list link and be aligned for any object");

lua_heap_t::~lua_heap_t() {
  while (chunks_ != nullptr) {
    chunk_head_t* previous = chunks_->previous;
    std::free(chunks_);
    chunks_ = previous;
  }
}

void* lua_heap_t::take(size_t size) {
  const size_t c = class_of(size);
  if (free_block_t* block = free_[c]) {
    free_[c] = block->next;
    return block;
  }
  const size_t bytes = (c + 1) * k_align;
  if (static_cast<size_t>(end_ - next_) < bytes) {
    // What is left of the last chunk is smaller than the block: it stays
    // unused.
    void* memory = std::malloc(k_chunk_size);
    if (memory == nullptr) return nullptr;
    chunk_head_t* chunk = static_cast<chunk_head_t*>(memory);
    chunk->previous = chunks_;
    chunks_ = chunk;
    next_ = static_cast<char*>(memory) + k_align;
    end_ = static_cast<char*>(memory) + k_chunk_size;
  }
  void* block = next_;
  next_ += bytes;
  return block;
}

void lua_heap_t::give(void* block, size_t size) {
  if (size > k_max_small) {
    std::free(block);
    return;
  }
  free_block_t* freed = static_cast<free_block_t*>(block);
  const size_t c = class_of(size);
  freed->next = free_[c];
  free_[c] = freed;
}

void* lua_heap_t::resize(void* block, size_t old_size, size_t new_size) {
  const bool was_small = old_size <= k_max_small;
  const bool small = new_size <= k_max_small;
  if (!was_small && !small) {
    void* moved = std::realloc(block, new_size);
    // The interpreter counts on a shrink never failing.
    return moved != nullptr || new_size > old_size ? moved : block;
  }
  if (was_small && small && class_of(old_size) == class_of(new_size)) return block;
  void* moved = small ? take(new_size) : std::malloc(new_size);
  if (moved == nullptr) {
    // A shrink keeps its block. A small one then sits in a smaller class
    // than it could, which costs only room; a large one that now counts as
    // small is never freed before the process ends: only when memory has
    // run out.
    return new_size < old_size ? block : nullptr;
  }
  std::memcpy(moved, block, std::min(old_size, new_size));
  give(block, old_size);
  return moved;
}

void* lua_heap_t::alloc(void* heap, void* block, size_t old_size, size_t new_size) {
  lua_heap_t& self = *static_cast<lua_heap_t*>(heap);
  if (new_size == 0) {
    if (block != nullptr) self.give(block, old_size);
    return nullptr;
  }
  // For a new block old_size is the kind of object, not a size.
  if (block == nullptr) return new_size <= k_max_small ? self.take(new_size) : std::malloc(new_size);
  return self.resize(block, old_size, new_size);
}
