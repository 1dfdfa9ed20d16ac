// The simulated notebook: its devices on the port bus, the virtual clock,
// screen, BIOS key queue, heap and trace, booted from a machine description.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/heap.h"
#include "sim/kbc.h"
#include "sim/keys.h"
#include "sim/machine.h"
#include "sim/main_ec.h"
#include "sim/pci.h"
#include "sim/pic.h"
#include "sim/screen.h"
#include "sim/second_ec.h"
#include "sim/trace.h"

namespace sim {

class Notebook {
public:
    // A key wanted by the BIOS when the queue is empty: a character, or -1
    // when no key will come.
    using KeySource = std::function<int()>;

    Notebook(const Machine& machine, std::vector<uint8_t> flash);

    Clock clock;
    Trace trace{clock};
    Screen screen;
    Heap heap;

    // The BIOS keyboard handler runs first: what it took is gone before the program looks.
    uint8_t In(uint16_t port)
    {
        ServeKeyboardIrq();
        return bus_.In(port);
    }
    // Up to `reads` reads of a port that answer `value`, at once (see
    // Bus::InSame), where the keyboard handler can have nothing to take
    // between them; how many were made.
    uint32_t InSame(uint16_t port, uint8_t value, uint32_t reads, uint64_t beforeUs = UINT64_MAX)
    {
        ServeKeyboardIrq();
        if (!(picMaster_.Mask() & kIrq1) && !kbc_.OutputEmpty()) return 0;
        return bus_.InSame(port, value, reads, beforeUs);
    }
    void Out(uint16_t port, uint8_t value)
    {
        ServeKeyboardIrq();
        bus_.Out(port, value);
    }
    void OutW(uint16_t port, uint16_t value)
    {
        ServeKeyboardIrq();
        bus_.OutW(port, value);
    }
    void OutD(uint16_t port, uint32_t value)
    {
        ServeKeyboardIrq();
        bus_.OutD(port, value);
    }
    // Some device answers the port.
    bool Maps(uint16_t port) const { return bus_.Maps(port); }
    // For tests: the next `reads` reads of the port show `bits` set.
    void HoldBits(uint16_t port, uint8_t bits, uint32_t reads) { bus_.HoldBits(port, bits, reads); }

    void Delay(uint16_t ms)
    {
        trace.Delay(ms);
        clock.Advance(static_cast<uint64_t>(ms) * 1000);
    }

    // INT 16h function 0: a key from the BIOS buffer, else the next of `keys`
    // (typed now, as the program waits), else one from the key source. Throws
    // Hang where the real machine would wait for ever.
    uint8_t ReadKey();
    // INT 16h function 1: the scan code of the key waiting in the BIOS
    // buffer, left there; -1 when the buffer is empty.
    int PeekKey();
    void SetKeySource(KeySource source) { keySource_ = std::move(source); }
    // Characters typed outside before the program looks (on a terminal): they
    // join the BIOS buffer whenever it is looked at.
    using TypeAheadSource = std::function<std::string()>;
    void SetTypeAheadSource(TypeAheadSource source) { typeAheadSource_ = std::move(source); }
    void SetCursorShape(uint8_t start, uint8_t end);
    std::array<uint8_t, 2> CursorShape() const { return cursorShape_; }

    // The state to save: the machine description with each device's state
    // as it stands (after an image the second EC verified, its project and
    // version are what the new firmware reports: see AdoptFirmware).
    Machine Snapshot() const;
    std::vector<uint8_t>& Flash() { return flash_; }

    Pic& PicMaster() { return picMaster_; }
    Pic& PicSlave() { return picSlave_; }
    MainEc& MainEcDevice() { return mainEc_; }
    SecondEc& SecondEcDevice() { return secondEc_; }
    Kbc& KbcDevice() { return kbc_; }
    PciConfig& Pci() { return pci_; }

private:
    static constexpr uint8_t kIrq1 = 0x02;  // keyboard, in the master mask

    // The BIOS's IRQ1 handler: while IRQ1 is open at the master controller it
    // takes each byte the controller offers from the keyboard. It runs before
    // every port access, and almost always the controller has nothing on its
    // way: that is seen here, without a call.
    void ServeKeyboardIrq()
    {
        if (!kbc_.OutputEmpty()) TakeKeyboardBytes();
    }
    void TakeKeyboardBytes();

    Machine machine_;
    std::vector<uint8_t> flash_;
    KeyQueue keys_;
    std::string biosKeys_;  // the BIOS buffer, oldest first: characters of keys with a scan code
    KeySource keySource_;
    TypeAheadSource typeAheadSource_;
    std::array<uint8_t, 2> cursorShape_;
    Pic picMaster_;
    Pic picSlave_;
    MainEc mainEc_;
    SecondEc secondEc_;
    Kbc kbc_;
    PciConfig pci_;
    Bus bus_;
};

}  // namespace sim
