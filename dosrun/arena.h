// DOS's conventional memory: a chain of memory control blocks (MCBs) kept in
// the emulated memory itself, as DOS keeps it, so that a program writing past
// the end of its block breaks the chain and DOS's answers show it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace dosrun {

// DOS error codes of the memory functions.
enum class MemError : uint16_t {
    kNone = 0,
    kChainBroken = 7,   // memory control blocks destroyed
    kNoMemory = 8,      // insufficient memory
    kBadBlock = 9,      // invalid memory block address
};

class Arena {
public:
    // mem is the machine's memory from linear address 0; the chain runs from
    // the MCB at segment firstMcb to the segment end (exclusive). The whole
    // span starts as one free block.
    Arena(uint8_t* mem, uint16_t firstMcb, uint16_t end);

    // Bytes of memory that blocks from Allocate may hold at once (the
    // notebook's heap_limit); blocks given out otherwise do not count.
    void SetHeapLimit(std::optional<uint32_t> bytes) { heapLimit_ = bytes; }

    // INT 21h AH=48h. On kNoMemory, *largest is the largest block that could
    // have been had.
    MemError Allocate(uint16_t paras, uint16_t owner, uint16_t* seg, uint16_t* largest);
    // The same, for DOS's own blocks (environment, program), outside the limit.
    MemError AllocateUncounted(uint16_t paras, uint16_t owner, uint16_t* seg, uint16_t* largest);
    // INT 21h AH=49h.
    MemError Free(uint16_t seg);
    // INT 21h AH=4Ah. On kNoMemory, *largest is the most the block can have.
    MemError Resize(uint16_t seg, uint16_t paras, uint16_t* largest);

    // The block's size in paragraphs, or nothing when seg starts no block.
    std::optional<uint16_t> SizeOf(uint16_t seg);
    uint32_t HeapBytesInUse();

private:
    struct Mcb {
        uint16_t seg;  // of the MCB itself; the block starts one paragraph on
        uint8_t kind;  // 'M', or 'Z' for the last
        uint16_t owner;
        uint16_t size;
    };

    Mcb Read(uint16_t seg) const;
    void Write(const Mcb& m);
    // Walks the chain, joining neighbouring free blocks as DOS does. Calls
    // visit on each block until it returns true; returns kChainBroken for a
    // broken chain.
    template <typename Visit>
    MemError Walk(Visit visit);
    // Splits m so that it keeps paras and the rest becomes a free block.
    void Split(Mcb& m, uint16_t paras);
    MemError AllocateIn(uint16_t paras, uint16_t owner, bool counted, uint16_t* seg, uint16_t* largest);
    // What the heap limit still allows, in paragraphs.
    uint32_t HeapParasLeft();

    uint8_t* mem_;
    uint16_t first_;
    uint16_t end_;
    std::optional<uint32_t> heapLimit_;
    std::set<uint16_t> counted_;  // blocks from Allocate
};

}  // namespace dosrun
