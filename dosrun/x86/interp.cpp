#include "dosrun/x86/interp.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace dosrun {
namespace x86 {

namespace {

constexpr uint32_t kCf = 0x001, kPf = 0x004, kAf = 0x010, kZf = 0x040, kSf = 0x080, kIf = 0x200,
                   kDf = 0x400, kOf = 0x800;
// The flags that the recorded operation stands for. Materialise and MulFlags replace them as a
// group; TF, IF and DF lie outside it and are always current in flags_.
constexpr uint32_t kArith = kCf | kPf | kAf | kZf | kSf | kOf;

// The 16-bit addressing modes by r/m: base and index registers (8: none,
// r_[8] being 0), for BX+SI, BX+DI, BP+SI, BP+DI, SI, DI, BP, BX.
constexpr uint8_t kBase[8] = {3, 3, 5, 5, 8, 8, 5, 3};
constexpr uint8_t kIndex[8] = {6, 7, 6, 7, 6, 7, 8, 8};

// The bytes a 16- or 32-bit operand has: sz 1 or 2.
constexpr unsigned Bytes(int sz)
{
    // sz is the base-2 logarithm of the size, so a byte (sz 0) gives 1, a word 2 and a doubleword
    // 4.
    return 1u << sz;
}

// Bits of v above the operand size are ignored. The result fills all 32 bits: the byte 0x80
// becomes 0xFFFFFF80, so a caller that needs a 16-bit value has to mask it.
uint32_t SignExtend(int sz, uint32_t v)
{
    return sz == 0 ? static_cast<uint32_t>(static_cast<int8_t>(v))
           : sz == 1 ? static_cast<uint32_t>(static_cast<int16_t>(v))
                     : v;
}

// The forms a decoded instruction (Interp::Fast) is carried out by. sz: 0,
// 1, 2 for 8, 16, 32 bits. The operands: R a register (d, or d and s), I
// the immediate, M memory.
enum FastForm : uint16_t {
    kFastNone,     // not decoded yet
    kFastClassic,  // none of these: decoded each time
    // ADD OR ADC SBB AND SUB XOR CMP: + (aop * 3 + sz) * 5 + one of the five below
    kFastAlu,
    kFastTest = kFastAlu + 8 * 3 * 5,  // + sz * 3 + RR, RI or MR
    kFastInc = kFastTest + 9,          // INC r16/32: + sz - 1
    kFastDec = kFastInc + 2,           // DEC r16/32: + sz - 1
    kFastMov = kFastDec + 2,           // + sz * 5 + one of the five below
    kFastMovSegR = kFastMov + 15,      // MOV Sreg, r16
    kFastMovSegM,                      // MOV Sreg, m16
    kFastMovx,                         // MOVZX/MOVSX: + (sz - 1) * 8 + signed * 4 + from 16 bits * 2 + M
    kFastLea = kFastMovx + 16,         // + sz - 1
    kFastPush = kFastLea + 2,          // PUSH r16/32: + sz - 1
    kFastPop = kFastPush + 2,          // POP r16/32: + sz - 1
    kFastPushImm = kFastPop + 2,       // + sz - 1
    kFastJcc = kFastPushImm + 2,       // + the condition
    kFastJmp = kFastJcc + 16,
    kFastCall,                         // + sz - 1
    kFastRet = kFastCall + 2,          // + sz - 1, imm the bytes dropped
    kFastShift = kFastRet + 2,         // + sz * 4 + by CL * 2 + M, imm the count
    kFastShl = kFastShift + 12,        // SHL, SHR, SAR of a register by the immediate: + sz
    kFastShr = kFastShl + 3,
    kFastSar = kFastShr + 3,
    kFastCld = kFastSar + 3,
    kFastStd,
    kFastCli,
    kFastSti,
    kFastNop,
    kFastForms
};
// The operands of kFastAlu's and kFastMov's forms: R op= R, R op= I, M op= R
// (d the register), R op= M (d the register), M op= I. TEST takes the first three.
enum { kFormRR, kFormRI, kFormMR, kFormRM, kFormMI };
// Added to the form of one with a memory operand whose addresses are 32
// bits wide (a scaled index is none of them).
constexpr uint16_t kFastA32 = 256;
static_assert(kFastForms <= kFastA32, "the 32-bit ones after all the rest");

}  // namespace

Interp::Interp(uint8_t* mem, uint32_t memBytes, CpuBus& bus)
    : mem_(mem), memBytes_(memBytes), bus_(bus), fast_(0x10000)
{
    regs_.eflags = 2;
    for (int seg = kEs; seg <= kGs; seg++) SetSeg(seg, 0);  // SyncIn sets only those that change
}

Cpu::RunEnd Interp::Run(uint64_t maxInstructions)
{
    start_ = pc_;
    SyncIn();
    stopped_ = false;
    halted_ = false;
    end_ = count_ + maxInstructions;
    try {
        // Loop's end sets its limit: end_, or with a hook the next
        // instruction, shown to it first.
        limit_ = count_;
        Loop();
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

// Gives the decoder a copy of the code bytes in which everything past the end of memory reads as
// 0xFF, so that reading an opcode or an immediate needs no bounds test of its own. start_ and pc_
// then both point into fetch_, and their difference is still the number of bytes read.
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
    const uint8_t* code = ipMax_ != 0 ? mem_ + lin : FetchNearEnd(lin);
    StepView v{r_, ip_ & 0xFFFF, sreg_[kCs], flags_, lop_, lsign_, la_, lb_, lres_, code};
    hook_->Before(v);
}

// Takes effect once the current instruction is done, or between two elements of a repeated string
// instruction. Before Run it has no effect, since Run clears stopped_ and sets a new limit_.
void Interp::Stop()
{
    stopped_ = true;
    limit_ = count_;
}

void Interp::SyncOut(uint32_t eip)
{
    // The recorded operation must be folded in before flags_ is copied, or eflags would show the
    // arithmetic flags of an older instruction.
    Materialise();
    // r_ is indexed by the register number used in x86 opcodes, which is why ebx is 3 and esp is 4
    // throughout.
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
    // Most services leave the segments as they were.
    if (regs_.es != sreg_[kEs]) SetSeg(kEs, regs_.es);
    if (regs_.cs != sreg_[kCs]) SetSeg(kCs, regs_.cs);
    if (regs_.ss != sreg_[kSs]) SetSeg(kSs, regs_.ss);
    if (regs_.ds != sreg_[kDs]) SetSeg(kDs, regs_.ds);
    if (regs_.fs != sreg_[kFs]) SetSeg(kFs, regs_.fs);
    if (regs_.gs != sreg_[kGs]) SetSeg(kGs, regs_.gs);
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
    // All bytes of the instruction have been read by now, so eip points behind it. Nothing is
    // pushed here; execution goes on at the cs:eip the bus leaves in regs_.
    SyncOut(NextIp());
    bus_.Interrupt(num);
    SyncIn();
}

// ---- registers and memory

[[gnu::always_inline]] inline uint32_t Interp::GetR(int sz, int n) const
{
    if (sz == 2) return r_[n];
    if (sz == 1) return r_[n] & 0xFFFF;
    // Byte registers 4 to 7 are the high bytes of registers 0 to 3. For n = 5, (5 & 4) << 1 is 8,
    // so bits 8 to 15 of r_[1] are read, which is CH.
    return (r_[n & 3] >> ((n & 4) << 1)) & 0xFF;
}

// Only the named part changes: a word write keeps the upper half of the register, a byte write
// keeps the other three bytes. Excess high bits in v are cut off.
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

// The stack segment has a fault number of its own, 0x0C; the other segments raise the general
// protection fault, 0x0D.
void Interp::LimitFault(int seg) const
{
    throw Fault{static_cast<uint8_t>(seg == kSs ? 0x0C : 0x0D)};
}

[[gnu::always_inline]] inline uint32_t Interp::Load(uint32_t lin, unsigned n) const
{
    // Near the end each byte is judged alone, so a word whose second byte lies past memory reads
    // as 0xFF in its high half. The normal path copies with memcpy because guest addresses need
    // not be aligned.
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
    // Stores go through the bus while loads read mem_ directly. A store that starts past the end
    // of memory is dropped without a fault.
    if (lin < memBytes_) [[likely]] bus_.Write(lin, v, n);
}

[[gnu::always_inline]] inline uint32_t Interp::Rd(int sz, int seg, uint32_t off) const
{
    unsigned n = Bytes(sz);
    return Load(Lin(seg, off, n), n);
}

// Lin checks the segment limit before the bus is called, so an access that faults has written
// nothing.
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

// With a 16-bit operand the target wraps within 64 KiB: 0x0005 plus a displacement of -10 is
// 0xFFFFFFFB, cut to 0xFFFB. With a 32-bit operand such a target faults instead. Once ip_ is set,
// the caller must skip the update to NextIp() that ends an ordinary instruction.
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
        // By table (kBase, kIndex); BP's forms through SS; rm 6 with mod 0 a
        // displacement alone.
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
    // SP wraps within 16 bits, so a word pushed at SP 0 goes to 0xFFFE, and the upper half of ESP
    // is kept. SP is stored last: a push that faults leaves it as it was.
    uint32_t sp = (r_[4] - Bytes(sz)) & 0xFFFF;
    Wr(sz, kSs, sp, v);
    r_[4] = (r_[4] & 0xFFFF0000) | sp;
}

[[gnu::always_inline]] inline uint32_t Interp::Pop(int sz)
{
    // SP moves only after the read has succeeded. It has moved by the time the caller stores the
    // value, so POP SP ends with the popped value.
    uint32_t sp = r_[4] & 0xFFFF;
    uint32_t v = Rd(sz, kSs, sp);
    r_[4] = (r_[4] & 0xFFFF0000) | ((sp + Bytes(sz)) & 0xFFFF);
    return v;
}

// ---- flags

[[gnu::always_inline]] inline bool Interp::Cf() const
{
    // After an addition, a wrapped result is smaller than the first operand: 0xFF + 1 gives 0.
    // With a carry coming in, an equal result has wrapped too: 0x10 + 0xFF + 1 gives 0x10 again.
    // Borrows follow the same pattern. INC and DEC fall to the default, because their handlers
    // keep the old CF in flags_.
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
    // An addition overflows when both operands differ in sign from the result: the bytes 0x7F +
    // 0x01 give 0x80, which sets OF. A subtraction overflows when the operands differ in sign and
    // the result's sign is not that of the first.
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
    // Bit 4 of a ^ b ^ result is the carry or borrow that came out of the low four bits.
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
    // The flags are written straight into flags_, so no operation may be pending when this is
    // called.
    res &= kMask[sz];
    SetFlag(kZf, res == 0);
    SetFlag(kSf, (res & kSign[sz]) != 0);
    SetFlag(kPf, !__builtin_parity(res & 0xFF));
}

[[gnu::always_inline]] inline bool Interp::Cond(int cc) const
{
    bool v;
    // Bits 1 to 3 of the condition pick the test and bit 0 inverts it: 5 is ZF inverted, not
    // equal. Signed less-than is SF differing from OF, which stays right when the subtraction
    // overflowed.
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
    // The pending operation is dropped without being folded in, because the arithmetic flags have
    // just been replaced.
    lop_ = kNone;
}

// ---- arithmetic and logic

// ADD, OR, ADC, SBB, AND, SUB, XOR, CMP by aop (the reg field of 80h-83h).
[[gnu::always_inline]] inline uint32_t Interp::Alu(int op, int sz, uint32_t a, uint32_t b)
{
    // op is the x86 operation number: ADD, OR, ADC, SBB, AND, SUB, XOR, CMP from 0 to 7. Both
    // operands must already be cut to the operand size, or the comparisons in Cf() would see stray
    // high bits.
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
        // The carry is read before SetLazy replaces the operation it comes from.
        bool c = Cf();
        r = (a + b + c) & mask;
        // Without a carry coming in this must be recorded as a plain ADD: 5 + 0 gives 5, and the
        // equality accepted for kAdc would report a carry. The same holds for SBB.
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

[[gnu::always_inline]] inline void Interp::AluEG(int aop, int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    uint32_t r = Alu(aop, sz, GetE(sz, m), GetR(sz, m.reg));
    if (aop != 7) SetE(sz, m, r);
}

[[gnu::always_inline]] inline void Interp::AluGE(int aop, int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    uint32_t r = Alu(aop, sz, GetR(sz, m.reg), GetE(sz, m));
    if (aop != 7) SetR(sz, m.reg, r);
}

[[gnu::always_inline]] inline void Interp::AluAcc(int aop, int sz, const uint8_t*& pc)
{
    uint32_t r = Alu(aop, sz, GetR(sz, 0), ImmSz(pc, sz));
    if (aop != 7) SetR(sz, 0, r);
}

[[gnu::always_inline]] inline void Interp::Group1(int sz, bool imm8, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    uint32_t a = GetE(sz, m);
    uint32_t b = imm8 ? SignExtend(0, Imm8(pc)) & kMask[sz] : ImmSz(pc, sz);
    uint32_t r = Alu(m.reg, sz, a, b);
    if (m.reg != 7) SetE(sz, m, r);
}

[[gnu::always_inline]] inline void Interp::Test(int sz, uint32_t a, uint32_t b)
{
    bool af = Af();
    flags_ = af ? flags_ | kAf : flags_ & ~kAf;
    SetLazy(kTest, sz, 0, 0, a & b);
}

[[gnu::always_inline]] inline void Interp::TestEG(int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    Test(sz, GetE(sz, m), GetR(sz, m.reg));
}

[[gnu::always_inline]] inline void Interp::TestAcc(int sz, const uint8_t*& pc)
{
    Test(sz, GetR(sz, 0), ImmSz(pc, sz));
}

[[gnu::always_inline]] inline void Interp::IncReg(int sz, int n)
{
    uint32_t a = GetR(sz, n);
    bool c = Cf();
    uint32_t r = (a + 1) & kMask[sz];
    SetR(sz, n, r);
    flags_ = (flags_ & ~kCf) | c;
    SetLazy(kInc, sz, a, 1, r);
}

[[gnu::always_inline]] inline void Interp::DecReg(int sz, int n)
{
    uint32_t a = GetR(sz, n);
    bool c = Cf();
    uint32_t r = (a - 1) & kMask[sz];
    SetR(sz, n, r);
    flags_ = (flags_ & ~kCf) | c;
    SetLazy(kDec, sz, a, 1, r);
}

// low supplies SF and PF, while nonzero speaks for the whole product: 0x10 * 0x10 as bytes is
// 0x100, whose low byte is 0, yet ZF must be clear.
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
    // The product is too large when the cut result, sign-extended, no longer equals it. As words,
    // 0x4000 * 2 is cut to 0x8000, which reads as -32768 and not 32768, so CF and OF are set.
    MulFlags(sz, p != static_cast<int32_t>(SignExtend(sz, r)), r, p != 0);
    return r;
}

[[gnu::always_inline]] inline void Interp::ImulImm(int sz, bool imm8, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    uint32_t a = GetE(sz, m);
    uint32_t b = imm8 ? SignExtend(0, Imm8(pc)) : ImmSz(pc, sz);
    SetR(sz, m.reg, Imul(sz, a, b));
}

void Interp::ImulGE(int sz)
{
    Modrm m = DecodeModrm();
    SetR(sz, m.reg, Imul(sz, GetR(sz, m.reg), GetE(sz, m)));
}

void Interp::DecimalAdjust(bool sub)
{
    uint8_t al = static_cast<uint8_t>(r_[0]);
    bool cf = Cf(), af = Af();
    Materialise();
    uint8_t old = al;
    bool newCf = false;
    if ((al & 0x0F) > 9 || af) {
        newCf = cf || (sub ? al < 6 : al > 0xF9);
        al = static_cast<uint8_t>(sub ? al - 6 : al + 6);
        af = true;
    } else {
        af = false;
    }
    // i386: the high digit by the AL and CF before the low one's borrow (DAS of 00h with AF keeps it).
    if (old > 0x99 || cf) {
        al = static_cast<uint8_t>(sub ? al - 0x60 : al + 0x60);
        newCf = true;
    }
    SetR(0, 0, al);
    SetFlag(kCf, newCf);
    SetFlag(kAf, af);
    SetSzp(0, al);
}

void Interp::AsciiAdjust(bool sub)
{
    bool af = Af();
    Materialise();
    uint32_t ax = r_[0] & 0xFFFF;
    if ((ax & 0x0F) > 9 || af) {
        if (!sub) {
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
    // ZF, SF and PF by the AL left (undefined on the i386; libx86emu may differ).
    SetSzp(0, ax);
}

void Interp::Aam()
{
    uint8_t base = Imm8();
    if (base == 0) Raise(0);
    uint8_t al = static_cast<uint8_t>(r_[0]);
    SetR(1, 0, static_cast<uint32_t>(al / base) << 8 | (al % base));
    Materialise();
    flags_ &= ~(kCf | kAf | kOf);
    SetSzp(0, al % base);  // i386: ZF, SF and PF by the AL it leaves
}

void Interp::Aad()
{
    uint8_t base = Imm8();
    uint8_t al = static_cast<uint8_t>(r_[0] + ((r_[0] >> 8) & 0xFF) * base);
    SetR(1, 0, al);
    Materialise();
    flags_ &= ~(kCf | kAf | kOf);
    SetSzp(0, al);
}

// ---- moves and loads

[[gnu::always_inline]] inline void Interp::MovEG(int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    SetE(sz, m, GetR(sz, m.reg));
}

[[gnu::always_inline]] inline void Interp::MovGE(int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    SetR(sz, m.reg, GetE(sz, m));
}

[[gnu::always_inline]] inline void Interp::MovEImm(int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    if (m.reg != 0) Raise(6);
    SetE(sz, m, ImmSz(pc, sz));
}

[[gnu::always_inline]] inline void Interp::MovRegImm(int sz, int n, const uint8_t*& pc)
{
    SetR(sz, n, ImmSz(pc, sz));
}

[[gnu::always_inline]] inline void Interp::MovAccMem(int sz, const uint8_t*& pc)
{
    uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
    SetR(sz, 0, Rd(sz, DataSeg(), off));
}

[[gnu::always_inline]] inline void Interp::MovMemAcc(int sz, const uint8_t*& pc)
{
    uint32_t off = a32_ ? Imm32(pc) : Imm16(pc);
    Wr(sz, DataSeg(), off, GetR(sz, 0));
}

[[gnu::always_inline]] inline void Interp::MovSegE(const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    if (m.reg > 5 || m.reg == kCs) Raise(6);
    SetSeg(m.reg, static_cast<uint16_t>(GetE(1, m)));
}

void Interp::MovESeg(int sz)
{
    Modrm m = DecodeModrm();
    if (m.reg > 5) Raise(6);
    // To a register with a 32-bit operand it fills the whole register.
    SetE(m.mem ? 1 : sz, m, sreg_[m.reg]);
}

[[gnu::always_inline]] inline void Interp::Lea(int sz, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    if (!m.mem) Raise(6);
    SetR(sz, m.reg, m.off);
}

[[gnu::always_inline]] inline void Interp::Movx(int sz, uint8_t op2, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    int from = op2 & 1;
    uint32_t v = GetE(from, m);
    if (op2 >= 0xBE) v = SignExtend(from, v);
    SetR(sz, m.reg, v & kMask[sz]);
}

void Interp::XchgEG(int sz)
{
    Modrm m = DecodeModrm();
    uint32_t a = GetE(sz, m);
    SetE(sz, m, GetR(sz, m.reg));
    SetR(sz, m.reg, a);
}

void Interp::XchgAcc(int sz, int n)
{
    uint32_t a = GetR(sz, 0);
    SetR(sz, 0, GetR(sz, n));
    SetR(sz, n, a);
}

void Interp::LoadFar(int sz, int seg)
{
    Modrm m = DecodeModrm();
    if (!m.mem) Raise(6);
    uint32_t v = Rd(sz, m.seg, m.off);
    uint16_t sel = static_cast<uint16_t>(Rd(1, m.seg, m.off + Bytes(sz)));
    SetR(sz, m.reg, v);
    SetSeg(seg, sel);
}

void Interp::Cbw()
{
    if (o32_) {
        r_[0] = SignExtend(1, r_[0]);
    } else {
        SetR(1, 0, SignExtend(0, r_[0]));
    }
}

void Interp::Cwd()
{
    if (o32_) {
        r_[2] = (r_[0] & 0x80000000) ? 0xFFFFFFFF : 0;
    } else {
        SetR(1, 2, (r_[0] & 0x8000) ? 0xFFFF : 0);
    }
}

void Interp::Xlat()
{
    uint32_t off = (a32_ ? r_[3] : r_[3] & 0xFFFF) + (r_[0] & 0xFF);
    if (!a32_) off &= 0xFFFF;
    SetR(0, 0, Rd(0, DataSeg(), off));
}

// ---- the stack

[[gnu::always_inline]] inline void Interp::PushReg(int sz, int n)
{
    Push(sz, GetR(sz, n));
}

[[gnu::always_inline]] inline void Interp::PopReg(int sz, int n)
{
    SetR(sz, n, Pop(sz));
}

[[gnu::always_inline]] inline void Interp::PushImm(int sz, bool imm8, const uint8_t*& pc)
{
    Push(sz, imm8 ? SignExtend(0, Imm8(pc)) & kMask[sz] : ImmSz(pc, sz));
}

[[gnu::always_inline]] inline void Interp::Pusha(int sz)
{
    uint32_t sp = GetR(sz, 4);
    for (int n = 0; n < 8; n++) Push(sz, n == 4 ? sp : GetR(sz, n));
}

[[gnu::always_inline]] inline void Interp::Popa(int sz)
{
    for (int n = 7; n >= 0; n--) {
        uint32_t v = Pop(sz);
        if (n != 4) SetR(sz, n, v);
    }
}

void Interp::PushSeg(int sz, int seg)
{
    Push(sz, sreg_[seg]);
}

void Interp::PopSeg(int sz, int seg)
{
    SetSeg(seg, static_cast<uint16_t>(Pop(sz)));
}

void Interp::PopE(int sz)
{
    Modrm m = DecodeModrm();
    if (m.reg != 0) Raise(6);
    uint32_t v = Pop(sz);
    SetE(sz, m, v);
}

void Interp::Enter(int sz)
{
    uint16_t size = Imm16();
    uint8_t level = Imm8() & 0x1F;
    Push(sz, GetR(sz, 5));
    uint32_t frame = r_[4] & 0xFFFF;
    for (int i = 1; i < level; i++) {
        uint32_t bp = (r_[5] - Bytes(sz)) & 0xFFFF;
        SetR(1, 5, bp);
        Push(sz, Rd(sz, kSs, bp));
    }
    if (level > 0) Push(sz, frame);
    SetR(sz, 5, frame);
    r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] - size) & 0xFFFF);
}

void Interp::Leave(int sz)
{
    r_[4] = (r_[4] & 0xFFFF0000) | (r_[5] & 0xFFFF);
    SetR(sz, 5, Pop(sz));
}

// ---- jumps and calls
//
// Each takes the instruction stream at its operand and the instruction's
// first byte, and sets ip_ where it jumps; the Jcc and LOOP forms tell
// whether they did.

[[gnu::always_inline]] inline bool Interp::JccShort(int cc, const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = SignExtend(0, Imm8(pc));
    if (!Cond(cc)) return false;
    Jump(IpAt(pc, start) + rel);
    return true;
}

[[gnu::always_inline]] inline bool Interp::JccNear(int cc, const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = o32_ ? Imm32(pc) : SignExtend(1, Imm16(pc));
    if (!Cond(cc)) return false;
    Jump(IpAt(pc, start) + rel);
    return true;
}

[[gnu::always_inline]] inline bool Interp::LoopCx(uint8_t op, const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = SignExtend(0, Imm8(pc));
    // The count in CX, or in ECX with 67h: i386, JECXZ (67h E3) tests all of ECX.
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
    if (!take) return false;
    Jump(IpAt(pc, start) + rel);
    return true;
}

[[gnu::always_inline]] inline void Interp::JmpShort(const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = SignExtend(0, Imm8(pc));
    Jump(IpAt(pc, start) + rel);
}

[[gnu::always_inline]] inline void Interp::JmpNear(int sz, const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = sz == 2 ? Imm32(pc) : SignExtend(1, Imm16(pc));
    Jump(IpAt(pc, start) + rel);
}

[[gnu::always_inline]] inline void Interp::CallNear(int sz, const uint8_t*& pc, const uint8_t* start)
{
    uint32_t rel = sz == 2 ? Imm32(pc) : SignExtend(1, Imm16(pc));
    uint32_t back = IpAt(pc, start);
    uint32_t to = back + rel;
    if (sz != 2) to &= 0xFFFF;
    if (to > 0xFFFF) Raise(0x0D);
    Push(sz, back);
    ip_ = to;
}

[[gnu::always_inline]] inline void Interp::RetNear(int sz, bool imm, const uint8_t*& pc)
{
    uint16_t drop = imm ? Imm16(pc) : 0;
    uint32_t to = Pop(sz);
    r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] + drop) & 0xFFFF);
    Jump(to);
}

void Interp::CallFar(int sz)
{
    uint32_t to = ImmSz(sz);
    uint16_t seg = Imm16();
    Push(sz, sreg_[kCs]);
    Push(sz, NextIp());
    SetSeg(kCs, seg);
    ip_ = to;
}

void Interp::JmpFar(int sz)
{
    uint32_t to = ImmSz(sz);
    uint16_t seg = Imm16();
    SetSeg(kCs, seg);
    ip_ = to;
}

void Interp::RetFar(int sz, bool imm)
{
    uint16_t drop = imm ? Imm16() : 0;
    uint32_t to = Pop(sz);
    uint16_t seg = static_cast<uint16_t>(Pop(sz));
    r_[4] = (r_[4] & 0xFFFF0000) | ((r_[4] + drop) & 0xFFFF);
    SetSeg(kCs, seg);
    ip_ = to;
}

void Interp::Iret(int sz)
{
    uint32_t to = Pop(sz);
    uint16_t seg = static_cast<uint16_t>(Pop(sz));
    LoadFlags(sz, Pop(sz));
    SetSeg(kCs, seg);
    ip_ = to;
}

// ---- strings

// MOVS, CMPS, STOS, LODS, SCAS, INS, OUTS: one element.
void Interp::StringOnce(uint8_t op, int sz)
{
    const unsigned n = Bytes(sz);
    const uint32_t step = (flags_ & kDf) ? 0u - n : n;
    const uint32_t amask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
    uint32_t si = r_[6] & amask, di = r_[7] & amask;
    auto advance = [&](int reg, uint32_t from) { r_[reg] = (r_[reg] & ~amask) | ((from + step) & amask); };
    switch (op & 0xFE) {
    case 0xA4:  // MOVS
        Wr(sz, kEs, di, Rd(sz, DataSeg(), si));
        advance(6, si);
        advance(7, di);
        return;
    case 0xA6: {  // CMPS
        uint32_t a = Rd(sz, DataSeg(), si);
        Alu(7, sz, a, Rd(sz, kEs, di));
        advance(6, si);
        advance(7, di);
        return;
    }
    case 0xAA:  // STOS
        Wr(sz, kEs, di, GetR(sz, 0));
        advance(7, di);
        return;
    case 0xAC:  // LODS
        SetR(sz, 0, Rd(sz, DataSeg(), si));
        advance(6, si);
        return;
    case 0xAE:  // SCAS
        Alu(7, sz, GetR(sz, 0), Rd(sz, kEs, di));
        advance(7, di);
        return;
    case 0x6C: {  // INS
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
    // A count whose byte total does not fit in 32 bits loses its top bits in the shift and does
    // not come back equal.
    if (total >> sz != count) return false;
    uint32_t si = r_[6] & amask, di = r_[7] & amask;
    bool moves = (op & 0xFE) == 0xA4;
    // i386: an a32 REP past 64 KiB goes element by element, to fault at the first past it.
    if (di > 0x10000u - total || total > 0x10000u) return false;
    uint32_t dst = base_[kEs] + di;
    if (dst + total > memBytes_) return false;
    uint32_t src = 0;
    if (moves) {
        if (si > 0x10000u - total) return false;
        src = base_[DataSeg()] + si;
        // With the destination one to three bytes above the source, a later byte must read what an
        // earlier one has just written: a byte move to source + 1 spreads the first byte. Copying
        // four at a time would lose that.
        if (src + total > memBytes_ || (dst > src && dst - src < 4)) return false;
    }
    uint32_t fill = r_[0];
    // AL = 0x20 becomes 0x20202020, so each four-byte write stores four elements.
    if (sz == 0) fill = (fill & 0xFF) * 0x01010101u;
    if (sz == 1) fill = (fill & 0xFFFF) * 0x00010001u;
    uint32_t i = 0;
    for (; i + 4 <= total; i += 4) {
        uint32_t v = fill;
        if (moves) std::memcpy(&v, mem_ + src + i, 4);
        bus_.Write(dst + i, v, 4);
    }
    // Writes the one to three bytes left over. i continues from a multiple of 4, so i & 3 picks
    // the matching byte of the pattern.
    for (; i < total; i++) bus_.Write(dst + i, moves ? mem_[src + i] : fill >> (8 * (i & 3)), 1);
    if (moves) r_[6] = (r_[6] & ~amask) | ((si + total) & amask);
    r_[7] = (r_[7] & ~amask) | ((di + total) & amask);
    r_[1] &= ~amask;
    // Loop has already counted one. The block is not cut at limit_, so count_ may end up beyond
    // it.
    count_ += count - 1;  // each element is an instruction to the hang bound
    return true;
}

// The string instructions (6Ch-6Fh, A4h-A7h, AAh-AFh), with REP, REPE or REPNE.
void Interp::StringOp(uint8_t op)
{
    int sz = (op & 1) ? (o32_ ? 2 : 1) : 0;
    if (rep_ == 0) {
        StringOnce(op, sz);
        return;
    }
    const uint32_t cmask = a32_ ? 0xFFFFFFFFu : 0xFFFFu;
    // Only MOVS and STOS have the fast path. For them either repeat prefix means plain repetition.
    if ((op & 0xFE) == 0xA4 || (op & 0xFE) == 0xAA) {
        if (BlockMove(op, sz, r_[1] & cmask)) return;
    }
    bool compares = (op & 0xF6) == 0xA6;  // CMPS, SCAS
    for (;;) {
        // Read anew on every turn, since a port access inside StringOnce can change the register.
        // A count of 0 does nothing at all.
        uint32_t count = r_[1] & cmask;
        if (count == 0) return;
        // i386: an element past 64 KiB faults (0Dh) with those before it done and counted.
        StringOnce(op, sz);
        r_[1] = (r_[1] & ~cmask) | ((count - 1) & cmask);
        // After 0xF3 a comparison goes on while ZF is set, after 0xF2 while it is clear. The count
        // has already gone down for the element that ends it.
        if (compares && Zf() != (rep_ == 0xF3)) return;
        // Each element counts, and a slice may end between two: the CPU takes
        // the instruction up again where it stopped, as an interrupt would.
        if (count > 1 && ++count_ >= limit_) {
            // NextIp() is now ip_ itself, so the next turn decodes the instruction again, prefixes
            // included, with the smaller count.
            pc_ = start_;
            return;
        }
    }
}

// ---- shifts and rotates

// ROL, ROR, RCL, RCR, SHL, SHR, SAL (6, as SHL), SAR by op (the reg field).
uint32_t Interp::Shift(int op, int sz, uint32_t a, uint32_t count)
{
    return ShiftAs(op, sz, a, count);
}

// The same, inlined where op is known.
[[gnu::always_inline]] inline uint32_t Interp::ShiftAs(int op, int sz, uint32_t a, uint32_t count)
{
    if (count == 0 && (op == 4 || op == 5 || op == 6)) {
        Materialise();
        flags_ &= ~kOf;  // a shift by 0 clears OF, as the oracle has it
        return a;
    }
    count &= 0x1F;  // i386: the count modulo 32, for every width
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
        // OF by a count of 1 only, cleared by more (libx86emu keeps it).
        if (c != 0) SetFlag(kOf, count == 1 && ((r & sign) != 0) != cf);
        return r;
    }
    case 1: {  // ROR
        uint32_t c = count % bits;
        r = c ? ((a >> c) | (a << (bits - c))) & mask : a;
        SetFlag(kCf, (r & sign) != 0);
        // OF by a count of 1 only, cleared by more (libx86emu keeps it).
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
        // i386: by the width or more (below 32) the result is 0, its PF
        // set below, and CF the last bit out (none past the width).
        r = (a << count) & mask;
        cf = count <= bits && ((a >> (bits - count)) & 1) != 0;
        SetFlag(kCf, cf);
        SetFlag(kOf, count == 1 && ((r & sign) != 0) != cf);
        break;
    case 5:  // SHR
        // i386: by the width or more (below 32) the result is 0, its PF
        // set below, and CF the last bit out (none past the width).
        r = a >> count;
        cf = count <= bits && ((a >> (count - 1)) & 1) != 0;
        SetFlag(kCf, cf);
        SetFlag(kOf, count == 1 && (a & sign) != 0);
        break;
    default: {  // SAR
        // i386: by the width or more it fills the operand with the sign (libx86emu leaves it).
        int32_t s = static_cast<int32_t>(SignExtend(sz, a));
        r = static_cast<uint32_t>(s >> count) & mask;
        SetFlag(kCf, ((s >> (count - 1)) & 1) != 0);
        break;
    }
    }
    SetSzp(sz, r);
    return r;
}

// C0h/C1h by an immediate, D0h/D1h by 1, D2h/D3h by CL.
[[gnu::always_inline]] inline void Interp::ShiftE(int sz, uint8_t op, const uint8_t*& pc)
{
    Modrm m = DecodeModrm(pc);
    uint32_t count = op <= 0xC1 ? Imm8(pc) : op <= 0xD1 ? 1 : r_[1] & 0xFF;
    uint32_t a = GetE(sz, m);
    uint32_t r = Shift(m.reg, sz, a, count);
    if ((count & 0x1F) != 0) SetE(sz, m, r);
}

// SHLD (0F A4/A5) and SHRD (0F AC/AD), by an immediate or CL.
void Interp::ShiftDouble(uint8_t op, int sz)
{
    Modrm m = DecodeModrm();
    uint32_t count = (op & 1 ? r_[1] : Imm8()) & 0x1F;
    if (count == 0) return;
    // i386: the two operands shift as one of twice the width, so that a
    // 16-bit one by 16 is the source in whole (by more, undefined).
    uint32_t bits = 8u << sz;
    uint64_t a = GetE(sz, m), b = GetR(sz, m.reg);
    uint32_t r;
    bool cf;
    if (op < 0xAC) {  // SHLD: a's bits move up, b's top bits come in
        uint64_t both = a << bits | b;
        uint64_t out = both << count;
        r = static_cast<uint32_t>(out >> bits) & kMask[sz];
        cf = ((a >> (bits - count)) & 1) != 0;
    } else {  // SHRD: a's bits move down, b's low bits come in
        uint64_t both = b << bits | a;
        r = static_cast<uint32_t>(both >> count) & kMask[sz];
        cf = ((a >> (count - 1)) & 1) != 0;
    }
    Materialise();
    SetE(sz, m, r);
    SetFlag(kCf, cf);
    SetFlag(kOf, count == 1 && ((r ^ static_cast<uint32_t>(a)) & kSign[sz]) != 0);
    SetSzp(sz, r);
}

// ---- groups 3, 4 and 5

void Interp::Divide(int sz, uint32_t d, bool sign)
{
    const uint32_t mask = kMask[sz];
    // A zero divisor and a quotient that does not fit raise the same exception, 0. The registers
    // are written only after both checks, so the dividend survives a fault.
    if ((d &= mask) == 0) Raise(0);
    // The dividend: AX, DX:AX or EDX:EAX.
    uint64_t n = sz == 0   ? r_[0] & 0xFFFF
                 : sz == 1 ? (r_[2] & 0xFFFF) << 16 | (r_[0] & 0xFFFF)
                           : static_cast<uint64_t>(r_[2]) << 32 | r_[0];
    uint32_t q, m;
    if (!sign) {
        uint64_t uq = n / d;
        // AX = 0x0200 divided by the byte 1 would need the quotient 0x200, which AL cannot hold.
        if (uq > mask) Raise(0);
        q = static_cast<uint32_t>(uq);
        m = static_cast<uint32_t>(n % d);
    } else {
        int64_t sn = sz == 2 ? static_cast<int64_t>(n) : sz == 1 ? static_cast<int32_t>(n) : static_cast<int16_t>(n);
        int64_t sd = static_cast<int32_t>(SignExtend(sz, d));
        // This one division overflows even in 64 bits, which is undefined in C++, so it must be
        // caught before it is carried out.
        if (sd == -1 && sn == INT64_MIN) Raise(0);
        int64_t sq = sn / sd;
        int64_t most = static_cast<int64_t>(kSign[sz]);
        // For a byte the quotient must lie in -128 to 127.
        if (sq < -most || sq >= most) Raise(0);
        q = static_cast<uint32_t>(sq);
        m = static_cast<uint32_t>(sn % sd);
    }
    if (sz == 0) {
        // The byte form has no separate remainder register: AL gets the quotient and AH the
        // remainder in one write.
        r_[0] = (r_[0] & 0xFFFF0000) | (m & 0xFF) << 8 | (q & 0xFF);
    } else {
        SetR(sz, 0, q);
        SetR(sz, 2, m);
    }
}

// F6h/F7h by the reg field: TEST r/m, imm (0 and 1), NOT, NEG, MUL, IMUL, DIV, IDIV.
void Interp::Group3(int sz)
{
    Modrm m = DecodeModrm();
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
    default:  // DIV, IDIV
        Divide(sz, a, m.reg == 7);
        return;
    }
}

// FEh (group 4: INC and DEC r/m8) and FFh (group 5: INC, DEC, CALL near,
// CALL far, JMP near, JMP far and PUSH of r/m) by the reg field: true when
// it jumped.
bool Interp::Group45(uint8_t op, int szv)
{
    int sz = op == 0xFF ? szv : 0;
    Modrm m = DecodeModrm();
    switch (m.reg) {
    case 0:    // INC r/m
    case 1: {  // DEC r/m
        uint32_t a = GetE(sz, m);
        bool c = Cf();
        uint32_t r = (m.reg == 0 ? a + 1 : a - 1) & kMask[sz];
        SetE(sz, m, r);
        flags_ = (flags_ & ~kCf) | c;
        SetLazy(m.reg == 0 ? kInc : kDec, sz, a, 1, r);
        return false;
    }
    case 2: {  // CALL r/m16/32
        if (op == 0xFE) Raise(6);
        uint32_t to = GetE(szv, m);
        uint32_t back = NextIp();
        if (to > 0xFFFF) Raise(0x0D);
        Push(szv, back);
        ip_ = to;
        return true;
    }
    case 3:    // CALL m16:16/32
    case 5: {  // JMP m16:16/32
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
    case 4:  // JMP r/m16/32
        if (op == 0xFE) Raise(6);
        Jump(GetE(szv, m));
        return true;
    case 6:  // PUSH r/m16/32
        if (op == 0xFE) Raise(6);
        Push(szv, GetE(szv, m));
        return false;
    default:
        Raise(6);
    }
}

// ---- flags and control

void Interp::Pushf(int sz)
{
    Materialise();
    Push(sz, flags_ & 0x0FD7);
}

void Interp::Sahf()
{
    Materialise();
    flags_ = (flags_ & ~0xFFu) | ((r_[0] >> 8) & 0xFF) | 0x2;
}

void Interp::Lahf()
{
    Materialise();
    SetR(0, 4, flags_ & 0xFF);
}

// CMC (flip), CLC and STC.
void Interp::Carry(int how)
{
    Materialise();
    if (how < 0) {
        flags_ ^= kCf;
    } else {
        SetFlag(kCf, how != 0);
    }
}

void Interp::Hlt()
{
    halted_ = true;
    limit_ = count_;
}

// ---- 0Fh extensions

void Interp::Setcc(int cc)
{
    Modrm m = DecodeModrm();
    SetE(0, m, Cond(cc) ? 1 : 0);
}

uint32_t Interp::BitOp(int op, int sz, const Modrm& m, uint32_t bit, bool immediate)
{
    // i386: a register's bit offset reaches past a memory operand, signed,
    // to the word or dword it names; on a register it is taken modulo the width.
    Modrm at = m;
    uint32_t bits = 8u << sz;
    if (m.mem && !immediate) {
        int32_t sbit = static_cast<int32_t>(SignExtend(sz, bit));
        // For a word operand, bit 17 is bit 1 of the next word, two bytes on. Bit -1 gives unit -1
        // and is bit 15 of the word before.
        int32_t unit = sbit >> (sz == 2 ? 5 : 4);
        at.off = m.off + static_cast<uint32_t>(unit) * Bytes(sz);
        if (!a32_) at.off &= 0xFFFF;
    }
    // An immediate bit number, or one aimed at a register, simply wraps within the operand.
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

// BT, BTS, BTR, BTC r/m, reg (0F A3, AB, B3, BB).
void Interp::BitTest(uint8_t op, int sz)
{
    Modrm m = DecodeModrm();
    BitOp((op >> 3) & 3, sz, m, GetR(sz, m.reg), false);
}

// Group 8, 0F BA: BT, BTS, BTR, BTC r/m, imm8 by the reg field (4 to 7).
void Interp::BitTestImm(int sz)
{
    Modrm m = DecodeModrm();
    uint8_t bit = Imm8();
    if (m.reg < 4) Raise(6);
    BitOp(m.reg - 4, sz, m, bit, true);
}

// BSF (0F BC) and BSR (0F BD).
void Interp::BitScan(uint8_t op, int sz)
{
    Modrm m = DecodeModrm();
    uint32_t v = GetE(sz, m);
    Materialise();
    SetFlag(kZf, v == 0);
    if (v != 0) {
        SetR(sz, m.reg, op == 0xBC ? __builtin_ctz(v) : 31 - __builtin_clz(v));
    } else {
        SetR(sz, m.reg, op == 0xBC ? 8u << sz : 0);  // of 0: what the oracle leaves
    }
}

// ---- I/O and interrupts
//
// From pc_ and start_: Loop puts its own there first, as for any bus call.

[[gnu::always_inline]] inline void Interp::InAcc(int sz, bool imm)
{
    uint16_t port = imm ? Imm8() : static_cast<uint16_t>(r_[2]);
    uint32_t v = PortIn(port, Bytes(sz));
    SetR(sz, 0, v);
}

[[gnu::always_inline]] inline void Interp::OutAcc(int sz, bool imm)
{
    uint16_t port = imm ? Imm8() : static_cast<uint16_t>(r_[2]);
    PortOut(port, GetR(sz, 0), Bytes(sz));
}

// INT n (CDh), INT3 (CCh) and INTO (CEh): the service may take the CPU
// anywhere, so ip_ is what it left.
[[gnu::always_inline]] inline void Interp::IntN()
{
    uint8_t num = Imm8();
    Interrupt(num);
    ip_ = NextIp() & 0xFFFF;
}

void Interp::Int3()
{
    Interrupt(3);
    ip_ = NextIp() & 0xFFFF;
}

void Interp::Into()
{
    if (Of()) Interrupt(4);
    ip_ = NextIp() & 0xFFFF;
}

// ---- dispatch

// Threaded: the code of each instruction ends in the fetch and dispatch of
// the next, through the table of its operand size (a 66h prefix goes on
// through the 32-bit one), so that each of those jumps is predicted from
// where it is made. The instructions most run have a handler of their own
// here, with the operand size a constant in each copy, that calls the
// instruction's code above; the rest go to Step.
uint16_t Interp::DecodeFast(const uint8_t* p, uint32_t ip, Fast* f) const
{
    const uint8_t* q = p;
    bool o32 = false, a32 = false;
    uint8_t seg = kDefault;
    // 66h, 67h and a segment (which changes nothing where no memory is
    // read, as on the CPU); LOCK and REP are not taken.
    for (;; q++) {
        if (q - p > 3) return kFastNone;
        uint8_t b = *q;
        if (b == 0x66) {
            o32 = true;
        } else if (b == 0x67) {
            a32 = true;
        } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) {
            seg = static_cast<uint8_t>((b >> 3) & 3);  // ES CS SS DS
        } else if (b == 0x64 || b == 0x65) {
            seg = static_cast<uint8_t>(kFs + (b & 1));
        } else {
            break;
        }
    }
    Fast x{};
    x.base = x.index = 8;
    const uint8_t op = *q++;
    const int szv = o32 ? 2 : 1;
    auto imm = [&q](int sz) -> uint32_t { return ImmSz(q, sz); };
    auto rel = [&](int sz) -> uint32_t { return sz == 0 ? SignExtend(0, Imm8(q)) : sz == 1 ? SignExtend(1, Imm16(q)) : Imm32(q); };
    // The ModRM byte: the reg field, and the r/m operand in d or in the
    // memory operand; true when it is memory.
    uint8_t reg = 0;
    bool memory = false;  // a memory operand, by ModRM or an offset
    bool scaled = false;  // a scaled index, which the forms do not take
    auto modrm = [&]() -> bool {
        uint8_t b = *q++;
        reg = (b >> 3) & 7;
        const uint8_t mod = b >> 6, rm = b & 7;
        if (mod == 3) {
            x.d = rm;
            return false;
        }
        uint8_t dseg = kDs;
        if (!a32) {
            if (mod == 0 && rm == 6) {
                x.disp = Imm16(q);
            } else {
                x.base = kBase[rm];
                x.index = kIndex[rm];
                if (x.base == 5) dseg = kSs;
            }
            if (mod == 1) x.disp += SignExtend(0, Imm8(q));
            if (mod == 2) x.disp += Imm16(q);
        } else {
            if (rm == 4) {
                const uint8_t sib = Imm8(q), index = (sib >> 3) & 7, base = sib & 7;
                if (index != 4) {
                    scaled = (sib >> 6) != 0;
                    x.index = index;
                }
                if (base == 5 && mod == 0) {
                    x.disp = Imm32(q);
                } else {
                    x.base = base;
                    if (base == 4 || base == 5) dseg = kSs;
                }
            } else if (rm == 5 && mod == 0) {
                x.disp = Imm32(q);
            } else {
                x.base = rm;
                if (rm == 5) dseg = kSs;
            }
            if (mod == 1) x.disp += SignExtend(0, Imm8(q));
            if (mod == 2) x.disp += Imm32(q);
        }
        x.seg = seg == kDefault ? dseg : seg;
        memory = true;
        return true;
    };
    // A jump to `to` with the operand size as the instruction has it, as Jump.
    auto jump = [&](uint32_t to) -> bool {
        if (!o32) {
            to &= 0xFFFF;
        } else if (to > 0xFFFF) {
            return false;
        }
        x.disp = to;
        return true;
    };
    uint16_t form = kFastNone;
    uint32_t next = 0;  // the IP past the instruction, once its length is known
    auto end = [&]() { next = ip + static_cast<uint32_t>(q - p); };

    if (op < 0x40 && (op & 7) < 6) {
        const int aop = op >> 3;
        const int sz = (op & 1) ? szv : 0;
        const int base = kFastAlu + (aop * 3 + sz) * 5;
        if ((op & 7) >= 4) {  // AL/eAX, imm
            x.d = 0;
            x.imm = imm(sz);
            form = static_cast<uint16_t>(base + kFormRI);
        } else {
            bool mem = modrm();
            bool toReg = (op & 2) != 0;  // op reg, r/m
            if (!mem) {
                x.s = toReg ? x.d : reg;
                x.d = toReg ? reg : x.d;
                form = static_cast<uint16_t>(base + kFormRR);
            } else {
                x.d = reg;
                form = static_cast<uint16_t>(base + (toReg ? kFormRM : kFormMR));
            }
        }
    } else if (op >= 0x80 && op <= 0x83) {
        const int sz = op == 0x80 || op == 0x82 ? 0 : szv;
        bool mem = modrm();
        x.imm = op == 0x83 ? SignExtend(0, Imm8(q)) & kMask[sz] : imm(sz);
        form = static_cast<uint16_t>(kFastAlu + (reg * 3 + sz) * 5 + (mem ? kFormMI : kFormRI));
    } else if (op == 0x84 || op == 0x85) {
        const int sz = op == 0x84 ? 0 : szv;
        if (modrm()) {
            x.d = reg;
            form = static_cast<uint16_t>(kFastTest + sz * 3 + kFormMR);
        } else {
            x.s = reg;
            form = static_cast<uint16_t>(kFastTest + sz * 3 + kFormRR);
        }
    } else if (op == 0xA8 || op == 0xA9) {
        const int sz = op == 0xA8 ? 0 : szv;
        x.d = 0;
        x.imm = imm(sz);
        form = static_cast<uint16_t>(kFastTest + sz * 3 + kFormRI);
    } else if (op >= 0x40 && op <= 0x4F) {
        x.d = op & 7;
        form = static_cast<uint16_t>((op < 0x48 ? kFastInc : kFastDec) + szv - 1);
    } else if (op >= 0x88 && op <= 0x8B) {
        const int sz = (op & 1) ? szv : 0;
        const bool toReg = (op & 2) != 0;
        if (!modrm()) {
            x.s = toReg ? x.d : reg;
            x.d = toReg ? reg : x.d;
            form = static_cast<uint16_t>(kFastMov + sz * 5 + kFormRR);
        } else {
            x.d = reg;
            form = static_cast<uint16_t>(kFastMov + sz * 5 + (toReg ? kFormRM : kFormMR));
        }
    } else if (op == 0x8D) {
        if (!modrm()) return kFastNone;
        x.d = reg;
        form = static_cast<uint16_t>(kFastLea + szv - 1);
    } else if (op == 0x8E) {
        bool mem = modrm();
        if (reg > 5 || reg == kCs) return kFastNone;
        if (!mem) x.s = x.d;
        x.d = reg;
        form = mem ? kFastMovSegM : kFastMovSegR;
    } else if (op >= 0xA0 && op <= 0xA3) {
        const int sz = (op & 1) ? szv : 0;
        x.disp = a32 ? Imm32(q) : Imm16(q);
        x.seg = seg == kDefault ? static_cast<uint8_t>(kDs) : seg;
        memory = true;
        x.d = 0;
        form = static_cast<uint16_t>(kFastMov + sz * 5 + (op < 0xA2 ? kFormRM : kFormMR));
    } else if (op >= 0xB0 && op <= 0xBF) {
        const int sz = op < 0xB8 ? 0 : szv;
        x.d = op & 7;
        x.imm = imm(sz);
        form = static_cast<uint16_t>(kFastMov + sz * 5 + kFormRI);
    } else if (op == 0xC6 || op == 0xC7) {
        const int sz = op == 0xC6 ? 0 : szv;
        bool mem = modrm();
        if (reg != 0) return kFastNone;
        x.imm = imm(sz);
        form = static_cast<uint16_t>(kFastMov + sz * 5 + (mem ? kFormMI : kFormRI));
    } else if (op == 0x0F) {
        const uint8_t op2 = *q++;
        if (op2 == 0xB6 || op2 == 0xB7 || op2 == 0xBE || op2 == 0xBF) {
            bool mem = modrm();
            if (!mem) x.s = x.d;
            x.d = reg;
            form = static_cast<uint16_t>(kFastMovx + (szv - 1) * 8 + (op2 >= 0xBE) * 4 + (op2 & 1) * 2 + mem);
        } else if (op2 >= 0x80 && op2 <= 0x8F) {
            uint32_t r = rel(szv);
            end();
            if (!jump(next + r)) return kFastNone;
            form = static_cast<uint16_t>(kFastJcc + (op2 & 0x0F));
        } else {
            return kFastNone;
        }
    } else if (op >= 0x50 && op <= 0x5F) {
        x.d = op & 7;
        form = static_cast<uint16_t>((op < 0x58 ? kFastPush : kFastPop) + szv - 1);
    } else if (op == 0x68 || op == 0x6A) {
        x.imm = op == 0x6A ? SignExtend(0, Imm8(q)) & kMask[szv] : imm(szv);
        form = static_cast<uint16_t>(kFastPushImm + szv - 1);
    } else if ((op >= 0x70 && op <= 0x7F) || op == 0xEB || op == 0xE9) {
        uint32_t r = rel(op == 0xE9 ? szv : 0);
        end();
        if (!jump(next + r)) return kFastNone;
        form = op == 0xEB || op == 0xE9 ? static_cast<uint16_t>(kFastJmp) : static_cast<uint16_t>(kFastJcc + (op & 0x0F));
    } else if (op == 0xE8) {
        uint32_t r = rel(szv);
        end();
        uint32_t to = next + r;
        if (szv != 2) to &= 0xFFFF;
        if (to > 0xFFFF) return kFastNone;
        x.disp = to;
        x.imm = next;
        form = static_cast<uint16_t>(kFastCall + szv - 1);
    } else if (op == 0xC3 || op == 0xC2) {
        x.imm = op == 0xC2 ? Imm16(q) : 0;
        form = static_cast<uint16_t>(kFastRet + szv - 1);
    } else if ((op >= 0xC0 && op <= 0xC1) || (op >= 0xD0 && op <= 0xD3)) {
        const int sz = (op & 1) ? szv : 0;
        bool mem = modrm();
        x.s = reg;  // the shift or rotate
        x.imm = op <= 0xC1 ? Imm8(q) : 1;
        form = static_cast<uint16_t>(kFastShift + sz * 4 + (op >= 0xD2) * 2 + mem);
        if (!mem && op <= 0xD1 && reg >= 4) {
            form = static_cast<uint16_t>((reg == 5 ? kFastShr : reg == 7 ? kFastSar : kFastShl) + sz);
        }
    } else if (op == 0xFC || op == 0xFD || op == 0xFA || op == 0xFB || op == 0x90) {
        form = op == 0xFC ? kFastCld : op == 0xFD ? kFastStd : op == 0xFA ? kFastCli : op == 0xFB ? kFastSti : kFastNop;
    } else {
        return kFastNone;
    }
    const uint32_t len = static_cast<uint32_t>(q - p);
    if (len > 8 || ip + len > 0xFFFF || scaled) return kFastNone;
    if (memory && a32) form = static_cast<uint16_t>(form + kFastA32);
    x.len = static_cast<uint8_t>(len);
    x.mask = len == 8 ? ~0ull : (1ull << (8 * len)) - 1;
    std::memcpy(&x.bytes, p, 8);
    x.bytes &= x.mask;
    x.form = form;
    *f = x;
    return form;
}

void Interp::Loop()
{
    // Both operand sizes' tables, the 32-bit one after the 16-bit one.
    static const void* t16[512];
    static const void** const t32 = t16 + 256;
    static const void* t0f[256];  // after 0Fh, by the byte that follows (not yet taken)
    static const void* fast[2 * kFastA32];  // by Fast::form
    static bool ready = false;
    uint8_t op = 0;
    Fast* const fastAt = fast_.data();
    Fast* fp = nullptr;  // the decoded instruction being carried out
    // pc_, start_ and count_ in registers, and limit_ beside them: back in
    // the members for a bus call, for Step and at the end, and on an
    // exception unless Step had them there; a bus call or Step may change
    // count_ and limit_ (Stop, a step hook set, a string instruction's count).
    const uint8_t* pc = pc_;
    const uint8_t* start = start_;
    uint64_t count = count_;
    uint64_t limit = limit_;
    bool stepping = false;
#define DOSRUN_SYNC \
    do {            \
        pc_ = pc;   \
        start_ = start; \
        count_ = count; \
    } while (0)
#define DOSRUN_RESUME   \
    do {                \
        count = count_; \
        limit = limit_; \
    } while (0)
  try {

    // The next instruction, from pc = start at its first byte: the
    // slice's count first, as before each one.
#define DOSRUN_FETCH(tab)  \
    do {                   \
        op = *pc++;       \
        goto* tab[op];     \
    } while (0)
    // The instruction at pc, with ip_ at it and the slice's count first: as
    // decoded before where its bytes are still those, else decoded now (miss).
#define DOSRUN_DISPATCH                                                        \
    do {                                                                       \
        if (count >= limit) [[unlikely]] goto out;                             \
        count++;                                                               \
        fp = &fastAt[ip_];                                                     \
        uint64_t w_;                                                           \
        std::memcpy(&w_, pc, 8);                                               \
        if ((w_ & fp->mask) != fp->bytes) [[unlikely]] goto miss;              \
        goto* fast[fp->form];                                                  \
    } while (0)
    // The same for an instruction copied into fetch_: decoded each time.
#define DOSRUN_DISPATCH_CLASSIC                                                \
    do {                                                                       \
        if (count >= limit) [[unlikely]] goto out;                             \
        count++;                                                               \
        goto classic;                                                          \
    } while (0)
    // After a jump: the instruction at ip_.
#define DOSRUN_JUMPED                                                          \
    do {                                                                       \
        ip_ &= 0xFFFF;                                                         \
        uint32_t lin_ = base_[kCs] + ip_;                                      \
        if (ipMax_ != 0) [[likely]] {                                          \
            start = pc = mem_ + lin_;                                          \
            DOSRUN_DISPATCH;                                                   \
        }                                                                      \
        start = pc = FetchNearEnd(lin_);                                       \
        DOSRUN_DISPATCH_CLASSIC;                                               \
    } while (0)
    // After any other instruction: the one that follows, where pc is unless
    // the offset wraps within the code segment (real mode) or the code runs
    // near the memory's end.
#define DOSRUN_NEXT                                                            \
    do {                                                                       \
        uint32_t ip = ip_ + static_cast<uint32_t>(pc - start);               \
        ip_ = ip & 0xFFFF;                                                     \
        if (ip > ipMax_) [[unlikely]] goto refetch;  /* ip is at least 1 */     \
        start = pc;                                                          \
        DOSRUN_DISPATCH;                                                       \
    } while (0)
    // After a Jcc or LOOP: where it went.
#define DOSRUN_BRANCH(taken) \
    do {                     \
        if (taken) DOSRUN_JUMPED; \
        DOSRUN_NEXT;         \
    } while (0)
    // One handler for both operand sizes (h_name), and one for each (h16_name
    // and h32_name, with szv 1 or 2).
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
        // prefixes: ES: CS: SS: DS: FS: GS:, operand size, address size, LOCK, REPNE, REP/REPE
        DOSRUN_SET_TWO(0x26, es) DOSRUN_SET_TWO(0x2E, cs) DOSRUN_SET_TWO(0x36, ss) DOSRUN_SET_TWO(0x3E, ds)
        DOSRUN_SET_TWO(0x64, fs) DOSRUN_SET_TWO(0x65, gs) DOSRUN_SET_TWO(0x66, o32) DOSRUN_SET_TWO(0x67, a32)
        DOSRUN_SET_TWO(0xF0, lock) DOSRUN_SET_TWO(0xF2, rep) DOSRUN_SET_TWO(0xF3, rep)

        // arithmetic and logic: ADD OR ADC SBB AND SUB XOR CMP (aop 0 to 7) at
        // aop*8 + 0 op r/m8, r8; +1 op r/m16/32, r16/32; +2 op r8, r/m8;
        // +3 op r16/32, r/m16/32; +4 op AL, imm8; +5 op eAX, imm16/32
        for (int aop = 0; aop < 8; aop++) {
            static const void* const eb[8] = {&&h_add_eb, &&h_or_eb, &&h_adc_eb, &&h_sbb_eb,
                                              &&h_and_eb, &&h_sub_eb, &&h_xor_eb, &&h_cmp_eb};
            static const void* const gb[8] = {&&h_add_gb, &&h_or_gb, &&h_adc_gb, &&h_sbb_gb,
                                              &&h_and_gb, &&h_sub_gb, &&h_xor_gb, &&h_cmp_gb};
            static const void* const ib[8] = {&&h_add_al, &&h_or_al, &&h_adc_al, &&h_sbb_al,
                                              &&h_and_al, &&h_sub_al, &&h_xor_al, &&h_cmp_al};
            static const void* const ev16[8] = {&&h16_add_ev, &&h16_or_ev, &&h16_adc_ev, &&h16_sbb_ev,
                                                &&h16_and_ev, &&h16_sub_ev, &&h16_xor_ev, &&h16_cmp_ev};
            static const void* const ev32[8] = {&&h32_add_ev, &&h32_or_ev, &&h32_adc_ev, &&h32_sbb_ev,
                                                &&h32_and_ev, &&h32_sub_ev, &&h32_xor_ev, &&h32_cmp_ev};
            static const void* const gv16[8] = {&&h16_add_gv, &&h16_or_gv, &&h16_adc_gv, &&h16_sbb_gv,
                                                &&h16_and_gv, &&h16_sub_gv, &&h16_xor_gv, &&h16_cmp_gv};
            static const void* const gv32[8] = {&&h32_add_gv, &&h32_or_gv, &&h32_adc_gv, &&h32_sbb_gv,
                                                &&h32_and_gv, &&h32_sub_gv, &&h32_xor_gv, &&h32_cmp_gv};
            static const void* const iv16[8] = {&&h16_add_ax, &&h16_or_ax, &&h16_adc_ax, &&h16_sbb_ax,
                                                &&h16_and_ax, &&h16_sub_ax, &&h16_xor_ax, &&h16_cmp_ax};
            static const void* const iv32[8] = {&&h32_add_ax, &&h32_or_ax, &&h32_adc_ax, &&h32_sbb_ax,
                                                &&h32_and_ax, &&h32_sub_ax, &&h32_xor_ax, &&h32_cmp_ax};
            int o = aop << 3;
            t16[o] = t32[o] = eb[aop];
            t16[o | 2] = t32[o | 2] = gb[aop];
            t16[o | 4] = t32[o | 4] = ib[aop];
            t16[o | 1] = ev16[aop], t32[o | 1] = ev32[aop];
            t16[o | 3] = gv16[aop], t32[o | 3] = gv32[aop];
            t16[o | 5] = iv16[aop], t32[o | 5] = iv32[aop];
        }
        for (int n = 0; n < 8; n++) {
            DOSRUN_SET_TWO(0x40 + n, inc)      // INC r16/32
            DOSRUN_SET_TWO(0x48 + n, dec)      // DEC r16/32
        }
        // 80h, 82h op r/m8, imm8; 81h op r/m16/32, imm16/32; 83h op r/m16/32, imm8 (group 1)
        DOSRUN_SET_ONE(0x80, grp1_eb_ib) DOSRUN_SET_ONE(0x82, grp1_eb_ib)
        DOSRUN_SET_TWO(0x81, grp1_ev_iv) DOSRUN_SET_TWO(0x83, grp1_ev_ib)
        DOSRUN_SET_ONE(0x84, test_eb_gb)       // TEST r/m8, r8
        DOSRUN_SET_TWO(0x85, test_ev_gv)       // TEST r/m16/32, r16/32
        DOSRUN_SET_ONE(0xA8, test_al_ib)       // TEST AL, imm8
        DOSRUN_SET_TWO(0xA9, test_ax_iv)       // TEST eAX, imm16/32
        DOSRUN_SET_TWO(0x69, imul_gv_ev_iv)    // IMUL r16/32, r/m16/32, imm16/32
        DOSRUN_SET_TWO(0x6B, imul_gv_ev_ib)    // IMUL r16/32, r/m16/32, imm8

        // moves and loads
        DOSRUN_SET_ONE(0x88, mov_eb_gb)        // MOV r/m8, r8
        DOSRUN_SET_TWO(0x89, mov_ev_gv)        // MOV r/m16/32, r16/32
        DOSRUN_SET_ONE(0x8A, mov_gb_eb)        // MOV r8, r/m8
        DOSRUN_SET_TWO(0x8B, mov_gv_ev)        // MOV r16/32, r/m16/32
        DOSRUN_SET_TWO(0x8D, lea)              // LEA r16/32, m
        DOSRUN_SET_ONE(0x8E, mov_sreg_ew)      // MOV Sreg, r/m16
        DOSRUN_SET_ONE(0xA0, mov_al_mem)       // MOV AL, moffs8
        DOSRUN_SET_TWO(0xA1, mov_ax_mem)       // MOV eAX, moffs16/32
        DOSRUN_SET_ONE(0xA2, mov_mem_al)       // MOV moffs8, AL
        DOSRUN_SET_TWO(0xA3, mov_mem_ax)       // MOV moffs16/32, eAX
        for (int n = 0; n < 8; n++) {
            DOSRUN_SET_ONE(0xB0 + n, mov_rb_ib)  // MOV r8, imm8
            DOSRUN_SET_TWO(0xB8 + n, mov_rv_iv)  // MOV r16/32, imm16/32
        }
        DOSRUN_SET_ONE(0xC6, mov_eb_ib)        // MOV r/m8, imm8
        DOSRUN_SET_TWO(0xC7, mov_ev_iv)        // MOV r/m16/32, imm16/32
        t0f[0xB6] = t0f[0xB7] = &&h_movx;      // 0F B6/B7 MOVZX r16/32, r/m8 / r/m16
        t0f[0xBE] = t0f[0xBF] = &&h_movx;      // 0F BE/BF MOVSX r16/32, r/m8 / r/m16

        // the stack
        for (int n = 0; n < 8; n++) {
            DOSRUN_SET_TWO(0x50 + n, push)     // PUSH r16/32
            DOSRUN_SET_TWO(0x58 + n, pop)      // POP r16/32
        }
        DOSRUN_SET_TWO(0x60, pusha)            // PUSHA/PUSHAD
        DOSRUN_SET_TWO(0x61, popa)             // POPA/POPAD
        DOSRUN_SET_TWO(0x68, push_iv)          // PUSH imm16/32
        DOSRUN_SET_TWO(0x6A, push_ib)          // PUSH imm8

        // jumps and calls
        {
            static const void* const jcc[16] = {&&h_jo, &&h_jno, &&h_jb, &&h_jae, &&h_je, &&h_jne,
                                                &&h_jbe, &&h_ja, &&h_js, &&h_jns, &&h_jp, &&h_jnp,
                                                &&h_jl, &&h_jge, &&h_jle, &&h_jg};
            static const void* const jcc0f[16] = {&&h_jo_near, &&h_jno_near, &&h_jb_near, &&h_jae_near,
                                                  &&h_je_near, &&h_jne_near, &&h_jbe_near, &&h_ja_near,
                                                  &&h_js_near, &&h_jns_near, &&h_jp_near, &&h_jnp_near,
                                                  &&h_jl_near, &&h_jge_near, &&h_jle_near, &&h_jg_near};
            for (int cc = 0; cc < 16; cc++) {
                t16[0x70 + cc] = t32[0x70 + cc] = jcc[cc];  // Jcc rel8
                t0f[0x80 + cc] = jcc0f[cc];                 // 0F 8x Jcc rel16/32
            }
        }
        DOSRUN_SET_TWO(0xC2, ret_iw)           // RET imm16 (near)
        DOSRUN_SET_TWO(0xC3, ret)              // RET (near)
        DOSRUN_SET_ONE(0xE0, loopnz)           // LOOPNZ rel8
        DOSRUN_SET_ONE(0xE1, loopz)            // LOOPZ rel8
        DOSRUN_SET_ONE(0xE2, loop)             // LOOP rel8
        DOSRUN_SET_ONE(0xE3, jcxz)             // JCXZ/JECXZ rel8
        DOSRUN_SET_TWO(0xE8, call)             // CALL rel16/32
        DOSRUN_SET_TWO(0xE9, jmp_near)         // JMP rel16/32
        DOSRUN_SET_ONE(0xEB, jmp_short)        // JMP rel8

        // shifts and rotates (group 2): ROL ROR RCL RCR SHL SHR SAL SAR by the reg field
        DOSRUN_SET_ONE(0xC0, shift_eb)         // r/m8, imm8
        DOSRUN_SET_ONE(0xD0, shift_eb)         // r/m8, 1
        DOSRUN_SET_ONE(0xD2, shift_eb)         // r/m8, CL
        DOSRUN_SET_TWO(0xC1, shift_ev)         // r/m16/32, imm8
        DOSRUN_SET_TWO(0xD1, shift_ev)         // r/m16/32, 1
        DOSRUN_SET_TWO(0xD3, shift_ev)         // r/m16/32, CL

        // flags and control
        DOSRUN_SET_ONE(0x90, nop)              // NOP
        DOSRUN_SET_ONE(0xFA, cli)              // CLI
        DOSRUN_SET_ONE(0xFB, sti)              // STI
        DOSRUN_SET_ONE(0xFC, cld)              // CLD
        DOSRUN_SET_ONE(0xFD, std)              // STD

        // 0Fh extensions: through t0f, by the byte after 0Fh
        DOSRUN_SET_ONE(0x0F, 0f)

        // I/O and interrupts
        DOSRUN_SET_ONE(0xCD, int)              // INT imm8
        DOSRUN_SET_ONE(0xE4, in_al_ib)         // IN AL, imm8
        DOSRUN_SET_TWO(0xE5, in_ax_ib)         // IN eAX, imm8
        DOSRUN_SET_ONE(0xEC, in_al_dx)         // IN AL, DX
        DOSRUN_SET_TWO(0xED, in_ax_dx)         // IN eAX, DX
        DOSRUN_SET_ONE(0xE6, out_ib_al)        // OUT imm8, AL
        DOSRUN_SET_TWO(0xE7, out_ib_ax)        // OUT imm8, eAX
        DOSRUN_SET_ONE(0xEE, out_dx_al)        // OUT DX, AL
        DOSRUN_SET_TWO(0xEF, out_dx_ax)        // OUT DX, eAX
        // the decoded forms; those with a memory operand again at + kFastA32
        for (const void*& f : fast) f = &&classic;
        fast[kFastNone] = &&miss;
#define FAST_SET(form, name) fast[form] = &&f_##name;
#define FAST_SET_BOTH(form, name) fast[form] = &&f_##name, fast[(form) + kFastA32] = &&f_##name##_a32;
#define FAST_SET_ALU(aop, sz)                                                    \
    FAST_SET(kFastAlu + ((aop) * 3 + (sz)) * 5 + kFormRR, alu##aop##_##sz##_0)   \
    FAST_SET(kFastAlu + ((aop) * 3 + (sz)) * 5 + kFormRI, alu##aop##_##sz##_1)   \
    FAST_SET_BOTH(kFastAlu + ((aop) * 3 + (sz)) * 5 + kFormMR, alu##aop##_##sz##_2) \
    FAST_SET_BOTH(kFastAlu + ((aop) * 3 + (sz)) * 5 + kFormRM, alu##aop##_##sz##_3) \
    FAST_SET_BOTH(kFastAlu + ((aop) * 3 + (sz)) * 5 + kFormMI, alu##aop##_##sz##_4)
#define FAST_SET_ALU_SIZES(aop) FAST_SET_ALU(aop, 0) FAST_SET_ALU(aop, 1) FAST_SET_ALU(aop, 2)
        FAST_SET_ALU_SIZES(0) FAST_SET_ALU_SIZES(1) FAST_SET_ALU_SIZES(2) FAST_SET_ALU_SIZES(3)
        FAST_SET_ALU_SIZES(4) FAST_SET_ALU_SIZES(5) FAST_SET_ALU_SIZES(6) FAST_SET_ALU_SIZES(7)
#define FAST_SET_TEST(sz)                                  \
    FAST_SET(kFastTest + (sz) * 3 + kFormRR, test##sz##_0)  \
    FAST_SET(kFastTest + (sz) * 3 + kFormRI, test##sz##_1)  \
    FAST_SET_BOTH(kFastTest + (sz) * 3 + kFormMR, test##sz##_2)
        FAST_SET_TEST(0) FAST_SET_TEST(1) FAST_SET_TEST(2)
        FAST_SET(kFastInc, inc1) FAST_SET(kFastInc + 1, inc2) FAST_SET(kFastDec, dec1) FAST_SET(kFastDec + 1, dec2)
#define FAST_SET_MOV(sz)                                    \
    FAST_SET(kFastMov + (sz) * 5 + kFormRR, mov##sz##_0)     \
    FAST_SET(kFastMov + (sz) * 5 + kFormRI, mov##sz##_1)     \
    FAST_SET_BOTH(kFastMov + (sz) * 5 + kFormMR, mov##sz##_2) \
    FAST_SET_BOTH(kFastMov + (sz) * 5 + kFormRM, mov##sz##_3) \
    FAST_SET_BOTH(kFastMov + (sz) * 5 + kFormMI, mov##sz##_4)
        FAST_SET_MOV(0) FAST_SET_MOV(1) FAST_SET_MOV(2)
        FAST_SET(kFastMovSegR, movseg_r) FAST_SET_BOTH(kFastMovSegM, movseg_m)
#define FAST_SET_MOVX(sz, sign, from)                                                           \
    FAST_SET(kFastMovx + ((sz) - 1) * 8 + (sign) * 4 + (from) * 2, movx##sz##_##sign##_##from##_0) \
    FAST_SET_BOTH(kFastMovx + ((sz) - 1) * 8 + (sign) * 4 + (from) * 2 + 1, movx##sz##_##sign##_##from##_1)
        FAST_SET_MOVX(1, 0, 0) FAST_SET_MOVX(1, 0, 1) FAST_SET_MOVX(1, 1, 0) FAST_SET_MOVX(1, 1, 1)
        FAST_SET_MOVX(2, 0, 0) FAST_SET_MOVX(2, 0, 1) FAST_SET_MOVX(2, 1, 0) FAST_SET_MOVX(2, 1, 1)
        FAST_SET_BOTH(kFastLea, lea1) FAST_SET_BOTH(kFastLea + 1, lea2)
#define FAST_SET_STACK(sz)                      \
    FAST_SET(kFastPush + (sz) - 1, push##sz)    \
    FAST_SET(kFastPop + (sz) - 1, pop##sz)      \
    FAST_SET(kFastPushImm + (sz) - 1, pushimm##sz) \
    FAST_SET(kFastCall + (sz) - 1, call##sz)    \
    FAST_SET(kFastRet + (sz) - 1, ret##sz)
        FAST_SET_STACK(1) FAST_SET_STACK(2)
        FAST_SET(kFastJcc + 0, jcc0) FAST_SET(kFastJcc + 1, jcc1) FAST_SET(kFastJcc + 2, jcc2)
        FAST_SET(kFastJcc + 3, jcc3) FAST_SET(kFastJcc + 4, jcc4) FAST_SET(kFastJcc + 5, jcc5)
        FAST_SET(kFastJcc + 6, jcc6) FAST_SET(kFastJcc + 7, jcc7) FAST_SET(kFastJcc + 8, jcc8)
        FAST_SET(kFastJcc + 9, jcc9) FAST_SET(kFastJcc + 10, jcc10) FAST_SET(kFastJcc + 11, jcc11)
        FAST_SET(kFastJcc + 12, jcc12) FAST_SET(kFastJcc + 13, jcc13) FAST_SET(kFastJcc + 14, jcc14)
        FAST_SET(kFastJcc + 15, jcc15) FAST_SET(kFastJmp, jmp)
#define FAST_SET_SHIFT(sz, byCl)                                              \
    FAST_SET(kFastShift + (sz) * 4 + (byCl) * 2, shift##sz##_##byCl##_0)      \
    FAST_SET_BOTH(kFastShift + (sz) * 4 + (byCl) * 2 + 1, shift##sz##_##byCl##_1)
        FAST_SET_SHIFT(0, 0) FAST_SET_SHIFT(0, 1) FAST_SET_SHIFT(1, 0) FAST_SET_SHIFT(1, 1)
        FAST_SET_SHIFT(2, 0) FAST_SET_SHIFT(2, 1)
        FAST_SET(kFastShl, shl0) FAST_SET(kFastShl + 1, shl1) FAST_SET(kFastShl + 2, shl2)
        FAST_SET(kFastShr, shr0) FAST_SET(kFastShr + 1, shr1) FAST_SET(kFastShr + 2, shr2)
        FAST_SET(kFastSar, sar0) FAST_SET(kFastSar + 1, sar1) FAST_SET(kFastSar + 2, sar2)
        FAST_SET(kFastCld, cld) FAST_SET(kFastStd, std) FAST_SET(kFastCli, cli) FAST_SET(kFastSti, sti)
        FAST_SET(kFastNop, nop)
#undef FAST_SET
#undef FAST_SET_BOTH
#undef FAST_SET_ALU
#undef FAST_SET_ALU_SIZES
#undef FAST_SET_TEST
#undef FAST_SET_MOV
#undef FAST_SET_MOVX
#undef FAST_SET_STACK
#undef FAST_SET_SHIFT
#undef DOSRUN_SET_ONE
#undef DOSRUN_SET_TWO
        ready = true;
    }

refetch:
    DOSRUN_JUMPED;


    // The instruction in a form not decoded (or cut short below: a fault,
    // memory past the end), its count taken: each prefix, then the handler.
classic:
    seg_ = kDefault;
    a32_ = false;
    rep_ = 0;
    // the 32-bit operand prefix, on most instructions of -m16 code
    if (*pc == 0x66) {
        o32_ = true;
        pc++;
        DOSRUN_FETCH(t32);
    }
    o32_ = false;
    DOSRUN_FETCH(t16);
    // Its bytes not those decoded at this IP (or none yet): decoded now,
    // or marked as one to decode each time.
miss:
    if (DecodeFast(pc, ip_, fp) != kFastNone) goto* fast[fp->form];
    *fp = Fast{};
    fp->mask = 0xFF;
    fp->bytes = *pc;
    fp->form = kFastClassic;
    goto classic;

    // The decoded forms. Where one would fault or reach past the memory's
    // end it changes nothing and goes the classic way, which does that as
    // the CPU does. Each with a memory operand comes twice: for 16-bit
    // addresses, which wrap at 64 KiB (f_name), and for 32-bit ones (f_name_a32).
#define FAST_NEXT        \
    do {                 \
        pc += fp->len;   \
        ip_ += fp->len;  \
        start = pc;      \
        DOSRUN_DISPATCH; \
    } while (0)
#define FAST_JUMP(to)                          \
    do {                                       \
        ip_ = (to);                            \
        start = pc = mem_ + base_[kCs] + ip_;  \
        DOSRUN_DISPATCH;                       \
    } while (0)
    // lin: the n bytes at off in segment seg; where they would fault or
    // reach past the memory's end, the classic way.
#define FAST_AT(seg, off, n)                                      \
    if ((off) > 0x10000u - (n)) [[unlikely]] goto classic;        \
    const uint32_t lin = base_[seg] + (off);                      \
    if (lin + (n) > memBytes_) [[unlikely]] goto classic
    // lin: the memory operand of n bytes.
#define FAST_MEM(n, a32)                                          \
    uint32_t off_ = r_[fp->base] + r_[fp->index] + fp->disp;     \
    if (!(a32)) off_ &= 0xFFFF;                                   \
    FAST_AT(fp->seg, off_, n)
#define FAST_BOTH(name, n, ...) \
    f_##name : {                \
        FAST_MEM(n, false);     \
        __VA_ARGS__             \
    }                           \
    f_##name##_a32 : {          \
        FAST_MEM(n, true);      \
        __VA_ARGS__             \
    }
    // Pushes the n bytes of v.
#define FAST_PUSH(v, n)                               \
    const uint32_t sp = (r_[4] - (n)) & 0xFFFF;       \
    FAST_AT(kSs, sp, n);                              \
    bus_.Write(lin, v, n);                            \
    r_[4] = (r_[4] & 0xFFFF0000) | sp
    // lin: the stack's top, sp SP, for n bytes popped.
#define FAST_POP_AT(n)                                \
    const uint32_t sp = r_[4] & 0xFFFF;               \
    FAST_AT(kSs, sp, n)

    // arithmetic and logic: R op= R, R op= I, M op= R, R op= M, M op= I; CMP writes nothing
#define FAST_ALU(aop, sz)                                                            \
    f_alu##aop##_##sz##_0 : {                                                       \
        uint32_t r = Alu(aop, sz, GetR(sz, fp->d), GetR(sz, fp->s));                 \
        if (aop != 7) SetR(sz, fp->d, r);                                            \
        FAST_NEXT;                                                                   \
    }                                                                                \
    f_alu##aop##_##sz##_1 : {                                                       \
        uint32_t r = Alu(aop, sz, GetR(sz, fp->d), fp->imm);                         \
        if (aop != 7) SetR(sz, fp->d, r);                                            \
        FAST_NEXT;                                                                   \
    }                                                                                \
    FAST_BOTH(alu##aop##_##sz##_2, Bytes(sz),                                        \
              uint32_t r = Alu(aop, sz, Load(lin, Bytes(sz)), GetR(sz, fp->d));      \
              if (aop != 7) bus_.Write(lin, r, Bytes(sz)); FAST_NEXT;)               \
    FAST_BOTH(alu##aop##_##sz##_3, Bytes(sz),                                        \
              uint32_t r = Alu(aop, sz, GetR(sz, fp->d), Load(lin, Bytes(sz)));      \
              if (aop != 7) SetR(sz, fp->d, r); FAST_NEXT;)                          \
    FAST_BOTH(alu##aop##_##sz##_4, Bytes(sz),                                        \
              uint32_t r = Alu(aop, sz, Load(lin, Bytes(sz)), fp->imm);              \
              if (aop != 7) bus_.Write(lin, r, Bytes(sz)); FAST_NEXT;)
#define FAST_ALU_SIZES(aop) FAST_ALU(aop, 0) FAST_ALU(aop, 1) FAST_ALU(aop, 2)
    FAST_ALU_SIZES(0) FAST_ALU_SIZES(1) FAST_ALU_SIZES(2) FAST_ALU_SIZES(3)
    FAST_ALU_SIZES(4) FAST_ALU_SIZES(5) FAST_ALU_SIZES(6) FAST_ALU_SIZES(7)
    // TEST: R & R, R & I, M & R
#define FAST_TEST(sz)                                                                 \
    f_test##sz##_0 : {                                                               \
        Test(sz, GetR(sz, fp->d), GetR(sz, fp->s));                                   \
        FAST_NEXT;                                                                    \
    }                                                                                 \
    f_test##sz##_1 : {                                                               \
        Test(sz, GetR(sz, fp->d), fp->imm);                                           \
        FAST_NEXT;                                                                    \
    }                                                                                 \
    FAST_BOTH(test##sz##_2, Bytes(sz), Test(sz, Load(lin, Bytes(sz)), GetR(sz, fp->d)); FAST_NEXT;)
    FAST_TEST(0) FAST_TEST(1) FAST_TEST(2)
    f_inc1: { IncReg(1, fp->d); FAST_NEXT; }
    f_inc2: { IncReg(2, fp->d); FAST_NEXT; }
    f_dec1: { DecReg(1, fp->d); FAST_NEXT; }
    f_dec2: { DecReg(2, fp->d); FAST_NEXT; }

    // moves and loads: R = R, R = I, M = R, R = M, M = I
#define FAST_MOV(sz)                                                                  \
    f_mov##sz##_0 : {                                                                \
        SetR(sz, fp->d, GetR(sz, fp->s));                                             \
        FAST_NEXT;                                                                    \
    }                                                                                 \
    f_mov##sz##_1 : {                                                                \
        SetR(sz, fp->d, fp->imm);                                                     \
        FAST_NEXT;                                                                    \
    }                                                                                 \
    FAST_BOTH(mov##sz##_2, Bytes(sz), bus_.Write(lin, GetR(sz, fp->d), Bytes(sz)); FAST_NEXT;) \
    FAST_BOTH(mov##sz##_3, Bytes(sz), SetR(sz, fp->d, Load(lin, Bytes(sz))); FAST_NEXT;)       \
    FAST_BOTH(mov##sz##_4, Bytes(sz), bus_.Write(lin, fp->imm, Bytes(sz)); FAST_NEXT;)
    FAST_MOV(0) FAST_MOV(1) FAST_MOV(2)
    f_movseg_r: { SetSeg(fp->d, static_cast<uint16_t>(r_[fp->s])); FAST_NEXT; }
    FAST_BOTH(movseg_m, 2, SetSeg(fp->d, static_cast<uint16_t>(Load(lin, 2))); FAST_NEXT;)
    // MOVZX, MOVSX (sign 1) to sz from a byte or a word (from 0 or 1)
#define FAST_MOVX(sz, sign, from)                                                          \
    f_movx##sz##_##sign##_##from##_0 : {                                                  \
        uint32_t v = GetR(from, fp->s);                                                    \
        SetR(sz, fp->d, (sign ? SignExtend(from, v) : v) & kMask[sz]);                     \
        FAST_NEXT;                                                                         \
    }                                                                                      \
    FAST_BOTH(movx##sz##_##sign##_##from##_1, Bytes(from), uint32_t v = Load(lin, Bytes(from)); \
              SetR(sz, fp->d, (sign ? SignExtend(from, v) : v) & kMask[sz]); FAST_NEXT;)
    FAST_MOVX(1, 0, 0) FAST_MOVX(1, 0, 1) FAST_MOVX(1, 1, 0) FAST_MOVX(1, 1, 1)
    FAST_MOVX(2, 0, 0) FAST_MOVX(2, 0, 1) FAST_MOVX(2, 1, 0) FAST_MOVX(2, 1, 1)
    f_lea1: { SetR(1, fp->d, r_[fp->base] + r_[fp->index] + fp->disp); FAST_NEXT; }
    f_lea1_a32: { SetR(1, fp->d, r_[fp->base] + r_[fp->index] + fp->disp); FAST_NEXT; }
    f_lea2: { SetR(2, fp->d, (r_[fp->base] + r_[fp->index] + fp->disp) & 0xFFFF); FAST_NEXT; }
    f_lea2_a32: { SetR(2, fp->d, r_[fp->base] + r_[fp->index] + fp->disp); FAST_NEXT; }

    // the stack, CALL and RET
#define FAST_STACK(sz)                                                                    \
    f_push##sz : {                                                                       \
        FAST_PUSH(GetR(sz, fp->d), Bytes(sz));                                            \
        FAST_NEXT;                                                                        \
    }                                                                                     \
    f_pop##sz : {                                                                        \
        FAST_POP_AT(Bytes(sz));                                                           \
        uint32_t v = Load(lin, Bytes(sz));                                                \
        r_[4] = (r_[4] & 0xFFFF0000) | ((sp + Bytes(sz)) & 0xFFFF);                       \
        SetR(sz, fp->d, v);                                                               \
        FAST_NEXT;                                                                        \
    }                                                                                     \
    f_pushimm##sz : {                                                                    \
        FAST_PUSH(fp->imm, Bytes(sz));                                                    \
        FAST_NEXT;                                                                        \
    }                                                                                     \
    f_call##sz : {                                                                       \
        FAST_PUSH(fp->imm, Bytes(sz));                                                    \
        FAST_JUMP(fp->disp);                                                              \
    }                                                                                     \
    f_ret##sz : {                                                                        \
        FAST_POP_AT(Bytes(sz));                                                           \
        uint32_t to = Load(lin, Bytes(sz));                                               \
        if (to > 0xFFFF) [[unlikely]] goto classic; /* past the code segment's limit */  \
        r_[4] = (r_[4] & 0xFFFF0000) | ((sp + Bytes(sz) + fp->imm) & 0xFFFF);             \
        FAST_JUMP(to);                                                                    \
    }
    FAST_STACK(1) FAST_STACK(2)
    // jumps
#define FAST_JCC(cc)                             \
    f_jcc##cc : {                               \
        if (Cond(cc)) FAST_JUMP(fp->disp);       \
        FAST_NEXT;                               \
    }
    FAST_JCC(0) FAST_JCC(1) FAST_JCC(2) FAST_JCC(3) FAST_JCC(4) FAST_JCC(5) FAST_JCC(6) FAST_JCC(7)
    FAST_JCC(8) FAST_JCC(9) FAST_JCC(10) FAST_JCC(11) FAST_JCC(12) FAST_JCC(13) FAST_JCC(14) FAST_JCC(15)
    f_jmp: FAST_JUMP(fp->disp);

    // shifts and rotates, by the immediate (or 1) or by CL (byCl 1)
#define FAST_SHIFT(sz, byCl, how_many)                                                    \
    f_shift##sz##_##byCl##_0 : {                                                         \
        uint32_t by = how_many;                                                           \
        uint32_t r = Shift(fp->s, sz, GetR(sz, fp->d), by);                               \
        if ((by & 0x1F) != 0) SetR(sz, fp->d, r);                                         \
        FAST_NEXT;                                                                        \
    }                                                                                     \
    FAST_BOTH(shift##sz##_##byCl##_1, Bytes(sz), uint32_t by = how_many;                  \
              uint32_t r = Shift(fp->s, sz, Load(lin, Bytes(sz)), by);                    \
              if ((by & 0x1F) != 0) bus_.Write(lin, r, Bytes(sz)); FAST_NEXT;)
    FAST_SHIFT(0, 0, fp->imm) FAST_SHIFT(0, 1, r_[1] & 0xFF)
    FAST_SHIFT(1, 0, fp->imm) FAST_SHIFT(1, 1, r_[1] & 0xFF)
    FAST_SHIFT(2, 0, fp->imm) FAST_SHIFT(2, 1, r_[1] & 0xFF)
#define FAST_SHIFT_AS(name, how, sz)                                 \
    f_##name##sz : {                                                 \
        uint32_t by = fp->imm;                                       \
        uint32_t r = ShiftAs(how, sz, GetR(sz, fp->d), by);          \
        if ((by & 0x1F) != 0) SetR(sz, fp->d, r);                    \
        FAST_NEXT;                                                   \
    }
    FAST_SHIFT_AS(shl, 4, 0) FAST_SHIFT_AS(shl, 4, 1) FAST_SHIFT_AS(shl, 4, 2)
    FAST_SHIFT_AS(shr, 5, 0) FAST_SHIFT_AS(shr, 5, 1) FAST_SHIFT_AS(shr, 5, 2)
    FAST_SHIFT_AS(sar, 7, 0) FAST_SHIFT_AS(sar, 7, 1) FAST_SHIFT_AS(sar, 7, 2)

    // flags and control
    f_cld: { SetFlag(kDf, false); FAST_NEXT; }
    f_std: { SetFlag(kDf, true); FAST_NEXT; }
    f_cli: { SetFlag(kIf, false); FAST_NEXT; }
    f_sti: { SetFlag(kIf, true); FAST_NEXT; }
    f_nop: FAST_NEXT;
#undef FAST_NEXT
#undef FAST_JUMP
#undef FAST_AT
#undef FAST_MEM
#undef FAST_BOTH
#undef FAST_PUSH
#undef FAST_POP_AT
#undef FAST_ALU
#undef FAST_ALU_SIZES
#undef FAST_TEST
#undef FAST_MOV
#undef FAST_MOVX
#undef FAST_STACK
#undef FAST_JCC
#undef FAST_SHIFT
#undef FAST_SHIFT_AS

    // prefixes
    DOSRUN_PREFIX(es, seg_ = kEs)   // 26h ES:
    DOSRUN_PREFIX(cs, seg_ = kCs)   // 2Eh CS:
    DOSRUN_PREFIX(ss, seg_ = kSs)   // 36h SS:
    DOSRUN_PREFIX(ds, seg_ = kDs)   // 3Eh DS:
    DOSRUN_PREFIX(fs, seg_ = kFs)   // 64h FS:
    DOSRUN_PREFIX(gs, seg_ = kGs)   // 65h GS:
    DOSRUN_PREFIX(a32, a32_ = true) // 67h address size
    DOSRUN_PREFIX(lock, (void)0)    // F0h LOCK
    DOSRUN_PREFIX(rep, rep_ = op)   // F2h REPNE, F3h REP/REPE
h16_o32:  // 66h operand size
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
        DOSRUN_RESUME;
        if (jumped) DOSRUN_JUMPED;
        DOSRUN_NEXT;
    }
h_0f:  // 0Fh: by the byte that follows
    goto* t0f[*pc];
h_step0f: {
        DOSRUN_SYNC;
        stepping = true;
        bool jumped = Step0F();
        stepping = false;
        pc = pc_;
        start = start_;
        DOSRUN_RESUME;
        if (jumped) DOSRUN_JUMPED;
        DOSRUN_NEXT;
    }
out:
    DOSRUN_SYNC;
    // Up to the run's end: with a hook, one instruction at a time, each shown
    // to it first (a hook may come and go on a bus call or a step).
    if (!stopped_ && !halted_ && count_ < end_) {
        if (hook_) ShowStep();
        limit = limit_ = hook_ ? count_ + 1 : end_;
        goto refetch;
    }
    return;

    // arithmetic and logic: each ALU operation in its six forms, one copy an
    // operation so that Alu folds to it
#define DOSRUN_ALU(aop, name)                                    \
    DOSRUN_ONE(name##_eb) { AluEG(aop, 0, pc); DOSRUN_NEXT; }    \
    DOSRUN_ONE(name##_gb) { AluGE(aop, 0, pc); DOSRUN_NEXT; }    \
    DOSRUN_ONE(name##_al) { AluAcc(aop, 0, pc); DOSRUN_NEXT; }   \
    DOSRUN_TWO(name##_ev, AluEG(aop, szv, pc); DOSRUN_NEXT;)     \
    DOSRUN_TWO(name##_gv, AluGE(aop, szv, pc); DOSRUN_NEXT;)     \
    DOSRUN_TWO(name##_ax, AluAcc(aop, szv, pc); DOSRUN_NEXT;)
    DOSRUN_ALU(0, add)  // 00h-05h ADD
    DOSRUN_ALU(1, or)   // 08h-0Dh OR
    DOSRUN_ALU(2, adc)  // 10h-15h ADC
    DOSRUN_ALU(3, sbb)  // 18h-1Dh SBB
    DOSRUN_ALU(4, and)  // 20h-25h AND
    DOSRUN_ALU(5, sub)  // 28h-2Dh SUB
    DOSRUN_ALU(6, xor)  // 30h-35h XOR
    DOSRUN_ALU(7, cmp)  // 38h-3Dh CMP
#undef DOSRUN_ALU
    DOSRUN_TWO(inc, IncReg(szv, op & 7); DOSRUN_NEXT;)  // 40h+r INC r16/32
    DOSRUN_TWO(dec, DecReg(szv, op & 7); DOSRUN_NEXT;)  // 48h+r DEC r16/32
    DOSRUN_ONE(grp1_eb_ib) { Group1(0, false, pc); DOSRUN_NEXT; }  // 80h/82h op r/m8, imm8
    DOSRUN_TWO(grp1_ev_iv, Group1(szv, false, pc); DOSRUN_NEXT;)   // 81h op r/m16/32, imm16/32
    DOSRUN_TWO(grp1_ev_ib, Group1(szv, true, pc); DOSRUN_NEXT;)    // 83h op r/m16/32, imm8
    DOSRUN_ONE(test_eb_gb) { TestEG(0, pc); DOSRUN_NEXT; }         // 84h TEST r/m8, r8
    DOSRUN_TWO(test_ev_gv, TestEG(szv, pc); DOSRUN_NEXT;)          // 85h TEST r/m16/32, r16/32
    DOSRUN_ONE(test_al_ib) { TestAcc(0, pc); DOSRUN_NEXT; }        // A8h TEST AL, imm8
    DOSRUN_TWO(test_ax_iv, TestAcc(szv, pc); DOSRUN_NEXT;)         // A9h TEST eAX, imm16/32
    DOSRUN_TWO(imul_gv_ev_iv, ImulImm(szv, false, pc); DOSRUN_NEXT;)  // 69h IMUL r16/32, r/m16/32, imm16/32
    DOSRUN_TWO(imul_gv_ev_ib, ImulImm(szv, true, pc); DOSRUN_NEXT;)   // 6Bh IMUL r16/32, r/m16/32, imm8

    // moves and loads
    DOSRUN_ONE(mov_eb_gb) { MovEG(0, pc); DOSRUN_NEXT; }           // 88h MOV r/m8, r8
    DOSRUN_TWO(mov_ev_gv, MovEG(szv, pc); DOSRUN_NEXT;)            // 89h MOV r/m16/32, r16/32
    DOSRUN_ONE(mov_gb_eb) { MovGE(0, pc); DOSRUN_NEXT; }           // 8Ah MOV r8, r/m8
    DOSRUN_TWO(mov_gv_ev, MovGE(szv, pc); DOSRUN_NEXT;)            // 8Bh MOV r16/32, r/m16/32
    DOSRUN_TWO(lea, Lea(szv, pc); DOSRUN_NEXT;)                    // 8Dh LEA r16/32, m
    DOSRUN_ONE(mov_sreg_ew) { MovSegE(pc); DOSRUN_NEXT; }          // 8Eh MOV Sreg, r/m16
    DOSRUN_ONE(mov_al_mem) { MovAccMem(0, pc); DOSRUN_NEXT; }      // A0h MOV AL, moffs8
    DOSRUN_TWO(mov_ax_mem, MovAccMem(szv, pc); DOSRUN_NEXT;)       // A1h MOV eAX, moffs16/32
    DOSRUN_ONE(mov_mem_al) { MovMemAcc(0, pc); DOSRUN_NEXT; }      // A2h MOV moffs8, AL
    DOSRUN_TWO(mov_mem_ax, MovMemAcc(szv, pc); DOSRUN_NEXT;)       // A3h MOV moffs16/32, eAX
    DOSRUN_ONE(mov_rb_ib) { MovRegImm(0, op & 7, pc); DOSRUN_NEXT; }  // B0h+r MOV r8, imm8
    DOSRUN_TWO(mov_rv_iv, MovRegImm(szv, op & 7, pc); DOSRUN_NEXT;)   // B8h+r MOV r16/32, imm16/32
    DOSRUN_ONE(mov_eb_ib) { MovEImm(0, pc); DOSRUN_NEXT; }         // C6h MOV r/m8, imm8
    DOSRUN_TWO(mov_ev_iv, MovEImm(szv, pc); DOSRUN_NEXT;)          // C7h MOV r/m16/32, imm16/32
    DOSRUN_ONE(movx) {  // 0F B6/B7 MOVZX, 0F BE/BF MOVSX r16/32, r/m8 / r/m16
        uint8_t op2 = *pc++;
        Movx(o32_ ? 2 : 1, op2, pc);
        DOSRUN_NEXT;
    }

    // the stack
    DOSRUN_TWO(push, PushReg(szv, op & 7); DOSRUN_NEXT;)           // 50h+r PUSH r16/32
    DOSRUN_TWO(pop, PopReg(szv, op & 7); DOSRUN_NEXT;)             // 58h+r POP r16/32
    DOSRUN_TWO(pusha, Pusha(szv); DOSRUN_NEXT;)                    // 60h PUSHA/PUSHAD
    DOSRUN_TWO(popa, Popa(szv); DOSRUN_NEXT;)                      // 61h POPA/POPAD
    DOSRUN_TWO(push_iv, PushImm(szv, false, pc); DOSRUN_NEXT;)     // 68h PUSH imm16/32
    DOSRUN_TWO(push_ib, PushImm(szv, true, pc); DOSRUN_NEXT;)      // 6Ah PUSH imm8

    // jumps and calls: Jcc rel8 and 0F 8x Jcc rel16/32, one copy a condition
    // so that Cond folds to it
#define DOSRUN_JCC(cc, name)                                                 \
    DOSRUN_ONE(name) DOSRUN_BRANCH(JccShort(cc, pc, start));                 \
    DOSRUN_ONE(name##_near) {                                                \
        pc++;                                                                \
        DOSRUN_BRANCH(JccNear(cc, pc, start));                               \
    }
    DOSRUN_JCC(0x0, jo)   // 70h, 0F 80 JO
    DOSRUN_JCC(0x1, jno)  // 71h, 0F 81 JNO
    DOSRUN_JCC(0x2, jb)   // 72h, 0F 82 JB/JC
    DOSRUN_JCC(0x3, jae)  // 73h, 0F 83 JAE/JNC
    DOSRUN_JCC(0x4, je)   // 74h, 0F 84 JE/JZ
    DOSRUN_JCC(0x5, jne)  // 75h, 0F 85 JNE/JNZ
    DOSRUN_JCC(0x6, jbe)  // 76h, 0F 86 JBE
    DOSRUN_JCC(0x7, ja)   // 77h, 0F 87 JA
    DOSRUN_JCC(0x8, js)   // 78h, 0F 88 JS
    DOSRUN_JCC(0x9, jns)  // 79h, 0F 89 JNS
    DOSRUN_JCC(0xA, jp)   // 7Ah, 0F 8A JP
    DOSRUN_JCC(0xB, jnp)  // 7Bh, 0F 8B JNP
    DOSRUN_JCC(0xC, jl)   // 7Ch, 0F 8C JL
    DOSRUN_JCC(0xD, jge)  // 7Dh, 0F 8D JGE
    DOSRUN_JCC(0xE, jle)  // 7Eh, 0F 8E JLE
    DOSRUN_JCC(0xF, jg)   // 7Fh, 0F 8F JG
#undef DOSRUN_JCC
    DOSRUN_TWO(ret_iw, RetNear(szv, true, pc); DOSRUN_JUMPED;)     // C2h RET imm16
    DOSRUN_TWO(ret, RetNear(szv, false, pc); DOSRUN_JUMPED;)       // C3h RET
    DOSRUN_ONE(loopnz) DOSRUN_BRANCH(LoopCx(0xE0, pc, start));     // E0h LOOPNZ rel8
    DOSRUN_ONE(loopz) DOSRUN_BRANCH(LoopCx(0xE1, pc, start));      // E1h LOOPZ rel8
    DOSRUN_ONE(loop) DOSRUN_BRANCH(LoopCx(0xE2, pc, start));       // E2h LOOP rel8
    DOSRUN_ONE(jcxz) DOSRUN_BRANCH(LoopCx(0xE3, pc, start));       // E3h JCXZ/JECXZ rel8
    DOSRUN_TWO(call, CallNear(szv, pc, start); DOSRUN_JUMPED;)     // E8h CALL rel16/32
    DOSRUN_TWO(jmp_near, JmpNear(szv, pc, start); DOSRUN_JUMPED;)  // E9h JMP rel16/32
    DOSRUN_ONE(jmp_short) {                                        // EBh JMP rel8
        JmpShort(pc, start);
        DOSRUN_JUMPED;
    }

    // shifts and rotates
    DOSRUN_ONE(shift_eb) { ShiftE(0, op, pc); DOSRUN_NEXT; }       // C0h, D0h, D2h group 2 r/m8
    DOSRUN_TWO(shift_ev, ShiftE(szv, op, pc); DOSRUN_NEXT;)        // C1h, D1h, D3h group 2 r/m16/32

    // flags and control
    DOSRUN_ONE(nop) DOSRUN_NEXT;                                   // 90h NOP
    DOSRUN_ONE(cli) { SetFlag(kIf, false); DOSRUN_NEXT; }          // FAh CLI
    DOSRUN_ONE(sti) { SetFlag(kIf, true); DOSRUN_NEXT; }           // FBh STI
    DOSRUN_ONE(cld) { SetFlag(kDf, false); DOSRUN_NEXT; }          // FCh CLD
    DOSRUN_ONE(std) { SetFlag(kDf, true); DOSRUN_NEXT; }           // FDh STD

    // I/O and interrupts: pc and start to pc_ and start_ for the bus call,
    // then pc back from where the operand ended
#define DOSRUN_BUS(...)  \
    do {                 \
        DOSRUN_SYNC;     \
        __VA_ARGS__;     \
        pc = pc_;        \
        DOSRUN_RESUME;   \
    } while (0)
    DOSRUN_ONE(int) {                                              // CDh INT imm8
        DOSRUN_BUS(IntN());
        DOSRUN_JUMPED;
    }
    DOSRUN_ONE(in_al_ib) { DOSRUN_BUS(InAcc(0, true)); DOSRUN_NEXT; }     // E4h IN AL, imm8
    DOSRUN_TWO(in_ax_ib, DOSRUN_BUS(InAcc(szv, true)); DOSRUN_NEXT;)      // E5h IN eAX, imm8
    DOSRUN_ONE(in_al_dx) { DOSRUN_BUS(InAcc(0, false)); DOSRUN_NEXT; }    // ECh IN AL, DX
    DOSRUN_TWO(in_ax_dx, DOSRUN_BUS(InAcc(szv, false)); DOSRUN_NEXT;)     // EDh IN eAX, DX
    DOSRUN_ONE(out_ib_al) { DOSRUN_BUS(OutAcc(0, true)); DOSRUN_NEXT; }   // E6h OUT imm8, AL
    DOSRUN_TWO(out_ib_ax, DOSRUN_BUS(OutAcc(szv, true)); DOSRUN_NEXT;)    // E7h OUT imm8, eAX
    DOSRUN_ONE(out_dx_al) { DOSRUN_BUS(OutAcc(0, false)); DOSRUN_NEXT; }  // EEh OUT DX, AL
    DOSRUN_TWO(out_dx_ax, DOSRUN_BUS(OutAcc(szv, false)); DOSRUN_NEXT;)   // EFh OUT DX, eAX
#undef DOSRUN_BUS

  } catch (const Fault&) {
    if (!stepping) DOSRUN_SYNC;
    throw;
  }
#undef DOSRUN_SYNC
#undef DOSRUN_RESUME
#undef DOSRUN_FETCH
#undef DOSRUN_DISPATCH
#undef DOSRUN_DISPATCH_CLASSIC
#undef DOSRUN_JUMPED
#undef DOSRUN_NEXT
#undef DOSRUN_BRANCH
#undef DOSRUN_ONE
#undef DOSRUN_TWO
#undef DOSRUN_PREFIX
}

// The instructions through one switch (see interp.h), in the order of
// their opcodes.
bool Interp::Step(uint8_t op)
{
    const int szv = o32_ ? 2 : 1;
    switch (op) {
    // ALU in its six forms: aop*8 + 0 op r/m8, r8; +1 op r/m16/32, r16/32;
    // +2 op r8, r/m8; +3 op r16/32, r/m16/32; +4 op AL, imm8; +5 op eAX,
    // imm16/32. One case an operation so that Alu folds to it.
#define DOSRUN_ALU(aop)                                   \
    case (aop) << 3: AluEG(aop, 0, pc_); break;           \
    case (aop) << 3 | 1: AluEG(aop, szv, pc_); break;     \
    case (aop) << 3 | 2: AluGE(aop, 0, pc_); break;       \
    case (aop) << 3 | 3: AluGE(aop, szv, pc_); break;     \
    case (aop) << 3 | 4: AluAcc(aop, 0, pc_); break;      \
    case (aop) << 3 | 5: AluAcc(aop, szv, pc_); break;
    DOSRUN_ALU(0)  // 00h-05h ADD
    DOSRUN_ALU(1)  // 08h-0Dh OR
    DOSRUN_ALU(2)  // 10h-15h ADC
    DOSRUN_ALU(3)  // 18h-1Dh SBB
    DOSRUN_ALU(4)  // 20h-25h AND
    DOSRUN_ALU(5)  // 28h-2Dh SUB
    DOSRUN_ALU(6)  // 30h-35h XOR
    DOSRUN_ALU(7)  // 38h-3Dh CMP
#undef DOSRUN_ALU

    case 0x06: PushSeg(szv, kEs); break;  // PUSH ES
    case 0x07: PopSeg(szv, kEs); break;   // POP ES
    case 0x0E: PushSeg(szv, kCs); break;  // PUSH CS
    case 0x16: PushSeg(szv, kSs); break;  // PUSH SS
    case 0x17: PopSeg(szv, kSs); break;   // POP SS
    case 0x1E: PushSeg(szv, kDs); break;  // PUSH DS
    case 0x1F: PopSeg(szv, kDs); break;   // POP DS
    case 0x27: DecimalAdjust(false); break;  // DAA
    case 0x2F: DecimalAdjust(true); break;   // DAS
    case 0x37: AsciiAdjust(false); break;    // AAA
    case 0x3F: AsciiAdjust(true); break;     // AAS

    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:  // INC r16/32
        IncReg(szv, op & 7);
        break;
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:  // DEC r16/32
        DecReg(szv, op & 7);
        break;
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:  // PUSH r16/32
        PushReg(szv, op & 7);
        break;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:  // POP r16/32
        PopReg(szv, op & 7);
        break;
    case 0x60: Pusha(szv); break;                   // PUSHA/PUSHAD
    case 0x61: Popa(szv); break;                    // POPA/POPAD
    case 0x68: PushImm(szv, false, pc_); break;     // PUSH imm16/32
    case 0x69: ImulImm(szv, false, pc_); break;     // IMUL r16/32, r/m16/32, imm16/32
    case 0x6A: PushImm(szv, true, pc_); break;      // PUSH imm8
    case 0x6B: ImulImm(szv, true, pc_); break;      // IMUL r16/32, r/m16/32, imm8
    case 0x6C: case 0x6D:                           // INSB, INSW/INSD
    case 0x6E: case 0x6F:                           // OUTSB, OUTSW/OUTSD
    case 0xA4: case 0xA5:                           // MOVSB, MOVSW/MOVSD
    case 0xA6: case 0xA7:                           // CMPSB, CMPSW/CMPSD
    case 0xAA: case 0xAB:                           // STOSB, STOSW/STOSD
    case 0xAC: case 0xAD:                           // LODSB, LODSW/LODSD
    case 0xAE: case 0xAF:                           // SCASB, SCASW/SCASD
        StringOp(op);
        break;

    // Jcc rel8: JO JNO JB JAE JE JNE JBE JA JS JNS JP JNP JL JGE JLE JG; one
    // case a condition so that Cond folds to it
#define DOSRUN_JCC(cc) \
    case 0x70 | (cc): return JccShort(cc, pc_, start_);
    DOSRUN_JCC(0x0) DOSRUN_JCC(0x1) DOSRUN_JCC(0x2) DOSRUN_JCC(0x3) DOSRUN_JCC(0x4) DOSRUN_JCC(0x5) DOSRUN_JCC(0x6) DOSRUN_JCC(0x7)
    DOSRUN_JCC(0x8) DOSRUN_JCC(0x9) DOSRUN_JCC(0xA) DOSRUN_JCC(0xB) DOSRUN_JCC(0xC) DOSRUN_JCC(0xD) DOSRUN_JCC(0xE) DOSRUN_JCC(0xF)
#undef DOSRUN_JCC

    // group 1: ADD OR ADC SBB AND SUB XOR CMP by the reg field
    case 0x80: Group1(0, false, pc_); break;    // op r/m8, imm8
    case 0x81: Group1(szv, false, pc_); break;  // op r/m16/32, imm16/32
    case 0x82: Group1(0, false, pc_); break;    // op r/m8, imm8 (as 80h)
    case 0x83: Group1(szv, true, pc_); break;   // op r/m16/32, imm8
    case 0x84: TestEG(0, pc_); break;           // TEST r/m8, r8
    case 0x85: TestEG(szv, pc_); break;         // TEST r/m16/32, r16/32
    case 0x86: XchgEG(0); break;                // XCHG r/m8, r8
    case 0x87: XchgEG(szv); break;              // XCHG r/m16/32, r16/32
    case 0x88: MovEG(0, pc_); break;            // MOV r/m8, r8
    case 0x89: MovEG(szv, pc_); break;          // MOV r/m16/32, r16/32
    case 0x8A: MovGE(0, pc_); break;            // MOV r8, r/m8
    case 0x8B: MovGE(szv, pc_); break;          // MOV r16/32, r/m16/32
    case 0x8C: MovESeg(szv); break;             // MOV r/m16, Sreg
    case 0x8D: Lea(szv, pc_); break;            // LEA r16/32, m
    case 0x8E: MovSegE(pc_); break;             // MOV Sreg, r/m16
    case 0x8F: PopE(szv); break;                // POP r/m16/32

    case 0x90: break;                           // NOP
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:  // XCHG eAX, r16/32
        XchgAcc(szv, op & 7);
        break;
    case 0x98: Cbw(); break;                    // CBW/CWDE
    case 0x99: Cwd(); break;                    // CWD/CDQ
    case 0x9A: CallFar(szv); return true;       // CALL ptr16:16/32
    case 0x9B: break;                           // WAIT: no coprocessor to wait for
    case 0x9C: Pushf(szv); break;               // PUSHF/PUSHFD
    case 0x9D: LoadFlags(szv, Pop(szv)); break; // POPF/POPFD
    case 0x9E: Sahf(); break;                   // SAHF
    case 0x9F: Lahf(); break;                   // LAHF

    case 0xA0: MovAccMem(0, pc_); break;        // MOV AL, moffs8
    case 0xA1: MovAccMem(szv, pc_); break;      // MOV eAX, moffs16/32
    case 0xA2: MovMemAcc(0, pc_); break;        // MOV moffs8, AL
    case 0xA3: MovMemAcc(szv, pc_); break;      // MOV moffs16/32, eAX
    case 0xA8: TestAcc(0, pc_); break;          // TEST AL, imm8
    case 0xA9: TestAcc(szv, pc_); break;        // TEST eAX, imm16/32

    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:  // MOV r8, imm8
        MovRegImm(0, op & 7, pc_);
        break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:  // MOV r16/32, imm16/32
        MovRegImm(szv, op & 7, pc_);
        break;

    // group 2: ROL ROR RCL RCR SHL SHR SAL SAR by the reg field
    case 0xC0: ShiftE(0, op, pc_); break;       // r/m8, imm8
    case 0xC1: ShiftE(szv, op, pc_); break;     // r/m16/32, imm8
    case 0xD0: ShiftE(0, op, pc_); break;       // r/m8, 1
    case 0xD1: ShiftE(szv, op, pc_); break;     // r/m16/32, 1
    case 0xD2: ShiftE(0, op, pc_); break;       // r/m8, CL
    case 0xD3: ShiftE(szv, op, pc_); break;     // r/m16/32, CL

    case 0xC2: RetNear(szv, true, pc_); return true;   // RET imm16
    case 0xC3: RetNear(szv, false, pc_); return true;  // RET
    case 0xC4: LoadFar(szv, kEs); break;        // LES r16/32, m16:16/32
    case 0xC5: LoadFar(szv, kDs); break;        // LDS r16/32, m16:16/32
    case 0xC6: MovEImm(0, pc_); break;          // MOV r/m8, imm8
    case 0xC7: MovEImm(szv, pc_); break;        // MOV r/m16/32, imm16/32
    case 0xC8: Enter(szv); break;               // ENTER imm16, imm8
    case 0xC9: Leave(szv); break;               // LEAVE
    case 0xCA: RetFar(szv, true); return true;  // RETF imm16
    case 0xCB: RetFar(szv, false); return true; // RETF
    case 0xCC: Int3(); return true;             // INT3
    case 0xCD: IntN(); return true;             // INT imm8
    case 0xCE: Into(); return true;             // INTO
    case 0xCF: Iret(szv); return true;          // IRET/IRETD

    case 0xD4: Aam(); break;                    // AAM imm8
    case 0xD5: Aad(); break;                    // AAD imm8
    case 0xD7: Xlat(); break;                   // XLAT

    case 0xE0: return LoopCx(op, pc_, start_);  // LOOPNZ rel8
    case 0xE1: return LoopCx(op, pc_, start_);  // LOOPZ rel8
    case 0xE2: return LoopCx(op, pc_, start_);  // LOOP rel8
    case 0xE3: return LoopCx(op, pc_, start_);  // JCXZ/JECXZ rel8
    case 0xE4: InAcc(0, true); break;           // IN AL, imm8
    case 0xE5: InAcc(szv, true); break;         // IN eAX, imm8
    case 0xE6: OutAcc(0, true); break;          // OUT imm8, AL
    case 0xE7: OutAcc(szv, true); break;        // OUT imm8, eAX
    case 0xE8: CallNear(szv, pc_, start_); return true;  // CALL rel16/32
    case 0xE9: JmpNear(szv, pc_, start_); return true;   // JMP rel16/32
    case 0xEA: JmpFar(szv); return true;        // JMP ptr16:16/32
    case 0xEB: JmpShort(pc_, start_); return true;       // JMP rel8
    case 0xEC: InAcc(0, false); break;          // IN AL, DX
    case 0xED: InAcc(szv, false); break;        // IN eAX, DX
    case 0xEE: OutAcc(0, false); break;         // OUT DX, AL
    case 0xEF: OutAcc(szv, false); break;       // OUT DX, eAX

    case 0xF4: Hlt(); break;                    // HLT
    case 0xF5: Carry(-1); break;                // CMC
    case 0xF6: Group3(0); break;                // group 3 r/m8: TEST NOT NEG MUL IMUL DIV IDIV
    case 0xF7: Group3(szv); break;              // group 3 r/m16/32
    case 0xF8: Carry(0); break;                 // CLC
    case 0xF9: Carry(1); break;                 // STC
    case 0xFA: SetFlag(kIf, false); break;      // CLI
    case 0xFB: SetFlag(kIf, true); break;       // STI
    case 0xFC: SetFlag(kDf, false); break;      // CLD
    case 0xFD: SetFlag(kDf, true); break;       // STD
    case 0xFE:                                  // group 4: INC, DEC r/m8
    case 0xFF:                                  // group 5: INC, DEC, CALL, CALL far, JMP, JMP far, PUSH r/m16/32
        return Group45(op, szv);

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
    // Jcc rel16/32: JO JNO JB JAE JE JNE JBE JA JS JNS JP JNP JL JGE JLE JG
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
        return JccNear(op & 0x0F, pc_, start_);
    // SETcc r/m8: SETO SETNO SETB SETAE SETE SETNE SETBE SETA SETS SETNS SETP SETNP SETL SETGE SETLE SETG
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F:
        Setcc(op & 0x0F);
        break;
    case 0xA0: PushSeg(szv, kFs); break;        // PUSH FS
    case 0xA1: PopSeg(szv, kFs); break;         // POP FS
    case 0xA3: BitTest(op, szv); break;         // BT r/m16/32, r16/32
    case 0xA4: ShiftDouble(op, szv); break;     // SHLD r/m16/32, r16/32, imm8
    case 0xA5: ShiftDouble(op, szv); break;     // SHLD r/m16/32, r16/32, CL
    case 0xA8: PushSeg(szv, kGs); break;        // PUSH GS
    case 0xA9: PopSeg(szv, kGs); break;         // POP GS
    case 0xAB: BitTest(op, szv); break;         // BTS r/m16/32, r16/32
    case 0xAC: ShiftDouble(op, szv); break;     // SHRD r/m16/32, r16/32, imm8
    case 0xAD: ShiftDouble(op, szv); break;     // SHRD r/m16/32, r16/32, CL
    case 0xAF: ImulGE(szv); break;              // IMUL r16/32, r/m16/32
    case 0xB2: LoadFar(szv, kSs); break;        // LSS r16/32, m16:16/32
    case 0xB3: BitTest(op, szv); break;         // BTR r/m16/32, r16/32
    case 0xB4: LoadFar(szv, kFs); break;        // LFS r16/32, m16:16/32
    case 0xB5: LoadFar(szv, kGs); break;        // LGS r16/32, m16:16/32
    case 0xB6: Movx(szv, op, pc_); break;       // MOVZX r16/32, r/m8
    case 0xB7: Movx(szv, op, pc_); break;       // MOVZX r32, r/m16
    case 0xBA: BitTestImm(szv); break;          // group 8: BT, BTS, BTR, BTC r/m16/32, imm8
    case 0xBB: BitTest(op, szv); break;         // BTC r/m16/32, r16/32
    case 0xBC: BitScan(op, szv); break;         // BSF r16/32, r/m16/32
    case 0xBD: BitScan(op, szv); break;         // BSR r16/32, r/m16/32
    case 0xBE: Movx(szv, op, pc_); break;       // MOVSX r16/32, r/m8
    case 0xBF: Movx(szv, op, pc_); break;       // MOVSX r32, r/m16
    default:
        Raise(6);
    }
    return false;
}

}  // namespace x86

// The engine works directly on mem, which must therefore outlive it.
std::unique_ptr<Cpu> NewInterpCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus)
{
    return std::make_unique<x86::Interp>(mem, memBytes, bus);
}

}  // namespace dosrun
