#include "sim/notebook.h"

namespace sim {

Notebook::Notebook(const Machine& machine, std::vector<uint8_t> flash)
    : heap(machine.faults.heapLimit),
      machine_(machine),
      flash_(std::move(flash)),
      keys_(machine.keys),
      cursorShape_(machine.cursorShape),
      picMaster_(machine.picMaster),
      picSlave_(machine.picSlave),
      mainEc_(clock, machine.mainEc, machine.faults.mainEc, machine.faults.ecsAbsent),
      secondEc_(clock, flash_, machine.secondEc, machine.faults.secondEc, machine.faults.ecsAbsent),
      kbc_(clock, machine.kbc, machine.faults.kbc),
      pci_(machine.pci),
      // The machine's port map. Unmapped on purpose: the DMA, timer and
      // CMOS ports and everything else the programs never touch.
      bus_(clock, trace,
           {
               {0x20, 2, &picMaster_, 0},             // command, mask
               {0x60, 1, &kbc_, 0},                   // data
               {0x62, 1, &mainEc_, 0},                // data
               {0x64, 1, &kbc_, kStatusOffset},       // status and command
               {0x66, 1, &mainEc_, kStatusOffset},    // status and command
               {0x68, 1, &secondEc_, 0},              // data
               {0x6C, 1, &secondEc_, kStatusOffset},  // status and command
               {0xA0, 2, &picSlave_, 0},              // command, mask
               {0xCF8, 8, &pci_, 0},                  // address, data window
           })
{
    picMaster_.Attach("pic_master", &trace);
    picSlave_.Attach("pic_slave", &trace);
    kbc_.Attach("kbc", &trace);
    mainEc_.Attach("main_ec", &trace);
    secondEc_.Attach("second_ec", &trace);
    pci_.Attach("pci", &trace);
    flash_.resize(machine.flashSize, 0xFF);
    if (machine.screen) screen.Restore(*machine.screen);
    for (char c : machine.keysAhead) {
        if (ScanCodeOf(static_cast<uint8_t>(c)) != 0) biosKeys_.push_back(c);
    }
}

void Notebook::TakeKeyboardBytes()
{
    // Keys reach the BIOS buffer straight from `keys`; what the controller
    // offers is a reply, which the handler drops.
    while (!(picMaster_.Mask() & kIrq1) && kbc_.TakeKeyboardByte() >= 0) {
    }
}

int Notebook::PeekKey()
{
    ServeKeyboardIrq();
    if (typeAheadSource_) {
        for (char c : typeAheadSource_()) {
            if (ScanCodeOf(static_cast<uint8_t>(c)) != 0) biosKeys_.push_back(c);
        }
    }
    return biosKeys_.empty() ? -1 : ScanCodeOf(static_cast<uint8_t>(biosKeys_.front()));
}

uint8_t Notebook::ReadKey()
{
    // A key the BIOS holds comes at once, whatever the masks.
    if (int scan = PeekKey(); scan >= 0) {
        biosKeys_.erase(0, 1);
        trace.Key(static_cast<uint8_t>(scan));
        clock.MarkProgress();
        return static_cast<uint8_t>(scan);
    }
    if (picMaster_.Mask() & kIrq1) {
        throw Hang("a key is awaited while the keyboard interrupt (IRQ1) is masked; the real notebook would hang here");
    }
    const Kbc::State& k = kbc_.GetState();
    if (!k.keyboardScanning || !k.keyboardInterface) {
        throw Hang("a key is awaited while the keyboard is silenced; the real notebook would hang here");
    }
    for (;;) {
        int c;
        if (!keys_.Empty()) {
            c = keys_.Take();
        } else {
            c = keySource_ ? keySource_() : -1;
            if (c < 0) throw Hang("a key is awaited and no key will come; the real notebook would hang here");
        }
        uint8_t scan = ScanCodeOf(static_cast<uint8_t>(c));
        if (scan == 0) continue;  // no such key on the keyboard
        trace.Key(scan);
        clock.MarkProgress();
        return scan;
    }
}

void Notebook::SetCursorShape(uint8_t start, uint8_t end)
{
    cursorShape_ = {start, end};
    trace.Cursor(start, end);
}

Machine Notebook::Snapshot() const
{
    Machine m = machine_;
    m.mainEc = mainEc_.GetState();
    m.secondEc = secondEc_.GetState();
    m.keys = keys_.Left();
    m.keysAhead = biosKeys_;
    m.picMaster = picMaster_.GetState();
    m.picSlave = picSlave_.GetState();
    m.kbc = kbc_.GetState();
    m.pci = pci_.GetState();
    m.cursorShape = cursorShape_;
    m.screen = screen.Image();
    return m;
}

}  // namespace sim
