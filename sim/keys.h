// The BIOS keyboard queue: characters typed as US-keyboard keys.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Scan code of the key that types c (0 for none).
uint8_t ScanCodeOf(uint8_t c);

class KeyQueue {
public:
    explicit KeyQueue(std::string keys) : keys_(std::move(keys)) {}
    bool Empty() const { return pos_ >= keys_.size(); }
    uint8_t Take() { return static_cast<uint8_t>(keys_[pos_++]); }
    std::string Left() const { return keys_.substr(pos_); }

private:
    std::string keys_;
    size_t pos_ = 0;
};

}  // namespace sim
