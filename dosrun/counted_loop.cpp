#include "dosrun/counted_loop.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dosrun/x86/interp.h"

namespace dosrun {

namespace {

using x86::Interp;

constexpr uint32_t kCf = 0x001, kPf = 0x004, kAf = 0x010, kZf = 0x040, kSf = 0x080, kOf = 0x800;
constexpr uint32_t kArith = kCf | kPf | kAf | kZf | kSf | kOf;
constexpr uint64_t kNever = ~0ull;
constexpr uint64_t kMaxTake = 1ull << 40;

uint32_t Mask(unsigned bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

// The first turn k >= 1 at which v + k * d, both taken to bits bits,
// leaves 0 to 2^bits - 1 (wraps): d counts as signed.
inline __attribute__((always_inline)) uint64_t Wraps(uint32_t v, uint32_t d, unsigned bits)
{
    const uint32_t m = Mask(bits);
    v &= m;
    d &= m;
    if (d == 0) return kNever;
    const uint64_t span = uint64_t{m} + 1;
    if ((d >> (bits - 1)) & 1) {  // down by span - d each turn
        uint64_t down = span - d;
        return v / down + 1;
    }
    return (span - v + d - 1) / d;
}

// The first turn k >= 1 at which v + k * d crosses the sign bit of bits.
inline __attribute__((always_inline)) uint64_t SignWraps(uint32_t v, uint32_t d, unsigned bits)
{
    return Wraps(v ^ (1u << (bits - 1)), d, bits);
}

// The first turn k >= 1 at which v + k * d is 0 or stops being 0, before it wraps.
inline __attribute__((always_inline)) uint64_t Zero(uint32_t v, uint32_t d, unsigned bits)
{
    const uint32_t m = Mask(bits);
    v &= m;
    d &= m;
    if (d == 0) return kNever;
    if (v == 0) return 1;
    if ((d >> (bits - 1)) & 1) {
        uint64_t down = uint64_t{m} + 1 - d;
        if (v % down == 0) return v / down;
    }
    return kNever;  // going up it reaches 0 only as it wraps
}

using V4 = CountedLoop::V4;

V4 Load4(const uint32_t* p)
{
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A bit for each lane of a comparison's result that holds (all ones).
template <typename M>
unsigned Lanes(M m)
{
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps((__m128)m));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}

// Whether two instructions' first 16 bytes are the same.
bool SameCode(const uint8_t* a, const uint8_t* b)
{
    uint64_t x[2], y[2];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

unsigned BitsOf(uint32_t sign)
{
    return sign == 0x80 ? 8 : sign == 0x8000 ? 16 : 32;
}

// The arithmetic flags that flags, not the lazy operation, holds under op.
uint32_t FromFlags(uint8_t op)
{
    switch (op) {
    case Interp::kNone: return kArith;
    case Interp::kInc:
    case Interp::kDec: return kCf;
    case Interp::kTest: return kAf;
    default: return 0;
    }
}

// The flags a condition code reads.
uint32_t CondFlags(int cc)
{
    static const uint32_t kRead[8] = {kOf, kCf, kZf, kCf | kZf, kSf, kPf, kSf | kOf, kZf | kSf | kOf};
    return kRead[(cc >> 1) & 7];
}

// An instruction's bytes past its prefixes.
struct Decoded {
    const uint8_t* op;  // the opcode (0Fh and the next for two-byte ones)
    bool o32 = false, a32 = false;
};

Decoded Decode(const uint8_t* code)
{
    Decoded d{code};
    for (int i = 0; i < 8; i++, d.op++) {
        uint8_t b = *d.op;
        if (b == 0x66) {
            d.o32 = true;
        } else if (b == 0x67) {
            d.a32 = true;
        } else if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x64 && b != 0x65 && b != 0xF0 &&
                   b != 0xF2 && b != 0xF3) {
            break;
        }
    }
    return d;
}

// The width in bits of the value an instruction makes.
unsigned Width(const Decoded& d)
{
    const unsigned osz = d.o32 ? 32 : 16;
    uint8_t op = d.op[0];
    if (op == 0x0F) {
        uint8_t op2 = d.op[1];
        if (op2 == 0xB6 || op2 == 0xBE) return 8;
        if (op2 == 0xB7 || op2 == 0xBF) return 16;
        return osz;
    }
    if (op < 0x40 && (op & 7) < 6) return (op & 1) ? osz : 8;
    if (op >= 0x84 && op <= 0x8B) return (op & 1) ? osz : 8;
    if (op >= 0xA0 && op <= 0xAF) return (op & 1) ? osz : 8;
    if (op >= 0xB0 && op <= 0xB7) return 8;
    switch (op) {
    case 0x80: case 0x82: case 0xC0: case 0xC6: case 0xD0: case 0xD2: case 0xF6: case 0xFE: case 0xE4: case 0xEC:
        return 8;
    default: return osz;
    }
}

}  // namespace

CountedLoop::CountedLoop(uint8_t* mem, uint32_t memBytes) : mem_(mem), memBytes_(memBytes)
{
    const char* fold = std::getenv("DOSRUN_FOLD");
    enabled_ = !(fold && std::strcmp(fold, "0") == 0);
    for (Turn& t : turns_) {
        t.events.reserve(kMaxEvents);
        t.writes.reserve(64);
    }
    pauseRegs_.reserve(kMaxEvents);
}

void CountedLoop::Attach(Cpu* cpu)
{
    cpu_ = cpu;
    // The oracle runs every turn itself, as it cannot show its steps.
    shows_ = cpu && cpu->SetStepHook(nullptr);
}

bool CountedLoop::MatchCountedPoll(const CpuRegs& cpu, uint16_t port, CountedPoll* poll) const
{
    // The code after the IN, within the code segment and the memory: at most
    // AND (2), Jcc (2), 66h DEC (2), JNZ (2).
    const uint32_t ip = cpu.eip & 0xFFFF;
    if (ip < 2 || ip > 0xFFF0) return false;
    const uint32_t base = static_cast<uint32_t>(cpu.cs) << 4;
    if (base + ip + 8 > memBytes_) return false;
    const uint8_t* p = mem_ + base + ip;
    if (p[0] != 0x24 && p[0] != 0xA8) return false;
    if (p[2] != 0x75 && p[2] != 0x74) return false;
    uint32_t at = 4;
    bool wide = p[at] == 0x66;
    if (wide) at++;
    uint8_t dec = p[at];
    if (dec < 0x48 || dec > 0x4F) return false;
    uint8_t counter = dec & 7;
    // Not AX (AL is the poll's), not SP, not DX where DX is the port.
    if (counter == 0 || counter == 4) return false;
    at++;
    if (p[at] != 0x75) return false;
    // JNZ back to the IN: EC just before, or E4 with this port just before.
    uint32_t back = ip + at + 2 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[at + 1])));
    if (back + 1 == ip && mem_[base + back] == 0xEC) {
        if (counter == 2 || port != (cpu.edx & 0xFFFF)) return false;
    } else if (!(back + 2 == ip && mem_[base + back] == 0xE4 && mem_[base + back + 1] == port)) {
        return false;
    }
    poll->mask = p[1];
    poll->andAl = p[0] == 0x24;
    poll->leaveSet = p[2] == 0x75;
    poll->counter = counter;
    poll->wide = wide;
    return true;
}

[[gnu::always_inline]] inline bool CountedLoop::MatchCountedPollAgain(const CpuRegs& cpu, uint16_t port, CountedPoll* poll)
{
    const uint32_t lin = (static_cast<uint32_t>(cpu.cs) << 4) + (cpu.eip & 0xFFFF);
    if (lin < 2 || lin + 8 > memBytes_) return MatchCountedPoll(cpu, port, poll);
    uint64_t code;
    uint16_t in;
    std::memcpy(&code, mem_ + lin, 8);
    std::memcpy(&in, mem_ + lin - 2, 2);
    if (lin == noPoll_.lin && code == noPoll_.code && in == noPoll_.in) return false;
    if (MatchCountedPoll(cpu, port, poll)) return true;
    noPoll_ = {lin, code, in};
    return false;
}

bool CountedLoop::TakeCountedPoll(const CountedPoll& poll, CpuRegs& cpu, uint16_t port, Notebook& nb,
                                  uint8_t* value, bool* changed)
{
    uint32_t* regs[8] = {&cpu.eax, &cpu.ecx, &cpu.edx, &cpu.ebx, &cpu.esp, &cpu.ebp, &cpu.esi, &cpu.edi};
    uint32_t& counter = *regs[poll.counter];
    const uint32_t mask = poll.wide ? 0xFFFFFFFFu : 0xFFFFu;
    const uint32_t start = counter & mask;
    // The turns that come back to the IN: each leaves the counter one less,
    // and the one that takes it to 0 falls out of the loop.
    const uint64_t back = (start == 0 ? static_cast<uint64_t>(mask) + 1 : start) - 1;
    uint64_t t = 0;
    uint8_t last = 0;
    bool cut = false;
    while (t < back) {
        uint8_t v = 0;
        bool ok = nb.Read(port, &v);
        if (!ok || ((v & poll.mask) != 0) == poll.leaveSet) {
            // The CPU makes this turn, its IN answered so.
            *value = v;
            cut = true;
            break;
        }
        last = v;
        t++;
        uint64_t most = std::min<uint64_t>(back - t, UINT32_MAX);
        if (most > 0) t += nb.ReadSame(port, v, static_cast<uint32_t>(most));
    }
    if (t > 0) {
        taken_ += t;
        const uint32_t now = (start - static_cast<uint32_t>(t)) & mask;
        counter = (counter & ~mask) | now;
        SetLo(cpu.eax, poll.andAl ? static_cast<uint8_t>(last & poll.mask) : last);
        // The DEC's flags; the AND or TEST before it left CF clear.
        cpu.eflags = Interp::Flags(cpu.eflags & ~kCf, Interp::kDec, poll.wide ? 0x80000000u : 0x8000u, (now + 1) & mask,
                                   1, now);
        *changed = true;
    }
    return cut;
}

void CountedLoop::Before(const StepView& v)
{
    if (next_ == snapsEnd_) {
        GiveUp();
        return;
    }
    Snap& s = *next_++;
    s.eip = static_cast<uint32_t>(v.cs) << 16 | v.eip;
    std::memcpy(s.r, v.r, sizeof s.r);
    s.flags = v.flags;
    s.lop = v.lop;
    s.lsign = v.lsign;
    s.la = v.la;
    s.lb = v.lb;
    s.lres = v.lres;
    // Only the last turn's bytes are looked at: the path is the same.
    if (copyCode_) std::memcpy(s.code, v.code, sizeof s.code);
}

void CountedLoop::StartRecording()
{
    if (!cpu_->SetStepHook(this)) {
        enabled_ = false;  // the engine cannot show its steps
        return;
    }
    recording_ = true;
    for (Turn& t : turns_) t.Clear();
    OpenTurn(0);
}

void CountedLoop::OpenTurn(int k)
{
    turn_ = k;
    turns_[k].Clear();
    snapsBase_ = turns_[k].snaps.get();
    next_ = snapsBase_;
    snapsEnd_ = snapsBase_ + kMaxSnaps;
    copyCode_ = k == 2;
}

void CountedLoop::CloseTurn()
{
    turns_[turn_].count = SnapIndex();
}

void CountedLoop::StopRecording()
{
    if (!recording_) return;
    recording_ = false;
    cpu_->SetStepHook(nullptr);
}

void CountedLoop::GiveUp()
{
    StopRecording();
    cooldown_ = backoff_;
    backoff_ = std::min<uint32_t>(backoff_ * 2, 4096);
}

void CountedLoop::Spoil()
{
    clean_ = false;
    if (recording_) GiveUp();
}

void CountedLoop::Outside(uint32_t addr, uint32_t n)
{
    if (folding_ && addr < memBytes_) {
        // Undone after the pause, and made again as the CPU makes it.
        Deferred d{addr, std::vector<uint8_t>(mem_ + addr, mem_ + std::min(addr + n, memBytes_))};
        pendingDeferred_.push_back(std::move(d));
        outside_ = true;
        return;
    }
    Spoil();
}

void CountedLoop::CpuWrite(uint32_t addr, uint32_t value, unsigned bytes)
{
    Turn& t = turns_[turn_];
    if (t.writes.size() >= kMaxWrites) {
        GiveUp();
        return;
    }
    t.writes.push_back({addr, value & Mask(8 * bytes), static_cast<uint8_t>(bytes), SnapIndex()});
}

void CountedLoop::Read(uint16_t port, uint8_t value)
{
    if (!recording_) return;
    Turn& t = turns_[turn_];
    if (t.events.size() >= kMaxEvents) {
        GiveUp();
        return;
    }
    t.events.push_back({false, port, value, SnapIndex(), {}, {}});
}

bool CountedLoop::Pausing(CpuRegs& cpu)
{
    if (madeTaken_ < madeCount_) {
        const Made& e = made_[madeTaken_];
        if (e.pause) {
            madeTaken_++;
            cpu.eflags = (cpu.eflags & ~kCf) | (e.eflags & kCf);
            if (madeTaken_ == madeCount_) {
                for (const Deferred& d : deferred_) std::memcpy(mem_ + d.addr, d.bytes.data(), d.bytes.size());
                deferred_.clear();
            }
            return true;
        }
        Unmade();
    }
    return false;
}

void CountedLoop::Unmade()
{
    madeCount_ = 0;
    madeTaken_ = 0;
    for (const Deferred& d : deferred_) std::memcpy(mem_ + d.addr, d.bytes.data(), d.bytes.size());
    deferred_.clear();
}

void CountedLoop::Paused(const CpuRegs& before, const CpuRegs& after)
{
    if (!recording_) return;
    Turn& t = turns_[turn_];
    if (t.events.size() >= kMaxEvents) {
        GiveUp();
        return;
    }
    t.events.push_back({true, 0, 0, SnapIndex(), before, after});
}

bool CountedLoop::In(CpuRegs& cpu, uint16_t port, Notebook& nb, uint8_t* value, bool* changed)
{
    *changed = false;
    if (madeTaken_ < madeCount_) {
        const Made& e = made_[madeTaken_];
        if (!e.pause && e.port == port) {
            madeTaken_++;
            *value = e.value;
            return true;
        }
        Unmade();  // the CPU goes the way the turn went: not reached
    }
    if (!enabled_ || !cpu_) return false;
    CountedPoll poll;
    if (shows_ && !recording_ && MatchCountedPollAgain(cpu, port, &poll)) {
        haveIn_ = false;
        run_ = 0;
        return TakeCountedPoll(poll, cpu, port, nb, value, changed);
    }
    uint64_t now = cpu_->Instructions();
    bool same = haveIn_ && clean_ && cpu.cs == inCs_ && cpu.eip == inEip_ && port == inPort_ &&
                now - inCount_ <= kMaxSnaps;
    bool made = false;
    if (recording_) {
        if (!same) {
            GiveUp();
            run_ = 0;
        } else if (turn_ < 2) {
            CloseTurn();
            OpenTurn(turn_ + 1);
        } else {
            CloseTurn();
            StopRecording();
            uint64_t n = Bound();
            if (n >= 2) {
                backoff_ = 1;
                made = Take(n, cpu, port, nb, value, changed);
            } else {
                GiveUp();
            }
        }
    } else if (same) {
        // A wait of a few turns would not win back its recording.
        if (++run_ < kMinRun) {
        } else if (cooldown_ > 0) {
            cooldown_--;
        } else {
            StartRecording();
        }
    } else {
        run_ = 0;
    }
    haveIn_ = true;
    clean_ = true;
    inCs_ = cpu.cs;
    inEip_ = cpu.eip;
    inPort_ = port;
    inCount_ = now;
    return made;
}

CpuRegs CountedLoop::RegsAt(uint32_t s, uint64_t t, const CpuRegs& like) const
{
    const Snap& b = turns_[1].snaps[s];
    const Snap& c = turns_[2].snaps[s];
    uint32_t r[8];
    for (int n = 0; n < 8; n++) r[n] = c.r[n] + static_cast<uint32_t>(t) * (c.r[n] - b.r[n]);
    CpuRegs out = like;
    out.eax = r[0];
    out.ecx = r[1];
    out.edx = r[2];
    out.ebx = r[3];
    out.esp = r[4];
    out.ebp = r[5];
    out.esi = r[6];
    out.edi = r[7];
    return out;
}

void CountedLoop::Analyse(const Snap& z, Code* c) const
{
    std::memcpy(c->code, z.code, sizeof c->code);
    c->eip = z.eip;
    c->known = true;
    const Decoded dec = Decode(z.code);
    const uint8_t op = dec.op[0];
    const uint8_t op2 = dec.op[1];
    const uint8_t modrm = dec.op[1];
    const uint8_t reg = (modrm >> 3) & 7;

    // ReadsMovingMemory as registers: it is true when one of moveMask's
    // changes, or when segMem and a value written changes. A stack that
    // moves is no loop the turns describe either.
    uint8_t move = 1u << 4;
    bool segMem = false;
    if ((op >= 0xA4 && op <= 0xA7) || (op >= 0xAC && op <= 0xAF) || op == 0x6E || op == 0x6F) {
        move |= 1u << 6 | 1u << 7;
    } else {
        if (op == 0xC9) move |= 1u << 5;
        if (op == 0x8E && (modrm >> 6) == 3) {
            move |= 1u << (modrm & 7);
        } else if (op == 0x8E || op == 0x07 || op == 0x17 || op == 0x1F || op == 0xC4 || op == 0xC5 ||
                   (op == 0x0F && (op2 == 0xA1 || op2 == 0xA9 || op2 == 0xB2 || op2 == 0xB4 || op2 == 0xB5))) {
            segMem = true;
        }
        const uint8_t* m = nullptr;
        if (op == 0x0F) {
            bool none = (op2 >= 0x80 && op2 <= 0x8F) || (op2 >= 0x30 && op2 <= 0x37) || (op2 >= 0xC8 && op2 <= 0xCF) ||
                        op2 == 0xA0 || op2 == 0xA1 || op2 == 0xA8 || op2 == 0xA9 || op2 == 0xA2 || op2 == 0xAA ||
                        op2 == 0x06 || op2 == 0x08 || op2 == 0x09 || op2 == 0x0B || op2 == 0x77;
            if (!none) m = dec.op + 2;
        } else if ((op < 0x40 && (op & 7) < 4) || (op >= 0x80 && op <= 0x8F && op != 0x8D) || op == 0x62 ||
                   op == 0x63 || op == 0x69 || op == 0x6B || (op >= 0xC0 && op <= 0xC1) ||
                   (op >= 0xC4 && op <= 0xC7) || (op >= 0xD0 && op <= 0xD3) || (op >= 0xD8 && op <= 0xDF) ||
                   op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF) {
            m = dec.op + 1;
        }
        if (m != nullptr && (*m >> 6) != 3) {
            const unsigned mod = *m >> 6, rm = *m & 7;
            if (!dec.a32) {
                static const int8_t kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};
                static const int8_t kIndex[8] = {6, 7, 6, 7, -1, -1, -1, -1};
                if (!(rm == 6 && mod == 0)) {
                    move |= 1u << kBase[rm];
                    if (kIndex[rm] >= 0) move |= 1u << kIndex[rm];
                }
            } else if (!(rm == 5 && mod == 0)) {
                if (rm != 4) {
                    move |= 1u << rm;
                } else {
                    const unsigned base = m[1] & 7, index = (m[1] >> 3) & 7;
                    if (!(base == 5 && mod == 0)) move |= 1u << base;
                    if (index != 4) move |= 1u << index;
                }
            }
        }
    }
    c->moveMask = move;
    c->segMem = segMem;

    uint32_t read = 0;
    c->loop = false;
    c->jcxz = false;
    c->loopBits = dec.a32 ? 32 : 16;
    if (op >= 0x70 && op <= 0x7F) {
        read = CondFlags(op & 0x0F);
    } else if (op == 0x0F && ((op2 & 0xF0) == 0x80 || (op2 & 0xF0) == 0x90)) {
        read = CondFlags(op2 & 0x0F);
    } else if (op >= 0xE0 && op <= 0xE3) {
        if (op <= 0xE1) read = kZf;
        c->loop = true;
        c->jcxz = op == 0xE3;
    } else if ((op >= 0x10 && op <= 0x15) || (op >= 0x18 && op <= 0x1D) ||
               (op >= 0x80 && op <= 0x83 && (reg == 2 || reg == 3)) || op == 0xD6 || op == 0xF5) {
        read = kCf;
    } else if (op == 0xCE) {
        read = kOf;
    } else if (op == 0x9C || op == 0x9F || op == 0x27 || op == 0x2F || op == 0x37 || op == 0x3F) {
        read = kArith;
    } else if ((op >= 0xC0 && op <= 0xC1) || (op >= 0xD0 && op <= 0xD3)) {
        if (reg == 2 || reg == 3) read = kCf;  // RCL, RCR
    }
    c->read = read;

    // Operations that do not keep a changing value affine: the registers
    // that must not change, and whether the operand r/m must not (in
    // memory: no register nor value written may change).
    uint8_t fail = 0;
    bool failAny = false, failCl = false;
    const uint8_t rmMask = static_cast<uint8_t>(1u << (modrm & 7) | 1u << (modrm & 3));
    auto rmFails = [&]() {
        if ((modrm >> 6) == 3) {
            fail |= rmMask;
        } else {
            failAny = true;
        }
    };
    if ((op >= 0xC0 && op <= 0xC1) || (op >= 0xD0 && op <= 0xD3)) {
        if (op == 0xD2 || op == 0xD3) failCl = true;
        if (reg != 4 && reg != 6) rmFails();  // all but SHL
    } else if ((op == 0xF6 || op == 0xF7) && reg >= 4) {
        rmFails();
        fail |= 1u << 0;
        if (op == 0xF7) fail |= 1u << 2;
    } else if (op == 0x0F) {
        if (op2 == 0xA3 || op2 == 0xAB || op2 == 0xB3 || op2 == 0xBB || op2 == 0xBA || op2 == 0xBC ||
            op2 == 0xBD || op2 == 0xA4 || op2 == 0xA5 || op2 == 0xAC || op2 == 0xAD)
            failAny = true;
    } else if (op == 0xD7) {
        fail |= 1u << 0 | 1u << 3;
    } else if (op == 0x98 || op == 0x99 || op == 0x27 || op == 0x2F || op == 0x37 || op == 0x3F || op == 0xD4 ||
               op == 0xD5) {
        fail |= 1u << 0;
        if (op == 0x99) fail |= 1u << 2;
    }
    c->failMask = fail;
    c->failAny = failAny;
    c->failClByte = failCl;

    c->width = static_cast<uint8_t>(Width(dec));
    c->signExt = op == 0x0F && (op2 == 0xBE || op2 == 0xBF);

    c->imul = op == 0x69 || op == 0x6B || (op == 0x0F && op2 == 0xAF);
    c->imul0F = op == 0x0F;
    {
        const uint8_t m = op == 0x0F ? dec.op[2] : modrm;
        c->imulDst = (m >> 3) & 7;
        c->imulSrc = m & 7;
        c->imulMod3 = (m >> 6) == 3;
        c->imulBits = dec.o32 ? 32 : 16;
    }
    c->shiftOwn = ((op >= 0xC0 && op <= 0xC1) || (op >= 0xD0 && op <= 0xD3)) && reg >= 4 && (modrm >> 6) == 3;
    c->shiftCount = op <= 0xC1 ? static_cast<int8_t>(dec.op[2] & 0x1F) : op <= 0xD1 ? 1 : -1;
    c->shiftReg = reg;
    c->shiftRm = modrm;
    c->int15 = op == 0xCD && op2 == 0x15;
}

CountedLoop::V4 CountedLoop::LazyOf(const Snap& p)
{
    static_assert(offsetof(Snap, la) == offsetof(Snap, lsign) + 4 && offsetof(Snap, lb) == offsetof(Snap, la) + 4 &&
                  offsetof(Snap, lres) == offsetof(Snap, lb) + 4);
    V4 v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + offsetof(Snap, lsign), sizeof v);
    return v;
}

uint64_t CountedLoop::Bound()
{
    const Turn& a = turns_[0];
    const Turn& b = turns_[1];
    const Turn& c = turns_[2];
    const size_t n = c.count;
    if (n == 0 || a.count != n || b.count != n) return 0;

    // The same reads and pauses, the same writes.
    if (a.events.size() != c.events.size() || b.events.size() != c.events.size()) return 0;
    for (size_t i = 0; i < c.events.size(); i++) {
        for (const Turn* t : {&a, &b}) {
            const Event& e = t->events[i];
            const Event& f = c.events[i];
            if (e.pause != f.pause || e.port != f.port || e.value != f.value || e.snap != f.snap) return 0;
        }
        if (c.events[i].pause) {
            for (const Turn* t : {&a, &b, &c}) {
                const Event& e = t->events[i];
                CpuRegs after = e.after;
                after.eflags = e.regs.eflags;
                if (!(after == e.regs) || ((e.regs.eflags ^ e.after.eflags) & ~kCf) != 0) return 0;
            }
        }
    }
    if (a.writes.size() != c.writes.size() || b.writes.size() != c.writes.size()) return 0;
    uint64_t k = kMaxTake + 1;
    bool memoryChanges = false;
    writeDelta_.assign(c.writes.size(), 0);
    for (size_t i = 0; i < c.writes.size(); i++) {
        const Write& x = a.writes[i];
        const Write& y = b.writes[i];
        const Write& z = c.writes[i];
        if (x.addr != z.addr || y.addr != z.addr || x.bytes != z.bytes || y.bytes != z.bytes || x.snap != z.snap ||
            y.snap != z.snap)
            return 0;
        const uint32_t m = Mask(8 * z.bytes);
        uint32_t d = (z.value - y.value) & m;
        if (((y.value - x.value) & m) != d) return 0;
        writeDelta_[i] = d;
        if (d != 0) {
            memoryChanges = true;
            k = std::min(k, Wraps(z.value, d, 8 * z.bytes));
        }
    }

    const Snap* const as = a.snaps.get();
    const Snap* const bs = b.snaps.get();
    const Snap* const cs = c.snaps.get();
    uint32_t taint = 0;  // flags in flags that may change from turn to turn
    int tsrc = -1;       // the instruction whose lazy operation they are, or -1
    for (size_t s = 0; s < n; s++) {
        const Snap& x = as[s];
        const Snap& y = bs[s];
        const Snap& z = cs[s];
        if (x.eip != z.eip || y.eip != z.eip || x.lop != z.lop || y.lop != z.lop || x.lsign != z.lsign ||
            y.lsign != z.lsign)
            return 0;
        if (((x.flags ^ z.flags) | (y.flags ^ z.flags)) & ~kArith) return 0;
        // What the instruction's bytes say, worked out once for them.
        Code& code = codes_[s];
        if (!code.known || code.eip != z.eip || !SameCode(code.code, z.code)) Analyse(z, &code);
        // Each register's change a turn, the eight compared at once.
        const V4 x0 = Load4(x.r), x1 = Load4(x.r + 4), y0 = Load4(y.r), y1 = Load4(y.r + 4), z0 = Load4(z.r),
                 z1 = Load4(z.r + 4);
        const V4 d0 = z0 - y0, d1 = z1 - y1;
        const V4 uneven = ((y0 - x0) ^ d0) | ((y1 - x1) ^ d1);
        if (Lanes(uneven == 0) != 0xF) return 0;
        uint32_t d[8];
        std::memcpy(d, &d0, sizeof d0);
        std::memcpy(d + 4, &d1, sizeof d1);
        const unsigned moved = ~(Lanes(d0 == 0) | Lanes(d1 == 0) << 4) & 0xFF;  // the registers that change, a bit each
        const bool regsChange = moved != 0;
        const uint8_t lop = z.lop;
        // The lazy operands (lsign, the same on the three turns, la, lb, lres), four at once.
        const V4 lx = LazyOf(x), ly = LazyOf(y), lz = LazyOf(z);
        const V4 dl = lz - ly;
        bool lazyChanges = false;
        if (lop != Interp::kNone) {
            if (Lanes(((ly - lx) ^ dl) == 0) != 0xF) return 0;
            lazyChanges = (Lanes(dl == 0) & 0xE) != 0xE;
            // Only sums and differences are followed.
            if (lazyChanges && lop != Interp::kAdd && lop != Interp::kSub && lop != Interp::kInc &&
                lop != Interp::kDec)
                return 0;
        }
        // A read where the address moves (or a stack that moves); an
        // operation that does not keep a changing value affine.
        if ((moved & code.moveMask) != 0 || (code.segMem && memoryChanges)) return 0;
        if ((moved & code.failMask) != 0 || (code.failClByte && (d[1] & 0xFF) != 0) ||
            (code.failAny && (regsChange || memoryChanges)))
            return 0;

        if (code.loop) {
            const unsigned bits = code.loopBits;
            uint32_t count = code.jcxz ? z.r[1] : z.r[1] - 1;
            k = std::min({k, Wraps(count, d[1], bits), Zero(count, d[1], bits)});
        }
        if (code.read != 0) {
            // The flags of the lazy operation at z: when the ones read change.
            const uint32_t read = code.read;
            const uint32_t fromFlags = FromFlags(lop);
            if (read & fromFlags & taint) return 0;
            if (lazyChanges && (read & ~fromFlags) != 0) {
                if (read & ~fromFlags & (kPf | kAf)) return 0;
                const uint32_t dla = dl[1], dlb = dl[2], dlres = dl[3];
                const unsigned bits = BitsOf(z.lsign);
                const uint32_t sb = 1u << (bits - 1);
                k = std::min({k, Wraps(z.la, dla, bits), Wraps(z.la ^ sb, dla, bits), Wraps(z.lb, dlb, bits),
                              Wraps(z.lb ^ sb, dlb, bits), Wraps(z.lres, dlres, bits),
                              Wraps(z.lres ^ sb, dlres, bits), Zero(z.lres, dlres, bits)});
            }
        }

        if (s + 1 == n) {
            // The anchor's IN: its flags are the loop's to leave exact, those
            // that change from the operation that made them.
            finalTaint_ = FromFlags(lop) & taint;
            if (finalTaint_ != 0 && tsrc < 0) return 0;
            finalSrc_ = tsrc;
            if (lazyChanges && lop == Interp::kNone) return 0;
            break;
        }

        // What the instruction made: each changing register wraps at its width.
        const Snap& zn = cs[s + 1];
        const Snap& yn = bs[s + 1];
        const Snap& xn = as[s + 1];
        // The registers that change after it and that it wrote, a bit each.
        unsigned made;
        {
            const V4 xn0 = Load4(xn.r), xn1 = Load4(xn.r + 4), yn0 = Load4(yn.r), yn1 = Load4(yn.r + 4),
                     zn0 = Load4(zn.r), zn1 = Load4(zn.r + 4);
            const V4 kept0 = (zn0 ^ z0) | (yn0 ^ y0) | (xn0 ^ x0), kept1 = (zn1 ^ z1) | (yn1 ^ y1) | (xn1 ^ x1);
            made = ~(Lanes((zn0 - yn0 == 0) | (kept0 == 0)) | Lanes((zn1 - yn1 == 0) | (kept1 == 0)) << 4) & 0xFF;
        }
        if (made != 0) {
            const unsigned w = code.width;
            for (unsigned left = made; left != 0; left &= left - 1) {
                const int r = __builtin_ctz(left);
                uint32_t dn = zn.r[r] - yn.r[r];
                if (w == 8) {
                    k = std::min({k, Wraps(zn.r[r], dn, 8), Wraps(zn.r[r] >> 8, dn >> 8, 8)});
                } else {
                    k = std::min(k, Wraps(zn.r[r], dn, w));
                }
                if (code.signExt) k = std::min(k, SignWraps(zn.r[r], dn, w));
            }
        }
        // AND, OR, XOR and TEST of changing values.
        if ((zn.lop == Interp::kLogic || zn.lop == Interp::kTest) && (zn.lres != yn.lres || yn.lres != xn.lres))
            return 0;

        // The flags that may change, as they pass to the next instruction.
        const uint32_t differs = ((xn.flags ^ zn.flags) | (yn.flags ^ zn.flags)) & kArith;
        // The flags the instruction sets from its own operands (ownSet), and
        // those of them that may change (ownTaint).
        uint32_t ownSet = 0, ownTaint = 0;
        if (code.imul) {
            const int dst = code.imulDst, src = code.imulSrc;
            const unsigned ow = code.imulBits;
            ownSet = kArith;
            uint32_t dn = zn.r[dst] - yn.r[dst];
            if (dn != 0) {
                ownTaint = kZf | kSf | kPf;
                // CF and OF: whether the product overflows, until it or a factor crosses the sign.
                if (!code.imulMod3 || (zn.flags & kCf) != 0) {
                    ownTaint |= kCf | kOf;
                } else {
                    k = std::min({k, SignWraps(zn.r[dst], dn, ow), SignWraps(z.r[src], d[src], ow),
                                  code.imul0F ? SignWraps(z.r[dst], d[dst], ow) : kNever});
                }
            }
        } else if (code.shiftOwn) {
            uint32_t count = code.shiftCount >= 0 ? static_cast<uint32_t>(code.shiftCount) : z.r[1] & 0x1F;
            ownSet = count == 0 ? kOf : kCf | kZf | kSf | kPf | (code.shiftReg != 7 ? kOf : 0);
            if (count != 0 && (d[code.shiftRm & 7] != 0 || d[code.shiftRm & 3] != 0)) ownTaint = ownSet;
        }
        if (code.int15 && ((xn.flags | yn.flags | zn.flags) & kCf) == 0) ownSet = kCf;
        if (taint == 0 && !lazyChanges && ownTaint == 0) {
            // Nothing changing reaches the flags here: only a change no
            // operation explains may.
            taint = differs & FromFlags(zn.lop);
            tsrc = -1;
            continue;
        }
        // The same operation with the same operands (its width aside) on each turn.
        const bool sameLazy =
            zn.lop == z.lop &&
            (Lanes(((LazyOf(zn) ^ lz) | (LazyOf(yn) ^ ly) | (LazyOf(xn) ^ lx)) == 0) & 0xE) == 0xE;
        // The flags that may change after it, and the instruction whose
        // lazy operation they are (-1: none known).
        uint32_t nt = 0;
        int ns = -1;
        const uint32_t live = FromFlags(zn.lop);
        auto add = [&](uint32_t bits, int from) {
            bits &= live;
            if (bits == 0) return;
            if (nt == 0) {
                ns = from;
            } else if (ns != from) {
                ns = -1;
            }
            nt |= bits;
        };
        const int here = static_cast<int>(s);
        if (zn.lop == Interp::kNone) {
            // Made exact here (or set outright): from changing operands, all may change.
            add(taint & (lop == Interp::kNone ? kArith : FromFlags(lop)) & ~ownSet, tsrc);
            if (lop != Interp::kNone && lazyChanges) add(kArith & ~ownSet, here);
            add(ownTaint, -1);
        } else if (sameLazy) {
            add(taint, tsrc);
        } else {
            // A new operation: what it keeps of the flags came from the one before.
            add(taint & (lop == Interp::kNone ? kArith : FromFlags(lop)), tsrc);
            if (lop != Interp::kNone && lazyChanges) add(zn.lop == Interp::kTest ? kAf : kCf, here);
        }
        add(differs & ~(ns >= 0 ? nt : 0), -1);  // a change no operation explains
        taint = nt;
        tsrc = ns;
    }
    if (k > kMaxTake) k = kMaxTake + 1;
    return k - 1;
}

bool CountedLoop::Take(uint64_t n, CpuRegs& cpu, uint16_t port, Notebook& nb, uint8_t* value, bool* changed)
{
    (void)port;
    const Turn& c = turns_[2];
    const uint32_t last = c.count - 1;
    const CpuRegs start = cpu;
    madeCount_ = 0;
    madeTaken_ = 0;
    deferred_.clear();
    // Each pause's registers on the first turn taken (the one after the
    // last recorded), a turn's change added as each turn is made.
    pauseRegs_.clear();
    for (const Event& e : c.events) {
        if (!e.pause) continue;
        const Snap& y = turns_[1].snaps[e.snap - 1];
        const Snap& z = c.snaps[e.snap - 1];
        PauseRegs p;
        p.regs = e.regs;
        p.r0 = Load4(z.r);
        p.r1 = Load4(z.r + 4);
        p.d0 = p.r0 - Load4(y.r);
        p.d1 = p.r1 - Load4(y.r + 4);
        pauseRegs_.push_back(p);
    }
    folding_ = true;
    uint64_t t = 0;
    bool cut = false;
    bool outsideCut = false;
    // What a turn made is kept only for the turn cut short: the reads
    // before it gave what the recorded turns read.
    const Event* const events = c.events.data();
    const size_t nevents = c.events.size();
    size_t cutAt = 0;
    uint8_t cutValue = 0;
    for (; t < n; t++) {
        PauseRegs* pause = pauseRegs_.data();
        for (size_t i = 0; i < nevents; i++) {
            const Event& e = events[i];
            if (!e.pause) {
                uint8_t v = 0;
                bool ok = nb.Read(e.port, &v);
                if (!ok || v != e.value) {
                    cut = true;
                    cutAt = i;
                    cutValue = v;
                    break;
                }
                continue;
            }
            PauseRegs& p = *pause++;
            p.r0 += p.d0;
            p.r1 += p.d1;
            CpuRegs r = p.regs;
            std::memcpy(&r.eax, &p.r0, sizeof p.r0);
            std::memcpy(&r.esp, &p.r1, sizeof p.r1);
            outside_ = false;
            pendingDeferred_.clear();
            bool ok = nb.Pause(r);
            pauseFlags_[i] = r.eflags;
            if (outside_) {
                // Undone until the CPU makes this pause itself.
                for (Deferred& d : pendingDeferred_) {
                    std::vector<uint8_t> now(mem_ + d.addr, mem_ + d.addr + d.bytes.size());
                    std::memcpy(mem_ + d.addr, d.bytes.data(), d.bytes.size());
                    d.bytes = std::move(now);
                }
                deferred_ = std::move(pendingDeferred_);
                pendingDeferred_.clear();
            }
            if (!ok || outside_) {
                cut = true;
                cutAt = i;
                outsideCut = outside_;
                break;
            }
        }
        if (cut) break;
        taken_++;
    }
    madeCount_ = 0;
    if (cut) {
        for (size_t i = 0; i <= cutAt; i++) {
            const Event& e = events[i];
            if (e.pause) {
                made_[madeCount_++] = {true, 0, 0, pauseFlags_[i]};
            } else {
                made_[madeCount_++] = {false, e.port, i == cutAt ? cutValue : e.value, 0};
            }
        }
    }
    folding_ = false;
    // Memory written from outside during a pause (the BIOS tick count) is
    // first read by the turn after the one cut short, which then goes its
    // own way once: the next recording starts after it, not with it.
    if (outsideCut) run_ = kMinRun - 2;
    // The state at the start of turn t after the last recorded one.
    if (t > 0) {
        CpuRegs r = RegsAt(last, t, start);
        const Snap& y = turns_[1].snaps[last];
        const Snap& z = c.snaps[last];
        uint32_t tt = static_cast<uint32_t>(t);
        uint32_t base = z.flags;
        if (finalTaint_ != 0) {
            const Snap& fy = turns_[1].snaps[finalSrc_];
            const Snap& fz = c.snaps[finalSrc_];
            uint32_t from = Interp::Flags(fz.flags, fz.lop, fz.lsign, fz.la + tt * (fz.la - fy.la),
                                          fz.lb + tt * (fz.lb - fy.lb), fz.lres + tt * (fz.lres - fy.lres));
            base = (base & ~finalTaint_) | (from & finalTaint_);
        }
        r.eflags = Interp::Flags(base, z.lop, z.lsign, z.la + tt * (z.la - y.la), z.lb + tt * (z.lb - y.lb),
                                 z.lres + tt * (z.lres - y.lres));
        cpu = r;
        *changed = true;
        for (size_t i = 0; i < c.writes.size(); i++) {
            const Write& w = c.writes[i];
            uint32_t v = w.value + tt * writeDelta_[i];
            for (unsigned j = 0; j < w.bytes; j++) mem_[w.addr + j] = static_cast<uint8_t>(v >> (8 * j));
        }
    }
    if (!cut) {
        madeCount_ = 0;
        return false;
    }
    *value = made_[0].value;
    madeTaken_ = 1;
    return true;
}

}  // namespace dosrun
