// Makes dosrun's Cpu by the name DOSRUN_CPU gives: interp (dosrun's own
// interpreter, the default) or x86emu (libx86emu, kept as the oracle).
// DOSRUN_CPU_LOG=FILE wraps it so that every port access, interrupt and
// exception is written with the CPU's registers, then the registers and the
// memory at the end, so that two engines' runs can be compared line for
// line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dosrun/cpu.h"

namespace dosrun {

// True when DOSRUN_CPU is unset or names an engine; else false with why.
bool EngineChosen(std::string* why);
// The chosen engine in words, for --version.
const char* EngineName();
// The chosen engine on mem (see NewInterpCpu for what it must hold).
std::unique_ptr<Cpu> NewCpu(uint8_t* mem, uint32_t memBytes, CpuBus& bus);

}  // namespace dosrun
