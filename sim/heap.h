// The program's heap: blocks of up to 65,535 bytes within a budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class Heap {
public:
    static constexpr uint32_t kMaxBlock = 65535;

    explicit Heap(std::optional<uint32_t> limit = std::nullopt) : limit_(limit) {}

    // 0 when the request cannot be met.
    uint16_t Alloc(uint32_t bytes);
    void Free(uint16_t handle);
    // The block's bytes, or nullptr for a handle that is not live.
    uint8_t* Data(uint16_t handle)
    {
        return handle < blocks_.size() && blocks_[handle].data ? blocks_[handle].data.get() : nullptr;
    }
    uint32_t Size(uint16_t handle) const { return handle < blocks_.size() ? blocks_[handle].size : 0; }

    uint32_t InUse() const { return inUse_; }
    uint32_t Peak() const { return peak_; }
    uint32_t LiveBlocks() const;

private:
    struct Block {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
    };
    std::optional<uint32_t> limit_;
    std::vector<Block> blocks_ = std::vector<Block>(1);  // handle 0 is never given out
    uint32_t inUse_ = 0;
    uint32_t peak_ = 0;
};

}  // namespace sim
