/*
 * Hands out 16-byte paragraphs of a caller's memory as a DOS-style chain of blocks, each with its
 * header in the paragraph before it. Operations find blocks through Walk, which rereads the
 * headers, checks them and merges neighbouring free blocks on the way. Callers name a block by the
 * segment after its header. Blocks from Allocate are also listed in counted_ and held against the
 * optional heap limit; those from AllocateUncounted are not.
 */
#include "dosrun/arena.h"

#include <algorithm>
#include <cstring>

namespace dosrun {

namespace {

uint32_t Linear(uint16_t seg)
{
    return static_cast<uint32_t>(seg) << 4;
}

}  // namespace

Arena::Arena(uint8_t* mem, uint16_t firstMcb, uint16_t end) : mem_(mem), first_(firstMcb), end_(end)
{
    // One free block fills the arena; end is exclusive and the header takes one paragraph. From
    // 0x1000 to 0x9000 the size is 0x7FFF.
    Write(Mcb{firstMcb, 'Z', 0, static_cast<uint16_t>(end - firstMcb - 1)});
}

Arena::Mcb Arena::Read(uint16_t seg) const
{
    const uint8_t* p = mem_ + Linear(seg);
    Mcb m;
    m.seg = seg;
    m.kind = p[0];
    m.owner = static_cast<uint16_t>(p[1] | p[2] << 8);
    m.size = static_cast<uint16_t>(p[3] | p[4] << 8);
    return m;
}

void Arena::Write(const Mcb& m)
{
    uint8_t* p = mem_ + Linear(m.seg);
    p[0] = m.kind;
    p[1] = static_cast<uint8_t>(m.owner);
    p[2] = static_cast<uint8_t>(m.owner >> 8);
    p[3] = static_cast<uint8_t>(m.size);
    p[4] = static_cast<uint8_t>(m.size >> 8);
}

// 'M' means another header follows at seg + 1 + size, 'Z' ends the chain. visit sees a block after
// merging and returns true to stop; kNone comes back even if it never did, so callers that must
// know keep a found flag.
template <typename Visit>
MemError Arena::Walk(Visit visit)
{
    uint32_t seg = first_;
    for (;;) {
        Mcb m = Read(static_cast<uint16_t>(seg));
        if ((m.kind != 'M' && m.kind != 'Z') || seg + 1 + m.size > end_) return MemError::kChainBroken;
        while (m.owner == 0 && m.kind == 'M') {
            Mcb next = Read(static_cast<uint16_t>(seg + 1 + m.size));
            if ((next.kind != 'M' && next.kind != 'Z') || next.seg + 1u + next.size > end_) return MemError::kChainBroken;
            if (next.owner != 0) break;
            m.size = static_cast<uint16_t>(m.size + 1 + next.size);
            m.kind = next.kind;
            Write(m);
        }
        if (visit(m)) return MemError::kNone;
        if (m.kind == 'Z') return MemError::kNone;
        seg += 1 + m.size;
    }
}

void Arena::Split(Mcb& m, uint16_t paras)
{
    if (m.size <= paras) return;
    // The rest takes over the old kind, so a last block stays last. Cutting 10 paragraphs to 4
    // leaves 10 - 4 - 1 = 5; cutting to 9 leaves a bare header of size 0.
    Mcb rest{static_cast<uint16_t>(m.seg + 1 + paras), m.kind, 0, static_cast<uint16_t>(m.size - paras - 1)};
    Write(rest);
    m.kind = 'M';
    m.size = paras;
    Write(m);
}

uint32_t Arena::HeapBytesInUse()
{
    uint32_t bytes = 0;
    for (uint16_t seg : counted_) bytes += static_cast<uint32_t>(Read(static_cast<uint16_t>(seg - 1)).size) * 16;
    return bytes;
}

uint32_t Arena::HeapParasLeft()
{
    if (!heapLimit_) return 0xFFFF;
    uint32_t used = HeapBytesInUse();
    return used >= *heapLimit_ ? 0 : (*heapLimit_ - used) / 16;
}

MemError Arena::AllocateIn(uint16_t paras, uint16_t owner, bool counted, uint16_t* seg, uint16_t* largest)
{
    uint16_t best = 0;
    bool found = false;
    Mcb chosen{};
    MemError e = Walk([&](const Mcb& m) {
        if (m.owner != 0) return false;
        best = std::max(best, m.size);
        if (m.size >= paras) {
            chosen = m;
            found = true;
            return true;
        }
        return false;
    });
    if (e != MemError::kNone) return e;
    uint32_t allowed = counted ? HeapParasLeft() : 0xFFFF;
    // A block that fits can still be refused by the heap limit; *largest is then capped at what
    // the limit allows.
    if (!found || paras > allowed) {
        if (found) {
            // The search stopped at the first fit; the largest block is wanted.
            Walk([&](const Mcb& m) {
                if (m.owner == 0) best = std::max(best, m.size);
                return false;
            });
        }
        *largest = static_cast<uint16_t>(std::min<uint32_t>(best, allowed));
        return MemError::kNoMemory;
    }
    Split(chosen, paras);
    chosen.owner = owner;
    Write(chosen);
    *seg = static_cast<uint16_t>(chosen.seg + 1);
    if (counted) counted_.insert(*seg);
    return MemError::kNone;
}

MemError Arena::Allocate(uint16_t paras, uint16_t owner, uint16_t* seg, uint16_t* largest)
{
    return AllocateIn(paras, owner, true, seg, largest);
}

MemError Arena::AllocateUncounted(uint16_t paras, uint16_t owner, uint16_t* seg, uint16_t* largest)
{
    return AllocateIn(paras, owner, false, seg, largest);
}

MemError Arena::Free(uint16_t seg)
{
    bool found = false;
    MemError e = Walk([&](Mcb& m) {
        if (m.seg + 1 != seg) return false;
        found = true;
        // Merging with free neighbours is left to the next Walk.
        m.owner = 0;
        Write(m);
        return true;
    });
    if (e != MemError::kNone) return e;
    if (!found) return MemError::kBadBlock;
    counted_.erase(seg);
    return MemError::kNone;
}

MemError Arena::Resize(uint16_t seg, uint16_t paras, uint16_t* largest)
{
    bool found = false;
    Mcb block{};
    MemError e = Walk([&](const Mcb& m) {
        if (m.seg + 1 != seg) return false;
        found = true;
        block = m;
        return true;
    });
    if (e != MemError::kNone) return e;
    if (!found || block.owner == 0) return MemError::kBadBlock;

    // The most the block can have: itself and the free blocks after it.
    uint32_t most = block.size;
    Mcb grown = block;
    // grown is a trial copy: no header changes until the request is known to fit. 10 paragraphs
    // followed by 20 free ones give 10 + 1 + 20 = 31.
    while (grown.kind == 'M') {
        Mcb next = Read(static_cast<uint16_t>(grown.seg + 1 + grown.size));
        if ((next.kind != 'M' && next.kind != 'Z') || next.seg + 1u + next.size > end_) return MemError::kChainBroken;
        if (next.owner != 0) break;
        most += 1 + next.size;
        grown.size = static_cast<uint16_t>(grown.size + 1 + next.size);
        grown.kind = next.kind;
    }
    uint32_t allowed = 0xFFFF;
    // The block's own size is already in the heap use, so it is added back; shrinking thus passes
    // even with the limit used up.
    if (counted_.count(seg)) allowed = block.size + HeapParasLeft();
    uint32_t limit = std::min(most, allowed);
    if (paras > limit) {
        *largest = static_cast<uint16_t>(limit);
        return MemError::kNoMemory;
    }
    if (paras > block.size) {
        // Takes all the free room, then Split gives back the excess: 31 cut to 15 leaves 15 free.
        block = grown;
        Write(block);
    }
    Split(block, paras);
    return MemError::kNone;
}

// Empty when no block starts at seg or the chain breaks before it.
std::optional<uint16_t> Arena::SizeOf(uint16_t seg)
{
    std::optional<uint16_t> size;
    Walk([&](const Mcb& m) {
        if (m.seg + 1 != seg) return false;
        size = m.size;
        return true;
    });
    return size;
}

}  // namespace dosrun
