/*
 * Hands out blocks by handle, an index into blocks_: a slot with null data is free, and the lowest
 * free one is reused first, so a stale handle can come to name a new block.
 */
#include "sim/heap.h"

namespace sim {

uint16_t Heap::Alloc(uint32_t bytes)
{
    if (bytes == 0 || bytes > kMaxBlock) return 0;
    if (limit_ && inUse_ + bytes > *limit_) return 0;
    size_t handle = 1;
    while (handle < blocks_.size() && blocks_[handle].data) handle++;
    // Handles are 16 bits wide, so this refuses before the table grows past 65,535.
    if (handle > 0xFFFF) return 0;
    if (handle == blocks_.size()) blocks_.emplace_back();
    // Fresh memory holds whatever was there before; 0xCC makes reliance on it show.
    blocks_[handle].data = std::make_unique<uint8_t[]>(bytes);
    std::fill_n(blocks_[handle].data.get(), bytes, 0xCC);
    blocks_[handle].size = bytes;
    inUse_ += bytes;
    if (inUse_ > peak_) peak_ = inUse_;
    return static_cast<uint16_t>(handle);
}

void Heap::Free(uint16_t handle)
{
    // A repeated free stops here, before inUse_ is reduced again.
    if (handle == 0 || handle >= blocks_.size() || !blocks_[handle].data) return;
    inUse_ -= blocks_[handle].size;
    blocks_[handle].data.reset();
    blocks_[handle].size = 0;
}

uint32_t Heap::LiveBlocks() const
{
    uint32_t n = 0;
    for (const Block& b : blocks_) n += b.data ? 1 : 0;
    return n;
}

}  // namespace sim
