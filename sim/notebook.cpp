#include "sim/notebook.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

SecondEc::Faults SecondEcFaults(const Faults& f)
{
    SecondEc::Faults s;
    s.silent = f.secondEcSilent;
    s.stuck = f.secondEcStuck;
    s.absent = f.ecsAbsent;
    s.badAttempts = f.badAttempts;
    s.stallAttempts = f.stallAttempts;
    s.stallAtByte = f.stallAtByte;
    return s;
}

Kbc::State KbcState(const Machine& m)
{
    return Kbc::State{m.keyboardScanning, m.mouseReporting, m.keyboardInterface};
}

Kbc::Faults KbcFaults(const Faults& f)
{
    return Kbc::Faults{f.keyboardSilent, f.mouseSilent, f.kbcStuck};
}

// A tag's text, or false when the flash holds no such tag.
bool FindTag(const std::vector<uint8_t>& flash, const char* tag, size_t bound, std::string* text)
{
    constexpr size_t kScanBytes = 65535;
    size_t n = std::min(flash.size(), kScanBytes);
    bool found = false;
    for (size_t p = 0; p + 4 <= n; p++) {
        if (std::memcmp(&flash[p], tag, 4) != 0) continue;
        found = true;
        text->clear();
        for (size_t k = p + 4; k < n && text->size() < bound && flash[k] != '$' && flash[k] != 0; k++) {
            *text += static_cast<char>(flash[k]);
        }
    }
    return found;
}

}  // namespace

void AdoptFirmware(const std::vector<uint8_t>& flash, Machine& m)
{
    std::string text;
    if (FindTag(flash, "PRJ:", 16, &text)) m.project = text;
    if (FindTag(flash, "VER:", 30, &text) && text.compare(0, 2, "1.") == 0) m.version = text.substr(2);
}

Notebook::Notebook(const Machine& machine, std::vector<uint8_t> flash)
    : heap(machine.faults.heapLimit),
      machine_(machine),
      flash_(std::move(flash)),
      keys_(machine.keys),
      cursorShape_(machine.cursorShape),
      picMaster_(machine.picMasterMask),
      picSlave_(machine.picSlaveMask),
      mainEc_(clock, machine.faults.mainEcSilent, machine.faults.ecsAbsent),
      secondEc_(clock, flash_, SecondEcFaults(machine.faults)),
      kbc_(clock, KbcState(machine), KbcFaults(machine.faults)),
      pci_(machine.lpcBridge),
      // The machine's port map. Unmapped on purpose: the DMA, timer and
      // CMOS ports and everything else the programs never touch.
      bus_(clock, trace,
           {
               {0x20, 2, &picMaster_, 0},  // command, mask
               {0x60, 1, &kbc_, 0},        // data
               {0x62, 1, &mainEc_, 0},     // data
               {0x64, 1, &kbc_, 4},        // status and command
               {0x66, 1, &mainEc_, 4},     // status and command
               {0x68, 1, &secondEc_, 0},   // data
               {0x6C, 1, &secondEc_, 4},   // status and command
               {0xA0, 2, &picSlave_, 0},   // command, mask
               {0xCF8, 8, &pci_, 0},       // address, data window
           })
{
    picMaster_.Attach("pic_master", &trace);
    picSlave_.Attach("pic_slave", &trace);
    kbc_.Attach("kbc", &trace);
    mainEc_.Attach("main_ec", &trace);
    secondEc_.Attach("second_ec", &trace);
    pci_.Attach("pci", &trace);
    flash_.resize(machine.flashSize, 0xFF);
    auto& ram = mainEc_.Ram();
    for (const auto& [addr, value] : machine.ecRam) ram[addr] = value;
    ram[MainEc::kAddrPower] = static_cast<uint8_t>((ram[MainEc::kAddrPower] & ~1u) | (machine.acAdapter ? 1 : 0));
    ram[MainEc::kAddrChipCode] = machine.chipCode;
    secondEc_.SetIdentity(machine.project, machine.version);
    secondEc_.SetFlashMode(machine.flashMode);
    if (machine.screen) screen.Restore(*machine.screen);
    for (char c : machine.keysAhead) {
        if (ScanCodeOf(static_cast<uint8_t>(c)) != 0) biosKeys_.push_back(c);
    }
}

void Notebook::ServeKeyboardIrq()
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
    m.keys = keys_.Left();
    m.keysAhead = biosKeys_;
    m.picMasterMask = picMaster_.Mask();
    m.picSlaveMask = picSlave_.Mask();
    const Kbc::State& k = kbc_.GetState();
    m.keyboardScanning = k.keyboardScanning;
    m.mouseReporting = k.mouseReporting;
    m.keyboardInterface = k.keyboardInterface;
    m.flashMode = secondEc_.FlashMode();
    m.lpcBridge = pci_.Lpc();
    m.cursorShape = cursorShape_;
    m.powerRequests = mainEc_.PowerRequests();
    m.screen = screen.Image();
    if (secondEc_.ImageVerified()) AdoptFirmware(flash_, m);
    // Writing the RAM back keeps what a program wrote with command 0x81.
    const auto& ram = mainEc_.Ram();
    m.acAdapter = ram[MainEc::kAddrPower] & 1;
    m.chipCode = ram[MainEc::kAddrChipCode];
    for (int a = 0; a < 256; a++) {
        if (a == MainEc::kAddrChipCode) continue;
        uint8_t expected = a == MainEc::kAddrPower ? static_cast<uint8_t>(ram[a] & 1) : 0;
        if (ram[a] != expected || m.ecRam.count(static_cast<uint8_t>(a))) m.ecRam[static_cast<uint8_t>(a)] = ram[a];
    }
    return m;
}

}  // namespace sim
