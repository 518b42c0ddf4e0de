#pragma once
// The program's heap, prepared for whole-card plans before any command runs.
#include <memory>
#include <type_traits>
#include <utility>

namespace ovu::tool {

// A whole-card plan and its lowering allocate and free some hundreds of MB in many blocks, stage
// after stage. By default the C library hands large blocks back to the system when they are freed,
// so every stage touches fresh pages again, and each first touch of a 4 KiB page costs a fault.
// This keeps freed memory in the process for the next stage, serves every block from one heap, and
// asks the system for transparent huge pages over a large reserved stretch of that heap (address
// space only: pages are committed as they are touched), where the system offers them. Does
// nothing under the sanitizers, whose allocators are their own, or under a limit on address space.
void prepare_host_heap();

// True once `prepare_host_heap` has set the heap up (never under the sanitizers).
[[nodiscard]] bool host_heap_prepared();

// Where the program's own heap is in use, moves `value` into storage that lives until the process
// ends and is never freed: a whole-card plan and its programs are millions of blocks, freeing them
// one by one took a tenth of a run, and the system takes the whole heap back at exit at once.
// Elsewhere (under the sanitizers, whose leak checks want every block freed) `value` is left to
// its owner.
template <class T>
void keep_until_exit(T&& value);

// Holds `block` until the process ends; what `keep_until_exit` calls.
void hold_until_exit(std::shared_ptr<void> block);

template <class T>
void keep_until_exit(T&& value) {
  if (host_heap_prepared()) hold_until_exit(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

}  // namespace ovu::tool
