// The port bus: the machine's one map from I/O port to device.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/kbc.h"
#include "sim/main_ec.h"
#include "sim/pci.h"
#include "sim/pic.h"
#include "sim/second_ec.h"
#include "sim/trace.h"

namespace sim {

struct PortMap {
    Pic* picMaster;     // 0x20-0x21
    Pic* picSlave;      // 0xA0-0xA1
    Kbc* kbc;           // 0x60, 0x64
    MainEc* mainEc;     // 0x62, 0x66
    SecondEc* secondEc; // 0x68, 0x6C
    PciConfig* pci;     // 0xCF8-0xCFF
    // Everything else is unmapped: reads float high, writes go nowhere.
};

class Bus {
public:
    // Every port access costs this much notebook time.
    static constexpr uint64_t kAccessUs = 1;

    Bus(Clock& clock, Trace& trace, const PortMap& map) : clock_(clock), trace_(trace), map_(map) {}

    uint8_t In(uint16_t port)
    {
        clock_.Advance(kAccessUs);
        uint8_t value = Read(port);
        trace_.In(port, value);
        return value;
    }

    void Out(uint16_t port, uint8_t value)
    {
        clock_.Advance(kAccessUs);
        clock_.MarkProgress();
        trace_.Out(Trace::Kind::Out, port, value);
        Write(port, value);
    }

    void OutW(uint16_t port, uint16_t value)
    {
        clock_.Advance(kAccessUs);
        clock_.MarkProgress();
        trace_.Out(Trace::Kind::OutW, port, value);
        if (IsPci(port)) {
            map_.pci->WriteWord(static_cast<uint16_t>(port - 0xCF8), value);
        } else {
            Write(port, static_cast<uint8_t>(value));
            Write(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
        }
    }

    void OutD(uint16_t port, uint32_t value)
    {
        clock_.Advance(kAccessUs);
        clock_.MarkProgress();
        trace_.Out(Trace::Kind::OutD, port, value);
        if (IsPci(port)) {
            map_.pci->WriteDword(static_cast<uint16_t>(port - 0xCF8), value);
        } else {
            for (int i = 0; i < 4; i++) Write(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
        }
    }

private:
    static bool IsPci(uint16_t port) { return port >= 0xCF8 && port <= 0xCFF; }

    uint8_t Read(uint16_t port)
    {
        switch (port) {
        case 0x20: case 0x21: return map_.picMaster->Read(port - 0x20);
        case 0xA0: case 0xA1: return map_.picSlave->Read(port - 0xA0);
        case 0x60: case 0x64: return map_.kbc->Read(port - 0x60);
        case 0x62: case 0x66: return map_.mainEc->Read(port - 0x62);
        case 0x68: case 0x6C: return map_.secondEc->Read(port - 0x68);
        default:
            if (IsPci(port)) return map_.pci->Read(static_cast<uint16_t>(port - 0xCF8));
            return 0xFF;
        }
    }

    void Write(uint16_t port, uint8_t value)
    {
        switch (port) {
        case 0x20: case 0x21: map_.picMaster->Write(port - 0x20, value); break;
        case 0xA0: case 0xA1: map_.picSlave->Write(port - 0xA0, value); break;
        case 0x60: case 0x64: map_.kbc->Write(port - 0x60, value); break;
        case 0x62: case 0x66: map_.mainEc->Write(port - 0x62, value); break;
        case 0x68: case 0x6C: map_.secondEc->Write(port - 0x68, value); break;
        default:
            if (IsPci(port)) map_.pci->Write(static_cast<uint16_t>(port - 0xCF8), value);
            break;
        }
    }

    Clock& clock_;
    Trace& trace_;
    PortMap map_;
};

}  // namespace sim
