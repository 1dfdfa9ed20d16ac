#include "dosrun/x86/make_cpu.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dosrun {

namespace {

using Maker = std::unique_ptr<Cpu> (*)(uint8_t*, uint32_t, CpuBus&);

Maker Chosen()
{
    const char* name = std::getenv("DOSRUN_CPU");
    if (!name || !*name || std::strcmp(name, "interp") == 0) return NewInterpCpu;
    if (std::strcmp(name, "x86emu") == 0) return NewX86emuCpu;
    return nullptr;
}

// An engine whose bus calls are written to a file on their way to the bus.
class LoggedCpu final : public Cpu, private CpuBus {
public:
    LoggedCpu(Maker make, uint8_t* mem, uint32_t memBytes, CpuBus& bus, std::FILE* log)
        : bus_(bus), mem_(mem), memBytes_(memBytes), log_(log), cpu_(make(mem, memBytes, *this))
    {
    }
    ~LoggedCpu() override
    {
        Log("end");
        // The memory in 4 KiB pages, each by its FNV-1a hash.
        for (uint32_t page = 0; page < memBytes_; page += 0x1000) {
            uint32_t hash = 2166136261u;
            for (uint32_t a = page; a < page + 0x1000 && a < memBytes_; a++) hash = (hash ^ mem_[a]) * 16777619u;
            std::fprintf(log_, "page %05" PRIX32 " %08" PRIX32 "\n", page, hash);
        }
        std::fclose(log_);
    }

    CpuRegs& Regs() override { return cpu_->Regs(); }
    RunEnd Run(uint64_t maxInstructions) override { return cpu_->Run(maxInstructions); }
    void Stop() override { cpu_->Stop(); }
    Address InstructionAt() const override { return cpu_->InstructionAt(); }
    uint64_t Instructions() const override { return cpu_->Instructions(); }
    bool SetStepHook(StepHook* hook) override { return cpu_->SetStepHook(hook); }
    void RegsChanged() override { cpu_->RegsChanged(); }

private:
    uint32_t In(uint16_t port, unsigned bytes) override
    {
        char what[32];
        std::snprintf(what, sizeof what, "in %04X/%u", port, bytes);
        Log(what);
        uint32_t value = bus_.In(port, bytes);
        std::fprintf(log_, "  = %08" PRIX32 "\n", value);
        return value;
    }
    void Out(uint16_t port, uint32_t value, unsigned bytes) override
    {
        char what[48];
        std::snprintf(what, sizeof what, "out %04X/%u %08" PRIX32, port, bytes, value);
        Log(what);
        bus_.Out(port, value, bytes);
    }
    void Interrupt(uint8_t num) override
    {
        char what[16];
        std::snprintf(what, sizeof what, "int %02X", num);
        Log(what);
        bus_.Interrupt(num);
    }
    void Exception(uint8_t num) override
    {
        Address at = cpu_->InstructionAt();
        char what[48];
        std::snprintf(what, sizeof what, "exception %02X at %04X:%04X", num, at.seg, at.ofs);
        Log(what);
        bus_.Exception(num);
    }
    void Write(uint32_t addr, uint32_t value, unsigned bytes) override { bus_.Write(addr, value, bytes); }

    void Log(const char* what)
    {
        const CpuRegs& r = cpu_->Regs();
        std::fprintf(log_,
                     "%s: eax=%08" PRIX32 " ecx=%08" PRIX32 " edx=%08" PRIX32 " ebx=%08" PRIX32 " esp=%08" PRIX32
                     " ebp=%08" PRIX32 " esi=%08" PRIX32 " edi=%08" PRIX32 " eip=%08" PRIX32 " eflags=%08" PRIX32
                     " es=%04X cs=%04X ss=%04X ds=%04X fs=%04X gs=%04X\n",
                     what, r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip, r.eflags, r.es, r.cs, r.ss,
                     r.ds, r.fs, r.gs);
    }

    CpuBus& bus_;
    uint8_t* mem_;
    uint32_t memBytes_;
    std::FILE* log_;
    std::unique_ptr<Cpu> cpu_;
};

}  // namespace

bool EngineChosen(std::string* why)
{
    if (Chosen()) return true;
    *why = std::string("DOSRUN_CPU=") + std::getenv("DOSRUN_CPU") + " names no CPU engine (interp or x86emu)";
    return false;
}

const char* EngineName()
{
    Maker make = Chosen();
    if (make == NewX86emuCpu) return "libx86emu, the oracle DOSRUN_CPU=x86emu chose";
    if (make == NewInterpCpu) return "dosrun's own 386 real-mode interpreter";
    return "no CPU: DOSRUN_CPU names none (interp or x86emu)";
}

std::unique_ptr<Cpu> NewCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus)
{
    Maker make = Chosen();
    if (!make) make = NewInterpCpu;
    const char* logName = std::getenv("DOSRUN_CPU_LOG");
    if (logName && *logName) {
        if (std::FILE* log = std::fopen(logName, "w")) return std::make_unique<LoggedCpu>(make, mem, memBytes, bus, log);
        std::fprintf(stderr, "dosrun: cannot write the CPU log %s\n", logName);
    }
    return make(mem, memBytes, bus);
}

}  // namespace dosrun
