#pragma once
// The program's heap, prepared for whole-card plans before any command runs.

namespace ovu::tool {

// A whole-card plan and its lowering allocate and free some hundreds of MB in many blocks, stage
// after stage. By default the C library hands large blocks back to the system when they are freed,
// so every stage touches fresh pages again, and each first touch of a 4 KiB page costs a fault.
// This keeps freed memory in the process for the next stage, serves every block from one heap, and
// asks the system for transparent huge pages over a large reserved stretch of that heap (address
// space only: pages are committed as they are touched), where the system offers them. Does
// nothing under the sanitizers, whose allocators are their own, or under a limit on address space.
void prepare_host_heap();

}  // namespace ovu::tool
