// libx86emu behind dosrun's Cpu: its memory callback reads the flat memory
// and sends writes and ports on to the bus, its interrupt callback INT n
// and exceptions, and a divide it makes on the host is the program's
// divide error.
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "dosrun/cpu.h"

// The library's header defines u8, u16 and the like as macros: it comes last.
#include <x86emu.h>

namespace dosrun {

namespace {

// A divide the emulator makes on the host (AAM 0 is one): its trap is the
// program's divide error, not dosrun's end.
sigjmp_buf g_divideTrap;

// SIGFPE handler while Run is active. It must not return, because the host would then carry out
// the same divide again and trap without end. The jump drops the library's frames and lands at the
// sigsetjmp in Run.
void OnDivideTrap(int)
{
    siglongjmp(g_divideTrap, 1);
}

// regs_ is a copy of the library's registers, and services see only the copy. Save fills it before
// a bus call that may look at registers, and Load carries changes back afterwards. A new callback
// that reaches the bus needs the same pair, or the service reads old values and its answers are
// lost.
class X86emuCpu final : public Cpu {
public:
    X86emuCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus) : bus_(bus)
    {
        s_cpu = this;
        s_mem = mem;
        s_memBytes = memBytes;
        emu_ = x86emu_new(X86EMU_PERM_RWX, 0);
        x86emu_set_memio_handler(emu_, MemIo);
        x86emu_set_intr_handler(emu_, OnInterrupt);
        // Regs() thus shows the library's initial registers before the first Run.
        Save();
    }
    ~X86emuCpu() override
    {
        x86emu_done(emu_);
        // A newer CPU may have taken the pointer already; then it stays.
        if (s_cpu == this) s_cpu = nullptr;
    }

    CpuRegs& Regs() override { return regs_; }

    RunEnd Run(uint64_t maxInstructions) override
    {
        Load(true);
        struct sigaction trap {}, before {};
        trap.sa_handler = OnDivideTrap;
        sigemptyset(&trap.sa_mask);
        sigaction(SIGFPE, &trap, &before);
        // The direct call returns 0; a trap comes back here with 1. The second argument saves the
        // signal mask: SIGFPE is blocked inside its handler, and the jump must unblock it for the
        // next divide error.
        if (sigsetjmp(g_divideTrap, 1) != 0) {
            sigaction(SIGFPE, &before, nullptr);
            // Save comes before Exception so that the service sees the registers at the trap. No
            // Load follows, since the run is over and Run itself starts with one.
            Save();
            bus_.Exception(0x00);
            stopped_ = true;
            return RunEnd::kStopped;
        }
        // The library's limit is an absolute count, not a number of further instructions: with
        // 5000 done and 1000 asked for, it is 6000.
        emu_->max_instr = emu_->x86.R_TSC + maxInstructions;
        unsigned why = x86emu_run(emu_, X86EMU_RUN_MAX_INSTR);
        sigaction(SIGFPE, &before, nullptr);
        Save();
        // A stop outranks the library's reason, even if the slice ran out on the same instruction.
        if (stopped_) return RunEnd::kStopped;
        return (why & X86EMU_RUN_MAX_INSTR) ? RunEnd::kSliceUsed : RunEnd::kHalted;
    }

    void Stop() override
    {
        stopped_ = true;
        x86emu_stop(emu_);
    }

    Address InstructionAt() const override
    {
        return {emu_->x86.saved_cs, static_cast<uint16_t>(emu_->x86.saved_eip)};
    }

    uint64_t Instructions() const override { return emu_->x86.R_TSC; }

private:
    // regs_ from the library's registers, and back.
    void Save()
    {
        const auto& x = emu_->x86;
        regs_ = {x.R_EAX, x.R_ECX, x.R_EDX, x.R_EBX, x.R_ESP, x.R_EBP, x.R_ESI, x.R_EDI, x.R_EIP, x.R_EFLG,
                 x.R_ES,  x.R_CS,  x.R_SS,  x.R_DS,  x.R_FS,  x.R_GS};
    }
    // With segments true each segment register is set anew, as at the start of a run. With false,
    // after a bus call, only those whose selector the service changed are set, which spares the
    // others the work of a new base and limit.
    void Load(bool segments)
    {
        auto& x = emu_->x86;
        x.R_EAX = regs_.eax;
        x.R_ECX = regs_.ecx;
        x.R_EDX = regs_.edx;
        x.R_EBX = regs_.ebx;
        x.R_ESP = regs_.esp;
        x.R_EBP = regs_.ebp;
        x.R_ESI = regs_.esi;
        x.R_EDI = regs_.edi;
        x.R_EIP = regs_.eip;
        x.R_EFLG = regs_.eflags;
        // A segment register set anew also sets its base and limit.
        const struct {
            sel_t* sel;
            uint16_t value;
        } segs[] = {{x.R_ES_SEL, regs_.es}, {x.R_CS_SEL, regs_.cs}, {x.R_SS_SEL, regs_.ss},
                    {x.R_DS_SEL, regs_.ds}, {x.R_FS_SEL, regs_.fs}, {x.R_GS_SEL, regs_.gs}};
        for (const auto& s : segs) {
            if (segments || s.sel->sel != s.value) x86emu_set_seg_register(emu_, s.sel, s.value);
        }
    }

    // A leaf without a frame: fetches and reads are most of the calls.
    static unsigned MemIo(x86emu_t* emu, u32 addr, u32* val, unsigned type)
    {
        // Plain reads and fetches have no bits beyond the execute flag and the two width bits. A
        // write or a port access has, and goes to Other.
        if ((type & ~(X86EMU_MEMIO_X | 3u)) != 0) return Other(emu, addr, val, type);
        if (addr < s_memBytes) {
            unsigned width = type & 3;
            if (width == X86EMU_MEMIO_16) {
                uint16_t v;
                // memcpy, because the program may read a word at an odd address.
                std::memcpy(&v, s_mem + addr, 2);
                *val = v;
            } else if (width == X86EMU_MEMIO_32) {
                std::memcpy(val, s_mem + addr, 4);
            } else {
                *val = s_mem[addr];
            }
        } else {
            *val = (type & 3) == X86EMU_MEMIO_16 ? 0xFFFF : (type & 3) == X86EMU_MEMIO_32 ? 0xFFFFFFFF : 0xFF;
        }
        return 0;
    }

    // Writes and ports.
    [[gnu::noinline]] static unsigned Other(x86emu_t*, u32 addr, u32* val, unsigned type)
    {
        X86emuCpu& cpu = *s_cpu;
        switch (type) {
        case X86EMU_MEMIO_W | X86EMU_MEMIO_8:
        case X86EMU_MEMIO_W | X86EMU_MEMIO_8_NOPERM:
            // Writes go without Save and Load, so Regs() is out of date inside Write.
            if (addr < s_memBytes) cpu.bus_.Write(addr, *val, 1);
            return 0;
        case X86EMU_MEMIO_W | X86EMU_MEMIO_16:
            if (addr < s_memBytes) cpu.bus_.Write(addr, *val, 2);
            return 0;
        case X86EMU_MEMIO_W | X86EMU_MEMIO_32:
            if (addr < s_memBytes) cpu.bus_.Write(addr, *val, 4);
            return 0;
        case X86EMU_MEMIO_I | X86EMU_MEMIO_8: return cpu.PortIn(addr, val, 1);
        case X86EMU_MEMIO_I | X86EMU_MEMIO_16: return cpu.PortIn(addr, val, 2);
        case X86EMU_MEMIO_I | X86EMU_MEMIO_32: return cpu.PortIn(addr, val, 4);
        case X86EMU_MEMIO_O | X86EMU_MEMIO_8: return cpu.PortOut(addr, *val, 1);
        case X86EMU_MEMIO_O | X86EMU_MEMIO_16: return cpu.PortOut(addr, *val, 2);
        case X86EMU_MEMIO_O | X86EMU_MEMIO_32: return cpu.PortOut(addr, *val, 4);
        default:
            *val = 0xFFFFFFFF;  // no access the library makes
            return 0;
        }
    }

    // The value read goes back through val; regs_ carries only what the service changed besides.
    unsigned PortIn(u32 port, u32* val, unsigned bytes)
    {
        Save();
        *val = bus_.In(static_cast<uint16_t>(port), bytes);
        Load(false);
        return 0;
    }
    unsigned PortOut(u32 port, u32 value, unsigned bytes)
    {
        Save();
        bus_.Out(static_cast<uint16_t>(port), value, bytes);
        Load(false);
        return 0;
    }

    static int OnInterrupt(x86emu_t*, u8 num, unsigned type)
    {
        X86emuCpu& cpu = *s_cpu;
        cpu.Save();
        // Faults and restartable interrupts are exceptions and end the run; the rest is the
        // program's own INT n, after which it goes on.
        if ((type & 0xFF) == INTR_TYPE_FAULT || (type & INTR_MODE_RESTART)) {
            cpu.bus_.Exception(num);
            cpu.Stop();
        } else {
            cpu.bus_.Interrupt(num);
        }
        cpu.Load(false);
        // Nonzero tells the library that the interrupt is dealt with, so it does not go through
        // the vector table in memory.
        return 1;
    }

    static X86emuCpu* s_cpu;
    static uint8_t* s_mem;
    static uint32_t s_memBytes;

    CpuBus& bus_;
    x86emu_t* emu_ = nullptr;
    CpuRegs regs_{};
    bool stopped_ = false;
};

X86emuCpu* X86emuCpu::s_cpu = nullptr;
uint8_t* X86emuCpu::s_mem = nullptr;
uint32_t X86emuCpu::s_memBytes = 0;

}  // namespace

// The CPU keeps mem and bus without owning them; both must outlive it.
std::unique_ptr<Cpu> NewX86emuCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus)
{
    return std::make_unique<X86emuCpu>(mem, memBytes, bus);
}

}  // namespace dosrun
