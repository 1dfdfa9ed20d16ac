// The DOS services (INT 21h) as one switch that hands each call on: the
// time of day to the polling loops, handles and names to the file table,
// memory blocks to the arena, EXEC to the BIOS's external tool.
#include "dosrun/pc.h"

namespace dosrun {

namespace {

// A DOS call's answer: CF clear, or CF set with the error code in AX.
bool Answer(CpuRegs& r, uint16_t error)
{
    // Callers put a result in AX only after this returns true, since on an error AX already holds
    // the code. An error of 0 is success and leaves AX as it was.
    SetFlag(r, kCarryFlag, error != 0);
    if (error) SetWord(r.eax, error);
    return error == 0;
}

}  // namespace

// The handlers rely on the AH lists here: MemoryCall takes an AH other than 48h and 49h as a
// resize, and FileCall silently does nothing for one it lacks. A call added to a list needs its
// branch there too.
void Pc::Int21()
{
    CpuRegs& r = *regs_;
    uint8_t ah = Hi(r.eax);
    switch (ah) {
    case 0x2C:
        TimeCall();
        return;
    case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0x40: case 0x42: case 0x44:
        FileCall(ah);
        return;
    case 0x41: case 0x56:
        NameCall(ah);
        return;
    case 0x48: case 0x49: case 0x4A:
        MemoryCall(ah);
        return;
    case 0x4B:
        Exec();
        return;
    case 0x4C:
        End(Lo(r.eax));
        return;
    default:
        Unprovided("INT 21h AH=" + Hex(ah, 2) + "h");
        return;
    }
}

void Pc::TimeCall()
{
    CpuRegs& r = *regs_;
    PollLoop::TimeOfDay time = poll_.AskTime(r, bios_);
    SetWord(r.ecx, time.first);
    SetWord(r.edx, time.second);
}

void Pc::FileCall(uint8_t ah)
{
    CpuRegs& r = *regs_;
    uint16_t handle = 0;
    switch (ah) {
    case 0x3C:
    case 0x3D: {
        // Attributes are turned down before the name is resolved, so no file is made or emptied.
        if (ah == 0x3C && Word(r.ecx) != 0) {
            Unprovided("INT 21h AH=3Ch with attributes " + Hex(Word(r.ecx), 4) + "h");
            return;
        }
        std::optional<std::string> name = ReadText(r.ds, Word(r.edx), 128);
        // Only the low three bits of AL go to Open as the access mode, so AL=42h opens with mode
        // 2. Open refuses modes 3 to 7.
        DosError e = !name ? DosError::kPathNotFound
                     : ah == 0x3C ? files_.Create(*name, &handle)
                                  : files_.Open(*name, Lo(r.eax) & 7, &handle);
        if (Answer(r, static_cast<uint16_t>(e))) SetWord(r.eax, handle);
        return;
    }
    case 0x3E:
        Answer(r, static_cast<uint16_t>(files_.Close(Word(r.ebx))));
        return;
    case 0x3F: {
        std::vector<uint8_t> buf(Word(r.ecx));
        uint16_t done = 0;
        bool console = false;
        DosError e = files_.Read(Word(r.ebx), buf.data(), Word(r.ecx), &done, &console);
        // This must come before Answer: a console read reports no error and 0 bytes, which the
        // program would take for the end of a file.
        if (console) {
            Unprovided("INT 21h AH=3Fh from the console");
            return;
        }
        // Only the bytes read are stored, so after a short read the rest of the program's buffer
        // keeps what it held. An error comes with done 0.
        Store(Linear(r.ds, Word(r.edx)), buf.data(), done);
        if (Answer(r, static_cast<uint16_t>(e))) SetWord(r.eax, done);
        return;
    }
    case 0x40: {
        uint32_t from = Linear(r.ds, Word(r.edx));
        // The count is cut so that the write never reads past the end of mem_. The inner min keeps
        // the subtraction from wrapping when DS:DX lies beyond that end.
        uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(Word(r.ecx), kMemBytes - std::min(from, kMemBytes)));
        uint16_t done = 0;
        DosError e = files_.Write(Word(r.ebx), mem_.data() + from, count, &done);
        if (Answer(r, static_cast<uint16_t>(e))) SetWord(r.eax, done);
        return;
    }
    case 0x42: {
        uint32_t position = 0;
        // CX:DX is one signed 32-bit offset: CX=FFFFh with DX=FFFEh moves by -2.
        int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(Word(r.ecx)) << 16 | Word(r.edx));
        DosError e = files_.Seek(Word(r.ebx), Lo(r.eax), offset, &position);
        if (Answer(r, static_cast<uint16_t>(e))) {
            // The new position goes back in DX:AX, so 12345h gives DX=1 and AX=2345h.
            SetWord(r.eax, static_cast<uint16_t>(position));
            SetWord(r.edx, static_cast<uint16_t>(position >> 16));
        }
        return;
    }
    case 0x44: {
        if (Lo(r.eax) != 0x00) {
            Unprovided("INT 21h AH=44h AL=" + Hex(Lo(r.eax), 2) + "h");
            return;
        }
        uint16_t info = 0;
        if (Answer(r, static_cast<uint16_t>(files_.DeviceInfo(Word(r.ebx), &info)))) SetWord(r.edx, info);
        return;
    }
    default:
        return;
    }
}

void Pc::NameCall(uint8_t ah)
{
    CpuRegs& r = *regs_;
    std::optional<std::string> name = ReadText(r.ds, Word(r.edx), 128);
    // ES:DI is read for a rename only; a delete does not pass a second name.
    std::optional<std::string> to = ah == 0x56 ? ReadText(r.es, Word(r.edi), 128) : std::nullopt;
    // The missing names are sorted out first, so the dereferences below are reached only with a
    // value.
    DosError e = !name || (ah == 0x56 && !to) ? DosError::kPathNotFound
                 : ah == 0x41                  ? files_.Delete(*name)
                                               : files_.Rename(*name, *to);
    Answer(r, static_cast<uint16_t>(e));
}

void Pc::MemoryCall(uint8_t ah)
{
    CpuRegs& r = *regs_;
    uint16_t seg = 0, largest = 0;
    MemError e = ah == 0x48 ? arena_.Allocate(Word(r.ebx), psp_, &seg, &largest)
                 : ah == 0x49 ? arena_.Free(r.es)
                              : arena_.Resize(r.es, Word(r.ebx), &largest);
    if (!Answer(r, static_cast<uint16_t>(e))) {
        // BX tells the program the largest block it could still ask for. After other errors it
        // keeps its value.
        if (e == MemError::kNoMemory) SetWord(r.ebx, largest);
        return;
    }
    if (ah == 0x48) SetWord(r.eax, seg);
}

void Pc::Exec()
{
    CpuRegs& r = *regs_;
    if (Lo(r.eax) != 0x00) {
        Unprovided("INT 21h AH=4Bh AL=" + Hex(Lo(r.eax), 2) + "h");
        return;
    }
    std::optional<std::string> path = ReadText(r.ds, Word(r.edx), 128);
    if (!path) {
        Answer(r, static_cast<uint16_t>(DosError::kPathNotFound));
        return;
    }
    uint32_t block = Linear(r.es, Word(r.ebx));
    auto word = [&](uint32_t a) { return static_cast<uint16_t>(mem_[a] | mem_[a + 1] << 8); };
    // The parameter block at ES:BX holds the command tail's offset at +2 and its segment at +4.
    // The rest of the block is not used.
    uint32_t tailAt = Linear(word(block + 4), word(block + 2));
    // The tail begins with its length byte, so the text starts one further on. At most 127
    // characters are taken, whatever that byte says.
    std::string tail(reinterpret_cast<const char*>(mem_.data() + tailAt + 1), std::min<size_t>(mem_[tailAt], 127));
    if (!tail.empty() && tail.back() == '\r') tail.pop_back();
    // The interpreter's "/C NAME" runs NAME, as the host programs run it;
    // any other program runs with its tail.
    size_t at = tail.find_first_not_of(' ');
    std::string command;
    if (at != std::string::npos && tail.size() > at + 1 && tail[at] == '/' && (tail[at + 1] == 'C' || tail[at + 1] == 'c')) {
        // With the tail " /C DIR", at is 1 and the search from 3 finds 4, giving "DIR". A bare
        // "/C" gives an empty command.
        size_t from = tail.find_first_not_of(' ', at + 2);
        command = from == std::string::npos ? "" : tail.substr(from);
    } else {
        command = *path + tail;
    }
    bool started = bios_.RunTool(command.c_str());
    LoadScreen();
    // No interpreter to run: DOS's answer when COMSPEC names no file.
    Answer(r, started ? 0 : static_cast<uint16_t>(DosError::kFileNotFound));
}

}  // namespace dosrun
