// The port bus. The machine gives it one table from I/O port to device and
// offset; a port the table leaves out is unmapped: it reads 0xFF (the bus
// floats high) and a write to it goes nowhere.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/trace.h"

namespace sim {

// `count` consecutive ports from `port` reach `device` at offsets from `offset` on.
struct PortMapping {
    // A read of the device as its own class has it: the flasher's polls go
    // straight to the handler, without the virtual call's two loads.
    using ReadFn = uint8_t (*)(Device*, uint16_t);

    template <class D>
    PortMapping(uint16_t port_, uint16_t count_, D* device_, uint16_t offset_)
        : port(port_), count(count_), device(device_), offset(offset_), read(&ReadAs<D>)
    {
    }

    uint16_t port;
    uint16_t count;
    Device* device;
    uint16_t offset;
    ReadFn read;

private:
    template <class D>
    static uint8_t ReadAs(Device* device, uint16_t offset)
    {
        if constexpr (std::is_abstract_v<D>) {
            return device->Read(offset);
        } else {
            return static_cast<D*>(device)->D::Read(offset);
        }
    }
};

class Bus {
public:
    // Every port access costs this much notebook time.
    static constexpr uint64_t kAccessUs = 1;
    static constexpr uint8_t kFloating = 0xFF;

    Bus(Clock& clock, Trace& trace, std::initializer_list<PortMapping> map);

    uint8_t In(uint16_t port)
    {
        clock_.Advance(kAccessUs);
        uint8_t value = Read(port);
        if (!holds_.empty()) value = ApplyHolds(port, value);
        trace_.In(port, value);
        return value;
    }

    // Reads of a port that answer `value` where nothing can change the
    // answer between them: the port floats high (nothing answers it), or its
    // device tells until when it keeps that answer (Device::SameUntilUs),
    // and nothing holds bits. Up to `reads` of them are made at once, as many
    // as answer so and as the clock allows before a hang (the next read is
    // then the one that hangs), and all of them made before beforeUs (the
    // caller's own bound, as the time of day's next change). Returns how
    // many were made: 0 when the next read must be made on its own.
    uint32_t InSame(uint16_t port, uint8_t value, uint32_t reads, uint64_t beforeUs = UINT64_MAX)
    {
        if (!holds_.empty()) return 0;
        const Slot& s = slots_[index_[port]];
        if (s.device == nullptr) {
            if (value != kFloating) return 0;
        } else {
            beforeUs = std::min(beforeUs, s.device->SameUntilUs(s.offset, value));
        }
        // The k-th read is made at now + k accesses, so before beforeUs.
        uint64_t now = clock_.NowUs();
        if (beforeUs <= now + kAccessUs) return 0;
        uint64_t allowed = std::min(clock_.UsBeforeCheck(), beforeUs - now - 1) / kAccessUs;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(reads, allowed));
        if (n == 0) return 0;
        clock_.Advance(kAccessUs);  // traced at the time of the first, as In does
        trace_.In(port, value, n);
        clock_.Advance(static_cast<uint64_t>(n - 1) * kAccessUs);
        return n;
    }

    void Out(uint16_t port, uint8_t value)
    {
        Wrote();
        trace_.Out(Trace::Kind::Out, port, value);
        Write(port, value);
    }

    void OutW(uint16_t port, uint16_t value)
    {
        Wrote();
        trace_.Out(Trace::Kind::OutW, port, value);
        WriteWide(port, value, 2);
    }

    void OutD(uint16_t port, uint32_t value)
    {
        Wrote();
        trace_.Out(Trace::Kind::OutD, port, value);
        WriteWide(port, value, 4);
    }

    // Some device answers the port (a write to it can reach one).
    bool Maps(uint16_t port) const { return slots_[index_[port]].device != nullptr; }

    // The next `reads` reads of `port` show `bits` set whatever the device
    // says, as a slow or stuck controller would: a test's way to make one
    // wait run to its bound.
    void HoldBits(uint16_t port, uint8_t bits, uint32_t reads);

private:
    static constexpr uint8_t kUnmapped = 0;
    struct Slot {
        Device* device;
        uint16_t offset;
        PortMapping::ReadFn read;
    };
    struct Hold {
        uint16_t port;
        uint8_t bits;
        uint32_t reads;
    };

    void Wrote()
    {
        clock_.Advance(kAccessUs);
        clock_.MarkProgress();
    }
    uint8_t Read(uint16_t port)
    {
        const Slot& s = slots_[index_[port]];
        return s.device ? s.read(s.device, s.offset) : kFloating;
    }
    void Write(uint16_t port, uint8_t value)
    {
        const Slot& s = slots_[index_[port]];
        if (s.device) s.device->Write(s.offset, value);
    }
    void WriteWide(uint16_t port, uint32_t value, int bytes);
    uint8_t ApplyHolds(uint16_t port, uint8_t value);

    Clock& clock_;
    Trace& trace_;
    // In the bus itself, not behind a pointer: every access looks up both.
    std::array<Slot, 0x100> slots_{};      // slot 0: unmapped
    size_t nSlots_ = 1;
    std::array<uint8_t, 0x10000> index_{}; // port -> slot
    std::vector<Hold> holds_;
};

}  // namespace sim
