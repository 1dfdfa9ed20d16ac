/*
 * Simulates a controller that answers text queries and erases, programs and reads back its own
 * flash. Bytes on the command port go through Command, which collects parameters for Execute;
 * image bytes on the data port go to Program, and ReadData hands out reply or flash bytes, all
 * steered by phase_. Nothing runs in the background: busyUntil_ and offerAt_ are compared with the
 * clock when a port is read. Program and ReadData also feed a record per unit, from which GetState
 * decides whether the flashed image's texts are reported.
 */
#include "sim/second_ec.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// A tag's text, or false when the flash holds no such tag.
bool FindTag(const std::vector<uint8_t>& flash, const char* tag, size_t bound, std::string* text)
{
    constexpr size_t kScanBytes = 65535;
    size_t n = std::min(flash.size(), kScanBytes);
    bool found = false;
    for (size_t p = 0; p + 4 <= n; p++) {
        // The scan goes on after a hit and refills the text, so a later tag replaces an earlier
        // one.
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

void AdoptFirmware(const std::vector<uint8_t>& flash, SecondEc::State& state)
{
    std::string text;
    if (FindTag(flash, "PRJ:", 16, &text)) state.project = text;
    // "VER:1.00.07$" yields "1.00.07" and is kept as "00.07".
    if (FindTag(flash, "VER:", 30, &text) && text.compare(0, 2, "1.") == 0) state.version = text.substr(2);
}

SecondEc::State SecondEc::GetState() const
{
    // Only the copy takes the new texts; queries in this run still answer from state_.
    State s = state_;
    if (ImageVerified()) AdoptFirmware(flash_, s);
    return s;
}

uint32_t SecondEc::paceDivisor_ = 1;

void SecondEc::SetPaceDivisor(uint32_t divisor)
{
    // Paced divides by this, so 0 must not get in.
    paceDivisor_ = divisor == 0 ? 1 : divisor;
}

uint8_t SecondEc::Status(uint64_t now)
{
    uint8_t status = faults_.stuck || now < busyUntil_ ? kStatusIbf : 0;
    if (Offering(now)) status |= kStatusObf;
    // Only time changes the bits until the next write or data read: IBF
    // clears at busyUntil_, OBF sets at offerAt_ when a byte is on its way.
    uint64_t until = UINT64_MAX;
    // With a byte taken at 100 us and a divisor of 1, polls up to 111 us can reuse the kept
    // status, and the one at 112 works it out again.
    if (!faults_.stuck && now < busyUntil_) until = busyUntil_;
    bool onItsWay = phase_ == Phase::Read || replyPos_ < reply_.size();
    if (!faults_.silent && now < offerAt_ && onItsWay) until = std::min(until, offerAt_);
    status_ = status;
    statusUntil_ = until;
    return status;
}

uint8_t SecondEc::ReadData()
{
    // Taking a byte moves offerAt_ or uses up the reply, so the kept status no longer holds.
    statusUntil_ = 0;
    if (absent_) return 0xFF;  // a floating bus: every status bit reads set
    uint64_t now = clock_.NowUs();
    if (faults_.silent) return 0xFF;  // nothing ever latched: the bus floats
    // When no byte is due, the last one is returned again and nothing advances.
    if (Offering(now)) {
        if (phase_ == Phase::Read) {
            // A read phase runs on past its unit until a command byte ends it; beyond the flash it
            // gives 0xFF.
            data_ = address_ < flash_.size() ? flash_[address_] : 0xFF;
            Offered(address_, data_);
            address_++;
            offerAt_ = now + Paced(kReadByteUs);
        } else {
            data_ = static_cast<uint8_t>(reply_[replyPos_++]);
            offerAt_ = now + Paced(kReplyByteUs);
        }
    }
    return data_;
}

void SecondEc::Write(uint16_t offset, uint8_t value)
{
    statusUntil_ = 0;
    if (faults_.stuck || absent_) return;
    uint64_t now = clock_.NowUs();
    // A byte pushed in while the EC is still at work does not cut that work short.
    busyUntil_ = std::max(busyUntil_, now + Paced(kTakeByteUs));
    if (offset == kStatusOffset) {
        // The byte acts at once, even during busy time, which shows only in IBF.
        Command(value);
    } else if (phase_ == Phase::Program || phase_ == Phase::Signature) {
        Program(value);
    }
    // Any other data byte is not expected and is dropped.
}

void SecondEc::Command(uint8_t value)
{
    // This comes first because a parameter may equal a command code: an address byte of 0x01 must
    // not start an erase.
    if (phase_ == Phase::Parameters) {
        params_[nParams_++] = value;
        if (nParams_ == wantParams_) Execute();
        return;
    }
    // A command byte ends whatever phase was running.
    phase_ = Phase::Command;
    // Offering tests only for unread reply bytes, so the rest of an old reply would still be
    // offered if it stayed.
    reply_.clear();
    replyPos_ = 0;
    command_ = value;
    nParams_ = 0;
    wantParams_ = 0;
    if (!state_.flashMode) {
        switch (value) {
        case kCmdProject:
            reply_ = state_.project + static_cast<char>(kReplyEnd);
            offerAt_ = clock_.NowUs() + Paced(kReplyByteUs);
            break;
        case kCmdVersion:
            reply_ = state_.version + static_cast<char>(kReplyEnd);
            offerAt_ = clock_.NowUs() + Paced(kReplyByteUs);
            break;
        case kCmdEnterFlash: state_.flashMode = true; break;
        default: Unmodelled(value); break;
        }
        return;
    }
    switch (value) {
    case kCmdErase:
    case kCmdProgram:
        wantParams_ = 4;
        phase_ = Phase::Parameters;
        break;
    case kCmdRead:
        wantParams_ = 1;
        phase_ = Phase::Parameters;
        break;
    case kCmdSignature:
        phase_ = Phase::Signature;
        // No parameters: the data bytes that follow go straight to flash from address 0, through
        // Program.
        address_ = 0;
        signatureLeft_ = kSignatureBytes;
        break;
    case kCmdLeaveFlash: state_.flashMode = false; break;
    default: Unmodelled(value); break;
    }
}

void SecondEc::Execute()
{
    // The address comes high byte first: D8 01 00 00 erases at 0x10000, which is unit 1.
    uint32_t address = static_cast<uint32_t>(params_[1]) << 16 | static_cast<uint32_t>(params_[2]) << 8 | params_[3];
    uint64_t now = clock_.NowUs();
    // Set before the opcode checks, so a refused opcode opens no data phase and later data bytes
    // are dropped.
    phase_ = Phase::Command;
    switch (command_) {
    case kCmdErase:
        if (params_[0] != kOpBlockErase) {
            Unmodelled(params_[0]);  // other erase sizes
            break;
        }
        // Rounds down to the block start, so 0x012345 erases from 0x010000. This needs kUnitBytes
        // to be a power of two.
        address &= ~(kUnitBytes - 1);
        for (uint32_t i = address; i < address + kUnitBytes && i < flash_.size(); i++) flash_[i] = 0xFF;
        if (address < flash_.size()) {
            // Touch must run before units_ and programmed_ are used, since the first call sizes
            // them.
            Touch(address / kUnitBytes);
            UnitRun& unit = units_[address / kUnitBytes];
            unit.written = 0;
            unit.verified = false;
            std::fill(programmed_.begin() + address, programmed_.begin() + std::min<size_t>(address + kUnitBytes, flash_.size()), false);
        }
        busyUntil_ = now + kBlockEraseUs;
        break;
    case kCmdProgram:
        if (params_[0] != kOpPageProgram) {
            Unmodelled(params_[0]);
            break;
        }
        address_ = address;
        phase_ = Phase::Program;
        // A program command inside unit 0 starts a new pass; those for later units carry on its
        // byte count. With badAttempts at 2, passes 1 and 2 are bad and pass 3 is good.
        if (address < kUnitBytes) {
            passes_++;
            passBytes_ = 0;
            passBad_ = passes_ <= faults_.badAttempts;
            passStall_ = passes_ <= faults_.stallAttempts;
            // Program compares the count after raising it and would never see 0, so a stall at
            // byte 0 starts here.
            if (passStall_ && faults_.stallAtByte == 0) {
                busyUntil_ = now + kStallUs;
                passStall_ = false;
            }
        }
        break;
    case kCmdRead:
        address_ = static_cast<uint32_t>(params_[0]) * kUnitBytes;
        phase_ = Phase::Read;
        offerAt_ = now + Paced(kReadByteUs);
        break;
    default: break;
    }
}

void SecondEc::Program(uint8_t value)
{
    if (phase_ == Phase::Signature) {
        // Bytes beyond the 1024 are dropped without moving the address.
        if (signatureLeft_ == 0) return;
        signatureLeft_--;
    }
    if (address_ < flash_.size()) {
        // Programming only clears bits; the bad pass fault leaves a byte that
        // differs from what was sent.
        bool bad = passBad_ && passBytes_ == kBadByteInPass;
        // Sending 0x0F over 0xF0 leaves 0x00, while sent_ keeps 0x0F, so the read-back shows the
        // mismatch.
        flash_[address_] = bad ? static_cast<uint8_t>(~value) : (flash_[address_] & value);
        Touch(address_ / kUnitBytes);
        UnitRun& unit = units_[address_ / kUnitBytes];
        // Each address counts once between erases, so rewriting a byte cannot make a partly
        // written unit look whole.
        if (!programmed_[address_]) {
            programmed_[address_] = true;
            unit.written++;
        }
        sent_[address_] = value;
        unit.verified = false;
    }
    address_++;
    passBytes_++;
    uint64_t now = clock_.NowUs();
    // Tested after the increment: the byte at 0xFF moves the address to 0x100 and starts the page
    // time.
    if (address_ % kPageBytes == 0) busyUntil_ = now + Paced(kPageProgramUs);
    // Placed after the page time so that the longer stall wins; clearing the flag makes it happen
    // once a pass.
    if (passStall_ && passBytes_ == faults_.stallAtByte) {
        busyUntil_ = now + kStallUs;
        passStall_ = false;
    }
}

void SecondEc::Touch(uint32_t unit)
{
    if (units_.empty()) {
        sent_.assign(flash_.size(), 0xFF);
        programmed_.assign(flash_.size(), false);
        // Rounded up, so a flash of 0x18000 bytes gets two units.
        units_.resize((flash_.size() + kUnitBytes - 1) / kUnitBytes);
    }
    units_[unit].touched = true;
}

void SecondEc::Offered(uint32_t address, uint8_t value)
{
    if (address >= flash_.size() || units_.empty()) return;  // nothing written this run: nothing to verify
    UnitRun& unit = units_[address / kUnitBytes];
    uint32_t offset = address % kUnitBytes;
    // Each read from the unit's first byte starts the comparison afresh, and one mismatch spoils
    // it until the next such read.
    if (offset == 0) unit.readGood = true;
    if (!programmed_[address] || sent_[address] != value) unit.readGood = false;
    // Judged at the unit's last byte, and only if all 65536 addresses were programmed since the
    // erase.
    if (offset == kUnitBytes - 1 && unit.readGood && unit.written == kUnitBytes) unit.verified = true;
}

bool SecondEc::ImageVerified() const
{
    // Stays false when no unit was touched, so a run without flashing keeps the saved project and
    // version.
    bool any = false;
    for (const UnitRun& unit : units_) {
        if (!unit.touched) continue;
        if (!unit.verified) return false;
        any = true;
    }
    return any;
}

}  // namespace sim
