/*
 * Loads a .COM image into flat real-mode memory and runs it under libx86emu, answering its ports
 * and interrupts from the simulated notebook. Run builds the environment, the PSP and the
 * registers, then RunCpu executes in slices while the emulator calls back for memory, ports and
 * interrupts. The emulator reaches the running Pc through process-wide pointers that Run sets
 * first, so one Pc runs at a time. An exception thrown by a service is held in pending_ while End
 * stops the CPU, and Run throws it again once the files are closed. Text written at B800h is
 * mirrored to the notebook's screen, and LoadScreen copies the screen back after host output.
 */
#include "dosrun/pc.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "sim/exits.h"
#include "sim/keys.h"
#include "sim/notebook.h"

// The library's header defines u8, u16 and the like as macros: it comes last.
#include <x86emu.h>

namespace dosrun {

namespace {

// 1 MiB and the 64 KiB above it that a real-mode address can reach; the few
// bytes past the end let a 32-bit access at the last address stay inside.
constexpr uint32_t kMemBytes = 0x110000;
// The least size of the environment block: 16 paragraphs, or 256 bytes. EnvParas asks for more
// when CMDLINE has to fit.
constexpr uint16_t kEnvParas = 16;
constexpr size_t kTailRoom = 126;  // characters between the PSP's length byte and its CR

// Set by Run for the static callbacks, and cleared by the destructor if it still points at that
// Pc.
Pc* g_pc = nullptr;

// A divide the emulator makes on the host (AAM 0 is one): its trap is the
// program's divide error, not dosrun's end.
sigjmp_buf g_divideTrap;

void OnDivideTrap(int)
{
    // Returning from the handler would run the same host division again, so control jumps back
    // into RunCpu. The sigsetjmp there saved the signal mask, so SIGFPE does not stay blocked
    // after the jump.
    siglongjmp(g_divideTrap, 1);
}

// Addresses do not wrap at 1 MiB: FFFF:FFFF gives 10FFEFh, still below kMemBytes, so whatever this
// returns is a valid index into mem_.
uint32_t Linear(uint16_t seg, uint16_t ofs)
{
    return (static_cast<uint32_t>(seg) << 4) + ofs;
}

// Pads with zeros but does not cut: a value wider than digits prints in full, which is why callers
// mask EIP to 16 bits before asking for four digits.
std::string Hex(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// The character a key types, for AL of INT 16h (letters in lower case).
uint8_t CharOf(uint8_t scan)
{
    // Letters are tried first because the capitals have lower codes and would otherwise win the
    // search below for a key that types both.
    for (int c = 'a'; c <= 'z'; c++) {
        if (sim::ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    // The lowest ASCII code on the key wins; a key that types no character gives 0, as the BIOS
    // does for function keys.
    for (int c = 1; c < 0x80; c++) {
        if (sim::ScanCodeOf(static_cast<uint8_t>(c)) == scan) return static_cast<uint8_t>(c);
    }
    return 0;
}

// INT 21h AH=2Ch on the notebook's clock: CH hour, CL minute, DH second,
// DL hundredths.
PollLoop::TimeOfDay TimeOfDay()
{
    int32_t s = ClockSeconds();
    // The second remainder brings a negative time into the day: -1 becomes 86399, or 23:59:59. CH
    // and CL then pack as 173Bh.
    uint32_t day = static_cast<uint32_t>(((s % 86400) + 86400) % 86400);
    uint32_t hundredths = static_cast<uint32_t>(host::Current().clock.NowUs() / 10000 % 100);
    return {static_cast<uint16_t>((day / 3600) << 8 | (day / 60 % 60)), static_cast<uint16_t>((day % 60) << 8 | hundredths)};
}

// Reads of a port that nothing answers, all at once: it floats high.
uint32_t ReadFloating(uint16_t port, uint8_t value)
{
    // Any value but FFh counts as a real answer from a device, so nothing is read ahead and the
    // result is 0.
    return value == 0xFF ? host::Current().InFloating(port, 0xFFFFFFFF) : 0;
}

PollLoop::CpuState StateOf(const x86emu_t* cpu)
{
    const auto& x = cpu->x86;
    PollLoop::CpuState state;
    state.regs = {x.R_EAX, x.R_EBX, x.R_ECX, x.R_EDX, x.R_ESP, x.R_EBP, x.R_ESI, x.R_EDI, x.R_EIP, x.R_EFLG};
    state.segs = {x.R_ES, x.R_CS, x.R_SS, x.R_DS, x.R_FS, x.R_GS};
    return state;
}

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

// The change is made in the live flags: Interrupt handles an INT without pushing flags for an IRET
// to restore, so the program sees this carry right after its INT.
void SetCarry(x86emu_t* cpu, bool on)
{
    if (on) {
        cpu->x86.R_FLG |= F_CF;
    } else {
        cpu->x86.R_FLG &= ~static_cast<uint32_t>(F_CF);
    }
}

// A DOS call's answer: CF clear, or CF set with the error code in AX.
bool Answer(x86emu_t* cpu, uint16_t error)
{
    // AX is touched only on failure. Callers with a result put it in AX when this returns true, so
    // an error code is never overwritten.
    SetCarry(cpu, error != 0);
    if (error) cpu->x86.R_AX = error;
    return error == 0;
}

}  // namespace

// Every instruction fetch and memory access of the program comes through
// here, so it touches nothing but the flat memory; ports and the text
// buffer go on to the Pc.
struct Callbacks {
    // Plain copies of the running Pc's pointers, which spare MemIo a step through g_pc. Run must
    // set them before the CPU starts.
    static uint8_t* mem;
    static PollLoop* poll;

    // A leaf without a frame: fetches and reads are most of the calls.
    static unsigned MemIo(x86emu_t* cpu, u32 addr, u32* val, unsigned type)
    {
        // With the execute bit and the two width bits masked off, a read or a fetch leaves zero;
        // what remains is a write or a port access.
        if ((type & ~(X86EMU_MEMIO_X | 3u)) != 0) return Other(cpu, addr, val, type);
        // Beyond the memory a read gives all ones in the width asked for, and a write in Other is
        // dropped.
        if (addr < kMemBytes) {
            unsigned width = type & 3;
            if (width == X86EMU_MEMIO_16) {
                uint16_t v;
                // The address may be odd, so memcpy stands in for a pointer cast; v then widens to
                // 32 bits with the upper half zero.
                std::memcpy(&v, mem + addr, 2);
                *val = v;
            } else if (width == X86EMU_MEMIO_32) {
                std::memcpy(val, mem + addr, 4);
            } else {
                *val = mem[addr];
            }
        } else {
            *val = (type & 3) == X86EMU_MEMIO_16 ? 0xFFFF : (type & 3) == X86EMU_MEMIO_32 ? 0xFFFFFFFF : 0xFF;
        }
        return 0;
    }

    // Writes and ports.
    [[gnu::noinline]] static unsigned Other(x86emu_t* cpu, u32 addr, u32* val, unsigned type)
    {
        switch (type) {
        case X86EMU_MEMIO_W | X86EMU_MEMIO_8:
        case X86EMU_MEMIO_W | X86EMU_MEMIO_8_NOPERM:
            if (addr < kMemBytes) {
                // The order counts: poll_ hears of the write while the old byte is still there,
                // and TextWritten comes last because it reads the new one from memory.
                poll->Writing(addr, 1);
                mem[addr] = static_cast<uint8_t>(*val);
                // Unsigned arithmetic makes one comparison do for both ends: an address below the
                // buffer wraps to a huge number and fails the test.
                if (addr - Pc::kTextBuffer < Pc::kTextBytes) g_pc->TextWritten(addr, 1);
            }
            return 0;
        case X86EMU_MEMIO_W | X86EMU_MEMIO_16:
            if (addr < kMemBytes) {
                poll->Writing(addr, 2);
                uint16_t v = static_cast<uint16_t>(*val);
                std::memcpy(mem + addr, &v, 2);
                // Shifted by one so that a word that starts just before the buffer counts too: at
                // B7FFFh the left side is 0, and the second byte is the first character cell. The
                // 32-bit case shifts by three for the same reason.
                if (addr + 1 - Pc::kTextBuffer < Pc::kTextBytes + 1) g_pc->TextWritten(addr, 2);
            }
            return 0;
        case X86EMU_MEMIO_W | X86EMU_MEMIO_32:
            if (addr < kMemBytes) {
                poll->Writing(addr, 4);
                std::memcpy(mem + addr, val, 4);
                if (addr + 3 - Pc::kTextBuffer < Pc::kTextBytes + 3) g_pc->TextWritten(addr, 4);
            }
            return 0;
        default:
            return g_pc->PortIo(cpu, addr, val, type);
        }
    }

    static int Interrupt(x86emu_t* cpu, u8 num, unsigned type) { return g_pc->Interrupt(cpu, num, type); }
};

uint8_t* Callbacks::mem = nullptr;
PollLoop* Callbacks::poll = nullptr;

// poll_, arena_ and later Callbacks::mem are given the address of mem_'s bytes, so mem_ must not
// be resized afterwards. The output functions capture this, so the Pc must stay where it was
// built.
Pc::Pc(const std::vector<uint8_t>& image, const std::string& name, const std::string& tail)
    : mem_(kMemBytes + 4, 0),
      poll_(mem_.data(), kMemBytes + 4),
      image_(image),
      name_(name),
      tail_(tail),
      arena_(mem_.data(), kFirstMcb, kMemoryTop),
      files_([this](const char* pb, size_t n) {
                 // The host side writes to the notebook's screen, not to the emulated memory;
                 // LoadScreen then brings B800h up to date for a program that reads it.
                 BackendStdWrite(pb, static_cast<uint16_t>(n));
                 LoadScreen();
             },
             [this](const char* pb, size_t n) {
                 // DOS shows standard error on the screen too.
                 sim::Notebook& nb = host::Current();
                 // Traced before the write, because the write moves the cursor and the trace needs
                 // the place where the text begins.
                 nb.trace.Text(nb.screen.Col(), nb.screen.Row(), sim::Screen::kBlankAttr, pb, n);
                 nb.screen.Write(pb, n, sim::Screen::kBlankAttr);
                 std::fwrite(pb, 1, n, stderr);
                 LoadScreen();
             })
{
}

Pc::~Pc()
{
    // emu_ is still null if Run was not called.
    if (emu_) x86emu_done(emu_);
    if (g_pc == this) g_pc = nullptr;
}

// Fills the buffer row by row, character then attribute, straight into mem_. Going through Store
// would call TextWritten and count the notebook's own output as the program's drawing.
void Pc::LoadScreen()
{
    const sim::Screen& screen = host::Current().screen;
    uint8_t* text = mem_.data() + kTextBuffer;
    for (int r = 1; r <= sim::Screen::kRows; r++) {
        for (int c = 1; c <= sim::Screen::kColumns; c++) {
            const sim::Screen::Cell& cell = screen.At(c, r);
            *text++ = cell.ch;
            *text++ = cell.attr;
        }
    }
}

// Each touched cell is sent whole, both bytes read back from memory, since a write may change just
// the character or just the attribute. Four bytes at offset 158 touch cells 79 and 80, which are
// column 80 of row 1 and column 1 of row 2.
void Pc::TextWritten(uint32_t addr, size_t n)
{
    sim::Notebook& nb = host::Current();
    sim::Screen& screen = nb.screen;
    bool traced = nb.trace.On();
    // No cell has this number, so the first one is not skipped; after that, the second byte of a
    // cell already sent is.
    uint32_t last = kTextBytes;
    for (uint32_t a = addr; a < addr + n; a++) {
        if (a < kTextBuffer || a >= kTextBuffer + kTextBytes) continue;
        uint32_t cell = (a - kTextBuffer) / 2;
        if (cell == last) continue;
        last = cell;
        const uint8_t* p = mem_.data() + kTextBuffer + 2 * cell;
        screen.SetCell(static_cast<int>(cell % 80) + 1, static_cast<int>(cell / 80) + 1, p[0], p[1]);
        if (!traced) continue;
        // 160 bytes on is the cell one row down. A cell that now equals it may come from a program
        // scrolling its text up, and text_ is told so. The last row has none below, and the bound
        // keeps p[160] inside the buffer.
        bool copy = cell < kTextBytes / 2 - 80 && p[0] == p[160] && p[1] == p[161];
        text_.Written(static_cast<int>(cell), p[0], p[1], copy);
    }
    screenDrawn_ = true;
}

// Must run before the cursor moves, as it hands text_ the present position. toCol and toRow say
// where the cursor is about to go, counted from 1; callers pass 0, 0 when no move is known.
void Pc::TraceText(int toCol, int toRow)
{
    sim::Notebook& nb = host::Current();
    std::vector<TextTrace::Event> events;
    text_.Take(nb.screen.Col(), nb.screen.Row(), toCol, toRow, &events);
    for (const TextTrace::Event& e : events) nb.trace.Text(e.col, e.row, e.attr, e.text.data(), e.text.size());
}

// Clips at the end of memory and mirrors any part that falls in the text buffer. It does not tell
// poll_: the file read that uses it comes through Interrupt, which has called Spoil by then.
void Pc::Store(uint32_t addr, const uint8_t* pb, size_t n)
{
    if (addr >= kMemBytes) return;
    n = std::min<size_t>(n, kMemBytes - addr);
    std::memcpy(mem_.data() + addr, pb, n);
    if (addr < kTextBuffer + kTextBytes && addr + n > kTextBuffer) TextWritten(addr, n);
}

// Gives nothing when no zero byte turns up in time. With max 128 the longest name is 127
// characters, since the loop ends before looking at a 129th byte.
std::optional<std::string> Pc::ReadText(uint16_t seg, uint16_t ofs, size_t max) const
{
    std::string s;
    for (uint32_t a = Linear(seg, ofs); s.size() < max && a < kMemBytes; a++) {
        if (mem_[a] == 0) return s;
        s += static_cast<char>(mem_[a]);
    }
    return std::nullopt;
}

void Pc::RefreshViewIfDrawn()
{
    if (screenDrawn_) host::RefreshView();
}

uint16_t Pc::EnvParas() const
{
    // Room for CMDLINE with the program's name and the tail, beside the rest.
    size_t bytes = tail_.size() >= kTailRoom ? 128 + name_.size() + tail_.size() : 0;
    // Run places the PSP by this value and SetPsp limits its copy by it, so it must not change
    // between them. For TEST.COM and a tail of 200 characters, 128 + 8 + 200 = 336 bytes make 21
    // paragraphs.
    return static_cast<uint16_t>(std::max<size_t>(kEnvParas, (bytes + 15) / 16));
}

// Needs env_ and psp_ already allocated, as it writes straight to their segments.
void Pc::SetPsp()
{
    // The environment: COMSPEC for the external tool, then the program's name.
    std::string env = "COMSPEC=C:\\COMMAND.COM";
    // The zeros are appended one by one because a C string literal added to env would stop at its
    // first zero.
    env += '\0';
    env += "PATH=C:\\";
    env += '\0';
    // A line the PSP cannot be trusted with goes whole in CMDLINE, as shells that know longer lines pass it.
    if (tail_.size() >= kTailRoom) {
        // The extension is dropped, so TEST.COM gives CMDLINE=TEST followed by the tail, which
        // brings its own leading space. A name without a dot is kept whole.
        env += "CMDLINE=" + name_.substr(0, name_.rfind('.')) + tail_;
        env += '\0';
    }
    // An empty string ends the variables. DOS then keeps a word with the count of strings that
    // follow, here 1, and the program's full path.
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
    // The segment just past the program's memory, low byte first; programs read it to learn how
    // much they have.
    psp[0x02] = static_cast<uint8_t>(kMemoryTop);
    psp[0x03] = static_cast<uint8_t>(kMemoryTop >> 8);
    psp[0x16] = static_cast<uint8_t>(psp_);  // parent: itself, as for a shell
    psp[0x17] = static_cast<uint8_t>(psp_ >> 8);
    static const uint8_t kJft[5] = {1, 1, 1, 0, 2};
    std::memset(psp + 0x18, 0xFF, 20);
    std::memcpy(psp + 0x18, kJft, sizeof kJft);
    psp[0x2C] = static_cast<uint8_t>(env_);
    psp[0x2D] = static_cast<uint8_t>(env_ >> 8);
    // The size of the handle table and a far pointer to it: 20 entries at offset 18h of this same
    // PSP.
    psp[0x32] = 20;
    psp[0x34] = 0x18;
    psp[0x36] = static_cast<uint8_t>(psp_);
    psp[0x37] = static_cast<uint8_t>(psp_ >> 8);
    psp[0x50] = 0xCD;  // INT 21h, RETF
    psp[0x51] = 0x21;
    psp[0x52] = 0xCB;
    // The 8+3 name fields of the two FCBs stay blank; the arguments are not parsed into them.
    std::memset(psp + 0x5D, ' ', 11);
    std::memset(psp + 0x6D, ' ', 11);
    // A longer tail is cut to what the PSP holds, as those shells cut it.
    size_t kept = std::min<size_t>(tail_.size(), kTailRoom);
    // The count leaves out the carriage return. At the full 126 characters the return lands on
    // offset FFh, the last byte of the PSP.
    psp[0x80] = static_cast<uint8_t>(kept);
    std::memcpy(psp + 0x81, tail_.data(), kept);
    psp[0x81 + kept] = '\r';

    // The largest image main lets through, 65278 bytes, ends right below FFFEh, where the first
    // stack word lies.
    std::memcpy(psp + 0x100, image_.data(), image_.size());
}

int Pc::Run()
{
    g_pc = this;
    Callbacks::mem = mem_.data();
    Callbacks::poll = &poll_;
    sim::Notebook& nb = host::Current();
    LoadScreen();
    sim::Machine now = nb.Snapshot();
    cursorStart_ = now.cursorShape[0];
    cursorEnd_ = now.cursorShape[1];
    arena_.SetHeapLimit(now.faults.heapLimit);

    // As DOS does: the environment in a block of its own, then all the rest
    // of the memory for the program.
    psp_ = static_cast<uint16_t>(kFirstMcb + 1 + EnvParas() + 1);
    uint16_t largest = 0;
    // psp_ is worked out beforehand to name the owner of both blocks: one paragraph of header
    // before each, with the environment between. An environment of 16 paragraphs puts it at
    // kFirstMcb + 18.
    arena_.AllocateUncounted(EnvParas(), psp_, &env_, &largest);
    // Asks for more than there can be, to learn the size of the largest block; the next call takes
    // exactly that.
    arena_.AllocateUncounted(0xFFFF, psp_, &psp_, &largest);
    arena_.AllocateUncounted(largest, psp_, &psp_, &largest);
    SetPsp();

    emu_ = x86emu_new(X86EMU_PERM_RWX, 0);
    x86emu_set_memio_handler(emu_, Callbacks::MemIo);
    x86emu_set_intr_handler(emu_, Callbacks::Interrupt);
    // Set through the library rather than by assignment, so that the base address cached with each
    // selector follows it.
    for (sel_t* seg : {emu_->x86.R_CS_SEL, emu_->x86.R_DS_SEL, emu_->x86.R_ES_SEL, emu_->x86.R_SS_SEL}) {
        x86emu_set_seg_register(emu_, seg, psp_);
    }
    // The word 0 on top of the stack sends a RET from the program to PSP:0.
    emu_->x86.R_EIP = 0x100;
    emu_->x86.R_ESP = 0xFFFE;
    emu_->x86.R_EFLG = 0x0202;
    emu_->x86.R_EDX = psp_;

    RunCpu();
    // Text drawn since the last port access or interrupt has had nothing to flush it yet.
    if (text_.Pending()) TraceText(0, 0);

    // Comes before the throw and the returns below, so the program's files are closed however the
    // run ended.
    files_.CloseAll();
    if (pending_) std::rethrow_exception(pending_);
    if (!stopReason_.empty()) {
        message_ = name_ + " " + stopReason_;
        return sim::kExitNotProvided;
    }
    // The CPU stopped for a reason other than its instruction limit, and no exit call, fault or
    // exception accounts for it.
    if (!ended_) {
        message_ = name_ + " stopped the CPU at " + Hex(emu_->x86.R_CS, 4) + ":" + Hex(emu_->x86.R_IP, 4) + " without ending";
        return sim::kExitNotProvided;
    }
    return status_;
}

void Pc::RunCpu()
{
    struct sigaction trap {}, before {};
    trap.sa_handler = OnDivideTrap;
    sigemptyset(&trap.sa_mask);
    sigaction(SIGFPE, &trap, &before);
    // Returns 0 now and 1 when OnDivideTrap jumps here. The jump leaves x86emu_run halfway through
    // an instruction, so the emulator is not run again afterwards. Each way out of this method
    // puts the former SIGFPE handler back.
    if (sigsetjmp(g_divideTrap, 1) != 0) {
        stopReason_ = "made the CPU raise exception 00h (divide error) at " + Hex(emu_->x86.saved_cs, 4) + ":" +
                      Hex(emu_->x86.saved_eip & 0xFFFF, 4);
        ended_ = true;
        status_ = sim::kExitNotProvided;
        sigaction(SIGFPE, &before, nullptr);
        return;
    }
    // In slices, so that a program that does nothing the notebook sees for
    // kIdleInstructions is found hung: the real notebook would stay there.
    uint64_t idle = 0;
    uint64_t seen = activity_;
    for (;;) {
        // The limit is an absolute count, so each slice sets it anew from the instructions run so
        // far.
        emu_->max_instr = emu_->x86.R_TSC + kSliceInstructions;
        unsigned why = x86emu_run(emu_, X86EMU_RUN_MAX_INSTR);
        if (ended_ || !(why & X86EMU_RUN_MAX_INSTR)) break;
        try {
            host::ActOnSignal();  // a pulled plug ends a program that makes no service call, too
        } catch (...) {
            pending_ = std::current_exception();
            break;
        }
        // PortIo and Interrupt raise activity_. A slice with even one such call starts the count
        // over; quiet slices add up until they reach kIdleInstructions.
        if (activity_ != seen) {
            seen = activity_;
            idle = 0;
        } else if ((idle += kSliceInstructions) >= kIdleInstructions) {
            pending_ = std::make_exception_ptr(sim::Hang(
                "the program ran " + std::to_string(kIdleInstructions) +
                " instructions without a port access or a service; the real notebook would hang here"));
            break;
        }
    }
    sigaction(SIGFPE, &before, nullptr);
}

// x86emu_stop takes effect once the current instruction is done, so callbacks can still arrive;
// PortIo and Interrupt test ended_ to keep them from the notebook.
void Pc::End(x86emu_t* cpu, int status)
{
    ended_ = true;
    status_ = status;
    x86emu_stop(cpu);
}

// Run puts the program's name in front, as in "TEST.COM asked for INT 21h AH=25h, which dosrun
// does not provide". Callers return right after it, since the CPU is already stopping.
void Pc::Unprovided(x86emu_t* cpu, const std::string& what)
{
    stopReason_ = "asked for " + what + ", which dosrun does not provide (at " + Hex(cpu->x86.saved_cs, 4) + ":" +
                  Hex(cpu->x86.saved_eip & 0xFFFF, 4) + ")";
    End(cpu, sim::kExitNotProvided);
}

unsigned Pc::PortIo(x86emu_t* cpu, uint32_t addr, uint32_t* val, unsigned type)
{
    // Port I/O: the notebook's bus, through the host services.
    if (ended_) {
        *val = 0xFFFFFFFF;
        return 0;
    }
    uint16_t port = static_cast<uint16_t>(addr);
    activity_++;
    // Traced ahead of the port access, so that the trace keeps the order in which the program did
    // things.
    if (text_.Pending()) TraceText(0, 0);
    try {
        switch (type) {
        // An 8-bit IN goes through poll_ with the CPU's state, so that a loop polling a port can
        // be recognised. An OUT may change what such a port answers, hence the Spoil before each
        // one.
        case X86EMU_MEMIO_I | X86EMU_MEMIO_8: *val = poll_.InAt(StateOf(cpu), port, InByte, ReadFloating); break;
        case X86EMU_MEMIO_O | X86EMU_MEMIO_8:
            poll_.Spoil();
            OutByte(port, static_cast<uint8_t>(*val));
            break;
        case X86EMU_MEMIO_O | X86EMU_MEMIO_16:
            poll_.Spoil();
            OutWord(port, static_cast<uint16_t>(*val));
            break;
        case X86EMU_MEMIO_O | X86EMU_MEMIO_32:
            poll_.Spoil();
            OutDword(port, *val);
            break;
        case X86EMU_MEMIO_I | X86EMU_MEMIO_16:
            *val = 0xFFFF;
            Unprovided(cpu, "a 16-bit IN from port " + Hex(port, 4) + "h");
            break;
        case X86EMU_MEMIO_I | X86EMU_MEMIO_32:
            *val = 0xFFFFFFFF;
            Unprovided(cpu, "a 32-bit IN from port " + Hex(port, 4) + "h");
            break;
        default:
            *val = 0xFFFFFFFF;
            break;
        }
    } catch (...) {
        // Held here so that it does not unwind through the emulator's C code. The status 0 goes
        // unused, because Run throws the exception first.
        pending_ = std::current_exception();
        End(cpu, 0);
    }
    return 0;
}

// Returning 1 tells the emulator the interrupt is dealt with, so it does not jump through the
// vector table in the program's memory.
int Pc::Interrupt(x86emu_t* cpu, uint8_t num, unsigned type)
{
    if (ended_) return 1;
    activity_++;
    if (text_.Pending()) {
        // A cursor move about to happen is passed on with the text it follows: DL=0, DH=4 becomes
        // column 1, row 5. The conditions match those under which Int10 really moves the cursor.
        bool place = num == 0x10 && cpu->x86.R_AH == 0x02 && cpu->x86.R_BH == 0 && cpu->x86.R_DL < 80 && cpu->x86.R_DH < 25;
        TraceText(place ? cpu->x86.R_DL + 1 : 0, place ? cpu->x86.R_DH + 1 : 0);
    }
    // The time call is left out because poll_ answers it itself through AskTime; any other service
    // may change what a polling loop sees.
    if (num != 0x21 || cpu->x86.R_AH != 0x2C) poll_.Spoil();
    try {
        // CPU exceptions come through the same callback as INT instructions and must be sorted out
        // first, or their numbers would be taken for services.
        if ((type & 0xFF) == INTR_TYPE_FAULT || (type & INTR_MODE_RESTART)) {
            stopReason_ = std::string("made the CPU raise exception ") + Hex(num, 2) + "h (" + ExceptionName(num) +
                          ") at " + Hex(cpu->x86.saved_cs, 4) + ":" + Hex(cpu->x86.saved_eip & 0xFFFF, 4);
            End(cpu, sim::kExitNotProvided);
            return 1;
        }
        switch (num) {
        case 0x10: Int10(cpu); break;
        case 0x15: Int15(cpu); break;
        case 0x16: Int16(cpu); break;
        case 0x20: End(cpu, 0); break;
        case 0x21: Int21(cpu); break;
        default: Unprovided(cpu, "INT " + Hex(num, 2) + "h AH=" + Hex(cpu->x86.R_AH, 2) + "h"); break;
        }
    } catch (...) {
        pending_ = std::current_exception();
        End(cpu, 0);
    }
    return 1;
}

void Pc::Int10(x86emu_t* cpu)
{
    auto& x = cpu->x86;
    // A case that is served returns; one that breaks, such as a page other than 0, falls to
    // Unprovided below.
    switch (x.R_AH) {
    case 0x01:
        cursorStart_ = x.R_CH;
        cursorEnd_ = x.R_CL;
        BiosSetCursor(x.R_CH, x.R_CL);
        RefreshViewIfDrawn();
        return;
    case 0x02:
        if (x.R_BH != 0) break;
        // A position off the screen hides the cursor on a PC; the notebook's
        // screen keeps it where it was.
        if (x.R_DL < 80 && x.R_DH < 25) BackendSetCursor(static_cast<int16_t>(x.R_DL + 1), static_cast<int16_t>(x.R_DH + 1));
        RefreshViewIfDrawn();
        return;
    case 0x03: {
        if (x.R_BH != 0) break;
        const sim::Screen& screen = host::Current().screen;
        // The BIOS counts rows and columns from 0, the notebook's screen from 1.
        x.R_DH = static_cast<uint8_t>(screen.Row() - 1);
        x.R_DL = static_cast<uint8_t>(screen.Col() - 1);
        x.R_CH = cursorStart_;
        x.R_CL = cursorEnd_;
        return;
    }
    default:
        break;
    }
    Unprovided(cpu, "INT 10h AH=" + Hex(x.R_AH, 2) + "h" + (x.R_AH == 2 || x.R_AH == 3 ? " on page " + Hex(x.R_BH, 2) + "h" : ""));
}

void Pc::Int15(x86emu_t* cpu)
{
    auto& x = cpu->x86;
    if (x.R_AH != 0x86) {
        Unprovided(cpu, "INT 15h AH=" + Hex(x.R_AH, 2) + "h");
        return;
    }
    // CX:DX is the wait in microseconds: CX=1, DX=0 is 65536, which rounds up to 66 ms.
    uint32_t us = static_cast<uint32_t>(x.R_CX) << 16 | x.R_DX;
    // The notebook counts in milliseconds; a wait is at least as long as asked.
    uint32_t ms = (us + 999) / 1000;
    // delay is given at most 65535 ms at a time, so 70000 ms takes two calls, of 65535 and 4465.
    while (ms > 0) {
        uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, 0xFFFF));
        delay(step);
        ms -= step;
    }
    SetCarry(cpu, false);
    RefreshViewIfDrawn();
}

void Pc::Int16(x86emu_t* cpu)
{
    auto& x = cpu->x86;
    switch (x.R_AH) {
    case 0x00: {
        // Brings the live view up to date before the wait for a key, so that the user sees what
        // the program is asking.
        RefreshViewIfDrawn();
        uint8_t scan = BiosReadKey();
        x.R_AH = scan;
        x.R_AL = CharOf(scan);
        return;
    }
    case 0x01: {
        // ZF set: no key waits; clear: AX holds the key, left in the buffer.
        int scan = host::Current().PeekKey();
        if (scan < 0) {
            x.R_FLG |= F_ZF;
            return;
        }
        x.R_FLG &= ~static_cast<uint32_t>(F_ZF);
        x.R_AH = static_cast<uint8_t>(scan);
        x.R_AL = CharOf(static_cast<uint8_t>(scan));
        return;
    }
    default:
        Unprovided(cpu, "INT 16h AH=" + Hex(x.R_AH, 2) + "h");
        return;
    }
}

void Pc::Int21(x86emu_t* cpu)
{
    auto& x = cpu->x86;
    uint8_t ah = x.R_AH;
    switch (ah) {
    case 0x2C: {
        PollLoop::TimeOfDay time = poll_.AskTime(StateOf(cpu), TimeOfDay, InByte);
        x.R_CX = time.first;
        x.R_DX = time.second;
        return;
    }
    case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0x40: case 0x42: case 0x44:
        FileCall(cpu, ah);
        return;
    case 0x41: case 0x56:
        NameCall(cpu, ah);
        return;
    case 0x48: case 0x49: case 0x4A:
        MemoryCall(cpu, ah);
        return;
    case 0x4B:
        Exec(cpu);
        return;
    case 0x4C:
        End(cpu, x.R_AL);
        return;
    default:
        Unprovided(cpu, "INT 21h AH=" + Hex(ah, 2) + "h");
        return;
    }
}

void Pc::FileCall(x86emu_t* cpu, uint8_t ah)
{
    auto& x = cpu->x86;
    uint16_t handle = 0;
    switch (ah) {
    case 0x3C:
    case 0x3D: {
        if (ah == 0x3C && x.R_CX != 0) {
            Unprovided(cpu, "INT 21h AH=3Ch with attributes " + Hex(x.R_CX, 4) + "h");
            return;
        }
        // A name with no end in reach is answered as path not found. For an open, only the low
        // three bits of AL are passed as the mode; the sharing bits above them are dropped.
        std::optional<std::string> name = ReadText(x.R_DS, x.R_DX, 128);
        DosError e = !name ? DosError::kPathNotFound
                     : ah == 0x3C ? files_.Create(*name, &handle)
                                  : files_.Open(*name, x.R_AL & 7, &handle);
        if (Answer(cpu, static_cast<uint16_t>(e))) x.R_AX = handle;
        return;
    }
    case 0x3E:
        Answer(cpu, static_cast<uint16_t>(files_.Close(x.R_BX)));
        return;
    case 0x3F: {
        // Read into a host buffer first, so that Store can clip it at the end of memory and show
        // any part that lands in the text buffer.
        std::vector<uint8_t> buf(x.R_CX);
        uint16_t done = 0;
        bool console = false;
        DosError e = files_.Read(x.R_BX, buf.data(), x.R_CX, &done, &console);
        if (console) {
            Unprovided(cpu, "INT 21h AH=3Fh from the console");
            return;
        }
        Store(Linear(x.R_DS, x.R_DX), buf.data(), done);
        if (Answer(cpu, static_cast<uint16_t>(e))) x.R_AX = done;
        return;
    }
    case 0x40: {
        uint32_t from = Linear(x.R_DS, x.R_DX);
        // Cut to the memory that is left: from FFFF:FF00, 272 bytes at most. At least 17 bytes
        // remain after any seg:ofs, so a nonzero CX never becomes 0, which would cut the file
        // instead.
        uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(x.R_CX, kMemBytes - std::min(from, kMemBytes)));
        uint16_t done = 0;
        DosError e = files_.Write(x.R_BX, mem_.data() + from, count, &done);
        if (Answer(cpu, static_cast<uint16_t>(e))) x.R_AX = done;
        return;
    }
    case 0x42: {
        uint32_t position = 0;
        // The two halves form one signed number: CX=FFFFh, DX=FFFEh is -2. The new position goes
        // back split the same way, high word in DX and low word in AX.
        int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(x.R_CX) << 16 | x.R_DX);
        DosError e = files_.Seek(x.R_BX, x.R_AL, offset, &position);
        if (Answer(cpu, static_cast<uint16_t>(e))) {
            x.R_AX = static_cast<uint16_t>(position);
            x.R_DX = static_cast<uint16_t>(position >> 16);
        }
        return;
    }
    case 0x44: {
        if (x.R_AL != 0x00) {
            Unprovided(cpu, "INT 21h AH=44h AL=" + Hex(x.R_AL, 2) + "h");
            return;
        }
        uint16_t info = 0;
        if (Answer(cpu, static_cast<uint16_t>(files_.DeviceInfo(x.R_BX, &info)))) x.R_DX = info;
        return;
    }
    default:
        return;
    }
}

void Pc::NameCall(x86emu_t* cpu, uint8_t ah)
{
    auto& x = cpu->x86;
    std::optional<std::string> name = ReadText(x.R_DS, x.R_DX, 128);
    // Only a rename has a second name, at ES:DI; if either name cannot be read, no file is
    // touched.
    std::optional<std::string> to = ah == 0x56 ? ReadText(x.R_ES, x.R_DI, 128) : std::nullopt;
    DosError e = !name || (ah == 0x56 && !to) ? DosError::kPathNotFound
                 : ah == 0x41                  ? files_.Delete(*name)
                                               : files_.Rename(*name, *to);
    Answer(cpu, static_cast<uint16_t>(e));
}

void Pc::MemoryCall(x86emu_t* cpu, uint8_t ah)
{
    auto& x = cpu->x86;
    uint16_t seg = 0, largest = 0;
    // MemError's values go to the program unchanged as DOS error codes, so they must stay equal to
    // them.
    MemError e = ah == 0x48 ? arena_.Allocate(x.R_BX, psp_, &seg, &largest)
                 : ah == 0x49 ? arena_.Free(x.R_ES)
                              : arena_.Resize(x.R_ES, x.R_BX, &largest);
    if (!Answer(cpu, static_cast<uint16_t>(e))) {
        // As in DOS, BX tells the largest block available when memory runs short; after any other
        // error it keeps its value.
        if (e == MemError::kNoMemory) x.R_BX = largest;
        return;
    }
    if (ah == 0x48) x.R_AX = seg;
}

void Pc::Exec(x86emu_t* cpu)
{
    auto& x = cpu->x86;
    if (x.R_AL != 0x00) {
        Unprovided(cpu, "INT 21h AH=4Bh AL=" + Hex(x.R_AL, 2) + "h");
        return;
    }
    std::optional<std::string> path = ReadText(x.R_DS, x.R_DX, 128);
    if (!path) {
        Answer(cpu, static_cast<uint16_t>(DosError::kPathNotFound));
        return;
    }
    // The parameter block holds the tail's offset at +2 and its segment at +4; the environment
    // word at +0 is not used. The tail itself is a length byte followed by the text.
    uint32_t block = Linear(x.R_ES, x.R_BX);
    auto word = [&](uint32_t a) { return static_cast<uint16_t>(mem_[a] | mem_[a + 1] << 8); };
    uint32_t tailAt = Linear(word(block + 4), word(block + 2));
    std::string tail(reinterpret_cast<const char*>(mem_.data() + tailAt + 1), std::min<size_t>(mem_[tailAt], 127));
    // The carriage return normally lies beyond the count, but a program may have counted it in.
    if (!tail.empty() && tail.back() == '\r') tail.pop_back();
    // The interpreter's "/C NAME" runs NAME, as the host programs run it;
    // any other program runs with its tail.
    size_t at = tail.find_first_not_of(' ');
    std::string command;
    // With the tail " /C NAME /X", at is 1 and from is 4, so the command is "NAME /X". A bare "/C"
    // gives an empty command.
    if (at != std::string::npos && tail.size() > at + 1 && tail[at] == '/' && (tail[at + 1] == 'C' || tail[at + 1] == 'c')) {
        size_t from = tail.find_first_not_of(' ', at + 2);
        command = from == std::string::npos ? "" : tail.substr(from);
    } else {
        command = *path + tail;
    }
    bool started = RunProgram(command.c_str()) != 0;
    // The command may have written to the notebook's screen, so the text buffer is filled again
    // before the program goes on.
    LoadScreen();
    // No interpreter to run: DOS's answer when COMSPEC names no file.
    Answer(cpu, started ? 0 : static_cast<uint16_t>(DosError::kFileNotFound));
}

}  // namespace dosrun
