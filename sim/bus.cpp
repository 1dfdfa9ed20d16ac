/*
 * Builds the port-to-slot table that each access looks up, splits wide writes that a device
 * doesn't take whole, and keeps the bits a test forces onto reads.
 */
#include "sim/bus.h"

#include <stdexcept>

namespace sim {

Bus::Bus(Clock& clock, Trace& trace, std::initializer_list<PortMapping> map)
    : clock_(clock), trace_(trace)
{
    for (const PortMapping& m : map) {
        for (uint16_t i = 0; i < m.count; i++) {
            uint16_t port = static_cast<uint16_t>(m.port + i);
            if (index_[port] != kUnmapped) throw std::logic_error("port mapped twice");
            // A slot number must fit the table's one byte and 0 means unmapped, so at most 255
            // ports can be mapped.
            if (nSlots_ > 0xFF) throw std::logic_error("port map too large");
            index_[port] = static_cast<uint8_t>(nSlots_);
            slots_[nSlots_++] = Slot{m.device, static_cast<uint16_t>(m.offset + i), m.read};
        }
    }
}

void Bus::WriteWide(uint16_t port, uint32_t value, int bytes)
{
    const Slot& s = slots_[index_[port]];
    if (s.device && s.device->WriteWide(s.offset, value, bytes)) return;
    // Low byte first, each port looked up anew: 0x1234 to port p writes 0x34 to p, then 0x12 to
    // p+1.
    for (int i = 0; i < bytes; i++) Write(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

void Bus::HoldBits(uint16_t port, uint8_t bits, uint32_t reads)
{
    for (Hold& h : holds_) {
        if (h.port == port) {
            h.bits = bits;
            h.reads = reads;
            return;
        }
    }
    if (reads > 0) holds_.push_back(Hold{port, bits, reads});
}

uint8_t Bus::ApplyHolds(uint16_t port, uint8_t value)
{
    for (size_t i = 0; i < holds_.size(); i++) {
        Hold& h = holds_[i];
        if (h.port != port) continue;
        value |= h.bits;
        // Once no holds remain, InSame can batch reads again.
        if (--h.reads == 0) holds_.erase(holds_.begin() + static_cast<long>(i));
        break;
    }
    return value;
}

}  // namespace sim
