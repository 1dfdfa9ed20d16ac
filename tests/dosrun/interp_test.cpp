// dosrun's own x86 interpreter against libx86emu, the oracle: small
// hand-assembled snippets, each run on both from the same registers, must
// leave the same registers, flags, memory, port traffic and exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dosrun/cpu.h"

namespace {

using dosrun::Cpu;
using dosrun::CpuBus;
using dosrun::CpuRegs;

// Runs short machine code snippets on two Cpu implementations, the library's and dosrun's own, and
// requires the same outcome from both. ExpectSame hands each snippet to RunOn twice, and each run
// gets fresh memory, a Bus and a CPU. The Bus writes a log line with the full register set at each
// port access, interrupt and exception. The closing INT 20h is logged too, and that is how the
// final registers enter the comparison. R builds the starting registers, while C and F add the
// endings.
constexpr uint32_t kMemBytes = 0x110000;
// Segment 1000h starts at linear 10000h, which puts the code at 10100h, the test data at 12000h
// and the default target of string instructions at 13000h.
constexpr uint16_t kSeg = 0x1000;  // CS = DS = ES = SS, code at 100h

// Stores writes, answers every IN with a value made of the port, logs all.
class Bus final : public CpuBus {
public:
    // The Bus keeps a reference, so the memory must outlive it.
    explicit Bus(std::vector<uint8_t>& mem) : mem_(mem) {}
    // The CPU is built with a reference to the Bus, so this can only be set afterwards. It must be
    // set before Run, because the logging and the stops go through it.
    Cpu* cpu = nullptr;
    std::string log;

    uint32_t In(uint16_t port, unsigned bytes) override
    {
        // The low two bytes repeat the port for ports below 100h, so a wrong width or port shows:
        // port 64h gives 64h as a byte, 6464h as a word and A5006464h as a double word.
        uint32_t v = 0xA5000000u | port * 0x0101u;
        Note("in " + std::to_string(port) + "/" + std::to_string(bytes));
        return bytes == 1 ? v & 0xFF : bytes == 2 ? v & 0xFFFF : v;
    }
    void Out(uint16_t port, uint32_t value, unsigned bytes) override
    {
        Note("out " + std::to_string(port) + "/" + std::to_string(bytes) + "=" + std::to_string(value));
    }
    void Interrupt(uint8_t num) override
    {
        // The interrupt is logged before the stop, so the closing INT 20h leaves its registers in
        // the log. Other interrupts are logged and the snippet goes on.
        Note("int " + std::to_string(num));
        if (num == 0x20) cpu->Stop();
    }
    void Exception(uint8_t num) override
    {
        // The address of the faulting instruction is logged beside EIP, so both CPUs must agree on
        // which instruction failed as well as on where they stand.
        Cpu::Address at = cpu->InstructionAt();
        Note("exception " + std::to_string(num) + " at " + std::to_string(at.seg) + ":" + std::to_string(at.ofs));
        cpu->Stop();
    }
    void Write(uint32_t addr, uint32_t value, unsigned bytes) override
    {
        // The lowest byte goes first, as x86 stores it: 1234h at address a puts 34h at a and 12h
        // at a + 1. There is no range check here.
        for (unsigned i = 0; i < bytes; i++) mem_[addr + i] = static_cast<uint8_t>(value >> (8 * i));
    }

private:
    void Note(const std::string& what)
    {
        // The registers are read at the moment of the event. A difference in the middle of a
        // snippet therefore shows even if later instructions hide it.
        const CpuRegs& r = cpu->Regs();
        char regs[256];
        std::snprintf(regs, sizeof regs,
                      " eax=%08X ecx=%08X edx=%08X ebx=%08X esp=%08X ebp=%08X esi=%08X edi=%08X eip=%08X fl=%08X "
                      "es=%04X cs=%04X ss=%04X ds=%04X fs=%04X gs=%04X\n",
                      r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip, r.eflags, r.es, r.cs, r.ss, r.ds,
                      r.fs, r.gs);
        log += what + regs;
    }
    std::vector<uint8_t>& mem_;
};

struct Snippet {
    std::string name;
    std::vector<uint8_t> code;  // ends with INT 20h, or faults
    // RunOn does not take this over whole: it sets CS, DS, ES, SS and EIP itself, replaces an ESP
    // of 0 and sets bit 1 of the flags.
    CpuRegs start;
};

struct Outcome {
    std::string log;
    std::vector<uint8_t> mem;
    CpuRegs regs{};  // as the run left them
    uint64_t instructions = 0;
};

using Maker = std::unique_ptr<Cpu> (*)(uint8_t*, uint32_t, CpuBus&);

Outcome RunOn(Maker make, const Snippet& s)
{
    Outcome o;
    o.mem.assign(kMemBytes + 16, 0);
    for (uint32_t i = 0; i < 0x100; i++) o.mem[(kSeg << 4) + 0x2000 + i] = static_cast<uint8_t>(i * 7 + 3);  // data at 2000h
    std::memcpy(o.mem.data() + (kSeg << 4) + 0x100, s.code.data(), s.code.size());
    Bus bus(o.mem);
    std::unique_ptr<Cpu> cpu = make(o.mem.data(), kMemBytes, bus);
    bus.cpu = cpu.get();
    CpuRegs& r = cpu->Regs();
    r = s.start;
    r.cs = r.ds = r.es = r.ss = kSeg;
    r.eip = 0x100;
    if (r.esp == 0) r.esp = 0xFFF0;
    r.eflags |= 2;
    Cpu::RunEnd end = Cpu::RunEnd::kSliceUsed;
    for (int slice = 0; slice < 100 && end == Cpu::RunEnd::kSliceUsed; slice++) end = cpu->Run(10000);
    o.log = bus.log + (end == Cpu::RunEnd::kHalted ? "halted at " : "ended at ") + std::to_string(r.eip);
    o.regs = r;
    o.instructions = cpu->Instructions();
    return o;
}

// Registers for a snippet: eax, ecx, edx, ebx, then flags.
CpuRegs R(uint32_t eax, uint32_t ecx = 0, uint32_t edx = 0, uint32_t ebx = 0, uint32_t eflags = 0)
{
    // Zeroing everything also sets ESP to 0, which RunOn takes as a request for its default stack.
    CpuRegs r{};
    r.eax = eax;
    r.ecx = ecx;
    r.edx = edx;
    r.ebx = ebx;
    // SI points at the filled data block, and DI below at memory that is still zero, so string
    // instructions work without loading either.
    r.esi = 0x2000;
    r.edi = 0x3000;
    r.eflags = eflags;
    return r;
}

// The code, then INT 20h.
std::vector<uint8_t> C(std::vector<uint8_t> code)
{
    code.push_back(0xCD);
    code.push_back(0x20);
    return code;
}

// PUSHF; POP DX and INT 20h after the code: the flags as a program sees them.
std::vector<uint8_t> F(std::vector<uint8_t> code)
{
    // The flags reach DX and so the log line of INT 20h. The pop overwrites DX, so a result that
    // an instruction leaves there, such as the high half of a 16-bit MUL, is lost from view with
    // this ending.
    code.insert(code.end(), {0x9C, 0x5A});
    return C(code);
}

void ExpectSame(const std::vector<Snippet>& snippets)
{
    for (const Snippet& s : snippets) {
        SCOPED_TRACE(s.name);
        Outcome oracle = RunOn(dosrun::NewX86emuCpu, s);
        Outcome ours = RunOn(dosrun::NewInterpCpu, s);
        EXPECT_EQ(ours.log, oracle.log);
        EXPECT_TRUE(ours.mem == oracle.mem) << "the memory differs";
        // Both count each instruction once, but for a fault (the oracle
        // does not count it) and for a REP string instruction (we count its
        // elements, so that a slice can end between two).
        bool rep = std::find_if(s.code.begin(), s.code.end(), [](uint8_t b) { return b == 0xF2 || b == 0xF3; }) !=
                   s.code.end();
        if (!rep && oracle.log.find("exception") == std::string::npos)
            EXPECT_EQ(ours.instructions, oracle.instructions);
        EXPECT_NE(oracle.log, "");
    }
}

constexpr uint32_t CF = 0x001, PF = 0x004, AF = 0x010, ZF = 0x040, SF = 0x080, OF = 0x800, ALL = 0x8D5;

// The values sit where a flag changes. FFh + 01h gives 00h with carry, half carry and zero set,
// while 7Fh + 01h gives 80h with overflow and sign set.
TEST(Interp, ArithmeticFlagsAsTheOracle)
{
    // A row is a name, the code and the starting registers. A leading 66h makes the operation 32
    // bits wide, and F9h is STC, which sets the carry for ADC, SBB and the instructions that must
    // keep it.
    ExpectSame({
        {"add al,bl carries", F({0x00, 0xD8}), R(0xFF, 0, 0, 0x01)},
        {"add al,bl overflows", F({0x00, 0xD8}), R(0x7F, 0, 0, 0x01)},
        {"add ax,bx half carry", F({0x01, 0xD8}), R(0x0F, 0, 0, 0x01)},
        {"add eax,ebx", F({0x66, 0x01, 0xD8}), R(0x80000000, 0, 0, 0x80000000)},
        {"adc al,bl with carry", F({0xF9, 0x10, 0xD8}), R(0xFE, 0, 0, 0x01)},
        {"adc al,bl with carry to ff", F({0xF9, 0x10, 0xD8}), R(0xFF, 0, 0, 0xFF)},
        {"adc eax,ebx carry in", F({0xF9, 0x66, 0x11, 0xD8}), R(0xFFFFFFFF, 0, 0, 0)},
        {"sbb al,bl with borrow", F({0xF9, 0x18, 0xD8}), R(0x00, 0, 0, 0x00)},
        {"sbb al,bl equal with borrow", F({0xF9, 0x18, 0xD8}), R(0x05, 0, 0, 0x05)},
        {"sbb eax,ebx", F({0xF9, 0x66, 0x19, 0xD8}), R(0x80000000, 0, 0, 0x7FFFFFFF)},
        {"sub ax,bx", F({0x29, 0xD8}), R(0x8000, 0, 0, 1)},
        {"cmp al,imm", F({0x3C, 0x10}), R(0x0F)},
        {"cmp eax,imm8", F({0x66, 0x83, 0xF8, 0xFF}), R(0)},
        {"neg al zero", F({0xF6, 0xD8}), R(0)},
        {"neg al 80", F({0xF6, 0xD8}), R(0x80)},
        {"neg eax", F({0x66, 0xF7, 0xD8}), R(1)},
        {"inc keeps carry", F({0xF9, 0x40}), R(0xFFFF)},
        {"inc al 7f", F({0xFE, 0xC0}), R(0x7F, 0, 0, 0, CF)},
        {"dec ecx to zero", F({0x66, 0x49}), R(0, 1)},
        {"dec bl 80", F({0xFE, 0xCB}), R(0, 0, 0, 0x80)},
        {"and with af set", F({0x24, 0x0F}), R(0xFF, 0, 0, 0, AF | CF | OF)},
        {"or eax,eax", F({0x66, 0x09, 0xC0}), R(0x80000000, 0, 0, 0, ALL)},
        {"xor ax,ax", F({0x31, 0xC0}), R(0x1234, 0, 0, 0, ALL)},
        {"test al,imm", F({0xA8, 0x80}), R(0x80, 0, 0, 0, AF)},
        {"popf then pushf", F({0x52, 0x9D}), R(0, 0, 0xFFFF)},
        // Bit 1 of the flags is always set, whatever is loaded into them.
        {"popf of 0 then pushf", F({0x52, 0x9D}), R(0, 0, 0)},
        {"sahf of 0 then pushf", F({0x9E}), R(0)},
        {"iret with flags 0 then pushf", F({0x6A, 0x00, 0x0E, 0x68, 0x0A, 0x01, 0xCF}), R(0)},
        {"popfd then pushfd", {0x66, 0x52, 0x66, 0x9D, 0x66, 0x9C, 0x66, 0x5A, 0xCD, 0x20}, R(0, 0, 0xFFFFFFFF)},
        {"sahf lahf", {0x9E, 0x9F, 0xCD, 0x20}, R(0xFF00)},
        {"clc stc cmc", F({0xF9, 0xF5}), R(0)},
        {"daa", F({0x27}), R(0x9A, 0, 0, 0, AF)},
        {"das", F({0x2F}), R(0x0A, 0, 0, 0, CF)},
        {"aaa", F({0x37}), R(0x0B)},
        {"aas", F({0x3F}), R(0x0B)},
        {"aam", F({0xD4, 0x0A}), R(0x3F)},
        {"aad", F({0xD5, 0x0A}), R(0x0305)},
    });
}

// INC of 10h shows the method: the result 11h clears zero, sign, half carry and overflow, keeps
// parity set because it has two set bits, and must leave carry alone. NOT must change none of
// them. Where x86 leaves a flag undefined, as MUL does with sign and zero, the library's answer is
// the one to match.
TEST(Interp, WhatEachInstructionLeavesOfTheFlagsBefore)
{
    // Every arithmetic flag set before, then one instruction: which it keeps.
    ExpectSame({
        {"mul bl", F({0xF6, 0xE3}), R(0x80, 0, 0, 0x02, ALL)},
        {"mul ebx", F({0x66, 0xF7, 0xE3}), R(3, 0, 0, 4, ALL)},
        {"imul bx", F({0xF7, 0xEB}), R(3, 0, 0, 4, ALL)},
        {"imul eax,ebx", F({0x66, 0x0F, 0xAF, 0xC3}), R(3, 0, 0, 4, ALL)},
        {"imul ax,bx,imm8", F({0x6B, 0xC3, 0x03}), R(3, 0, 0, 4, ALL)},
        {"shl by 3", F({0xC1, 0xE0, 0x03}), R(0x1234, 0, 0, 0, ALL)},
        {"shr by 3", F({0x66, 0xC1, 0xE8, 0x03}), R(0x1234, 0, 0, 0, ALL)},
        {"sar by 1", F({0xD1, 0xF8}), R(0x1234, 0, 0, 0, ALL)},
        {"rol by 1", F({0xD1, 0xC0}), R(0x1234, 0, 0, 0, ALL)},
        {"shld by 4", F({0x66, 0x0F, 0xA4, 0xD8, 0x04}), R(0x12345678, 0, 0, 0x9ABCDEF0, ALL)},
        {"shrd by 1", F({0x66, 0x0F, 0xAC, 0xD8, 0x01}), R(0x12345678, 0, 0, 0x9ABCDEF0, ALL)},
        {"bt", F({0x0F, 0xA3, 0xD8}), R(0x5, 0, 0, 2, ALL)},
        {"bts", F({0x0F, 0xAB, 0xD8}), R(0x5, 0, 0, 1, ALL)},
        {"bsf", F({0x0F, 0xBC, 0xC3}), R(0, 0, 0, 0x10, ALL)},
        {"bsr", F({0x0F, 0xBD, 0xC3}), R(0, 0, 0, 0x10, ALL)},
        {"neg", F({0xF7, 0xD8}), R(0x10, 0, 0, 0, ALL)},
        {"inc", F({0x40}), R(0x10, 0, 0, 0, ALL)},
        {"dec", F({0x48}), R(0x10, 0, 0, 0, ALL)},
        {"not", F({0xF7, 0xD0}), R(0x10, 0, 0, 0, ALL)},
        {"daa", F({0x27}), R(0x10, 0, 0, 0, ALL)},
        {"aam", F({0xD4, 0x0A}), R(0x10, 0, 0, 0, ALL)},
        {"aad", F({0xD5, 0x0A}), R(0x0110, 0, 0, 0, ALL)},
        {"aaa", F({0x37}), R(0x10, 0, 0, 0, ALL)},
        {"cmpsb", F({0xA6}), R(0x10, 0, 0, 0, ALL)},
        {"scasw", F({0xAF}), R(0x10, 0, 0, 0, ALL)},
        {"and", F({0x21, 0xD8}), R(0x10, 0, 0, 0x30, ALL)},
        {"test", F({0x85, 0xD8}), R(0x10, 0, 0, 0x30, ALL)},
        {"setc", F({0x0F, 0x92, 0xC0}), R(0x10, 0, 0, 0, ALL)},
        {"cwd", F({0x99}), R(0x8000, 0, 0, 0, ALL)},
        {"div", F({0xF6, 0xF3}), R(0x10, 0, 0, 3, ALL)},
        {"idiv", F({0xF6, 0xFB}), R(0x10, 0, 0, 3, ALL)},
    });
}

TEST(Interp, ShiftsAndRotatesAsTheOracle)
{
    std::vector<Snippet> s;
    // SHL, SHR, SAR, ROL, ROR, RCL, RCR of AL, AX and EAX by CL.
    static const char* const kNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    for (uint8_t op = 0; op < 8; op++) {
        // Number 6 is a second encoding of SHL, which number 4 already covers.
        if (op == 6) continue;
        // The counts lie around the widths of 8, 16 and 32 bits, where the last bit shifted out
        // and the extra carry position of RCL and RCR are easiest to get wrong.
        for (uint8_t count : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
            for (int size = 0; size < 3; size++) {
                // Where the oracle is not an i386 we follow the i386: it takes
                // counts modulo 32, and SAR by the width or more (and SHR of a
                // word by 16 or more) as the i386 does.
                if (count >= 32 || (op == 7 && count >= 8u << size) || (op == 5 && size == 1 && count >= 16)) continue;
                std::vector<uint8_t> code;
                if (size == 2) code.push_back(0x66);
                // D2h works on a byte and D3h on a word, or on a double word after the 66h prefix.
                // Both take the count from CL.
                code.push_back(size == 0 ? 0xD2 : 0xD3);
                // The operation number goes into bits 3 to 5, and the low bits 0 select AL, AX or
                // EAX. Operation 4 gives E0h, so D3 E0 is SHL AX,CL.
                code.push_back(static_cast<uint8_t>(0xC0 | op << 3));
                // 81C3A5F1h has its top bit set at every width used: F1h, A5F1h and the whole
                // value. That makes SAR copy a one and SHR bring in a zero. Carry starts set so
                // that RCL and RCR have a one to rotate in.
                s.push_back({std::string(kNames[op]) + " size " + std::to_string(size) + " by " + std::to_string(count), F(code), R(0x81C3A5F1u, count, 0, 0, CF | AF)});
            }
        }
    }
    s.push_back({"shl by 1 immediate form", F({0xD1, 0xE0}), R(0xC000)});
    // ECX is 0 here, and a shift by zero must leave the flags as they were, so the overflow flag
    // set at the start has to survive.
    s.push_back({"shl by 0 keeps OF", F({0xD3, 0xE0}), R(0xC000, 0, 0, 0, OF)});
    s.push_back({"rcl by 2 keeps OF", F({0xD3, 0xD0}), R(0xC000, 2, 0, 0, OF)});
    s.push_back({"sar by 1 keeps OF", F({0xD1, 0xF8}), R(0xC000, 0, 0, 0, OF)});
    // 8000h shifted right by 4 with its sign gives F800h.
    s.push_back({"sar by imm", F({0xC1, 0xF8, 0x04}), R(0x8000)});
    // The top four bits of EBX, 9, move in from the right: 12345678h becomes 23456789h.
    s.push_back({"shld", F({0x66, 0x0F, 0xA4, 0xD8, 0x04}), R(0x12345678, 0, 0, 0x9ABCDEF0)});
    // The low five bits of EBX, 10000b, move in at the top, so 12345678h becomes 8091A2B3h.
    s.push_back({"shrd by cl", F({0x66, 0x0F, 0xAD, 0xD8}), R(0x12345678, 5, 0, 0x9ABCDEF0)});
    ExpectSame(s);
}

// The faulting rows use C, not F: the exception stops the CPU, so no flags could be popped after
// it. 1234h divided by 10h is 123h, which does not fit AL and must fault just as a zero divisor
// does.
TEST(Interp, MultipliesAndDividesAsTheOracle)
{
    // The 32-bit divides take EDX and EAX as one dividend: 1:12345678h divided by 10000h leaves
    // 11234h in EAX and the remainder 5678h in EDX.
    ExpectSame({
        {"mul bl", F({0xF6, 0xE3}), R(0x80, 0, 0, 0x02)},
        {"mul bx small", F({0xF7, 0xE3}), R(0x10, 0, 0, 0x10)},
        {"mul bl, a sign in the low half", F({0xF6, 0xE3}), R(0x80, 0, 0, 0x01, ZF | SF)},
        {"mul bx zero", F({0xF7, 0xE3}), R(0x10, 0, 0, 0, SF)},
        {"imul bx, the low half's sign", F({0xF7, 0xEB}), R(0x7000, 0, 0, 0x2, ZF)},
        {"imul ax,bx,imm8 zero", F({0x6B, 0xC3, 0x00}), R(0, 0, 0, 7, SF)},
        {"mul ebx", F({0x66, 0xF7, 0xE3}), R(0x80000000, 0, 0, 4)},
        {"imul bl overflow", F({0xF6, 0xEB}), R(0x40, 0, 0, 0x02)},
        {"imul bl fits", F({0xF6, 0xEB}), R(0xFF, 0, 0, 0x02)},
        {"imul ebx", F({0x66, 0xF7, 0xEB}), R(0xFFFFFFFF, 0, 0, 0xFFFFFFFF)},
        {"imul eax,ebx overflow", F({0x66, 0x0F, 0xAF, 0xC3}), R(0x10000, 0, 0, 0x10000)},
        {"imul ax,bx,imm8", F({0x6B, 0xC3, 0xFD}), R(0, 0, 0, 7)},
        {"imul eax,ebx,imm32", F({0x66, 0x69, 0xC3, 0x00, 0x00, 0x01, 0x00}), R(0, 0, 0, 0x8000)},
        {"div bl", F({0xF6, 0xF3}), R(0x0123, 0, 0, 0x10)},
        {"div bx keeps the flags", F({0xF7, 0xF3}), R(0x0123, 0, 0, 0x10, ALL)},
        {"idiv ebx keeps the flags", F({0x66, 0xF7, 0xFB}), R(0x123, 0, 0, 0x10, ALL)},
        {"div ebx", F({0x66, 0xF7, 0xF3}), R(0x12345678, 0, 0x1, 0x10000)},
        {"idiv bx negative", F({0xF7, 0xFB}), R(0xFFF0, 0, 0xFFFF, 3)},
        {"idiv ecx", F({0x66, 0xF7, 0xF9}), R(0xFFFFFFF9, 2, 0xFFFFFFFF)},
        {"div by zero", C({0xF6, 0xF3}), R(0x0123)},
        {"div overflow", C({0xF6, 0xF3}), R(0x1234, 0, 0, 0x10)},
        {"idiv overflow 32", C({0x66, 0xF7, 0xF9}), R(0, 0xFFFFFFFF, 0x80000000)},
        {"idiv min by -1 16", C({0xF7, 0xF9}), R(0x0000, 0xFFFF, 0x8000)},
        {"aam 0", C({0xD4, 0x00}), R(0x12)},
    });
}

// The long REP rows store or compare more elements than one slice of 10000 holds, for example
// 8000h, or 32768. They pass only if CX, SI and DI are right at each break, so that the
// instruction can go on from there.
TEST(Interp, StringsLoopsAndStackAsTheOracle)
{
    // The overlapping MOVSB must copy byte by byte: from 2000h to 2001h, the first byte, 03h,
    // spreads over all 16 targets, which a block move would not do. REPNE SCASB for 1Fh stops at
    // the fifth data byte, as 4 * 7 + 3 is 1Fh.
    ExpectSame({
        {"rep movsb", C({0xB9, 0x11, 0x00, 0xF3, 0xA4}), R(0)},
        {"rep movsb overlapping by one", C({0xBF, 0x01, 0x20, 0xB9, 0x10, 0x00, 0xF3, 0xA4}), R(0)},
        {"rep movsw backwards", C({0xFD, 0xB9, 0x08, 0x00, 0xF3, 0xA5, 0xFC}), R(0)},
        {"rep movsd 32-bit addresses", C({0x66, 0xB9, 0x05, 0, 0, 0, 0x67, 0x66, 0xF3, 0xA5}), R(0)},
        {"rep stosb cx 0", C({0xB9, 0x00, 0x00, 0xB0, 0x55, 0xF3, 0xAA}), R(0)},
        {"rep stosw", C({0xB9, 0x07, 0x00, 0xF3, 0xAB}), R(0xBEEF)},
        {"rep stosb to the segment's end", C({0xBF, 0xF0, 0xFF, 0xB9, 0x10, 0x00, 0xF3, 0xAA}), R(0x77)},
        // Longer than a slice of the test's runs: taken up again where each slice ended.
        {"rep stosb across slices", C({0xBF, 0x00, 0x40, 0xB9, 0x00, 0x80, 0xF3, 0xAA}), R(0x5A)},
        {"rep stosw backwards across slices", C({0xFD, 0xBF, 0xFE, 0xCF, 0xB9, 0x00, 0x40, 0xF3, 0xAB, 0xFC}), R(0x1234)},
        {"repe cmpsb across slices", F({0xBF, 0x00, 0x20, 0xB9, 0x00, 0x60, 0xF3, 0xA6}), R(0)},
        {"repe cmpsb", F({0xBF, 0x00, 0x20, 0xB9, 0x10, 0x00, 0xF3, 0xA6}), R(0)},
        {"repne scasb", F({0xBF, 0x00, 0x20, 0xB9, 0x40, 0x00, 0xF2, 0xAE}), R(0x1F)},
        {"lodsw stosb", C({0xAD, 0xAA}), R(0)},
        {"loop", C({0xB9, 0x05, 0x00, 0x40, 0xE2, 0xFD}), R(0)},
        {"jcxz taken", C({0xE3, 0x01, 0x40}), R(0)},
        {"pusha popa", C({0x60, 0xBB, 0x01, 0x00, 0x61}), R(1, 2, 3, 4)},
        {"pushad popad", C({0x66, 0x60, 0x66, 0x31, 0xC0, 0x66, 0x61}), R(0x11111111, 2, 3, 4)},
        {"calll retl", C({0x66, 0xE8, 0x02, 0, 0, 0, 0xEB, 0x03, 0x40, 0x66, 0xC3}), R(0)},
        {"call ret imm", C({0x6A, 0x07, 0xE8, 0x02, 0x00, 0xEB, 0x05, 0x58, 0x50, 0xC2, 0x02, 0x00}), R(0)},
        {"enter leave", C({0xC8, 0x08, 0x00, 0x00, 0x66, 0xC9}), R(0)},
        {"push sp", C({0x54, 0x5B}), R(0)},
        {"stack wraps at 0", C({0x50, 0x58}), R(0x1234)},
        {"les lds lfs lgs lss", C({0xC4, 0x1C, 0xC5, 0x3C, 0x0F, 0xB4, 0x1C, 0x0F, 0xB5, 0x3C}), R(0)},
        {"mov sreg, push pop sreg", C({0x8E, 0xE0, 0x0F, 0xA0, 0x0F, 0xA9, 0x06, 0x1F}), R(0x1234)},
        {"xlat", C({0xBB, 0x00, 0x20, 0xD7}), R(0x33)},
        {"far call and return", C({0x9A, 0x0A, 0x01, 0x00, 0x10, 0xEB, 0x06, 0x90, 0x90, 0x90, 0x90, 0x40, 0xCB}), R(0)},
    });
}

TEST(Interp, OperandsAndAddressesAsTheOracle)
{
    ExpectSame({
        {"movzx movsx", C({0x66, 0x0F, 0xB6, 0xC3, 0x66, 0x0F, 0xBF, 0xD3, 0x0F, 0xBE, 0xCB}), R(0, 0, 0, 0x8081)},
        {"sib with scale", C({0x67, 0x66, 0x8B, 0x44, 0x8E, 0x04}), R(0, 4)},
        {"ebp based is ss", C({0x67, 0x8B, 0x45, 0x10}), R(0)},
        // ESP through a SIB byte, as -m16 code reaches its locals: a load, an
        // add to memory and a compare there.
        {"esp based with a sib", C({0x66, 0x50, 0x67, 0x66, 0x8B, 0x4C, 0x24, 0x00, 0x67, 0x66, 0x01, 0x0C, 0x24,
                                    0x67, 0x66, 0x39, 0x44, 0x24, 0x00, 0x66, 0x5B}),
         R(0x12345678)},
        {"bx+si wraps at 64 KiB", C({0x8B, 0x00, 0x8B, 0x50, 0xFF}), R(0, 0, 0, 0xF000)},
        {"moffs", C({0xA1, 0x04, 0x20, 0xA3, 0x00, 0x30}), R(0)},
        {"segment override", C({0x26, 0x8B, 0x04, 0x2E, 0x8A, 0x04}), R(0)},
        {"lea 16 and 32", C({0x8D, 0x40, 0xFF, 0x67, 0x66, 0x8D, 0x44, 0x58, 0x10}), R(0, 1, 2, 3)},
        {"xchg", C({0x93, 0x86, 0xC4, 0x66, 0x87, 0x0C}), R(0x1234, 0x5678, 0, 0x9ABC)},
        {"cbw cwde cwd cdq", C({0x98, 0x66, 0x98, 0x99, 0x66, 0x99}), R(0x80)},
        {"setcc", C({0x39, 0xD8, 0x0F, 0x9C, 0xC0, 0x0F, 0x97, 0xC4, 0x0F, 0x94, 0x04}), R(1, 0, 0, 2)},
        {"bt bts btr btc", F({0x0F, 0xA3, 0xD8, 0x0F, 0xAB, 0x0C, 0x0F, 0xBA, 0xF0, 0x03, 0x0F, 0xBB, 0xD8}), R(0x5, 9, 0, 2)},
        {"bsf bsr", F({0x66, 0x0F, 0xBC, 0xC3, 0x66, 0x0F, 0xBD, 0xCB}), R(0, 0, 0, 0x00F0F000)},
        {"bsf of zero", F({0x0F, 0xBC, 0xC3}), R(7, 0, 0, 0)},
        {"bsr of zero", F({0x0F, 0xBD, 0xC3}), R(7, 0, 0, 0)},
        {"not", C({0xF7, 0xD0, 0xF6, 0xD3}), R(0x1234, 0, 0, 0x0F)},
        {"in out", C({0xE4, 0x64, 0xE6, 0x80, 0xBA, 0x70, 0x00, 0xED, 0x66, 0xEF, 0xEC}), R(0)},
        {"jcc both ways", C({0x39, 0xC3, 0x7C, 0x01, 0x40, 0x0F, 0x8F, 0x01, 0x00, 0x41}), R(1, 0, 0, 2)},
        {"hlt", {0xF4}, R(0)},
        {"a 32-bit offset past the segment", C({0x66, 0xBE, 0x00, 0x00, 0x01, 0x00, 0x67, 0x8A, 0x06}), R(0)},
        {"a word at the segment's last byte", C({0xBE, 0xFF, 0xFF, 0x8B, 0x04}), R(0)},
        // Code that writes itself: each turn must run the bytes as they are now.
        {"an immediate rewritten between two turns",
         C({0xB9, 0x02, 0x00, 0x05, 0x01, 0x00, 0xC6, 0x06, 0x04, 0x01, 0x05, 0xE2, 0xF6}), R(0)},
        {"an instruction rewritten into another",
         C({0xB9, 0x03, 0x00, 0x40, 0xC6, 0x06, 0x03, 0x01, 0x48, 0xE2, 0xF8}), R(7)},
        {"an instruction rewritten into one decoded each time",
         C({0xB9, 0x02, 0x00, 0x40, 0xC6, 0x06, 0x03, 0x01, 0x98, 0xE2, 0xF8}), R(0x7F)},
        {"invalid opcode", C({0x0F, 0xFF}), R(0)},
        {"fpu escape", C({0xD8, 0xC0}), R(0)},
    });
}

// ---- where the interpreter follows the i386 and libx86emu does not ------------
//
// These are not compared with the oracle: each is held to what the i386 does
// (Intel's 80386 and later manuals), worked out here by hand. A flag the i386
// leaves undefined is left out of the comparison (`flagMask`).

struct OnTheI386 {
    std::string name;
    std::vector<uint8_t> code;  // F(...): the flags end in DX
    CpuRegs start;
    uint32_t eaxMask;
    uint32_t eax;
    uint32_t flagMask;
    uint32_t flags;
};

void ExpectAsTheI386(const std::vector<OnTheI386>& cases)
{
    for (const OnTheI386& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome ours = RunOn(dosrun::NewInterpCpu, {c.name, c.code, c.start});
        EXPECT_NE(ours.log.find("int 32"), std::string::npos) << ours.log;
        EXPECT_EQ(ours.regs.eax & c.eaxMask, c.eax) << std::hex << ours.regs.eax;
        EXPECT_EQ(ours.regs.edx & c.flagMask, c.flags) << std::hex << ours.regs.edx;
    }
}

constexpr uint32_t kSzpc = SF | ZF | PF | CF;  // what a shift by more than 1 defines

TEST(InterpOnTheI386, ShiftCountsTakenModulo32)
{
    ExpectAsTheI386({
        // 33 is 1: shl ax,1 of C000h gives 8000h, CF 1, OF 0 (top bit equals CF), SF 1, PF of 00h.
        {"shl ax by 33", F({0xD3, 0xE0}), R(0xC000, 33), 0xFFFF, 0x8000, kSzpc | OF, SF | PF | CF},
        // 32 is 0: nothing changes, the flags included.
        {"rol ax by 32", F({0xD3, 0xC0}), R(0x1234, 32, 0, 0, CF | OF | ZF), 0xFFFF, 0x1234, ALL, CF | OF | ZF},
        // 36 is 4: CF is bit 3 of 12345678h (set); 67h has odd parity.
        {"shr eax by 36", F({0x66, 0xD3, 0xE8}), R(0x12345678, 36), 0xFFFFFFFF, 0x01234567, kSzpc, CF},
    });
}

TEST(InterpOnTheI386, ShiftsByTheOperandsWidthOrMore)
{
    ExpectAsTheI386({
        // SAR by the width or more fills the operand with its sign; CF is the sign too.
        {"sar al by 16", F({0xD2, 0xF8}), R(0x1234, 16), 0xFFFF, 0x1200, kSzpc, ZF | PF},
        {"sar al by 9, negative", F({0xD2, 0xF8}), R(0x0080, 9), 0xFF, 0xFF, kSzpc, SF | PF | CF},
        {"sar ax by 31, negative", F({0xD3, 0xF8}), R(0x80008000, 31), 0xFFFFFFFF, 0x8000FFFF, kSzpc, SF | PF | CF},
        {"sar ax by 16, positive", F({0xD3, 0xF8}), R(0x1234, 16), 0xFFFF, 0, kSzpc, ZF | PF},
        // SHR of a word by 16 or more leaves 0: ZF and PF set, CF the last bit out (bit 15, then zeros).
        {"shr ax by 16", F({0xD3, 0xE8}), R(0x9234, 16), 0xFFFF, 0, kSzpc, ZF | PF | CF},
        {"shr ax by 17", F({0xD3, 0xE8}), R(0x1234, 17), 0xFFFF, 0, kSzpc, ZF | PF},
        {"shr ax by 31", F({0xD3, 0xE8}), R(0x80008000, 31), 0xFFFFFFFF, 0x80000000, kSzpc, ZF | PF},
    });
}

TEST(InterpOnTheI386, DoubleShiftsOfAWordBy16)
{
    // By the operand's width the destination takes the source whole (a count
    // above 16 leaves the result undefined on the i386: not pinned). CF is the
    // last bit shifted out of the destination: bit 0 for SHLD, bit 15 for SHRD.
    ExpectAsTheI386({
        {"shld ax,bx,cl by 16", F({0x0F, 0xA5, 0xD8}), R(0x1235, 16, 0, 0x5678), 0xFFFF, 0x5678, kSzpc, PF | CF},
        {"shrd ax,bx,cl by 16", F({0x0F, 0xAD, 0xD8}), R(0x9234, 16, 0, 0x5678), 0xFFFF, 0x5678, kSzpc, PF | CF},
        {"shld ax,bx,imm by 16", F({0x0F, 0xA4, 0xD8, 0x10}), R(0x1234, 0, 0, 0x8000), 0xFFFF, 0x8000, kSzpc, SF | PF},
    });
}

TEST(InterpOnTheI386, BitTestsWithAnOffsetPastTheOperand)
{
    // Data at 2000h: byte i is i * 7 + 3, so the word at 2000h is 0A03h and at 2002h 1811h.
    ExpectAsTheI386({
        // A register operand takes the offset modulo its width: bit 20 of AX is bit 4.
        {"bt ax,bx by 20", F({0x0F, 0xA3, 0xD8}), R(0x0010, 0, 0, 20), 0xFFFF, 0x0010, CF, CF},
        {"bts eax,ebx by 36", F({0x66, 0x0F, 0xAB, 0xD8}), R(0, 0, 0, 36), 0xFFFFFFFF, 0x10, CF, 0},
        // A memory operand with a register offset reaches the word the offset names:
        // bit 20 of the string at 2000h is bit 4 of the word at 2002h (11h: set).
        {"bt [si],bx by 20", F({0x0F, 0xA3, 0x1C}), R(0, 0, 0, 20), 0, 0, CF, CF},
        // Bit -12 is bit 4 of the word at 1FFEh, which holds 0 in the test's memory.
        {"bt [si],bx by -12", F({0x0F, 0xA3, 0x1C}), R(0, 0, 0, 0xFFF4), 0, 0, CF, 0},
        // The 32-bit form: bit 40 is bit 8 of the dword at 2004h (1F 26 2D 34: bit 8 is 26h's bit 0, clear).
        {"bt [si],ebx by 40", F({0x66, 0x0F, 0xA3, 0x1C}), R(0, 0, 0, 40), 0, 0, CF, 0},
        {"bt [si],ebx by 41", F({0x66, 0x0F, 0xA3, 0x1C}), R(0, 0, 0, 41), 0, 0, CF, CF},
    });
    // BTC through memory changes the word the offset names and no other.
    Outcome ours = RunOn(dosrun::NewInterpCpu, {"btc [si],bx by 20", F({0x0F, 0xBB, 0x1C}), R(0, 0, 0, 20)});
    const uint32_t data = (kSeg << 4) + 0x2000;
    EXPECT_EQ(ours.mem[data + 2], 0x01);  // 11h with bit 4 cleared
    EXPECT_EQ(ours.mem[data + 0], 0x03);
    EXPECT_EQ(ours.regs.edx & CF, CF);
}

TEST(InterpOnTheI386, JecxzTestsTheWholeEcx)
{
    // 67h E3: JECXZ, taken only when all of ECX is 0; E3 alone tests CX.
    ExpectAsTheI386({
        {"jecxz with ecx 10000h: not taken", C({0x67, 0xE3, 0x01, 0x40}), R(0, 0x10000), 0xFFFF, 1, 0, 0},
        {"jecxz with ecx 0: taken", C({0x67, 0xE3, 0x01, 0x40}), R(0, 0), 0xFFFF, 0, 0, 0},
        {"jcxz with ecx 10000h: taken", C({0xE3, 0x01, 0x40}), R(0, 0x10000), 0xFFFF, 0, 0, 0},
    });
}

TEST(InterpOnTheI386, AsciiAdjustsDefineTheirFlags)
{
    ExpectAsTheI386({
        // AAM sets SF, ZF and PF by the AL it leaves: 120 is 12 tens and 0 units.
        {"aam of 120", F({0xD4, 0x0A}), R(0x78), 0xFFFF, 0x0C00, SF | ZF | PF, ZF | PF},
        // DAS of 00h with AF: AL - 6 borrows (CF 1), and the high digit is left
        // alone as AL was not above 99h and CF was clear: FAh.
        {"das of 00h with af", F({0x2F}), R(0, 0, 0, 0, AF), 0xFF, 0xFA, CF | AF | SF | ZF | PF, CF | AF | SF | PF},
    });
}

TEST(InterpOnTheI386, A32RepMovsdStopsAtTheSegmentsEnd)
{
    // mov edi,FFF8h; mov ecx,5; a32 rep movsd: two dwords fit below 64 KiB,
    // the third element faults (exception 13) with the two done and counted.
    Outcome ours = RunOn(dosrun::NewInterpCpu,
                         {"a32 rep movsd", C({0x66, 0xBF, 0xF8, 0xFF, 0x00, 0x00, 0x66, 0xB9, 0x05, 0x00, 0x00, 0x00,
                                              0x67, 0x66, 0xF3, 0xA5}),
                          R(0)});
    EXPECT_NE(ours.log.find("exception 13 at 4096:268"), std::string::npos) << ours.log;
    EXPECT_EQ(ours.regs.ecx, 3u);
    EXPECT_EQ(ours.regs.esi, 0x2008u);
    EXPECT_EQ(ours.regs.edi, 0x10000u);
    const uint32_t to = (kSeg << 4) + 0xFFF8, from = (kSeg << 4) + 0x2000;
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(ours.mem[to + i], ours.mem[from + i]) << i;
    EXPECT_EQ(ours.mem[(kSeg << 4) + 0x10000], 0) << "nothing written past the segment";
}

}  // namespace
