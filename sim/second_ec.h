// The second embedded controller: ACPI EC style interface at 0x68 (data,
// offset 0) and 0x6C (status and command, offset 4), with the flash it
// programs itself.
//
// Normal mode answers the project and version queries. Flash mode takes
// one-byte commands with parameter bytes on the command port; image bytes of
// a data phase arrive on the data port, and a read phase offers flash bytes
// there. A new command byte ends any data or read phase.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"

namespace sim {

class SecondEc : public Device {
public:
    // Normal mode commands.
    static constexpr uint8_t kCmdProject = 0x92;    // reply: project name, ended by '$'
    static constexpr uint8_t kCmdVersion = 0x93;    // reply: firmware version, ended by '$'
    static constexpr uint8_t kCmdEnterFlash = 0xDC;
    // Flash mode commands.
    static constexpr uint8_t kCmdErase = 0x01;      // opcode, address (3 bytes)
    static constexpr uint8_t kCmdProgram = 0x02;    // opcode, address (3 bytes); data phase
    static constexpr uint8_t kCmdRead = 0x03;       // unit; read phase from the unit's first byte
    static constexpr uint8_t kCmdSignature = 0x06;  // data phase of 1024 bytes at address 0
    static constexpr uint8_t kCmdLeaveFlash = 0xFE;
    // Serial-flash opcodes carried by erase and program.
    static constexpr uint8_t kOpBlockErase = 0xD8;  // 64 KiB block
    static constexpr uint8_t kOpPageProgram = 0x02;

    static constexpr uint8_t kReplyEnd = 0x24;
    static constexpr uint32_t kUnitBytes = 0x10000;
    static constexpr uint32_t kPageBytes = 256;
    static constexpr uint32_t kSignatureBytes = 1024;

    // Timings.
    static constexpr uint64_t kTakeByteUs = 12;       // a written byte clears IBF after this
    static constexpr uint64_t kReplyByteUs = 8;       // pace of a query reply
    static constexpr uint64_t kReadByteUs = 8;        // pace of a read phase
    static constexpr uint64_t kPageProgramUs = 1500;  // after the last byte of each page
    static constexpr uint64_t kBlockEraseUs = 500000;
    static constexpr uint64_t kStallUs = 20000000;    // the stall_attempts fault
    // In a bad_attempts pass this image byte lands wrong in the flash.
    static constexpr uint32_t kBadByteInPass = 4000;

    struct Faults {
        bool silent = false;  // never offers a byte
        bool stuck = false;   // never takes a byte
        uint32_t badAttempts = 0;
        uint32_t stallAttempts = 0;
        uint32_t stallAtByte = 0;

        bool operator==(const Faults&) const = default;
    };

    // What the machine file keeps of it: the answers of the firmware it runs
    // (bytes, one char each), and its mode.
    struct State {
        std::string project = "ZX40A";
        std::string version = "00.05";
        bool flashMode = false;

        bool operator==(const State&) const = default;
    };

    // For the fuzz targets, which run a whole flash for every input: the
    // pace of a byte taken, a reply or read byte and a page programmed (not
    // the erase, nor the stall) divided by `divisor`, at least 1 us each, so
    // that each wait still polls, only fewer times. 1, the default, is the
    // modelled controller; no machine file or program sets it.
    static void SetPaceDivisor(uint32_t divisor);

    // absent: not fitted (a PC): the ports read 0xFF and take nothing.
    SecondEc(Clock& clock, std::vector<uint8_t>& flash, const State& state, const Faults& faults, bool absent)
        : clock_(clock), flash_(flash), state_(state), faults_(faults), absent_(absent) {}

    bool FlashMode() const { return state_.flashMode; }
    // After an image it verified (ImageVerified), the EC runs the new
    // firmware: its project and version are what that reports (AdoptFirmware).
    State GetState() const;
    uint32_t ProgramPasses() const { return passes_; }
    // What the EC saw itself this run: it programmed a whole image and read
    // every byte of it back as it was sent. Every unit erased or programmed
    // in the run was written whole since its erase, then read from its first
    // byte to its last, each byte as the last program pass sent it.
    bool ImageVerified() const;

    // The status port is what the flasher polls, millions of times a run:
    // its answer is made here, where the bus's call can take it in, and the
    // data port's apart.
    uint8_t Read(uint16_t offset) override
    {
        if (offset == kStatusOffset && !absent_) {
            uint64_t now = clock_.NowUs();
            return now < statusUntil_ ? status_ : Status(now);
        }
        return ReadData();
    }
    void Write(uint16_t offset, uint8_t value) override;
    // The status kept from the last status read holds until statusUntil_.
    uint64_t SameUntilUs(uint16_t offset, uint8_t value) const override
    {
        return offset == kStatusOffset && !absent_ && value == status_ ? statusUntil_ : 0;
    }

private:
    enum class Phase { Command, Parameters, Program, Signature, Read };

    static uint64_t Paced(uint64_t us) { return std::max<uint64_t>(1, us / paceDivisor_); }
    static uint32_t paceDivisor_;

    [[gnu::noinline]] uint8_t ReadData();
    // The status bits now, kept in status_ until the first time they can
    // change (statusUntil_) unless a write or a data read comes first.
    uint8_t Status(uint64_t now);
    void Command(uint8_t value);
    void Execute();
    void Program(uint8_t value);
    bool Offering(uint64_t now) const
    {
        if (faults_.silent || now < offerAt_) return false;
        if (phase_ == Phase::Read) return true;
        return replyPos_ < reply_.size();
    }
    void Touch(uint32_t unit);
    void Offered(uint32_t address, uint8_t value);

    // What the run did to one 64 KiB unit, for ImageVerified.
    struct UnitRun {
        bool touched = false;    // erased or programmed in this run
        uint32_t written = 0;    // addresses programmed since its last erase
        bool readGood = false;   // the read pass running over it has matched so far
        bool verified = false;   // read back whole and matching since it was last written
    };

    Clock& clock_;
    std::vector<uint8_t>& flash_;
    State state_;
    Faults faults_;
    bool absent_;
    uint64_t busyUntil_ = 0;
    uint64_t offerAt_ = 0;
    uint8_t data_ = 0xFF;
    uint8_t status_ = 0;
    uint64_t statusUntil_ = 0;

    // Query reply of normal mode.
    std::string reply_;
    size_t replyPos_ = 0;

    // Flash mode.
    Phase phase_ = Phase::Command;
    uint8_t command_ = 0;
    uint8_t params_[4] = {};
    int nParams_ = 0;
    int wantParams_ = 0;
    uint32_t address_ = 0;
    uint32_t signatureLeft_ = 0;

    // The current program pass: from a program command for unit 0 on.
    uint32_t passes_ = 0;
    uint32_t passBytes_ = 0;
    bool passBad_ = false;
    bool passStall_ = false;

    // For ImageVerified: the byte last sent for each address, and whether one was.
    std::vector<uint8_t> sent_;
    std::vector<bool> programmed_;
    std::vector<UnitRun> units_;
};

// The second EC's answers once it runs the firmware in flash: the project
// tag's text, and the version tag's text after its "1." (the version reader
// prints "1." before the reply). A version tag of another form leaves
// version as it was. Tags are read as the flasher reads them from an image:
// the first 65535 bytes, the last tag of a kind decides, the text ends at '$'
// or 0x00 or after 30 (version) or 16 (project) bytes.
void AdoptFirmware(const std::vector<uint8_t>& flash, SecondEc::State& state);

}  // namespace sim
