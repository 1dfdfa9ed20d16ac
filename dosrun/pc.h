// A real-mode PC running one DOS .COM program on the simulated notebook: the
// CPU is an engine behind dosrun's Cpu (cpu.h), the ports are the
// notebook's, and the BIOS and DOS services the programs use are answered
// by the notebook's BIOS (sim::Bios, the one the host programs' services
// reach too), so the trace and the machine file come out as for the host
// programs. Its members lie in one file an idea: program.cpp
// (PSP, environment, start, the run and the bus), memory.cpp (writes and the
// text buffer), bios.cpp (INT 10h, 15h, 16h), dos.cpp (INT 21h).
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dosrun/arena.h"
#include "dosrun/counted_loop.h"
#include "dosrun/cpu.h"
#include "dosrun/files.h"
#include "dosrun/poll_loop.h"
#include "dosrun/text_trace.h"
#include "dosrun/zeroed.h"
#include "sim/bios.h"

namespace dosrun {

// value in hexadecimal, digits wide at least, for messages.
std::string Hex(unsigned value, int digits);

class Pc : private CpuBus, private CountedLoop::Notebook {
public:
    // Memory layout: DOS's own blocks (environment, program) and the free
    // memory after them lie in one chain from kFirstMcb to 640 KiB.
    static constexpr uint16_t kFirstMcb = 0x0FF0;
    static constexpr uint16_t kMemoryTop = 0xA000;
    // 1 MiB and the 64 KiB above it that a real-mode address can reach; the
    // few bytes past the end let a 32-bit access at the last address stay inside.
    static constexpr uint32_t kMemBytes = 0x110000;
    static constexpr uint32_t kTextBuffer = 0xB8000;
    static constexpr uint32_t kTextBytes = 80 * 25 * 2;
    // A program that does nothing that could end a wait (a port read, a
    // write to a port a device answers, a pause of more than 0, a service
    // but those of Idle) for this many instructions is hung (124): 2 to 4 s
    // of dosrun's time. Each port write or service that cannot end a wait
    // counts as about the instructions dosrun spends on it (kIdleCost), so
    // that a loop of them meets the bound as soon.
    static constexpr uint64_t kIdleInstructions = 1000000000;
    static constexpr uint64_t kSliceInstructions = 1000000;
    // CPU time: a stretch of instructions with no port access and no pause
    // (the notebook's clock standing still) advances the clock by
    // kInstructionNs an instruction once it is longer than kChargeAfter
    // instructions, charged at the end of slices of kChargeSlice. A 386 at
    // 25 to 33 MHz, the least machine the programs are built for, carries
    // out some ten million of their instructions a second; the real
    // programs' longest pure stretch is 1.31 million (ZORNAVEX.COM with a
    // 128 KiB image), so they are never charged and trace as the host build.
    static constexpr uint64_t kInstructionNs = 100;
    static constexpr uint64_t kChargeAfter = 10000000;
    static constexpr uint64_t kChargeSlice = 10000;
    // A .COM and its PSP share one 64 KiB segment with the stack at its top.
    static constexpr size_t kMaxComBytes = 0xFF00 - 2;
    // A tail of 126 characters or more is cut to 126 in the PSP and passed
    // whole in CMDLINE, up to this many characters.
    static constexpr size_t kMaxTail = 511;

    // bios: the notebook's BIOS the program runs on, which outlives the Pc;
    // image: the .COM file's bytes; name: how the program is known (upper
    // case, for the environment); tail: the command tail without its CR, at
    // most kMaxTail characters.
    Pc(sim::Bios& bios, const std::vector<uint8_t>& image, const std::string& name, const std::string& tail);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // Runs the program on the BIOS's notebook and returns its exit status:
    // the status it ended with, or kExitNotProvided (70) for a service not provided or a fault
    // of the CPU, which Message() then tells. A hang of the notebook is
    // rethrown once the emulator has stopped.
    int Run();
    // Why the run ended with kExitNotProvided, in one line; empty after the program's own end.
    const std::string& Message() const { return message_; }

    // Turns of polling loops that were taken without the CPU.
    uint64_t PollTurnsSkipped() const { return poll_.TurnsSkipped() + counted_.TurnsTaken(); }
    // Of them, those of counted loops (counted_loop.h).
    uint64_t CountedTurnsTaken() const { return counted_.TurnsTaken(); }
    // Instructions the CPU carried out.
    uint64_t Instructions() const { return cpu_ ? cpu_->Instructions() : 0; }

private:
    // The CPU's bus; nothing may throw out of it.
    uint32_t In(uint16_t port, unsigned bytes) override;
    void Out(uint16_t port, uint32_t value, unsigned bytes) override;
    void Interrupt(uint8_t num) override;
    void Exception(uint8_t num) override;
    void Write(uint32_t addr, uint32_t value, unsigned bytes) override;
    // A write that keeps memory for the polling loops or touches the text buffer.
    [[gnu::noinline]] void WriteKept(uint32_t addr, uint32_t value, unsigned bytes);
    // A write that keeps memory for the polling loops (keep) or may touch the text buffer.
    [[gnu::noinline]] void WriteKept(uint32_t addr, uint32_t value, unsigned bytes, bool keep);
    // value's low bytes at p, little-endian as the host.
    static void StoreValue(uint8_t* p, uint32_t value, unsigned bytes)
    {
        if (bytes == 1) {
            *p = static_cast<uint8_t>(value);
        } else if (bytes == 2) {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(p, &v, 2);
        } else {
            std::memcpy(p, &value, 4);
        }
    }
    // The notebook's part of the counted turns taken without the CPU.
    bool Read(uint16_t port, uint8_t* value) override;
    uint32_t ReadSame(uint16_t port, uint8_t value, uint32_t most) override;
    bool Pause(CpuRegs& regs) override;
    // What every interrupt and exception does first; false once the run has ended.
    bool EnterInterrupt(uint8_t num);

    // Runs the CPU until the program ends, faults or is found hung.
    void RunCpu();
    // Advances the notebook's clock and the timer by the CPU time of
    // `instructions` of a pure stretch.
    void ChargeCpu(uint64_t instructions);
    // The BIOS tick count at 0040:006Ch from the timer's time, written when
    // it changes; StartTicks sets the timer to the time of day.
    void StartTicks();
    void KeepTicks()
    {
        if (startDayUs_ + timerUs_ >= nextTickUs_) NextTick();  // most pauses end within their tick
    }
    void NextTick();
    // Something that cannot end a wait: counted towards the idle bound.
    enum class Idle { kTimeOfDay, kZeroPause, kKeyCheck, kPortWrite };
    // Instructions each Idle counts as: a key check looks at the terminal,
    // a port write is traced.
    static constexpr uint64_t kIdleCost[4] = {25, 25, 400, 250};
    void NoteIdle(Idle what, uint16_t port = 0);
    // What the program did since its last activity, for the hang's message.
    std::string IdleSeen(uint64_t instructions, uint64_t us) const;
    // A port write that a device answers (it could end a wait).
    bool Wakes(uint16_t port, unsigned bytes) const;
    // INT num with registers r cannot end a wait: it is noted as such (INT
    // 16h AH=01h is judged by Int16 once it has looked).
    bool IdleService(uint8_t num, const CpuRegs& r);

    void Int10();
    // On the registers r: the CPU's, or those of a turn taken without it.
    void Int15(CpuRegs& r);
    void Int16();
    void Int21();
    void TimeCall();  // INT 21h AH=2Ch
    void FileCall(uint8_t ah);
    // AH=41h (delete) and 56h (rename).
    void NameCall(uint8_t ah);
    void MemoryCall(uint8_t ah);
    void Exec();

    // Ends the run: the program's own end, or a service not provided.
    void End(int status);
    void Unprovided(const std::string& what);
    // " at SEG:OFS" of the instruction being carried out.
    std::string Here() const;

    // The environment block's size in paragraphs.
    uint16_t EnvParas() const;
    void SetPsp();
    void LoadScreen();
    void TextWritten(uint32_t addr, size_t n);
    // The text written since the last service, as trace events; the cursor
    // is then placed at (toCol, toRow), or 0 when it is not.
    void TraceText(int toCol, int toRow);
    // Copies into emulated memory from outside the CPU (a service's answer),
    // keeping the polling loops and the screen in step.
    void Store(uint32_t addr, const uint8_t* pb, size_t n);
    // An ASCIIZ text at seg:ofs (at most max bytes), or nothing.
    std::optional<std::string> ReadText(uint16_t seg, uint16_t ofs, size_t max) const;
    void RefreshViewIfDrawn();

    sim::Bios& bios_;
    Zeroed<uint8_t> mem_;
    PollLoop poll_;
    CountedLoop counted_;
    TextTrace text_;
    std::vector<uint8_t> image_;
    std::string name_;
    std::string tail_;
    std::unique_ptr<Cpu> cpu_;
    CpuRegs* regs_ = nullptr;  // cpu_->Regs(), the same registers for the CPU's life
    Arena arena_;
    FileTable files_;
    uint16_t psp_ = 0;
    uint16_t env_ = 0;
    bool screenDrawn_ = false;
    bool ended_ = false;
    uint64_t activity_ = 0;  // things so far that could end a wait: port reads, answered writes, services
    // Since the last activity: port writes and services that cannot end a
    // wait, by kind (Idle), their cost to the idle bound, the last port.
    uint64_t idleCount_[4] = {};
    uint64_t idleCost_ = 0;
    uint16_t idlePort_ = 0;
    // The timer: the time of day at the start in microseconds, the time
    // spent since in pauses and charged CPU time, the charge's nanoseconds
    // left over, the tick count last written and when (start + timer) the
    // next is due.
    uint64_t startDayUs_ = 0;
    uint64_t timerUs_ = 0;
    uint64_t chargeNs_ = 0;
    uint32_t ticksShown_ = UINT32_MAX;
    uint64_t nextTickUs_ = 0;
    int status_ = 0;
    std::string stopReason_;  // a service not provided, or a CPU fault
    std::string message_;     // for standard error, once the live view is done
    std::exception_ptr pending_;  // thrown inside a callback, rethrown after the run
};

}  // namespace dosrun
