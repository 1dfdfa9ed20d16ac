// dosrun's CPU, behind which an engine runs the program in real mode.
//
// The Pc owns the flat memory; an engine reads it directly (fetches and
// reads cost no call) and sends everything else to the Pc's CpuBus: every
// memory write (the bus stores it, so the polling loops and the screen stay
// in step), 8/16/32-bit IN and OUT, INT n and CPU exceptions. Regs() is the
// CPU's state between runs and inside those bus calls (except Write); what
// a call changes in it is what the CPU goes on with. After an exception the
// run ends. Services see only this, never an engine's own types.
#pragma once

#include <cstdint>
#include <memory>

namespace dosrun {

struct CpuRegs {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags;
    uint16_t es, cs, ss, ds, fs, gs;
    bool operator==(const CpuRegs&) const = default;
};

constexpr uint32_t kCarryFlag = 0x0001;
constexpr uint32_t kZeroFlag = 0x0040;

// The 8- and 16-bit parts of a 32-bit register: Lo(r.eax) is AL, Hi AH, Word AX.
inline uint8_t Lo(uint32_t r) { return static_cast<uint8_t>(r); }
inline uint8_t Hi(uint32_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint16_t Word(uint32_t r) { return static_cast<uint16_t>(r); }
inline void SetLo(uint32_t& r, uint8_t v) { r = (r & 0xFFFFFF00u) | v; }
inline void SetHi(uint32_t& r, uint8_t v) { r = (r & 0xFFFF00FFu) | static_cast<uint32_t>(v) << 8; }
inline void SetWord(uint32_t& r, uint16_t v) { r = (r & 0xFFFF0000u) | v; }
inline void SetFlag(CpuRegs& r, uint32_t flag, bool on) { r.eflags = on ? r.eflags | flag : r.eflags & ~flag; }

inline uint32_t Linear(uint16_t seg, uint16_t ofs) { return (static_cast<uint32_t>(seg) << 4) + ofs; }

// One instruction about to be carried out, as an engine that can show it
// shows it to a StepHook: the registers (EAX to EDI), where it is, the flags
// as last made exact and how the arithmetic flags follow from the last
// result (op 0: they do not, flags has them; the other ops are the
// interpreter's, dosrun/x86/interp.h), and its first bytes.
struct StepView {
    const uint32_t* r;
    uint32_t eip;
    uint16_t cs;
    uint32_t flags;
    uint8_t lop;
    uint32_t lsign, la, lb, lres;
    const uint8_t* code;  // 16 bytes
};

class StepHook {
public:
    virtual void Before(const StepView& v) = 0;

protected:
    ~StepHook() = default;
};

class CpuBus {
public:
    // bytes: 1, 2 or 4. Nothing may throw out of these. In and Out leave
    // Regs() as they are (they may Stop() the CPU).
    virtual uint32_t In(uint16_t port, unsigned bytes) = 0;
    virtual void Out(uint16_t port, uint32_t value, unsigned bytes) = 0;
    // INT num, the instruction done (Regs().eip past it).
    virtual void Interrupt(uint8_t num) = 0;
    // The CPU could not carry out the instruction at InstructionAt().
    virtual void Exception(uint8_t num) = 0;
    // A write of value's low bytes at addr (below the memory's end), little-endian.
    virtual void Write(uint32_t addr, uint32_t value, unsigned bytes) = 0;

protected:
    ~CpuBus() = default;
};

class Cpu {
public:
    enum class RunEnd {
        kSliceUsed,  // the instructions asked for are done: Run again to go on
        kStopped,    // Stop() from a bus call, or an exception
        kHalted,     // the CPU stopped by itself (HLT)
    };
    // seg:ofs of the instruction being carried out, for messages.
    struct Address {
        uint16_t seg, ofs;
    };

    virtual ~Cpu() = default;
    // The same registers for the CPU's life.
    virtual CpuRegs& Regs() = 0;
    virtual RunEnd Run(uint64_t maxInstructions) = 0;
    // From inside a bus call: the run ends after this instruction.
    virtual void Stop() = 0;
    virtual Address InstructionAt() const = 0;
    // Instructions carried out so far.
    virtual uint64_t Instructions() const = 0;
    // From the next instruction on, hook sees each one before it is carried
    // out (nullptr: no more). False where the engine cannot show them.
    virtual bool SetStepHook(StepHook* hook)
    {
        (void)hook;
        return false;
    }
    // From inside a bus In: Regs() was changed there, and the CPU goes on
    // with the registers and flags it now holds.
    virtual void RegsChanged() {}
};

// libx86emu on mem (memBytes of it, the rest of the address space reads as
// all ones and ignores writes). One at a time: the library's callbacks have
// no context of their own.
std::unique_ptr<Cpu> NewX86emuCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus);
// dosrun's own interpreter (dosrun/x86), on mem as above.
std::unique_ptr<Cpu> NewInterpCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus);

}  // namespace dosrun
