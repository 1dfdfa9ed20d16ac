// The host backend's centre: the attached BIOS, and the machine services
// bound onto it one line each (ports, delays and the clock, the BIOS keys
// and cursor, running a program and ending one), with the heap blocks. The
// files and the console have files of their own beside this one.
#include "platform/host/host.h"
#include "platform/host/state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "sim/bios.h"
#include "sim/notebook.h"

namespace host {

sim::Bios* g_bios = nullptr;

void Attach(sim::Bios* bios)
{
    g_bios = bios;
}

}  // namespace host

// ---- the services ---------------------------------------------------------

using host::g_bios;

uint8_t InByte(uint16_t wPort)
{
    return g_bios->In(wPort);
}

void OutByte(uint16_t wPort, uint8_t bValue)
{
    g_bios->Out(wPort, bValue);
}

void OutWord(uint16_t wPort, uint16_t wValue)
{
    g_bios->OutW(wPort, wValue);
}

void OutDword(uint16_t wPort, uint32_t lValue)
{
    g_bios->OutD(wPort, lValue);
}

void delay(uint16_t wMilliseconds)
{
    g_bios->Pause(wMilliseconds);
}

int32_t ClockSeconds()
{
    return g_bios->ClockSeconds();
}

uint8_t BiosReadKey()
{
    return g_bios->ReadKey().scan;
}

int16_t BiosKeyWaiting()
{
    return g_bios->KeyWaiting() ? 1 : 0;
}

void BiosSetCursor(uint8_t bStart, uint8_t bEnd)
{
    g_bios->SetCursorShape(bStart, bEnd);
}

int16_t RunProgram(const char* szProgram)
{
    return g_bios->RunTool(szProgram) ? 1 : 0;
}

[[noreturn]] void ExitProgram(int16_t iStatus)
{
    throw host::ProgramExit{iStatus};
}

// ---- heap blocks -----------------------------------------------------------
// Here rather than in a file of their own: only the core calls them, and it
// comes after the backend on the programs' link line, so the archive member
// would be left out.

HBLOCK AllocBlock(uint16_t wBytes)
{
    return g_bios->notebook.heap.Alloc(wBytes);
}

void FreeBlock(HBLOCK hBlock)
{
    g_bios->notebook.heap.Free(hBlock);
}

namespace host {
namespace {

// The byte at wOffset of a live block. Any other is a fault of the core, which
// the DOS build would not notice: here it ends the program at once.
uint8_t& BlockByte(HBLOCK hBlock, uint16_t wOffset)
{
    sim::Heap& heap = g_bios->notebook.heap;
    if (heap.Data(hBlock) == nullptr || wOffset >= heap.Size(hBlock)) {
        std::fprintf(stderr, "block %u has no byte %u\n", static_cast<unsigned>(hBlock), static_cast<unsigned>(wOffset));
        std::abort();
    }
    return heap.Data(hBlock)[wOffset];
}

}  // namespace
}  // namespace host

uint8_t PeekBlock(HBLOCK hBlock, uint16_t wOffset)
{
    return host::BlockByte(hBlock, wOffset);
}

void PokeBlock(HBLOCK hBlock, uint16_t wOffset, uint8_t bValue)
{
    host::BlockByte(hBlock, wOffset) = bValue;
}

void FillBlock(HBLOCK hBlock, uint8_t bValue)
{
    sim::Heap& heap = g_bios->notebook.heap;
    std::memset(heap.Data(hBlock), bValue, heap.Size(hBlock));
}
