// The program's start and run: DOS's memory chain with the environment and
// the PSP, the .COM loaded at PSP:100h, the run in slices that finds a hung
// program, its end, and the CPU's bus sending ports to the notebook and
// interrupts to the BIOS and DOS services.
#include <cstdio>
#include <cstring>
#include <utility>

#include "dosrun/pc.h"
#include "dosrun/x86/make_cpu.h"
#include "platform/exits.h"
#include "sim/notebook.h"

namespace dosrun {

namespace {

constexpr uint16_t kEnvParas = 16;
constexpr size_t kTailRoom = 126;  // characters between the PSP's length byte and its CR

const char* ExceptionName(uint8_t num)
{
    switch (num) {
    case 0x00: return "divide error";
    case 0x06: return "invalid opcode";
    case 0x0C: return "stack fault";
    case 0x0D: return "general protection fault";
    default: return "exception";
    }
}

}  // namespace

std::string Hex(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

Pc::Pc(sim::Bios& bios, const std::vector<uint8_t>& image, const std::string& name, const std::string& tail)
    : bios_(bios),
      mem_(kMemBytes + 4),
      poll_(mem_.data(), kMemBytes + 4),
      counted_(mem_.data(), kMemBytes),
      image_(image),
      name_(name),
      tail_(tail),
      arena_(mem_.data(), kFirstMcb, kMemoryTop),
      files_([this](const char* pb, size_t n) {
                 bios_.StdWrite(pb, n);
                 LoadScreen();
             },
             [this](const char* pb, size_t n) {
                 // DOS shows standard error on the screen too.
                 sim::Notebook& nb = bios_.notebook;
                 nb.trace.Text(nb.screen.Col(), nb.screen.Row(), sim::Screen::kBlankAttr, pb, n);
                 nb.screen.Write(pb, n, sim::Screen::kBlankAttr);
                 std::fwrite(pb, 1, n, stderr);
                 LoadScreen();
             })
{
}

Pc::~Pc() = default;

uint16_t Pc::EnvParas() const
{
    // Room for CMDLINE with the program's name and the tail, beside the rest.
    size_t bytes = tail_.size() >= kTailRoom ? 128 + name_.size() + tail_.size() : 0;
    return static_cast<uint16_t>(std::max<size_t>(kEnvParas, (bytes + 15) / 16));
}

void Pc::SetPsp()
{
    // The environment: COMSPEC for the external tool, then the program's name.
    std::string env = "COMSPEC=C:\\COMMAND.COM";
    env += '\0';
    env += "PATH=C:\\";
    env += '\0';
    // A line the PSP cannot be trusted with goes whole in CMDLINE, as shells that know longer lines pass it.
    if (tail_.size() >= kTailRoom) {
        env += "CMDLINE=" + name_.substr(0, name_.rfind('.')) + tail_;
        env += '\0';
    }
    env += '\0';
    env += '\x01';
    env += '\0';
    env += "C:\\" + name_;
    env += '\0';
    std::memcpy(mem_.data() + Linear(env_, 0), env.data(), std::min<size_t>(env.size(), EnvParas() * 16));

    uint8_t* psp = mem_.data() + Linear(psp_, 0);
    std::memset(psp, 0, 0x100);
    psp[0x00] = 0xCD;  // INT 20h, where a RET from the program lands
    psp[0x01] = 0x20;
    psp[0x02] = static_cast<uint8_t>(kMemoryTop);
    psp[0x03] = static_cast<uint8_t>(kMemoryTop >> 8);
    psp[0x16] = static_cast<uint8_t>(psp_);  // parent: itself, as for a shell
    psp[0x17] = static_cast<uint8_t>(psp_ >> 8);
    static const uint8_t kJft[5] = {1, 1, 1, 0, 2};
    std::memset(psp + 0x18, 0xFF, 20);
    std::memcpy(psp + 0x18, kJft, sizeof kJft);
    psp[0x2C] = static_cast<uint8_t>(env_);
    psp[0x2D] = static_cast<uint8_t>(env_ >> 8);
    psp[0x32] = 20;
    psp[0x34] = 0x18;
    psp[0x36] = static_cast<uint8_t>(psp_);
    psp[0x37] = static_cast<uint8_t>(psp_ >> 8);
    psp[0x50] = 0xCD;  // INT 21h, RETF
    psp[0x51] = 0x21;
    psp[0x52] = 0xCB;
    std::memset(psp + 0x5D, ' ', 11);
    std::memset(psp + 0x6D, ' ', 11);
    // A longer tail is cut to what the PSP holds, as those shells cut it.
    size_t kept = std::min<size_t>(tail_.size(), kTailRoom);
    psp[0x80] = static_cast<uint8_t>(kept);
    std::memcpy(psp + 0x81, tail_.data(), kept);
    psp[0x81 + kept] = '\r';

    std::memcpy(psp + 0x100, image_.data(), image_.size());
}

int Pc::Run()
{
    LoadScreen();
    arena_.SetHeapLimit(bios_.notebook.Snapshot().faults.heapLimit);

    // As DOS does: the environment in a block of its own, then all the rest
    // of the memory for the program.
    psp_ = static_cast<uint16_t>(kFirstMcb + 1 + EnvParas() + 1);
    uint16_t largest = 0;
    arena_.AllocateUncounted(EnvParas(), psp_, &env_, &largest);
    arena_.AllocateUncounted(0xFFFF, psp_, &psp_, &largest);
    arena_.AllocateUncounted(largest, psp_, &psp_, &largest);
    SetPsp();
    StartTicks();

    cpu_ = NewCpu(mem_.data(), kMemBytes, *this);
    regs_ = &cpu_->Regs();
    counted_.Attach(cpu_.get());
    poll_.WatchOutside(&counted_);
    CpuRegs& r = *regs_;
    r.cs = r.ds = r.es = r.ss = psp_;
    // The word 0 on top of the stack sends a RET from the program to PSP:0.
    r.eip = 0x100;
    r.esp = 0xFFFE;
    r.eflags = 0x0202;
    r.edx = psp_;

    RunCpu();
    if (text_.Pending()) TraceText(0, 0);

    files_.CloseAll();
    if (pending_) std::rethrow_exception(pending_);
    if (!stopReason_.empty()) {
        message_ = name_ + " " + stopReason_;
        return kExitNotProvided;
    }
    if (!ended_) {
        message_ = name_ + " stopped the CPU at " + Hex(r.cs, 4) + ":" + Hex(r.eip & 0xFFFF, 4) + " without ending";
        return kExitNotProvided;
    }
    return status_;
}

void Pc::RunCpu()
{
    // In slices, so that a program that does nothing that could end a wait
    // for kIdleInstructions is found hung (the real notebook would stay
    // there), and so that the CPU time of a pure stretch is charged.
    sim::Notebook& nb = bios_.notebook;
    uint64_t idle = 0;
    uint64_t idleInstructions = 0;
    uint64_t idleSinceUs = nb.clock.NowUs();
    uint64_t seen = activity_;
    // Instructions since the notebook's clock last moved by itself (a port
    // access, a pause), counted from the end of the slice where it did, so
    // never more than there were.
    uint64_t pure = 0;
    uint64_t clockWas = nb.clock.NowUs();
    for (;;) {
        uint64_t slice = pure + kSliceInstructions > kChargeAfter ? kChargeSlice : kSliceInstructions;
        uint64_t before = cpu_->Instructions();
        Cpu::RunEnd end = cpu_->Run(slice);
        if (ended_ || end != Cpu::RunEnd::kSliceUsed) break;
        uint64_t ran = cpu_->Instructions() - before;
        try {
            bios_.CheckStop();  // a pulled plug ends a program that makes no service call, too
            if (nb.clock.NowUs() != clockWas) {
                pure = 0;
            } else if ((pure += ran) > kChargeAfter) {
                ChargeCpu(std::min(ran, pure - kChargeAfter));
            }
            clockWas = nb.clock.NowUs();
        } catch (...) {
            pending_ = std::current_exception();
            break;
        }
        if (activity_ != seen) {
            seen = activity_;
            idle = idleInstructions = idleCost_ = idlePort_ = 0;
            idleSinceUs = nb.clock.NowUs();
            std::fill(std::begin(idleCount_), std::end(idleCount_), 0);
        } else if ((idle += ran + idleCost_) >= kIdleInstructions) {
            idleInstructions += ran;
            pending_ = std::make_exception_ptr(sim::Hang(IdleSeen(idleInstructions, nb.clock.NowUs() - idleSinceUs)));
            break;
        } else {
            idleInstructions += ran;
            idleCost_ = 0;
        }
    }
}

void Pc::ChargeCpu(uint64_t instructions)
{
    chargeNs_ += instructions * kInstructionNs;
    uint64_t us = chargeNs_ / 1000;
    chargeNs_ %= 1000;
    if (us == 0) return;
    bios_.notebook.clock.Advance(us);  // the one-hour bound and realtime as for any wait
    timerUs_ += us;
    KeepTicks();
}

void Pc::NoteIdle(Idle what, uint16_t port)
{
    idleCount_[static_cast<int>(what)]++;
    idleCost_ += kIdleCost[static_cast<int>(what)];
    if (what == Idle::kPortWrite) idlePort_ = port;
}

bool Pc::Wakes(uint16_t port, unsigned bytes) const
{
    const sim::Notebook& nb = bios_.notebook;
    for (unsigned i = 0; i < bytes; i++) {
        if (nb.Maps(static_cast<uint16_t>(port + i))) return true;
    }
    return false;
}

[[gnu::always_inline]] inline bool Pc::IdleService(uint8_t num, const CpuRegs& r)
{
    uint8_t ah = Hi(r.eax);
    if (num == 0x21 && ah == 0x2C) {
        NoteIdle(Idle::kTimeOfDay);
    } else if (num == 0x15 && ah == 0x86 && Word(r.ecx) == 0 && Word(r.edx) == 0) {
        NoteIdle(Idle::kZeroPause);
    } else {
        return num == 0x16 && ah == 0x01;
    }
    return true;
}

std::string Pc::IdleSeen(uint64_t instructions, uint64_t us) const
{
    static const char* const kWhat[4] = {"INT 21h AH=2Ch time reads", "INT 15h AH=86h pauses of 0",
                                         "INT 16h AH=01h key checks with no key to come",
                                         "port writes that no device answers"};
    std::string seen;
    for (int i = 0; i < 4; i++) {
        if (idleCount_[i] == 0) continue;
        if (!seen.empty()) seen += " and ";
        seen += std::to_string(idleCount_[i]) + " " + kWhat[i];
    }
    if (idleCount_[static_cast<int>(Idle::kPortWrite)] != 0) seen += ", the last to port " + Hex(idlePort_, 4) + "h";
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", static_cast<double>(us) / 1e6);
    return "the program ran " + std::to_string(instructions) + " instructions in " + time +
           " s of notebook time without a port access or a service that could end a wait: it " +
           (seen.empty() ? std::string("only computed") : "made only " + seen) + "; the real notebook would hang here";
}

void Pc::End(int status)
{
    ended_ = true;
    status_ = status;
    cpu_->Stop();
}

std::string Pc::Here() const
{
    Cpu::Address at = cpu_->InstructionAt();
    return Hex(at.seg, 4) + ":" + Hex(at.ofs, 4);
}

void Pc::Unprovided(const std::string& what)
{
    stopReason_ = "asked for " + what + ", which dosrun does not provide (at " + Here() + ")";
    End(kExitNotProvided);
}

// Port I/O: the notebook's bus, through its BIOS.
uint32_t Pc::In(uint16_t port, unsigned bytes)
{
    if (ended_) return 0xFFFFFFFF;
    activity_++;
    if (text_.Pending()) TraceText(0, 0);
    try {
        if (bytes == 1) {
            uint8_t value;
            bool changed;
            bool made = counted_.In(*regs_, port, *this, &value, &changed);
            if (changed) cpu_->RegsChanged();
            if (made || changed) poll_.Spoil();  // the turns PollLoop saw are not the CPU's any more
            if (made || ended_) return made ? value : 0xFF;
            value = poll_.InAt(*regs_, port, bios_);
            counted_.Read(port, value);
            return value;
        }
        Unprovided(std::string(bytes == 2 ? "a 16-bit" : "a 32-bit") + " IN from port " + Hex(port, 4) + "h");
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
    }
    return bytes == 2 ? 0xFFFF : 0xFFFFFFFF;
}

void Pc::Out(uint16_t port, uint32_t value, unsigned bytes)
{
    if (ended_) return;
    // A write no device answers (port 80h's POST codes) cannot end a wait.
    if (Wakes(port, bytes)) {
        activity_++;
    } else {
        NoteIdle(Idle::kPortWrite, port);
    }
    if (text_.Pending()) TraceText(0, 0);
    try {
        poll_.Spoil();
        counted_.Spoil();
        if (bytes == 1) {
            bios_.Out(port, static_cast<uint8_t>(value));
        } else if (bytes == 2) {
            bios_.OutW(port, static_cast<uint16_t>(value));
        } else {
            bios_.OutD(port, value);
        }
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
    }
}

[[gnu::always_inline]] inline bool Pc::EnterInterrupt(uint8_t num)
{
    if (ended_) return false;
    const CpuRegs& r = *regs_;
    if (!IdleService(num, r)) activity_++;
    if (text_.Pending()) {
        bool place = num == 0x10 && Hi(r.eax) == 0x02 && Hi(r.ebx) == 0 && Lo(r.edx) < 80 && Hi(r.edx) < 25;
        TraceText(place ? Lo(r.edx) + 1 : 0, place ? Hi(r.edx) + 1 : 0);
    }
    if (num != 0x21 || Hi(r.eax) != 0x2C) poll_.Spoil();
    if (num != 0x15 || Hi(r.eax) != 0x86) counted_.Spoil();
    return true;
}

bool Pc::Read(uint16_t port, uint8_t* value)
{
    activity_++;
    try {
        *value = bios_.In(port);
        return true;
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
        return false;
    }
}

uint32_t Pc::ReadSame(uint16_t port, uint8_t value, uint32_t most)
{
    activity_++;
    try {
        return bios_.InSame(port, value, most);
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
        return 0;
    }
}

bool Pc::Pause(CpuRegs& regs)
{
    // The service itself, on the registers of the turn taken.
    activity_++;
    bool ok = true;
    try {
        Int15(regs);
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
        ok = false;
    }
    return ok && !ended_;
}

void Pc::Interrupt(uint8_t num)
{
    // The time of day, which the image-byte wait asks on every poll, the
    // shortest way: past the switches.
    if (num == 0x21 && Hi(regs_->eax) == 0x2C) [[likely]] {
        if (!EnterInterrupt(num)) return;
        try {
            TimeCall();
        } catch (...) {
            pending_ = std::current_exception();
            End(0);
        }
        return;
    }
    if (!EnterInterrupt(num)) return;
    try {
        switch (num) {
        case 0x10: Int10(); break;
        case 0x15:
            if (Hi(regs_->eax) == 0x86) {
                CpuRegs& r = *regs_;
                if (counted_.Pausing(r)) break;  // made already, by turns taken without the CPU
                CpuRegs before = r;
                Int15(r);
                counted_.Paused(before, r);
            } else {
                Int15(*regs_);
            }
            break;
        case 0x16: Int16(); break;
        case 0x20: End(0); break;
        case 0x21: Int21(); break;
        default: Unprovided("INT " + Hex(num, 2) + "h AH=" + Hex(Hi(regs_->eax), 2) + "h"); break;
        }
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
    }
}

void Pc::Exception(uint8_t num)
{
    if (!EnterInterrupt(num)) return;
    try {
        stopReason_ = std::string("made the CPU raise exception ") + Hex(num, 2) + "h (" + ExceptionName(num) + ") at " +
                      Here();
        End(kExitNotProvided);
    } catch (...) {
        pending_ = std::current_exception();
        End(0);
    }
}

}  // namespace dosrun
