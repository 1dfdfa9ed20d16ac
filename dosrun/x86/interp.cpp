#include "dosrun/x86/interp.h"

#include <cstring>

namespace dosrun {
namespace x86 {

namespace {

constexpr uint32_t kCf = 0x001, kPf = 0x004, kAf = 0x010, kZf = 0x040, kSf = 0x080, kTf = 0x100, kIf = 0x200,
                   kDf = 0x400, kOf = 0x800;
constexpr uint32_t kArith = kCf | kPf | kAf | kZf | kSf | kOf;

// The bytes a 16- or 32-bit operand has: sz 1 or 2.
constexpr unsigned Bytes(int sz)
{
    return 1u << sz;
}

uint32_t SignExtend(int sz, uint32_t v)
{
    return sz == 0 ? static_cast<uint32_t>(static_cast<int8_t>(v))
           : sz == 1 ? static_cast<uint32_t>(static_cast<int16_t>(v))
                     : v;
}

}  // namespace

Interp::Interp(uint8_t* mem, uint32_t memBytes, CpuBus& bus) : mem_(mem), memBytes_(memBytes), bus_(bus)
{
    regs_.eflags = 2;
}

Cpu::RunEnd Interp::Run(uint64_t maxInstructions)
{
    start_ = pc_;
    SyncIn();
    stopped_ = false;
    halted_ = false;
    end_ = count_ + maxInstructions;
    try {
        // With a hook, one instruction at a time, each shown to it first.
        for (;;) {
            if (hook_) {
                if (count_ >= end_) break;
                limit_ = count_ + 1;
                ShowStep();
            } else {
                limit_ = end_;
            }
            Loop();
            if (stopped_ || halted_ || count_ >= end_) break;
        }
    } catch (const Fault& f) {
        // The registers with eip as far as the instruction was read, as the oracle has them.
        uint32_t at = NextIp();
        start_ = pc_;
        SyncOut(at);
        bus_.Exception(f.num);
        return RunEnd::kStopped;
    }
    start_ = pc_;
    SyncOut(ip_);
    if (halted_) return RunEnd::kHalted;
    return stopped_ ? RunEnd::kStopped : RunEnd::kSliceUsed;
}

const uint8_t* Interp::FetchNearEnd(uint32_t lin)
{
    for (uint32_t i = 0; i < sizeof fetch_; i++) fetch_[i] = lin + i < memBytes_ ? mem_[lin + i] : 0xFF;
    return fetch_;
}

bool Interp::SetStepHook(StepHook* hook)
{
    hook_ = hook;
    if (hook) limit_ = count_;  // this one counted already: Run shows the next
    return true;
}

void Interp::ShowStep()
{
    uint32_t lin = base_[kCs] + (ip_ & 0xFFFF);
    const uint8_t* code = codeInside_ ? mem_ + lin : FetchNearEnd(lin);
    StepView v{r_, ip_ & 0xFFFF, sreg_[kCs], flags_, lop_, lsign_, la_, lb_, lres_, code};
    hook_->Before(v);
}

void Interp::Stop()
{
    stopped_ = true;
    limit_ = count_;
}

void Interp::SyncOut(uint32_t eip)
{
    Materialise();
    regs_.eax = r_[0];
    regs_.ecx = r_[1];
    regs_.edx = r_[2];
    regs_.ebx = r_[3];
    regs_.esp = r_[4];
    regs_.ebp = r_[5];
    regs_.esi = r_[6];
    regs_.edi = r_[7];
    regs_.eip = eip;
    regs_.eflags = flags_;
    regs_.es = sreg_[kEs];
    regs_.cs = sreg_[kCs];
    regs_.ss = sreg_[kSs];
    regs_.ds = sreg_[kDs];
    regs_.fs = sreg_[kFs];
    regs_.gs = sreg_[kGs];
}

void Interp::SyncIn()
{
    r_[0] = regs_.eax;
    r_[1] = regs_.ecx;
    r_[2] = regs_.edx;
    r_[3] = regs_.ebx;
    r_[4] = regs_.esp;
    r_[5] = regs_.ebp;
    r_[6] = regs_.esi;
    r_[7] = regs_.edi;
    // So that NextIp() is the eip the registers now hold.
    ip_ = regs_.eip - static_cast<uint32_t>(pc_ - start_);
    flags_ = regs_.eflags;
    lop_ = kNone;
    SetSeg(kEs, regs_.es);
    SetSeg(kCs, regs_.cs);
    SetSeg(kSs, regs_.ss);
    SetSeg(kDs, regs_.ds);
    SetSeg(kFs, regs_.fs);
    SetSeg(kGs, regs_.gs);
}

// A port access leaves the registers as they are (cpu.h): nothing to take back.
uint32_t Interp::PortIn(uint16_t port, unsigned bytes)
{
    SyncOut(NextIp());
    uint32_t v = bus_.In(port, bytes);
    if (resync_) [[unlikely]] {
        resync_ = false;
        SyncIn();
    }
    return v;
}

void Interp::PortOut(uint16_t port, uint32_t v, unsigned bytes)
{
    SyncOut(NextIp());
    bus_.Out(port, v, bytes);
}

void Interp::Interrupt(uint8_t num)
{
    SyncOut(NextIp());
    bus_.Interrupt(num);
    SyncIn();
}

// ---- registers and memory

[[gnu::always_inline]] inline uint32_t Interp::GetR(int sz, int n) const
{
    if (sz == 2) return r_[n];
    if (sz == 1) return r_[n] & 0xFFFF;
    return (r_[n & 3] >> ((n & 4) << 1)) & 0xFF;
}

[[gnu::always_inline]] inline void Interp::SetR(int sz, int n, uint32_t v)
{
    if (sz == 2) {
        r_[n] = v;
    } else if (sz == 1) {
        r_[n] = (r_[n] & 0xFFFF0000) | (v & 0xFFFF);
    } else {
        int shift = (n & 4) << 1;
        r_[n & 3] = (r_[n & 3] & ~(0xFFu << shift)) | ((v & 0xFF) << shift);
    }
}

void Interp::LimitFault(int seg) const
{
    throw Fault{static_cast<uint8_t>(seg == kSs ? 0x0C : 0x0D)};
}

[[gnu::always_inline]] inline uint32_t Interp::Load(uint32_t lin, unsigned n) const
{
    if (lin + n > memBytes_) [[unlikely]] {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++) v |= static_cast<uint32_t>(lin + i < memBytes_ ? mem_[lin + i] : 0xFF) << (8 * i);
        return v;
    }
    const uint8_t* p = mem_ + lin;
    if (n == 1) return *p;
    if (n == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

[[gnu::always_inline]] inline void Interp::StoreLin(uint32_t lin, uint32_t v, unsigned n)
{
    if (lin < memBytes_) [[likely]] bus_.Write(lin, v, n);
}

[[gnu::always_inline]] inline uint32_t Interp::Rd(int sz, int seg, uint32_t off) const
{
    unsigned n = Bytes(sz);
    return Load(Lin(seg, off, n), n);
}

[[gnu::always_inline]] inline void Interp::Wr(int sz, int seg, uint32_t off, uint32_t v)
{
    unsigned n = Bytes(sz);
    StoreLin(Lin(seg, off, n), v, n);
}

[[gnu::always_inline]] inline uint16_t Interp::Imm16(const uint8_t*& pc)
{
    uint16_t v;
    std::memcpy(&v, pc, 2);
    pc += 2;
    return v;
}

[[gnu::always_inline]] inline uint32_t Interp::Imm32(const uint8_t*& pc)
{
    uint32_t v;
    std::memcpy(&v, pc, 4);
    pc += 4;
    return v;
}

[[gnu::always_inline]] inline void Interp::Jump(uint32_t to)
{
    if (!o32_) {
        to &= 0xFFFF;
    } else if (to > 0xFFFF) {
        Raise(0x0D);  // past the code segment's limit
    }
    ip_ = to;
}

[[gnu::always_inline]] inline Interp::Modrm Interp::DecodeModrm(const uint8_t*& pc)
{
    Modrm m;
    uint8_t b = *pc++;
    m.reg = (b >> 3) & 7;
    m.rm = b & 7;
    m.mem = b < 0xC0;
    m.seg = kDs;
    m.off = 0;
    if (!m.mem) return m;
    uint8_t mod = b >> 6;
    uint8_t seg = kDs;
    uint32_t off;
    if (!a32_) {
        // BX+SI, BX+DI, BP+SI, BP+DI, SI, DI, BP, BX by table (r_[8] is 0);
        // BP's forms through SS; rm 6 with mod 0 a displacement alone.
        static constexpr uint8_t kBase[8] = {3, 3, 5, 5, 8, 8, 5, 3};
        static constexpr uint8_t kIndex[8] = {6, 7, 6, 7, 6, 7, 8, 8};
        if (mod == 0 && m.rm == 6) [[unlikely]] {
            off = Imm16(pc);
        } else {
            off = r_[kBase[m.rm]] + r_[kIndex[m.rm]];
            if (kBase[m.rm] == 5) seg = kSs;
        }
        if (mod == 1) {
            off += static_cast<uint32_t>(static_cast<int8_t>(Imm8(pc)));
        } else if (mod == 2) {
            off += Imm16(pc);
        }
        off &= 0xFFFF;
    } else {
        if (m.rm == 4) {
            uint8_t sib = Imm8(pc);
            uint8_t index = (sib >> 3) & 7;
            uint8_t base = sib & 7;
            off = index == 4 ? 0 : r_[index] << (sib >> 6);
            if (base == 5 && mod == 0) {
                off += Imm32(pc);
            } else {
                off += r_[base];
                if (base == 4 || base == 5) seg = kSs;
            }
        } else if (m.rm == 5 && mod == 0) {
            off = Imm32(pc);
        } else {
            off = r_[m.rm];
            if (m.rm == 5) seg = kSs;
        }
        if (mod == 1) {
            off += static_cast<uint32_t>(static_cast<int8_t>(Imm8(pc)));
        } else if (mod == 2) {
            off += Imm32(pc);
        }
    }
    m.seg = seg_ == kDefault ? seg : seg_;
    m.off = off;
    return m;
}

[[gnu::always_inline]] inline void Interp::Push(int sz, uint32_t v)
{
    uint32_t sp = (r_[4] - Bytes(sz)) & 0xFFFF;
    Wr(sz, kSs, sp, v);
    r_[4] = (r_[4] & 0xFFFF0000) | sp;
}

[[gnu::always_inline]] inline uint32_t Interp::Pop(int sz)
{
    uint32_t sp = r_[4] & 0xFFFF;
    uint32_t v = Rd(sz, kSs, sp);
    r_[4] = (r_[4] & 0xFFFF0000) | ((sp + Bytes(sz)) & 0xFFFF);
    return v;
}

// ---- flags

[[gnu::always_inline]] inline bool Interp::Cf() const
{
    switch (lop_) {
    case kAdd: return lres_ < la_;
    case kAdc: return lres_ <= la_;
    case kSub: return la_ < lb_;
    case kSbb: return la_ <= lb_;
    case kLogic:
    case kTest: return false;
    default: return (flags_ & kCf) != 0;
    }
}

[[gnu::always_inline]] inline bool Interp::Of() const
{
    switch (lop_) {
    case kAdd:
    case kAdc:
    case kInc: return ((la_ ^ lres_) & (lb_ ^ lres_) & lsign_) != 0;
    case kSub:
    case kSbb:
    case kDec: return ((la_ ^ lb_) & (la_ ^ lres_) & lsign_) != 0;
    case kLogic:
    case kTest: return false;
    default: return (flags_ & kOf) != 0;
    }
}

[[gnu::always_inline]] inline bool Interp::Af() const
{
    if (lop_ == kNone || lop_ == kTest) return (flags_ & kAf) != 0;
    if (lop_ == kLogic) return false;
    return ((la_ ^ lb_ ^ lres_) & 0x10) != 0;
}

uint32_t Interp::Flags(uint32_t flags, uint8_t op, uint32_t sign, uint32_t a, uint32_t b, uint32_t res)
{
    if (op == kNone) return flags;
    // One case an operation: what Cf(), Of() and Af() give, without their switches.
    uint32_t f = (flags & ~kArith) | (res == 0 ? kZf : 0) | ((res & sign) != 0 ? kSf : 0) |
                 (__builtin_parity(res & 0xFF) ? 0 : kPf);
    const uint32_t af = ((a ^ b ^ res) & 0x10) != 0 ? kAf : 0;
    const uint32_t addOf = ((a ^ res) & (b ^ res) & sign) != 0 ? kOf : 0;
    const uint32_t subOf = ((a ^ b) & (a ^ res) & sign) != 0 ? kOf : 0;
    switch (op) {
    case kAdd: f |= (res < a ? kCf : 0) | addOf | af; break;
    case kAdc: f |= (res <= a ? kCf : 0) | addOf | af; break;
    case kSub: f |= (a < b ? kCf : 0) | subOf | af; break;
    case kSbb: f |= (a <= b ? kCf : 0) | subOf | af; break;
    case kInc: f |= (flags & kCf) | addOf | af; break;
    case kDec: f |= (flags & kCf) | subOf | af; break;
    case kTest: f |= flags & kAf; break;
    default: break;  // kLogic: CF, OF and AF clear
    }
    return f;
}

void Interp::Materialise()
{
    if (lop_ == kNone) return;
    flags_ = Flags(flags_, lop_, lsign_, la_, lb_, lres_);
    lop_ = kNone;
}

void Interp::SetSzp(int sz, uint32_t res)
{
    res &= kMask[sz];
    SetFlag(kZf, res == 0);
    SetFlag(kSf, (res & kSign[sz]) != 0);
    SetFlag(kPf, !__builtin_parity(res & 0xFF));
}

[[gnu::always_inline]] inline bool Interp::Cond(int cc) const
{
    bool v;
    switch (cc >> 1) {
    case 0: v = Of(); break;
    case 1: v = Cf(); break;
    case 2: v = Zf(); break;
    case 3: v = Cf() || Zf(); break;
    case 4: v = Sf(); break;
    case 5: v = Pf(); break;
    case 6: v = Sf() != Of(); break;
    default: v = Zf() || Sf() != Of(); break;
    }
    return v != ((cc & 1) != 0);
}

void Interp::LoadFlags(int sz, uint32_t v)
{
    // As the oracle keeps them: every bit POPF gives but bit 1, which is
    // always set; PUSHF shows the 8086's.
    flags_ = (sz == 1 ? (flags_ & 0xFFFF0000u) | (v & 0xFFFF) : v) | 0x2;
    lop_ = kNone;
}

// ---- arithmetic

[[gnu::always_inline]] inline uint32_t Interp::Alu(int op, int sz, uint32_t a, uint32_t b)
{
    uint32_t mask = kMask[sz];
    uint32_t r;
    switch (op) {
    case 0:
        r = (a + b) & mask;
        SetLazy(kAdd, sz, a, b, r);
        return r;
    case 1:
        r = a | b;
        SetLazy(kLogic, sz, 0, 0, r);
        return r;
    case 2: {
        bool c = Cf();
        r = (a + b + c) & mask;
        SetLazy(c ? kAdc : kAdd, sz, a, b, r);
        return r;
    }
    case 3: {
        bool c = Cf();
        r = (a - b - c) & mask;
        SetLazy(c ? kSbb : kSub, sz, a, b, r);
        return r;
    }
    case 4:
        r = a & b;
        SetLazy(kLogic, sz, 0, 0, r);
        return r;
    case 6:
        r = a ^ b;
        SetLazy(kLogic, sz, 0, 0, r);
        return r;
    default:  // SUB, CMP
        r = (a - b) & mask;
        SetLazy(kSub, sz, a, b, r);
        return r;
    }
}

[[gnu::always_inline]] inline void Interp::AluModrm(int aop, uint8_t op, int szv)
{
    int sz = (op & 1) ? szv : 0;
    Modrm m = DecodeModrm();
    if (op & 2) {
        uint32_t r = Alu(aop, sz, GetR(sz, m.reg), GetE(sz, m));
        if (aop != 7) SetR(sz, m.reg, r);
    } else {
        uint32_t r = Alu(aop, sz, GetE(sz, m), GetR(sz, m.reg));
        if (aop != 7) SetE(sz, m, r);
    }
}

void Interp::Test(int sz, uint32_t a, uint32_t b)
{
    bool af = Af();
    flags_ = af ? flags_ | kAf : flags_ & ~kAf;
    SetLazy(kTest, sz, 0, 0, a & b);
}

uint32_t Interp::Shift(int op, int sz, uint32_t a, uint32_t count)
{
    if (count == 0 && (op == 4 || op == 5 || op == 6)) {
        Materialise();
        flags_ &= ~kOf;  // a shift by 0 clears OF, as the oracle has it
        return a;
    }
    count &= 0x1F;
    if (count == 0) return a;
    Materialise();
    const uint32_t bits = 8u << sz;
    const uint32_t mask = kMask[sz], sign = kSign[sz];
    uint32_t r;
    bool cf;
    switch (op) {
    case 0: {  // ROL
        uint32_t c = count % bits;
        r = c ? ((a << c) | (a >> (bits - c))) & mask : a;
        cf = (r & 1) != 0;
        SetFlag(kCf, cf);
        if (c != 0) SetFlag(kOf, count == 1 && ((r & sign) != 0) != cf);
        return r;
    }
    case 1: {  // ROR
        uint32_t c = count % bits;
        r = c ? ((a >> c) | (a << (bits - c))) & mask : a;
        SetFlag(kCf, (r & sign) != 0);
        if (c != 0) SetFlag(kOf, count == 1 && ((r ^ (r << 1)) & sign) != 0);
        return r;
    }
    case 2: {  // RCL
        uint32_t c = sz == 2 ? count : count % (bits + 1);
        cf = (flags_ & kCf) != 0;
        r = a;
        for (uint32_t i = 0; i < c; i++) {
            bool out = (r & sign) != 0;
            r = ((r << 1) | cf) & mask;
            cf = out;
        }
        SetFlag(kCf, cf);
        if (c != 0) SetFlag(kOf, c == 1 && ((r & sign) != 0) != cf);
        return r;
    }
    case 3: {  // RCR
        uint32_t c = sz == 2 ? count : count % (bits + 1);
        cf = (flags_ & kCf) != 0;
        if (c == 1) SetFlag(kOf, ((a & sign) != 0) != cf);
        r = a;
        for (uint32_t i = 0; i < c; i++) {
            bool out = (r & 1) != 0;
            r = (r >> 1) | (cf ? sign : 0);
            cf = out;
        }
        SetFlag(kCf, cf);
        return r;
    }
    case 4:
    case 6:  // SHL
        r = (a << count) & mask;
        cf = count <= bits && ((a >> (bits - count)) & 1) != 0;
        SetFlag(kCf, cf);
        SetFlag(kOf, count == 1 && ((r & sign) != 0) != cf);
        break;
    case 5:  // SHR
        r = a >> count;
        cf = count <= bits && ((a >> (count - 1)) & 1) != 0;
        SetFlag(kCf, cf);
        SetFlag(kOf, count == 1 && (a & sign) != 0);
        break;
    default: {  // SAR
        int32_t s = static_cast<int32_t>(SignExtend(sz, a));
        r = static_cast<uint32_t>(s >> count) & mask;
        SetFlag(kCf, ((s >> (count - 1)) & 1) != 0);
        break;
    }
    }
    SetSzp(sz, r);
    return r;
}

void Interp::MulFlags(int sz, bool over, uint32_t low, bool nonzero)
{
    // Every arithmetic flag is set below: the lazy ones need not be made first.
    flags_ &= ~kArith;
    lop_ = kNone;
    SetFlag(kCf, over);
    SetFlag(kOf, over);
    SetFlag(kZf, !nonzero);
    SetFlag(kSf, (low & kSign[sz]) != 0);
    SetFlag(kPf, !__builtin_parity(low & 0xFF));
    flags_ &= ~kAf;
}

uint32_t Interp::Imul(int sz, uint32_t a, uint32_t b)
{
    int64_t p = static_cast<int64_t>(static_cast<int32_t>(SignExtend(sz, a))) * static_cast<int32_t>(SignExtend(sz, b));
    uint32_t r = static_cast<uint32_t>(p) & kMask[sz];
    MulFlags(sz, p != static_cast<int32_t>(SignExtend(sz, r)), r, p != 0);
    return r;
}

void Interp::Divide(int sz, uint32_t d, bool sign)
{
    const uint32_t mask = kMask[sz];
    if ((d &= mask) == 0) Raise(0);
    // The dividend: AX, DX:AX or EDX:EAX.
    uint64_t n = sz == 0   ? r_[0] & 0xFFFF
                 : sz == 1 ? (r_[2] & 0xFFFF) << 16 | (r_[0] & 0xFFFF)
                           : static_cast<uint64_t>(r_[2]) << 32 | r_[0];
    uint32_t q, m;
    if (!sign) {
        uint64_t uq = n / d;
        if (uq > mask) Raise(0);
        q = static_cast<uint32_t>(uq);
        m = static_cast<uint32_t>(n % d);
    } else {
        int64_t sn = sz == 2 ? static_cast<int64_t>(n) : sz == 1 ? static_cast<int32_t>(n) : static_cast<int16_t>(n);
        int64_t sd = static_cast<int32_t>(SignExtend(sz, d));
        if (sd == -1 && sn == INT64_MIN) Raise(0);
        int64_t sq = sn / sd;
        int64_t most = static_cast<int64_t>(kSign[sz]);
        if (sq < -most || sq >= most) Raise(0);
        q = static_cast<uint32_t>(sq);
        m = static_cast<uint32_t>(sn % sd);
    }
    if (sz == 0) {
        r_[0] = (r_[0] & 0xFFFF0000) | (m & 0xFF) << 8 | (q & 0xFF);
    } else {
        SetR(sz, 0, q);
        SetR(sz, 2, m);
    }
}

void Interp::Group3(int sz, const Modrm& m)
{
    uint32_t a = GetE(sz, m);
    const uint32_t mask = kMask[sz];
    switch (m.reg) {
    case 0:
    case 1:
        Test(sz, a, ImmSz(sz));
        return;
    case 2:
        SetE(sz, m, ~a & mask);
        return;
    case 3: {
        uint32_t r = (0 - a) & mask;
        SetE(sz, m, r);
        SetLazy(kSub, sz, 0, a, r);
        return;
    }
    case 4: {  // MUL
        bool high;
        uint32_t low;
        if (sz == 0) {
            uint32_t p = (r_[0] & 0xFF) * a;
            SetR(1, 0, p);
            high = p > 0xFF;
            low = p;
        } else if (sz == 1) {
            uint32_t p = (r_[0] & 0xFFFF) * a;
            SetR(1, 0, p);
            SetR(1, 2, p >> 16);
            high = p > 0xFFFF;
            low = p;
        } else {
            uint64_t p = static_cast<uint64_t>(r_[0]) * a;
            r_[0] = static_cast<uint32_t>(p);
            r_[2] = static_cast<uint32_t>(p >> 32);
            high = r_[2] != 0;
            low = r_[0];
        }
        MulFlags(sz, high, low, sz == 0 ? r_[0] & 0xFFFF : sz == 1 ? (r_[2] & 0xFFFF) << 16 | (r_[0] & 0xFFFF) : r_[2] | r_[0]);
        return;
    }
    case 5: {  // IMUL
        bool over;
        uint32_t low;
        if (sz == 0) {
            int32_t p = static_cast<int8_t>(r_[0]) * static_cast<int8_t>(a);
            SetR(1, 0, static_cast<uint32_t>(p));
            over = p != static_cast<int8_t>(p);
            low = static_cast<uint32_t>(p);
        } else if (sz == 1) {
            int32_t p = static_cast<int16_t>(r_[0]) * static_cast<int16_t>(a);
            SetR(1, 0, static_cast<uint32_t>(p));
            SetR(1, 2, static_cast<uint32_t>(p) >> 16);
            over = p != static_cast<int16_t>(p);
            low = static_cast<uint32_t>(p);
        } else {
            int64_t p = static_cast<int64_t>(static_cast<int32_t>(r_[0])) * static_cast<int32_t>(a);
            r_[0] = static_cast<uint32_t>(p);
            r_[2] = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            over = p != static_cast<int32_t>(p);
            low = r_[0];
        }
        MulFlags(sz, over, low, sz == 0 ? r_[0] & 0xFFFF : sz == 1 ? (r_[2] & 0xFFFF) << 16 | (r_[0] & 0xFFFF) : r_[2] | r_[0]);
        return;
    }
    default:
        Divide(sz, a, m.reg == 7);
        return;
    }
}

uint32_t Interp::BitOp(int op, int sz, const Modrm& m, uint32_t bit, bool immediate)
{
    // A register's bit number reaches past the operand in memory, signed.
    Modrm at = m;
    uint32_t bits = 8u << sz;
    if (m.mem && !immediate) {
        int32_t sbit = static_cast<int32_t>(SignExtend(sz, bit));
        int32_t unit = sbit >> (sz == 2 ? 5 : 4);
        at.off = m.off + static_cast<uint32_t>(unit) * Bytes(sz);
        if (!a32_) at.off &= 0xFFFF;
    }
    bit &= bits - 1;
    uint32_t v = GetE(sz, at);
    bool was = (v >> bit) & 1;
    Materialise();
    SetFlag(kCf, was);
    switch (op) {
    case 1: SetE(sz, at, v | 1u << bit); break;
    case 2: SetE(sz, at, v & ~(1u << bit)); break;
    case 3: SetE(sz, at, v ^ 1u << bit); break;
    default: break;
    }
    return v;
}

// ---- strings

void Interp::StringOnce(uint8_t op, int sz)
{
    const unsigned n = Bytes(sz);
    const uint32_t step = (flags_ & kDf) ? 0u - n : n;
    const uint32_t amask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
    uint32_t si = r_[6] & amask, di = r_[7] & amask;
    auto advance = [&](int reg, uint32_t from) { r_[reg] = (r_[reg] & ~amask) | ((from + step) & amask); };
    switch (op & 0xFE) {
    case 0xA4:
        Wr(sz, kEs, di, Rd(sz, DataSeg(), si));
        advance(6, si);
        advance(7, di);
        return;
    case 0xA6: {
        uint32_t a = Rd(sz, DataSeg(), si);
        Alu(7, sz, a, Rd(sz, kEs, di));
        advance(6, si);
        advance(7, di);
        return;
    }
    case 0xAA:
        Wr(sz, kEs, di, GetR(sz, 0));
        advance(7, di);
        return;
    case 0xAC:
        SetR(sz, 0, Rd(sz, DataSeg(), si));
        advance(6, si);
        return;
    case 0xAE:
        Alu(7, sz, GetR(sz, 0), Rd(sz, kEs, di));
        advance(7, di);
        return;
    case 0x6C: {
        Lin(kEs, di, n);  // the limit first, as the CPU checks it before the read
        uint32_t v = PortIn(static_cast<uint16_t>(r_[2]), n);
        Wr(sz, kEs, di, v);
        advance(7, r_[7] & amask);
        return;
    }
    default: {  // OUTS
        uint32_t v = Rd(sz, DataSeg(), si);
        PortOut(static_cast<uint16_t>(r_[2]), v, n);
        advance(6, r_[6] & amask);
        return;
    }
    }
}

bool Interp::BlockMove(uint8_t op, int sz, uint32_t count)
{
    // Upwards and inside the segments and the memory only: the rest goes
    // element by element. The memory and the bus see the same bytes either
    // way, four at a time here.
    if (count == 0 || (flags_ & kDf)) return false;
    const uint32_t amask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
    const uint32_t total = count << sz;
    if (total >> sz != count) return false;
    uint32_t si = r_[6] & amask, di = r_[7] & amask;
    bool moves = (op & 0xFE) == 0xA4;
    if (di > 0x10000u - total || total > 0x10000u) return false;
    uint32_t dst = base_[kEs] + di;
    if (dst + total > memBytes_) return false;
    uint32_t src = 0;
    if (moves) {
        if (si > 0x10000u - total) return false;
        src = base_[DataSeg()] + si;
        if (src + total > memBytes_ || (dst > src && dst - src < 4)) return false;
    }
    uint32_t fill = r_[0];
    if (sz == 0) fill = (fill & 0xFF) * 0x01010101u;
    if (sz == 1) fill = (fill & 0xFFFF) * 0x00010001u;
    uint32_t i = 0;
    for (; i + 4 <= total; i += 4) {
        uint32_t v = fill;
        if (moves) std::memcpy(&v, mem_ + src + i, 4);
        bus_.Write(dst + i, v, 4);
    }
    for (; i < total; i++) bus_.Write(dst + i, moves ? mem_[src + i] : fill >> (8 * (i & 3)), 1);
    if (moves) r_[6] = (r_[6] & ~amask) | ((si + total) & amask);
    r_[7] = (r_[7] & ~amask) | ((di + total) & amask);
    r_[1] &= ~amask;
    count_ += count - 1;  // each element is an instruction to the hang bound
    return true;
}

void Interp::StringOp(uint8_t op)
{
    int sz = (op & 1) ? (o32_ ? 2 : 1) : 0;
    if (rep_ == 0) {
        StringOnce(op, sz);
        return;
    }
    const uint32_t cmask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
    if ((op & 0xFE) == 0xA4 || (op & 0xFE) == 0xAA) {
        if (BlockMove(op, sz, r_[1] & cmask)) return;
    }
    bool compares = (op & 0xF6) == 0xA6;  // CMPS, SCAS
    for (;;) {
        uint32_t count = r_[1] & cmask;
        if (count == 0) return;
        StringOnce(op, sz);
        r_[1] = (r_[1] & ~cmask) | ((count - 1) & cmask);
        if (compares && Zf() != (rep_ == 0xF3)) return;
        // Each element counts, and a slice may end between two: the CPU takes
        // the instruction up again where it stopped, as an interrupt would.
        if (count > 1 && ++count_ >= limit_) {
            pc_ = start_;
            return;
        }
    }
}

// ---- the instructions

// Threaded: the code of each instruction ends in the fetch and dispatch of
// the next, through the table of its operand size (a 66h prefix goes on
// through the 32-bit one), so that each of those jumps is predicted from
// where it is made. The instructions most run have code of their own here,
// with the operand size a constant in each copy; the rest go to Step.
void Interp::Loop()
{
    // Both operand sizes' tables, the 32-bit one after the 16-bit one.
    static const void* t16[512];
    static const void** const t32 = t16 + 256;
    static const void* t0f[256];  // after 0Fh, by the byte that follows (not yet taken)
    static bool ready = false;
    uint8_t op;
    // pc_ and start_ in registers: back in the members for a bus call, for
    // Step and at the end, and on an exception unless Step had them there.
    const uint8_t* pc = pc_;
    const uint8_t* start = start_;
    bool stepping = false;
#define DOSRUN_IP (ip_ + static_cast<uint32_t>(pc - start))
#define DOSRUN_SYNC \
    do {            \
        pc_ = pc;   \
        start_ = start; \
    } while (0)
  try {

    // The next instruction, from pc = start at its first byte: the
    // slice's count first, as before each one.
#define DOSRUN_FETCH(tab)  \
    do {                   \
        op = *pc++;       \
        goto* tab[op];     \
    } while (0)
#define DOSRUN_DISPATCH                                                        \
    do {                                                                       \
        if (count_ >= limit_) [[unlikely]] goto out;                           \
        count_++;                                                              \
        seg_ = kDefault;                                                       \
        a32_ = false;                                                          \
        rep_ = 0;                                                              \
        /* the 32-bit operand prefix, on most instructions of -m16 code */     \
        if (*pc == 0x66) {                                                    \
            o32_ = true;                                                       \
            pc++;                                                             \
            DOSRUN_FETCH(t32);                                                 \
        }                                                                      \
        o32_ = false;                                                          \
        DOSRUN_FETCH(t16);                                                     \
    } while (0)
    // After a jump: the instruction at ip_.
#define DOSRUN_JUMPED                                                          \
    do {                                                                       \
        uint32_t lin_ = base_[kCs] + (ip_ & 0xFFFF);                           \
        start = pc = codeInside_ ? mem_ + lin_ : FetchNearEnd(lin_);         \
        DOSRUN_DISPATCH;                                                       \
    } while (0)
    // After any other instruction: the one that follows, where pc is unless
    // the offset wraps within the code segment (real mode) or the code runs
    // near the memory's end.
#define DOSRUN_NEXT                                                            \
    do {                                                                       \
        uint32_t ip = ip_ + static_cast<uint32_t>(pc - start);               \
        ip_ = ip & 0xFFFF;                                                     \
        if (ip > 0xFFFF || !codeInside_) [[unlikely]] goto refetch;            \
        start = pc;                                                          \
        DOSRUN_DISPATCH;                                                       \
    } while (0)
    // One handler for both operand sizes, and one for each.
#define DOSRUN_ONE(name) h_##name:
#define DOSRUN_TWO(name, ...)            \
    h16_##name : {                       \
        constexpr int szv = 1;           \
        __VA_ARGS__                      \
    }                                    \
    h32_##name : {                       \
        constexpr int szv = 2;           \
        __VA_ARGS__                      \
    }
#define DOSRUN_PREFIX(name, ...) \
    h16_##name : __VA_ARGS__;    \
    DOSRUN_FETCH(t16);           \
    h32_##name : __VA_ARGS__;    \
    DOSRUN_FETCH(t32);

    if (!ready) [[unlikely]] {
        for (int i = 0; i < 256; i++) {
            t16[i] = t32[i] = &&h_step;
            t0f[i] = &&h_step0f;
        }
#define DOSRUN_SET_ONE(o, name) t16[o] = t32[o] = &&h_##name;
#define DOSRUN_SET_TWO(o, name) t16[o] = &&h16_##name, t32[o] = &&h32_##name;
        DOSRUN_SET_TWO(0x26, es) DOSRUN_SET_TWO(0x2E, cs) DOSRUN_SET_TWO(0x36, ss) DOSRUN_SET_TWO(0x3E, ds)
        DOSRUN_SET_TWO(0x64, fs) DOSRUN_SET_TWO(0x65, gs) DOSRUN_SET_TWO(0x66, o32) DOSRUN_SET_TWO(0x67, a32)
        DOSRUN_SET_TWO(0xF0, lock) DOSRUN_SET_TWO(0xF2, rep) DOSRUN_SET_TWO(0xF3, rep)
        for (int aop = 0; aop < 8; aop++) {
            static const void* const eb[8] = {&&h_alu0eb, &&h_alu1eb, &&h_alu2eb, &&h_alu3eb,
                                              &&h_alu4eb, &&h_alu5eb, &&h_alu6eb, &&h_alu7eb};
            static const void* const gb[8] = {&&h_alu0gb, &&h_alu1gb, &&h_alu2gb, &&h_alu3gb,
                                              &&h_alu4gb, &&h_alu5gb, &&h_alu6gb, &&h_alu7gb};
            static const void* const ib[8] = {&&h_alu0ib, &&h_alu1ib, &&h_alu2ib, &&h_alu3ib,
                                              &&h_alu4ib, &&h_alu5ib, &&h_alu6ib, &&h_alu7ib};
            static const void* const ev16[8] = {&&h16_alu0ev, &&h16_alu1ev, &&h16_alu2ev, &&h16_alu3ev,
                                                &&h16_alu4ev, &&h16_alu5ev, &&h16_alu6ev, &&h16_alu7ev};
            static const void* const ev32[8] = {&&h32_alu0ev, &&h32_alu1ev, &&h32_alu2ev, &&h32_alu3ev,
                                                &&h32_alu4ev, &&h32_alu5ev, &&h32_alu6ev, &&h32_alu7ev};
            static const void* const gv16[8] = {&&h16_alu0gv, &&h16_alu1gv, &&h16_alu2gv, &&h16_alu3gv,
                                                &&h16_alu4gv, &&h16_alu5gv, &&h16_alu6gv, &&h16_alu7gv};
            static const void* const gv32[8] = {&&h32_alu0gv, &&h32_alu1gv, &&h32_alu2gv, &&h32_alu3gv,
                                                &&h32_alu4gv, &&h32_alu5gv, &&h32_alu6gv, &&h32_alu7gv};
            static const void* const iv16[8] = {&&h16_alu0iv, &&h16_alu1iv, &&h16_alu2iv, &&h16_alu3iv,
                                                &&h16_alu4iv, &&h16_alu5iv, &&h16_alu6iv, &&h16_alu7iv};
            static const void* const iv32[8] = {&&h32_alu0iv, &&h32_alu1iv, &&h32_alu2iv, &&h32_alu3iv,
                                                &&h32_alu4iv, &&h32_alu5iv, &&h32_alu6iv, &&h32_alu7iv};
            int o = aop << 3;
            t16[o] = t32[o] = eb[aop];
            t16[o | 2] = t32[o | 2] = gb[aop];
            t16[o | 4] = t32[o | 4] = ib[aop];
            t16[o | 1] = ev16[aop], t32[o | 1] = ev32[aop];
            t16[o | 3] = gv16[aop], t32[o | 3] = gv32[aop];
            t16[o | 5] = iv16[aop], t32[o | 5] = iv32[aop];
        }
        DOSRUN_SET_ONE(0x0F, 0f)
        for (int n = 0; n < 8; n++) {
            DOSRUN_SET_TWO(0x40 + n, inc) DOSRUN_SET_TWO(0x48 + n, dec)
            DOSRUN_SET_TWO(0x50 + n, push) DOSRUN_SET_TWO(0x58 + n, pop)
            DOSRUN_SET_ONE(0xB0 + n, movrb) DOSRUN_SET_TWO(0xB8 + n, movrv)
        }
        DOSRUN_SET_TWO(0x60, pusha) DOSRUN_SET_TWO(0x61, popa)
        DOSRUN_SET_TWO(0x68, pushiv) DOSRUN_SET_TWO(0x6A, pushib)
        DOSRUN_SET_TWO(0x69, imuliv) DOSRUN_SET_TWO(0x6B, imulib)
        {
            static const void* const jcc[16] = {&&h_jcc0, &&h_jcc1, &&h_jcc2, &&h_jcc3, &&h_jcc4, &&h_jcc5,
                                                &&h_jcc6, &&h_jcc7, &&h_jcc8, &&h_jcc9, &&h_jccA, &&h_jccB,
                                                &&h_jccC, &&h_jccD, &&h_jccE, &&h_jccF};
            static const void* const jcc0f[16] = {&&h_jnear0, &&h_jnear1, &&h_jnear2, &&h_jnear3, &&h_jnear4,
                                                  &&h_jnear5, &&h_jnear6, &&h_jnear7, &&h_jnear8, &&h_jnear9,
                                                  &&h_jnearA, &&h_jnearB, &&h_jnearC, &&h_jnearD, &&h_jnearE,
                                                  &&h_jnearF};
            for (int cc = 0; cc < 16; cc++) {
                t16[0x70 + cc] = t32[0x70 + cc] = jcc[cc];
                t0f[0x80 + cc] = jcc0f[cc];
            }
        }
        t0f[0xB6] = t0f[0xB7] = t0f[0xBE] = t0f[0xBF] = &&h_movx;
        DOSRUN_SET_ONE(0x80, grp1b) DOSRUN_SET_ONE(0x82, grp1b) DOSRUN_SET_TWO(0x81, grp1iv) DOSRUN_SET_TWO(0x83, grp1ib)
        DOSRUN_SET_ONE(0x84, testb) DOSRUN_SET_TWO(0x85, testv)
        DOSRUN_SET_ONE(0x88, movebgb) DOSRUN_SET_TWO(0x89, movevgv) DOSRUN_SET_ONE(0x8A, movgbeb) DOSRUN_SET_TWO(0x8B, movgvev)
        DOSRUN_SET_TWO(0x8D, lea) DOSRUN_SET_ONE(0x8E, movsw)
        DOSRUN_SET_ONE(0x90, nop)
        DOSRUN_SET_ONE(0xA0, movalm) DOSRUN_SET_TWO(0xA1, movaxm) DOSRUN_SET_ONE(0xA2, movmal) DOSRUN_SET_TWO(0xA3, movmax)
        DOSRUN_SET_ONE(0xA8, testalib) DOSRUN_SET_TWO(0xA9, testaxiv)
        DOSRUN_SET_ONE(0xC0, shiftb) DOSRUN_SET_ONE(0xD0, shiftb) DOSRUN_SET_ONE(0xD2, shiftb)
        DOSRUN_SET_TWO(0xC1, shiftv) DOSRUN_SET_TWO(0xD1, shiftv) DOSRUN_SET_TWO(0xD3, shiftv)
        DOSRUN_SET_TWO(0xC2, retn) DOSRUN_SET_TWO(0xC3, retn)
        DOSRUN_SET_ONE(0xC6, movebib) DOSRUN_SET_TWO(0xC7, movev_iv)
        DOSRUN_SET_ONE(0xCD, int)
        DOSRUN_SET_ONE(0xE0, loop) DOSRUN_SET_ONE(0xE1, loop) DOSRUN_SET_ONE(0xE2, loop) DOSRUN_SET_ONE(0xE3, loop)
        DOSRUN_SET_ONE(0xE4, inb) DOSRUN_SET_ONE(0xEC, inb) DOSRUN_SET_TWO(0xE5, inv) DOSRUN_SET_TWO(0xED, inv)
        DOSRUN_SET_ONE(0xE6, outb) DOSRUN_SET_ONE(0xEE, outb) DOSRUN_SET_TWO(0xE7, outv) DOSRUN_SET_TWO(0xEF, outv)
        DOSRUN_SET_TWO(0xE8, call) DOSRUN_SET_TWO(0xE9, jmpnear) DOSRUN_SET_ONE(0xEB, jmpshort)
        DOSRUN_SET_ONE(0xFA, cli) DOSRUN_SET_ONE(0xFB, sti) DOSRUN_SET_ONE(0xFC, cld) DOSRUN_SET_ONE(0xFD, std)
#undef DOSRUN_SET_ONE
#undef DOSRUN_SET_TWO
        ready = true;
    }

refetch:
    DOSRUN_JUMPED;

    // prefixes
    DOSRUN_PREFIX(es, seg_ = kEs)
    DOSRUN_PREFIX(cs, seg_ = kCs)
    DOSRUN_PREFIX(ss, seg_ = kSs)
    DOSRUN_PREFIX(ds, seg_ = kDs)
    DOSRUN_PREFIX(fs, seg_ = kFs)
    DOSRUN_PREFIX(gs, seg_ = kGs)
    DOSRUN_PREFIX(a32, a32_ = true)
    DOSRUN_PREFIX(lock, (void)0)
    DOSRUN_PREFIX(rep, rep_ = op)
h16_o32:
    o32_ = true;
h32_o32:
    DOSRUN_FETCH(t32);

    // The rest, through the switch.
h_step: {
        DOSRUN_SYNC;
        stepping = true;
        bool jumped = Step(op);
        stepping = false;
        pc = pc_;
        start = start_;
        if (jumped) DOSRUN_JUMPED;
        DOSRUN_NEXT;
    }
h_0f:
    goto* t0f[*pc];
h_step0f: {
        DOSRUN_SYNC;
        stepping = true;
        bool jumped = Step0F();
        stepping = false;
        pc = pc_;
        start = start_;
        if (jumped) DOSRUN_JUMPED;
        DOSRUN_NEXT;
    }
out:
    DOSRUN_SYNC;
    return;

    // ALU in its six forms, one copy an operation so that Alu folds to it
#define DOSRUN_ALU(aop)                                                  \
    DOSRUN_ONE(alu##aop##eb) {                                           \
        Modrm m = DecodeModrm(pc);                                         \
        uint32_t r = Alu(aop, 0, GetE(0, m), GetR(0, m.reg));            \
        if ((aop) != 7) SetE(0, m, r);                                   \
        DOSRUN_NEXT;                                                     \
    }                                                                    \
    DOSRUN_ONE(alu##aop##gb) {                                           \
        Modrm m = DecodeModrm(pc);                                         \
        uint32_t r = Alu(aop, 0, GetR(0, m.reg), GetE(0, m));            \
        if ((aop) != 7) SetR(0, m.reg, r);                               \
        DOSRUN_NEXT;                                                     \
    }                                                                    \
    DOSRUN_ONE(alu##aop##ib) {                                           \
        uint32_t r = Alu(aop, 0, GetR(0, 0), Imm8(pc));                    \
        if ((aop) != 7) SetR(0, 0, r);                                   \
        DOSRUN_NEXT;                                                     \
    }                                                                    \
    DOSRUN_TWO(alu##aop##ev, {                                           \
        Modrm m = DecodeModrm(pc);                                         \
        uint32_t r = Alu(aop, szv, GetE(szv, m), GetR(szv, m.reg));      \
        if ((aop) != 7) SetE(szv, m, r);                                 \
        DOSRUN_NEXT;                                                     \
    })                                                                   \
    DOSRUN_TWO(alu##aop##gv, {                                           \
        Modrm m = DecodeModrm(pc);                                         \
        uint32_t r = Alu(aop, szv, GetR(szv, m.reg), GetE(szv, m));      \
        if ((aop) != 7) SetR(szv, m.reg, r);                             \
        DOSRUN_NEXT;                                                     \
    })                                                                   \
    DOSRUN_TWO(alu##aop##iv, {                                           \
        uint32_t r = Alu(aop, szv, GetR(szv, 0), ImmSz(pc, szv));            \
        if ((aop) != 7) SetR(szv, 0, r);                                 \
        DOSRUN_NEXT;                                                     \
    })
    DOSRUN_ALU(0) DOSRUN_ALU(1) DOSRUN_ALU(2) DOSRUN_ALU(3) DOSRUN_ALU(4) DOSRUN_ALU(5) DOSRUN_ALU(6) DOSRUN_ALU(7)
#undef DOSRUN_ALU

    // INC, DEC, PUSH, POP of a register
    DOSRUN_TWO(inc, {
        int n = op & 7;
        uint32_t a = GetR(szv, n);
        bool c = Cf();
        uint32_t r = (a + 1) & kMask[szv];
        SetR(szv, n, r);
        flags_ = (flags_ & ~kCf) | c;
        SetLazy(kInc, szv, a, 1, r);
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(dec, {
        int n = op & 7;
        uint32_t a = GetR(szv, n);
        bool c = Cf();
        uint32_t r = (a - 1) & kMask[szv];
        SetR(szv, n, r);
        flags_ = (flags_ & ~kCf) | c;
        SetLazy(kDec, szv, a, 1, r);
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(push, {
        Push(szv, GetR(szv, op & 7));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(pop, {
        SetR(szv, op & 7, Pop(szv));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(pusha, {
        uint32_t sp = GetR(szv, 4);
        for (int n = 0; n < 8; n++) Push(szv, n == 4 ? sp : GetR(szv, n));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(popa, {
        for (int n = 7; n >= 0; n--) {
            uint32_t v = Pop(szv);
            if (n != 4) SetR(szv, n, v);
        }
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(pushiv, {
        Push(szv, ImmSz(pc, szv));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(pushib, {
        Push(szv, SignExtend(0, Imm8(pc)) & kMask[szv]);
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(imuliv, {
        Modrm m = DecodeModrm(pc);
        uint32_t a = GetE(szv, m);
        uint32_t b = ImmSz(pc, szv);
        SetR(szv, m.reg, Imul(szv, a, b));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(imulib, {
        Modrm m = DecodeModrm(pc);
        uint32_t a = GetE(szv, m);
        uint32_t b = SignExtend(0, Imm8(pc));
        SetR(szv, m.reg, Imul(szv, a, b));
        DOSRUN_NEXT;
    })

    // Jcc rel8 and rel16/32, one copy a condition so that Cond folds to it
#define DOSRUN_JCC(cc)                                \
    DOSRUN_ONE(jcc##cc) {                             \
        uint32_t rel = SignExtend(0, Imm8(pc));         \
        if (Cond(0x##cc)) {                           \
            Jump(DOSRUN_IP + rel);                     \
            DOSRUN_JUMPED;                            \
        }                                             \
        DOSRUN_NEXT;                                  \
    }                                                 \
    DOSRUN_ONE(jnear##cc) {                           \
        pc++;                                        \
        uint32_t rel = o32_ ? Imm32(pc) : SignExtend(1, Imm16(pc)); \
        if (Cond(0x##cc)) {                           \
            Jump(DOSRUN_IP + rel);                     \
            DOSRUN_JUMPED;                            \
        }                                             \
        DOSRUN_NEXT;                                  \
    }
    DOSRUN_JCC(0) DOSRUN_JCC(1) DOSRUN_JCC(2) DOSRUN_JCC(3) DOSRUN_JCC(4) DOSRUN_JCC(5) DOSRUN_JCC(6) DOSRUN_JCC(7)
    DOSRUN_JCC(8) DOSRUN_JCC(9) DOSRUN_JCC(A) DOSRUN_JCC(B) DOSRUN_JCC(C) DOSRUN_JCC(D) DOSRUN_JCC(E) DOSRUN_JCC(F)
#undef DOSRUN_JCC

    // MOVZX and MOVSX
    DOSRUN_ONE(movx) {
        uint8_t op2 = *pc++;
        const int szv = o32_ ? 2 : 1;
        Modrm m = DecodeModrm(pc);
        int from = op2 & 1;
        uint32_t v = GetE(from, m);
        if (op2 >= 0xBE) v = SignExtend(from, v);
        SetR(szv, m.reg, v & kMask[szv]);
        DOSRUN_NEXT;
    }

    DOSRUN_ONE(grp1b) {
        Modrm m = DecodeModrm(pc);
        uint32_t a = GetE(0, m);
        uint32_t b = Imm8(pc);
        uint32_t r = Alu(m.reg, 0, a, b);
        if (m.reg != 7) SetE(0, m, r);
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(grp1iv, {
        Modrm m = DecodeModrm(pc);
        uint32_t a = GetE(szv, m);
        uint32_t b = ImmSz(pc, szv);
        uint32_t r = Alu(m.reg, szv, a, b);
        if (m.reg != 7) SetE(szv, m, r);
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(grp1ib, {
        Modrm m = DecodeModrm(pc);
        uint32_t a = GetE(szv, m);
        uint32_t b = SignExtend(0, Imm8(pc)) & kMask[szv];
        uint32_t r = Alu(m.reg, szv, a, b);
        if (m.reg != 7) SetE(szv, m, r);
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(testb) {
        Modrm m = DecodeModrm(pc);
        Test(0, GetE(0, m), GetR(0, m.reg));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(testv, {
        Modrm m = DecodeModrm(pc);
        Test(szv, GetE(szv, m), GetR(szv, m.reg));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(movebgb) {
        Modrm m = DecodeModrm(pc);
        SetE(0, m, GetR(0, m.reg));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movevgv, {
        Modrm m = DecodeModrm(pc);
        SetE(szv, m, GetR(szv, m.reg));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(movgbeb) {
        Modrm m = DecodeModrm(pc);
        SetR(0, m.reg, GetE(0, m));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movgvev, {
        Modrm m = DecodeModrm(pc);
        SetR(szv, m.reg, GetE(szv, m));
        DOSRUN_NEXT;
    })
    DOSRUN_TWO(lea, {
        Modrm m = DecodeModrm(pc);
        if (!m.mem) Raise(6);
        SetR(szv, m.reg, m.off);
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(movsw) {
        Modrm m = DecodeModrm(pc);
        if (m.reg > 5 || m.reg == kCs) Raise(6);
        SetSeg(m.reg, static_cast<uint16_t>(GetE(1, m)));
        DOSRUN_NEXT;
    }
    DOSRUN_ONE(nop) DOSRUN_NEXT;

    DOSRUN_ONE(movalm) {
        uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
        SetR(0, 0, Rd(0, DataSeg(), off));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movaxm, {
        uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
        SetR(szv, 0, Rd(szv, DataSeg(), off));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(movmal) {
        uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
        Wr(0, DataSeg(), off, GetR(0, 0));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movmax, {
        uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
        Wr(szv, DataSeg(), off, GetR(szv, 0));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(testalib) {
        Test(0, r_[0] & 0xFF, Imm8(pc));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(testaxiv, {
        Test(szv, GetR(szv, 0), ImmSz(pc, szv));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(movrb) {
        SetR(0, op & 7, Imm8(pc));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movrv, {
        SetR(szv, op & 7, ImmSz(pc, szv));
        DOSRUN_NEXT;
    })

    // shifts and rotates
    DOSRUN_ONE(shiftb) {
        Modrm m = DecodeModrm(pc);
        uint32_t count = op == 0xC0 ? Imm8(pc) : op == 0xD0 ? 1 : r_[1] & 0xFF;
        uint32_t a = GetE(0, m);
        uint32_t r = Shift(m.reg, 0, a, count);
        if ((count & 0x1F) != 0) SetE(0, m, r);
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(shiftv, {
        Modrm m = DecodeModrm(pc);
        uint32_t count = op == 0xC1 ? Imm8(pc) : op == 0xD1 ? 1 : r_[1] & 0xFF;
        uint32_t a = GetE(szv, m);
        uint32_t r = Shift(m.reg, szv, a, count);
        if ((count & 0x1F) != 0) SetE(szv, m, r);
        DOSRUN_NEXT;
    })

    DOSRUN_TWO(retn, {
        uint16_t drop = op == 0xC2 ? Imm16(pc) : 0;
        uint32_t to = Pop(szv);
        r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] + drop) & 0xFFFF);
        Jump(to);
        DOSRUN_JUMPED;
    })
    DOSRUN_ONE(movebib) {
        Modrm m = DecodeModrm(pc);
        if (m.reg != 0) Raise(6);
        SetE(0, m, Imm8(pc));
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(movev_iv, {
        Modrm m = DecodeModrm(pc);
        if (m.reg != 0) Raise(6);
        SetE(szv, m, ImmSz(pc, szv));
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(int) {
        uint8_t num = Imm8(pc);
        DOSRUN_SYNC;
        Interrupt(num);
        // The service may have taken the CPU anywhere.
        ip_ = DOSRUN_IP & 0xFFFF;
        DOSRUN_JUMPED;
    }

    // loops and jumps
    DOSRUN_ONE(loop) {
        uint32_t rel = SignExtend(0, Imm8(pc));
        const uint32_t cmask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
        uint32_t count = r_[1] & cmask;
        bool take;
        if (op == 0xE3) {
            take = count == 0;
        } else {
            count = (count - 1) & cmask;
            r_[1] = (r_[1] & ~cmask) | count;
            take = count != 0 && (op == 0xE2 || Zf() == (op == 0xE1));
        }
        if (take) {
            Jump(DOSRUN_IP + rel);
            DOSRUN_JUMPED;
        }
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(call, {
        uint32_t rel = szv == 2 ? Imm32(pc) : SignExtend(1, Imm16(pc));
        uint32_t back = DOSRUN_IP;
        uint32_t to = back + rel;
        if (szv != 2) to &= 0xFFFF;
        if (to > 0xFFFF) Raise(0x0D);
        Push(szv, back);
        ip_ = to;
        DOSRUN_JUMPED;
    })
    DOSRUN_TWO(jmpnear, {
        uint32_t rel = szv == 2 ? Imm32(pc) : SignExtend(1, Imm16(pc));
        Jump(DOSRUN_IP + rel);
        DOSRUN_JUMPED;
    })
    DOSRUN_ONE(jmpshort) {
        uint32_t rel = SignExtend(0, Imm8(pc));
        Jump(DOSRUN_IP + rel);
        DOSRUN_JUMPED;
    }

    // ports
    DOSRUN_ONE(inb) {
        uint16_t port = op == 0xE4 ? Imm8(pc) : static_cast<uint16_t>(r_[2]);
        DOSRUN_SYNC;
        uint32_t v = PortIn(port, 1);
        SetR(0, 0, v);
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(inv, {
        uint16_t port = op == 0xE5 ? Imm8(pc) : static_cast<uint16_t>(r_[2]);
        DOSRUN_SYNC;
        uint32_t v = PortIn(port, Bytes(szv));
        SetR(szv, 0, v);
        DOSRUN_NEXT;
    })
    DOSRUN_ONE(outb) {
        uint16_t port = op == 0xE6 ? Imm8(pc) : static_cast<uint16_t>(r_[2]);
        DOSRUN_SYNC;
        PortOut(port, GetR(0, 0), 1);
        DOSRUN_NEXT;
    }
    DOSRUN_TWO(outv, {
        uint16_t port = op == 0xE7 ? Imm8(pc) : static_cast<uint16_t>(r_[2]);
        DOSRUN_SYNC;
        PortOut(port, GetR(szv, 0), Bytes(szv));
        DOSRUN_NEXT;
    })

    DOSRUN_ONE(cli) flags_ &= ~kIf;
    DOSRUN_NEXT;
    DOSRUN_ONE(sti) flags_ |= kIf;
    DOSRUN_NEXT;
    DOSRUN_ONE(cld) flags_ &= ~kDf;
    DOSRUN_NEXT;
    DOSRUN_ONE(std) flags_ |= kDf;
    DOSRUN_NEXT;

  } catch (const Fault&) {
    if (!stepping) DOSRUN_SYNC;
    throw;
  }
#undef DOSRUN_IP
#undef DOSRUN_SYNC
#undef DOSRUN_FETCH
#undef DOSRUN_DISPATCH
#undef DOSRUN_JUMPED
#undef DOSRUN_NEXT
#undef DOSRUN_ONE
#undef DOSRUN_TWO
#undef DOSRUN_PREFIX
}

// The instructions through one switch (see interp.h).
bool Interp::Step(uint8_t op)
{
    const int szv = o32_ ? 2 : 1;
    switch (op) {
    // ALU in its six forms, one case an operation so that Alu folds to it
#define DOSRUN_ALU(aop)                                   \
    case (aop) << 3: case (aop) << 3 | 1:                 \
    case (aop) << 3 | 2: case (aop) << 3 | 3:             \
        AluModrm(aop, op, szv);                           \
        break;                                            \
    case (aop) << 3 | 4: case (aop) << 3 | 5: {           \
        int sz = (op & 1) ? szv : 0;                      \
        uint32_t r = Alu(aop, sz, GetR(sz, 0), ImmSz(sz)); \
        if ((aop) != 7) SetR(sz, 0, r);                   \
        break;                                            \
    }
    DOSRUN_ALU(0) DOSRUN_ALU(1) DOSRUN_ALU(2) DOSRUN_ALU(3) DOSRUN_ALU(4) DOSRUN_ALU(5) DOSRUN_ALU(6) DOSRUN_ALU(7)
#undef DOSRUN_ALU

    // segment registers on the stack
    case 0x06: Push(szv, sreg_[kEs]); break;
    case 0x0E: Push(szv, sreg_[kCs]); break;
    case 0x16: Push(szv, sreg_[kSs]); break;
    case 0x1E: Push(szv, sreg_[kDs]); break;
    case 0x07: SetSeg(kEs, static_cast<uint16_t>(Pop(szv))); break;
    case 0x17: SetSeg(kSs, static_cast<uint16_t>(Pop(szv))); break;
    case 0x1F: SetSeg(kDs, static_cast<uint16_t>(Pop(szv))); break;


    // decimal adjustment
    case 0x27:
    case 0x2F: {
        uint8_t al = static_cast<uint8_t>(r_[0]);
        bool cf = Cf(), af = Af();
        Materialise();
        bool sub = op == 0x2F;
        uint8_t old = al;
        bool newCf = false;
        if ((al & 0x0F) > 9 || af) {
            newCf = cf || (sub ? al < 6 : al > 0xF9);
            al = static_cast<uint8_t>(sub ? al - 6 : al + 6);
            af = true;
        } else {
            af = false;
        }
        if (old > 0x99 || cf) {
            al = static_cast<uint8_t>(sub ? al - 0x60 : al + 0x60);
            newCf = true;
        }
        SetR(0, 0, al);
        SetFlag(kCf, newCf);
        SetFlag(kAf, af);
        SetSzp(0, al);
        break;
    }
    case 0x37:
    case 0x3F: {
        bool af = Af();
        Materialise();
        uint32_t ax = r_[0] & 0xFFFF;
        if ((ax & 0x0F) > 9 || af) {
            if (op == 0x37) {
                ax = ((ax + 0x106) & 0xFF00) | ((ax + 6) & 0x0F);
            } else {
                ax = ((ax - 0x106) & 0xFF00) | ((ax - 6) & 0x0F);
            }
            af = true;
        } else {
            ax &= 0xFF0F;
            af = false;
        }
        SetR(1, 0, ax);
        SetFlag(kAf, af);
        SetFlag(kCf, af);
        SetSzp(0, ax);
        break;
    }

    // INC, DEC, PUSH, POP of a register
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47: {
        int n = op & 7;
        uint32_t a = GetR(szv, n);
        bool c = Cf();
        uint32_t r = (a + 1) & kMask[szv];
        SetR(szv, n, r);
        flags_ = (flags_ & ~kCf) | c;
        SetLazy(kInc, szv, a, 1, r);
        break;
    }
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F: {
        int n = op & 7;
        uint32_t a = GetR(szv, n);
        bool c = Cf();
        uint32_t r = (a - 1) & kMask[szv];
        SetR(szv, n, r);
        flags_ = (flags_ & ~kCf) | c;
        SetLazy(kDec, szv, a, 1, r);
        break;
    }
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        Push(szv, GetR(szv, op & 7));
        break;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
        SetR(szv, op & 7, Pop(szv));
        break;
    case 0x60: {
        uint32_t sp = GetR(szv, 4);
        for (int n = 0; n < 8; n++) Push(szv, n == 4 ? sp : GetR(szv, n));
        break;
    }
    case 0x61:
        for (int n = 7; n >= 0; n--) {
            uint32_t v = Pop(szv);
            if (n != 4) SetR(szv, n, v);
        }
        break;

    case 0x68: Push(szv, ImmSz(szv)); break;
    case 0x6A: Push(szv, SignExtend(0, Imm8()) & kMask[szv]); break;
    case 0x69:
    case 0x6B: {
        Modrm m = DecodeModrm();
        uint32_t a = GetE(szv, m);
        uint32_t b = op == 0x6B ? SignExtend(0, Imm8()) : ImmSz(szv);
        SetR(szv, m.reg, Imul(szv, a, b));
        break;
    }
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        StringOp(op);
        break;

    // Jcc rel8, one case a condition so that Cond folds to it
#define DOSRUN_JCC(cc)                                \
    case 0x70 | (cc): {                               \
        uint32_t rel = SignExtend(0, Imm8());         \
        if (Cond(cc)) {                               \
            Jump(NextIp() + rel);                     \
            return true;                                 \
        }                                             \
        break;                                        \
    }
    DOSRUN_JCC(0x0) DOSRUN_JCC(0x1) DOSRUN_JCC(0x2) DOSRUN_JCC(0x3) DOSRUN_JCC(0x4) DOSRUN_JCC(0x5) DOSRUN_JCC(0x6) DOSRUN_JCC(0x7)
    DOSRUN_JCC(0x8) DOSRUN_JCC(0x9) DOSRUN_JCC(0xA) DOSRUN_JCC(0xB) DOSRUN_JCC(0xC) DOSRUN_JCC(0xD) DOSRUN_JCC(0xE) DOSRUN_JCC(0xF)
#undef DOSRUN_JCC

    case 0x80: case 0x81: case 0x82: case 0x83: {
        int sz = op == 0x81 || op == 0x83 ? szv : 0;
        Modrm m = DecodeModrm();
        uint32_t a = GetE(sz, m);
        uint32_t b = op == 0x83 ? SignExtend(0, Imm8()) & kMask[sz] : ImmSz(sz);
        uint32_t r = Alu(m.reg, sz, a, b);
        if (m.reg != 7) SetE(sz, m, r);
        break;
    }
    case 0x84:
    case 0x85: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        Test(sz, GetE(sz, m), GetR(sz, m.reg));
        break;
    }
    case 0x86:
    case 0x87: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        uint32_t a = GetE(sz, m);
        SetE(sz, m, GetR(sz, m.reg));
        SetR(sz, m.reg, a);
        break;
    }
    case 0x88:
    case 0x89: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        SetE(sz, m, GetR(sz, m.reg));
        break;
    }
    case 0x8A:
    case 0x8B: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        SetR(sz, m.reg, GetE(sz, m));
        break;
    }
    case 0x8C: {
        Modrm m = DecodeModrm();
        if (m.reg > 5) Raise(6);
        // To a register with a 32-bit operand it fills the whole register.
        SetE(m.mem ? 1 : szv, m, sreg_[m.reg]);
        break;
    }
    case 0x8D: {
        Modrm m = DecodeModrm();
        if (!m.mem) Raise(6);
        SetR(szv, m.reg, m.off);
        break;
    }
    case 0x8E: {
        Modrm m = DecodeModrm();
        if (m.reg > 5 || m.reg == kCs) Raise(6);
        SetSeg(m.reg, static_cast<uint16_t>(GetE(1, m)));
        break;
    }
    case 0x8F: {
        Modrm m = DecodeModrm();
        if (m.reg != 0) Raise(6);
        uint32_t v = Pop(szv);
        SetE(szv, m, v);
        break;
    }

    case 0x90: break;
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: {
        uint32_t a = GetR(szv, 0);
        SetR(szv, 0, GetR(szv, op & 7));
        SetR(szv, op & 7, a);
        break;
    }
    case 0x98:
        if (o32_) {
            r_[0] = SignExtend(1, r_[0]);
        } else {
            SetR(1, 0, SignExtend(0, r_[0]));
        }
        break;
    case 0x99:
        if (o32_) {
            r_[2] = (r_[0] & 0x80000000) ? 0xFFFFFFFF : 0;
        } else {
            SetR(1, 2, (r_[0] & 0x8000) ? 0xFFFF : 0);
        }
        break;
    case 0x9A: {
        uint32_t to = ImmSz(szv);
        uint16_t seg = Imm16();
        Push(szv, sreg_[kCs]);
        Push(szv, NextIp());
        SetSeg(kCs, seg);
        ip_ = to;
        return true;
    }
    case 0x9B: break;  // WAIT: no coprocessor to wait for
    case 0x9C:
        Materialise();
        Push(szv, flags_ & 0x0FD7);
        break;
    case 0x9D: LoadFlags(szv, Pop(szv)); break;
    case 0x9E:
        Materialise();
        flags_ = (flags_ & ~0xFFu) | ((r_[0] >> 8) & 0xFF) | 0x2;
        break;
    case 0x9F:
        Materialise();
        SetR(0, 4, flags_ & 0xFF);
        break;

    case 0xA0: case 0xA1: case 0xA2: case 0xA3: {
        int sz = (op & 1) ? szv : 0;
        uint32_t off = a32_ ? Imm32() : Imm16();
        if (op & 2) {
            Wr(sz, DataSeg(), off, GetR(sz, 0));
        } else {
            SetR(sz, 0, Rd(sz, DataSeg(), off));
        }
        break;
    }
    case 0xA8: Test(0, r_[0] & 0xFF, Imm8()); break;
    case 0xA9: Test(szv, GetR(szv, 0), ImmSz(szv)); break;

    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        SetR(0, op & 7, Imm8());
        break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
        SetR(szv, op & 7, ImmSz(szv));
        break;

    // shifts and rotates
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        uint32_t count = op <= 0xC1 ? Imm8() : op <= 0xD1 ? 1 : r_[1] & 0xFF;
        uint32_t a = GetE(sz, m);
        uint32_t r = Shift(m.reg, sz, a, count);
        if ((count & 0x1F) != 0) SetE(sz, m, r);
        break;
    }

    // returns
    case 0xC2:
    case 0xC3: {
        uint16_t drop = op == 0xC2 ? Imm16() : 0;
        uint32_t to = Pop(szv);
        r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] + drop) & 0xFFFF);
        Jump(to);
        return true;
    }
    case 0xCA:
    case 0xCB: {
        uint16_t drop = op == 0xCA ? Imm16() : 0;
        uint32_t to = Pop(szv);
        uint16_t seg = static_cast<uint16_t>(Pop(szv));
        r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] + drop) & 0xFFFF);
        SetSeg(kCs, seg);
        ip_ = to;
        return true;
    }
    case 0xCF: {
        uint32_t to = Pop(szv);
        uint16_t seg = static_cast<uint16_t>(Pop(szv));
        LoadFlags(szv, Pop(szv));
        SetSeg(kCs, seg);
        ip_ = to;
        return true;
    }

    case 0xC4: case 0xC5: {
        Modrm m = DecodeModrm();
        if (!m.mem) Raise(6);
        uint32_t v = Rd(szv, m.seg, m.off);
        uint16_t seg = static_cast<uint16_t>(Rd(1, m.seg, m.off + Bytes(szv)));
        SetR(szv, m.reg, v);
        SetSeg(op == 0xC4 ? kEs : kDs, seg);
        break;
    }
    case 0xC6:
    case 0xC7: {
        int sz = (op & 1) ? szv : 0;
        Modrm m = DecodeModrm();
        if (m.reg != 0) Raise(6);
        SetE(sz, m, ImmSz(sz));
        break;
    }
    case 0xC8: {
        uint16_t size = Imm16();
        uint8_t level = Imm8() & 0x1F;
        Push(szv, GetR(szv, 5));
        uint32_t frame = r_[4] & 0xFFFF;
        for (int i = 1; i < level; i++) {
            uint32_t bp = (r_[5] - Bytes(szv)) & 0xFFFF;
            SetR(1, 5, bp);
            Push(szv, Rd(szv, kSs, bp));
        }
        if (level > 0) Push(szv, frame);
        SetR(szv, 5, frame);
        r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] - size) & 0xFFFF);
        break;
    }
    case 0xC9:
        r_[4] = (r_[4] & 0xFFFF0000) | (r_[5] & 0xFFFF);
        SetR(szv, 5, Pop(szv));
        break;

    // The service may take the CPU anywhere: ip_ from what it left.
    case 0xCC:
        Interrupt(3);
        ip_ = NextIp() & 0xFFFF;
        return true;
    case 0xCD: {
        uint8_t num = Imm8();
        Interrupt(num);
        ip_ = NextIp() & 0xFFFF;
        return true;
    }
    case 0xCE:
        if (Of()) Interrupt(4);
        ip_ = NextIp() & 0xFFFF;
        return true;

    case 0xD4: {
        uint8_t base = Imm8();
        if (base == 0) Raise(0);
        uint8_t al = static_cast<uint8_t>(r_[0]);
        SetR(1, 0, static_cast<uint32_t>(al / base) << 8 | (al % base));
        Materialise();
        flags_ &= ~(kCf | kAf | kOf);
        SetSzp(0, al % base);
        break;
    }
    case 0xD5: {
        uint8_t base = Imm8();
        uint8_t al = static_cast<uint8_t>(r_[0] + ((r_[0] >> 8) & 0xFF) * base);
        SetR(1, 0, al);
        Materialise();
        flags_ &= ~(kCf | kAf | kOf);
        SetSzp(0, al);
        break;
    }
    case 0xD7: {
        uint32_t off = (a32_ ? r_[3] : r_[3] & 0xFFFF) + (r_[0] & 0xFF);
        if (!a32_) off &= 0xFFFF;
        SetR(0, 0, Rd(0, DataSeg(), off));
        break;
    }

    // loops and jumps
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
        uint32_t rel = SignExtend(0, Imm8());
        const uint32_t cmask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
        uint32_t count = r_[1] & cmask;
        bool take;
        if (op == 0xE3) {
            take = count == 0;
        } else {
            count = (count - 1) & cmask;
            r_[1] = (r_[1] & ~cmask) | count;
            take = count != 0 && (op == 0xE2 || Zf() == (op == 0xE1));
        }
        if (take) {
            Jump(NextIp() + rel);
            return true;
        }
        break;
    }
    case 0xE8: {
        uint32_t rel = o32_ ? Imm32() : SignExtend(1, Imm16());
        uint32_t back = NextIp();
        uint32_t to = back + rel;
        if (!o32_) to &= 0xFFFF;
        if (to > 0xFFFF) Raise(0x0D);
        Push(szv, back);
        ip_ = to;
        return true;
    }
    case 0xE9: {
        uint32_t rel = o32_ ? Imm32() : SignExtend(1, Imm16());
        Jump(NextIp() + rel);
        return true;
    }
    case 0xEA: {
        uint32_t to = ImmSz(szv);
        uint16_t seg = Imm16();
        SetSeg(kCs, seg);
        ip_ = to;
        return true;
    }
    case 0xEB: {
        uint32_t rel = SignExtend(0, Imm8());
        Jump(NextIp() + rel);
        return true;
    }

    // ports
    case 0xE4: case 0xE5: case 0xEC: case 0xED: {
        int sz = (op & 1) ? szv : 0;
        uint16_t port = op <= 0xE5 ? Imm8() : static_cast<uint16_t>(r_[2]);
        uint32_t v = PortIn(port, Bytes(sz));
        SetR(sz, 0, v);
        break;
    }
    case 0xE6: case 0xE7: case 0xEE: case 0xEF: {
        int sz = (op & 1) ? szv : 0;
        uint16_t port = op <= 0xE7 ? Imm8() : static_cast<uint16_t>(r_[2]);
        PortOut(port, GetR(sz, 0), Bytes(sz));
        break;
    }

    case 0xF4:
        halted_ = true;
        limit_ = count_;
        break;
    case 0xF5:
        Materialise();
        flags_ ^= kCf;
        break;
    case 0xF6: {
        Modrm m = DecodeModrm();
        Group3(0, m);
        break;
    }
    case 0xF7: {
        Modrm m = DecodeModrm();
        Group3(szv, m);
        break;
    }
    case 0xF8: Materialise(); flags_ &= ~kCf; break;
    case 0xF9: Materialise(); flags_ |= kCf; break;
    case 0xFA: flags_ &= ~kIf; break;
    case 0xFB: flags_ |= kIf; break;
    case 0xFC: flags_ &= ~kDf; break;
    case 0xFD: flags_ |= kDf; break;
    case 0xFE:
    case 0xFF: {
        int sz = op == 0xFF ? szv : 0;
        Modrm m = DecodeModrm();
        switch (m.reg) {
        case 0:
        case 1: {
            uint32_t a = GetE(sz, m);
            bool c = Cf();
            uint32_t r = (m.reg == 0 ? a + 1 : a - 1) & kMask[sz];
            SetE(sz, m, r);
            flags_ = (flags_ & ~kCf) | c;
            SetLazy(m.reg == 0 ? kInc : kDec, sz, a, 1, r);
            break;
        }
        case 2: {
            if (op == 0xFE) Raise(6);
            uint32_t to = GetE(szv, m);
            uint32_t back = NextIp();
            if (to > 0xFFFF) Raise(0x0D);
            Push(szv, back);
            ip_ = to;
            return true;
        }
        case 3:
        case 5: {
            if (op == 0xFE || !m.mem) Raise(6);
            uint32_t to = Rd(szv, m.seg, m.off);
            uint16_t seg = static_cast<uint16_t>(Rd(1, m.seg, m.off + Bytes(szv)));
            if (m.reg == 3) {
                Push(szv, sreg_[kCs]);
                Push(szv, NextIp());
            }
            SetSeg(kCs, seg);
            ip_ = to;
            return true;
        }
        case 4:
            if (op == 0xFE) Raise(6);
            Jump(GetE(szv, m));
            return true;
        case 6:
            if (op == 0xFE) Raise(6);
            Push(szv, GetE(szv, m));
            break;
        default:
            Raise(6);
        }
        break;
    }

    default:
        Raise(6);
    }
    return false;
}

bool Interp::Step0F()
{
    const int szv = o32_ ? 2 : 1;
    uint8_t op = *pc_++;
    switch (op) {
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F: {
        uint32_t rel = o32_ ? Imm32() : SignExtend(1, Imm16());
        if (Cond(op & 0x0F)) {
            Jump(NextIp() + rel);
            return true;
        }
        break;
    }
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F: {
        Modrm m = DecodeModrm();
        SetE(0, m, Cond(op & 0x0F) ? 1 : 0);
        break;
    }
    case 0xA0: Push(szv, sreg_[kFs]); break;
    case 0xA8: Push(szv, sreg_[kGs]); break;
    case 0xA1: SetSeg(kFs, static_cast<uint16_t>(Pop(szv))); break;
    case 0xA9: SetSeg(kGs, static_cast<uint16_t>(Pop(szv))); break;
    case 0xA3: case 0xAB: case 0xB3: case 0xBB: {
        Modrm m = DecodeModrm();
        BitOp((op >> 3) & 3, szv, m, GetR(szv, m.reg), false);  // BT, BTS, BTR, BTC
        break;
    }
    case 0xBA: {
        Modrm m = DecodeModrm();
        uint8_t bit = Imm8();
        if (m.reg < 4) Raise(6);
        BitOp(m.reg - 4, szv, m, bit, true);
        break;
    }
    case 0xA4: case 0xA5: case 0xAC: case 0xAD: {
        Modrm m = DecodeModrm();
        uint32_t count = (op & 1 ? r_[1] : Imm8()) & 0x1F;
        if (count == 0) break;
        uint32_t bits = 8u << szv;
        uint64_t a = GetE(szv, m), b = GetR(szv, m.reg);
        uint32_t r;
        bool cf;
        if (op < 0xAC) {  // SHLD: a's bits move up, b's top bits come in
            uint64_t both = a << bits | b;
            uint64_t out = both << count;
            r = static_cast<uint32_t>(out >> bits) & kMask[szv];
            cf = ((a >> (bits - count)) & 1) != 0;
        } else {  // SHRD: a's bits move down, b's low bits come in
            uint64_t both = b << bits | a;
            r = static_cast<uint32_t>(both >> count) & kMask[szv];
            cf = ((a >> (count - 1)) & 1) != 0;
        }
        Materialise();
        SetE(szv, m, r);
        SetFlag(kCf, cf);
        SetFlag(kOf, count == 1 && ((r ^ static_cast<uint32_t>(a)) & kSign[szv]) != 0);
        SetSzp(szv, r);
        break;
    }
    case 0xAF: {
        Modrm m = DecodeModrm();
        SetR(szv, m.reg, Imul(szv, GetR(szv, m.reg), GetE(szv, m)));
        break;
    }
    case 0xB2: case 0xB4: case 0xB5: {
        Modrm m = DecodeModrm();
        if (!m.mem) Raise(6);
        uint32_t v = Rd(szv, m.seg, m.off);
        uint16_t seg = static_cast<uint16_t>(Rd(1, m.seg, m.off + Bytes(szv)));
        SetR(szv, m.reg, v);
        SetSeg(op == 0xB2 ? kSs : op == 0xB4 ? kFs : kGs, seg);
        break;
    }
    case 0xB6: case 0xB7: case 0xBE: case 0xBF: {
        Modrm m = DecodeModrm();
        int from = op & 1;
        uint32_t v = GetE(from, m);
        if (op >= 0xBE) v = SignExtend(from, v);
        SetR(szv, m.reg, v & kMask[szv]);
        break;
    }
    case 0xBC: case 0xBD: {
        Modrm m = DecodeModrm();
        uint32_t v = GetE(szv, m);
        Materialise();
        SetFlag(kZf, v == 0);
        if (v != 0) {
            SetR(szv, m.reg, op == 0xBC ? __builtin_ctz(v) : 31 - __builtin_clz(v));
        } else {
            SetR(szv, m.reg, op == 0xBC ? 8u << szv : 0);  // of 0: what the oracle leaves
        }
        break;
    }
    default:
        Raise(6);
    }
    return false;
}

}  // namespace x86

std::unique_ptr<Cpu> NewInterpCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus)
{
    return std::make_unique<x86::Interp>(mem, memBytes, bus);
}

}  // namespace dosrun
