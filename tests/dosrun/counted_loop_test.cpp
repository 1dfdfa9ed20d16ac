// Counted waits taken without the CPU (dosrun/counted_loop.h) must leave
// exactly what the CPU leaves: each case of COUNTED.COM runs twice, once
// with every turn on the CPU (DOSRUN_FOLD=0) and once taking them, and the
// two must have the same status, the same trace line for line with its
// notebook times, the same reports, and the same registers and memory at
// the end (the CPU log's last part).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dosrun/counted_loop.h"
#include "tests/e2e/run_support.h"

namespace {

using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

struct TwoWays {
    RunResult result;
    std::vector<std::string> trace;  // each line with its time
    std::string end;                 // the CPU log from its "end" line on
    long counted = -1;               // turns taken without the CPU, of counted loops
};

TwoWays RunCase(const std::string& letter, bool fold)
{
    Scratch dir;
    setenv("DOSRUN_FOLD", fold ? "1" : "0", 1);
    setenv("DOSRUN_STATS", "1", 1);
    setenv("DOSRUN_CPU_LOG", (dir.Path() + "/cpu.log").c_str(), 1);
    TwoWays run;
    run.result = e2e::RunProgram(dir, DOSRUN_BIN, {std::string(FIXTURE_DIR) + "/COUNTED.COM", letter},
                                 json{{"trace", "run.trace"}});
    unsetenv("DOSRUN_FOLD");
    unsetenv("DOSRUN_STATS");
    unsetenv("DOSRUN_CPU_LOG");
    for (const e2e::TraceLine& t : run.result.trace) run.trace.push_back(std::to_string(t.us) + " " + t.kind + " " + t.rest);
    std::string log = dir.ReadText("cpu.log");
    size_t at = log.find("\nend:");
    if (at != std::string::npos) run.end = log.substr(at + 1);
    const std::string said = "of them counted: ";
    size_t n = run.result.err.find(said);
    if (n != std::string::npos) run.counted = std::atol(run.result.err.c_str() + n + said.size());
    return run;
}

TEST(CountedLoop, TurnsTakenWithoutTheCpuLeaveWhatTheCpuLeaves)
{
    struct Case {
        const char* letter;
        const char* what;
        bool taken;  // some turns are taken without the CPU
    };
    for (const Case& c : {Case{"a", "a 32-bit counter up to its bound", true},
                          Case{"b", "a wait the port's answer ends", true},
                          Case{"c", "a 16-bit counter that wraps, a byte that wraps", true},
                          Case{"d", "a 16-bit down-counter (DEC)", true},
                          Case{"e", "LOOP on CX and on ECX", true},
                          Case{"f", "a pause on each turn", true},
                          Case{"g", "a changing value on the stack", true},
                          Case{"h", "AND and a square of the counter", false},
                          Case{"i", "counters in memory, one that wraps", true},
                          Case{"j", "a table walked: a read where the address moves", false},
                          Case{"k", "counted polls: ended by the answer, by the count, by a 16-bit wrap", true},
                          Case{"l", "a counted poll counting down its own port", false},
                          Case{"m", "a jump on the overflow of a changing product", false},
                          Case{"n", "a jump on the parity of a changing sum", false}}) {
        SCOPED_TRACE(c.what);
        TwoWays cpu = RunCase(c.letter, false);
        TwoWays fold = RunCase(c.letter, true);
        ASSERT_EQ(cpu.result.status, 0) << cpu.result.err;
        EXPECT_EQ(fold.result.status, 0) << fold.result.err;
        EXPECT_EQ(cpu.counted, 0);
        EXPECT_EQ(fold.counted > 0, c.taken) << fold.result.err;
        EXPECT_EQ(fold.result.WrittenTo("0080"), cpu.result.WrittenTo("0080"));
        EXPECT_EQ(fold.trace, cpu.trace);
        ASSERT_FALSE(cpu.end.empty());
        EXPECT_EQ(fold.end, cpu.end);
    }
}

}  // namespace

// ---- a write from outside the CPU during a pause of a turn taken

namespace outside {

using dosrun::CountedLoop;
using dosrun::Cpu;
using dosrun::CpuRegs;

// A bus for the interpreter alone, glued to a CountedLoop as dosrun's Pc
// glues it (or to none): port 80h reads FFh, INT 15h AH=86h advances a
// clock by a millisecond and, every 55 of them, adds 1 to the dword at
// 0:046Ch from outside the CPU, as the BIOS tick count goes.
class Bus final : public dosrun::CpuBus, public CountedLoop::Notebook {
public:
    explicit Bus(bool fold) : mem_(0x110000, 0), loop_(mem_.data(), 0x100000), fold_(fold) {}

    std::vector<uint8_t>& Mem() { return mem_; }
    void Attach(Cpu* cpu)
    {
        cpu_ = cpu;
        if (fold_) loop_.Attach(cpu);
    }
    const std::vector<std::string>& Log() const { return log_; }
    uint64_t Taken() const { return loop_.TurnsTaken(); }

    uint32_t In(uint16_t port, unsigned) override
    {
        uint8_t v = 0;
        bool changed = false;
        bool made = loop_.In(cpu_->Regs(), port, *this, &v, &changed);
        if (changed) cpu_->RegsChanged();
        if (made) return v;
        Read(port, &v);
        loop_.Read(port, v);
        return v;
    }
    void Out(uint16_t, uint32_t, unsigned) override { loop_.Spoil(); }
    void Interrupt(uint8_t num) override
    {
        CpuRegs& r = cpu_->Regs();
        if (num != 0x15) {
            loop_.Spoil();
            return;
        }
        if (loop_.Pausing(r)) return;
        CpuRegs before = r;
        Pause(r);
        loop_.Paused(before, r);
    }
    void Exception(uint8_t) override { loop_.Spoil(); }
    void Write(uint32_t addr, uint32_t value, unsigned bytes) override
    {
        if (loop_.Recording()) loop_.CpuWrite(addr, value, bytes);
        for (unsigned i = 0; i < bytes; i++) mem_[addr + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    bool Read(uint16_t port, uint8_t* value) override
    {
        log_.push_back(std::to_string(ms_) + " in " + std::to_string(port));
        *value = 0xFF;
        return true;
    }
    uint32_t ReadSame(uint16_t, uint8_t, uint32_t) override { return 0; }
    bool Pause(CpuRegs& regs) override
    {
        log_.push_back(std::to_string(ms_) + " pause " + std::to_string(regs.edx & 0xFFFF));
        ms_++;
        if (ms_ % 55 == 0) {
            loop_.Outside(0x46C, 4);
            mem_[0x46C]++;
        }
        regs.eflags &= ~dosrun::kCarryFlag;
        return true;
    }

private:
    std::vector<uint8_t> mem_;
    CountedLoop loop_;
    bool fold_;
    Cpu* cpu_ = nullptr;
    uint64_t ms_ = 0;
    std::vector<std::string> log_;
};

struct End {
    CpuRegs regs;
    std::vector<std::string> log;
    uint64_t taken;
};

End RunLoop(bool fold)
{
    // xor esi,esi; 1: in al,80h; inc esi; mov ah,86h; xor cx,cx; mov dx,1000;
    // int 15h; mov ebx,[46Ch]; add edi,ebx; cmp esi,3000; jb 1b; hlt
    static const uint8_t kCode[] = {0x66, 0x31, 0xF6, 0xE4, 0x80, 0x66, 0x46, 0xB4, 0x86, 0x31, 0xC9, 0xBA, 0xE8,
                                    0x03, 0xCD, 0x15, 0x66, 0x8B, 0x1E, 0x6C, 0x04, 0x66, 0x01, 0xDF, 0x66, 0x81,
                                    0xFE, 0xB8, 0x0B, 0x00, 0x00, 0x72, 0xE2, 0xF4};
    Bus bus(fold);
    std::copy(std::begin(kCode), std::end(kCode), bus.Mem().begin() + 0x1000);
    std::unique_ptr<Cpu> cpu = dosrun::NewInterpCpu(bus.Mem().data(), 0x110000, bus);
    bus.Attach(cpu.get());
    CpuRegs& r = cpu->Regs();
    r.cs = 0x100;
    r.eip = 0;
    r.ss = 0x2000;
    r.esp = 0xFFFE;
    r.eflags = 0x202;
    while (cpu->Run(1000000) == Cpu::RunEnd::kSliceUsed) {
    }
    return {cpu->Regs(), bus.Log(), bus.Taken()};
}

}  // namespace outside

TEST(CountedLoop, AWriteFromOutsideDuringAPauseTakenReachesTheCpuAtThatPause)
{
    outside::End cpu = outside::RunLoop(false);
    outside::End fold = outside::RunLoop(true);
    EXPECT_EQ(cpu.regs.esi, 3000u);
    EXPECT_EQ(cpu.taken, 0u);
    EXPECT_GT(fold.taken, 0u);
    EXPECT_EQ(fold.regs, cpu.regs);
    EXPECT_EQ(fold.log, cpu.log);
}
