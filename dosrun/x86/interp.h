// dosrun's own real-mode x86 interpreter: the 8086 set and the i386 integer
// set reached through the 66h/67h prefixes, as g++ -m16 -march=i386 emits.
//
// Memory is the caller's flat array: fetches and reads go straight to it,
// every write goes to the bus, which stores it. Ports, INT n and exceptions
// (divide error 00h, invalid opcode 06h, a segment limit 0Ch/0Dh) go to the
// bus too; after an exception the run ends. The arithmetic flags are kept
// lazily and made exact whenever the registers are seen from outside.
#pragma once

#include <cstdint>
#include <memory>

#include "dosrun/cpu.h"
#include "dosrun/zeroed.h"

namespace dosrun {
namespace x86 {

class Interp final : public Cpu {
public:
    // How the arithmetic flags follow from the last result.
    enum Lazy : uint8_t { kNone, kAdd, kAdc, kSub, kSbb, kLogic, kTest, kInc, kDec };
    // The flags flags becomes once those of op (a, b, res, sign: the
    // operation's sign bit) are made exact.
    static uint32_t Flags(uint32_t flags, uint8_t op, uint32_t sign, uint32_t a, uint32_t b, uint32_t res);

    // mem: memBytes of memory; above them reads give all ones and writes
    // are dropped.
    Interp(uint8_t* mem, uint32_t memBytes, CpuBus& bus);

    CpuRegs& Regs() override { return regs_; }
    RunEnd Run(uint64_t maxInstructions) override;
    void Stop() override;
    // ip_ stays at the instruction's start until it is done.
    Address InstructionAt() const override { return {sreg_[kCs], static_cast<uint16_t>(ip_)}; }
    uint64_t Instructions() const override { return count_; }
    bool SetStepHook(StepHook* hook) override;
    void RegsChanged() override { resync_ = true; }

private:
    enum Seg : uint8_t { kEs, kCs, kSs, kDs, kFs, kGs, kDefault = 0xFF };
    struct Modrm {
        uint8_t reg, rm;
        bool mem;
        uint8_t seg;
        uint32_t off;
    };
    struct Fault {
        uint8_t num;
    };

    // Carries out instructions until count_ reaches limit_: threaded
    // dispatch, a handler for each of the common instructions.
    void Loop();

    // An instruction decoded once, by its IP in the code segment: the
    // common forms (interp.cpp) are carried out from here, while its bytes
    // in memory are still these, without being decoded again.
    struct Fast {
        uint64_t bytes;  // the instruction's bytes, 0 past its end
        uint64_t mask;   // ones over those bytes; 0: none decoded here
        uint32_t disp;   // the memory operand's displacement, or where a jump goes
        uint32_t imm;    // the immediate (CALL: where it comes back)
        uint16_t form;   // how it is carried out (interp.cpp)
        uint8_t len;
        uint8_t d, s;    // its registers: the one it writes (or its only one), the other
        uint8_t seg;     // the memory operand: its segment,
        uint8_t base, index;  // and base + index + disp (8: no register)
    };
    static_assert(sizeof(Fast) == 32, "a power of two, for the index");
    // The form of the instruction at p, at ip, in f; 0 where it is none
    // of them (or runs near the segment's end, or is longer than 8 bytes,
    // or scales an index).
    uint16_t DecodeFast(const uint8_t* p, uint32_t ip, Fast* f) const;
    // Any instruction but the prefixes and 0Fh, its prefixes taken: true
    // when it set ip_ itself (a jump, an INT), false when the next follows.
    // Loop sends it those it has no handler of its own for. Both call the
    // instructions' code below.
    bool Step(uint8_t op);
    // The same after 0Fh, with pc_ still at the byte that follows.
    bool Step0F();
    [[noreturn]] void Raise(uint8_t num) { throw Fault{num}; }

    // Registers: sz 0, 1, 2 for 8, 16, 32 bits.
    uint32_t GetR(int sz, int n) const;
    void SetR(int sz, int n, uint32_t v);
    void SetSeg(int s, uint16_t v)
    {
        sreg_[s] = v;
        base_[s] = static_cast<uint32_t>(v) << 4;
        if (s == kCs) ipMax_ = base_[kCs] + 0x10000 + sizeof fetch_ <= memBytes_ ? 0xFFFF : 0;
    }
    // The instruction at lin, in fetch_, for one that may run past the memory's end.
    const uint8_t* FetchNearEnd(uint32_t lin);

    // Memory through a segment.
    uint32_t Lin(int seg, uint32_t off, unsigned n) const
    {
        if (off > 0x10000u - n) [[unlikely]] LimitFault(seg);
        return base_[seg] + off;
    }
    [[noreturn]] void LimitFault(int seg) const;
    uint32_t Rd(int sz, int seg, uint32_t off) const;
    void Wr(int sz, int seg, uint32_t off, uint32_t v);
    uint32_t Load(uint32_t lin, unsigned n) const;
    void StoreLin(uint32_t lin, uint32_t v, unsigned n);

    // The instruction stream.
    // From pc, which Loop keeps in a register of its own; without it, from pc_.
    static uint8_t Imm8(const uint8_t*& pc) { return *pc++; }
    static uint16_t Imm16(const uint8_t*& pc);
    static uint32_t Imm32(const uint8_t*& pc);
    static uint32_t ImmSz(const uint8_t*& pc, int sz) { return sz == 0 ? Imm8(pc) : sz == 1 ? Imm16(pc) : Imm32(pc); }
    uint8_t Imm8() { return Imm8(pc_); }
    uint16_t Imm16() { return Imm16(pc_); }
    uint32_t ImmSz(int sz) { return ImmSz(pc_, sz); }
    uint32_t NextIp() const { return IpAt(pc_, start_); }
    void Jump(uint32_t to);

    Modrm DecodeModrm(const uint8_t*& pc);
    Modrm DecodeModrm() { return DecodeModrm(pc_); }
    uint32_t GetE(int sz, const Modrm& m) const { return m.mem ? Rd(sz, m.seg, m.off) : GetR(sz, m.rm); }
    void SetE(int sz, const Modrm& m, uint32_t v)
    {
        if (m.mem) {
            Wr(sz, m.seg, m.off, v);
        } else {
            SetR(sz, m.rm, v);
        }
    }
    int DataSeg() const { return seg_ == kDefault ? static_cast<int>(kDs) : seg_; }

    // The stack: SP is 16 bits wide in real mode.
    void Push(int sz, uint32_t v);
    uint32_t Pop(int sz);

    // Flags.
    void SetLazy(Lazy op, int sz, uint32_t a, uint32_t b, uint32_t res)
    {
        lop_ = op;
        lsign_ = kSign[sz];
        la_ = a;
        lb_ = b;
        lres_ = res;
    }
    bool Cf() const;
    bool Zf() const { return lop_ == kNone ? (flags_ & 0x40) != 0 : lres_ == 0; }
    bool Sf() const { return lop_ == kNone ? (flags_ & 0x80) != 0 : (lres_ & lsign_) != 0; }
    bool Of() const;
    bool Pf() const { return lop_ == kNone ? (flags_ & 0x04) != 0 : !__builtin_parity(lres_ & 0xFF); }
    bool Af() const;
    bool Cond(int cc) const;
    void Materialise();
    // After Materialise: the flags of a result (ZF, SF, PF), and CF and OF.
    void SetSzp(int sz, uint32_t res);
    void SetFlag(uint32_t bit, bool on) { flags_ = on ? flags_ | bit : flags_ & ~bit; }
    void LoadFlags(int sz, uint32_t v);

    // The instructions, by group. sz: 0, 1, 2 for 8, 16, 32 bits; pc: the
    // instruction stream where the operands begin (Loop's own or pc_),
    // start: the instruction's first byte. Those without a pc read pc_.

    // arithmetic and logic
    uint32_t Alu(int op, int sz, uint32_t a, uint32_t b);
    void AluEG(int aop, int sz, const uint8_t*& pc);   // op r/m, reg
    void AluGE(int aop, int sz, const uint8_t*& pc);   // op reg, r/m
    void AluAcc(int aop, int sz, const uint8_t*& pc);  // op AL/eAX, imm
    void Group1(int sz, bool imm8, const uint8_t*& pc);  // op r/m, imm (80h-83h)
    // TEST leaves AF as it was, as the oracle does.
    void Test(int sz, uint32_t a, uint32_t b);
    void TestEG(int sz, const uint8_t*& pc);
    void TestAcc(int sz, const uint8_t*& pc);
    void IncReg(int sz, int n);
    void DecReg(int sz, int n);
    // After MUL and IMUL, as the oracle: CF and OF, ZF of the whole product,
    // SF and PF of its low part.
    void MulFlags(int sz, bool over, uint32_t low, bool nonzero);
    // IMUL's two- and three-operand forms: the product cut to sz, and its flags.
    uint32_t Imul(int sz, uint32_t a, uint32_t b);
    void ImulImm(int sz, bool imm8, const uint8_t*& pc);  // IMUL reg, r/m, imm
    void ImulGE(int sz);                                  // IMUL reg, r/m
    void DecimalAdjust(bool sub);  // DAA, DAS
    void AsciiAdjust(bool sub);    // AAA, AAS
    void Aam();
    void Aad();

    // moves and loads
    void MovEG(int sz, const uint8_t*& pc);
    void MovGE(int sz, const uint8_t*& pc);
    void MovEImm(int sz, const uint8_t*& pc);
    void MovRegImm(int sz, int n, const uint8_t*& pc);
    void MovAccMem(int sz, const uint8_t*& pc);  // MOV AL/eAX, moffs
    void MovMemAcc(int sz, const uint8_t*& pc);  // MOV moffs, AL/eAX
    void MovSegE(const uint8_t*& pc);            // MOV Sreg, r/m16
    void MovESeg(int sz);                        // MOV r/m, Sreg
    void Lea(int sz, const uint8_t*& pc);
    void Movx(int sz, uint8_t op2, const uint8_t*& pc);  // MOVZX, MOVSX by the byte after 0Fh
    void XchgEG(int sz);
    void XchgAcc(int sz, int n);
    void LoadFar(int sz, int seg);  // LDS, LES, LSS, LFS, LGS
    void Cbw();
    void Cwd();
    void Xlat();

    // the stack
    void PushReg(int sz, int n);
    void PopReg(int sz, int n);
    void PushImm(int sz, bool imm8, const uint8_t*& pc);
    void Pusha(int sz);
    void Popa(int sz);
    void PushSeg(int sz, int seg);
    void PopSeg(int sz, int seg);
    void PopE(int sz);
    void Enter(int sz);
    void Leave(int sz);

    // jumps and calls: true when a conditional one jumped
    uint32_t IpAt(const uint8_t* pc, const uint8_t* start) const { return ip_ + static_cast<uint32_t>(pc - start); }
    bool JccShort(int cc, const uint8_t*& pc, const uint8_t* start);
    bool JccNear(int cc, const uint8_t*& pc, const uint8_t* start);  // pc past 0F 8x
    bool LoopCx(uint8_t op, const uint8_t*& pc, const uint8_t* start);  // LOOPNZ, LOOPZ, LOOP, JCXZ
    void JmpShort(const uint8_t*& pc, const uint8_t* start);
    void JmpNear(int sz, const uint8_t*& pc, const uint8_t* start);
    void CallNear(int sz, const uint8_t*& pc, const uint8_t* start);
    void RetNear(int sz, bool imm, const uint8_t*& pc);
    void CallFar(int sz);
    void JmpFar(int sz);
    void RetFar(int sz, bool imm);
    void Iret(int sz);

    // string instructions
    void StringOp(uint8_t op);
    void StringOnce(uint8_t op, int sz);
    // REP MOVS or STOS of count elements in one go; false where it cannot.
    bool BlockMove(uint8_t op, int sz, uint32_t count);

    // shifts and rotates
    uint32_t Shift(int op, int sz, uint32_t a, uint32_t count);
    uint32_t ShiftAs(int op, int sz, uint32_t a, uint32_t count);
    void ShiftE(int sz, uint8_t op, const uint8_t*& pc);
    void ShiftDouble(uint8_t op, int sz);  // SHLD, SHRD

    // groups 3, 4 and 5
    void Divide(int sz, uint32_t d, bool sign);
    void Group3(int sz);
    bool Group45(uint8_t op, int szv);

    // flags and control
    void Pushf(int sz);
    void Sahf();
    void Lahf();
    void Carry(int how);  // CMC (-1), CLC (0), STC (1)
    void Hlt();

    // 0Fh extensions
    void Setcc(int cc);
    uint32_t BitOp(int op, int sz, const Modrm& m, uint32_t bit, bool immediate);
    void BitTest(uint8_t op, int sz);
    void BitTestImm(int sz);
    void BitScan(uint8_t op, int sz);

    // I/O and interrupts
    void InAcc(int sz, bool imm);
    void OutAcc(int sz, bool imm);
    void IntN();
    void Int3();
    void Into();

    // The registers to and from regs_ around a bus call.
    void SyncOut(uint32_t eip);
    void SyncIn();
    uint32_t PortIn(uint16_t port, unsigned bytes);
    void PortOut(uint16_t port, uint32_t v, unsigned bytes);
    void Interrupt(uint8_t num);
    void ShowStep();

    static constexpr uint32_t kMask[3] = {0xFF, 0xFFFF, 0xFFFFFFFF};
    static constexpr uint32_t kSign[3] = {0x80, 0x8000, 0x80000000};

    uint8_t* mem_;
    uint32_t memBytes_;
    CpuBus& bus_;
    CpuRegs regs_{};

    // The eight registers, and a ninth that stays 0 for the 16-bit addressing.
    uint32_t r_[9] = {};
    uint32_t ip_ = 0;
    uint32_t flags_ = 2;
    uint16_t sreg_[6] = {};
    uint32_t base_[6] = {};
    Lazy lop_ = kNone;
    uint32_t lsign_ = 0x80, la_ = 0, lb_ = 0, lres_ = 0;

    // The instruction being carried out.
    const uint8_t* start_ = nullptr;
    const uint8_t* pc_ = nullptr;
    uint8_t fetch_[16] = {};  // an instruction that runs past the memory's end
    // By IP: zeroed pages, touched only where code runs.
    Zeroed<Fast> fast_;
    // 0xFFFF where no instruction in CS can run past the memory's end, else
    // 0: the next instruction is fetched straight from memory at IP at most this.
    uint32_t ipMax_ = 0;
    uint8_t seg_ = kDefault;
    bool o32_ = false;
    bool a32_ = false;
    uint8_t rep_ = 0;

    uint64_t count_ = 0;
    uint64_t limit_ = 0;
    uint64_t end_ = 0;  // the run's limit, limit_ being the next instruction's while hook_ looks on
    StepHook* hook_ = nullptr;
    bool resync_ = false;
    bool stopped_ = false;
    bool halted_ = false;
};

}  // namespace x86
}  // namespace dosrun
