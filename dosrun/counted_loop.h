// Counted turns of a polling loop taken without the CPU.
//
// PollLoop takes the turns of a loop that come back to exactly the same
// state. Most waits count, though: each turn adds to a counter, in a
// register or in memory, and compares it with a bound, and so never comes
// back to the same state. Such a loop is taken here. When the CPU comes to
// the same 8-bit IN again and again (the loop's anchor), the next three
// turns, from one such IN to the next, are recorded instruction by
// instruction (the engine's StepHook): the path, every register and how the
// flags follow from the last result before each instruction, the memory
// written, the port reads and the INT 15h AH=86h pauses. Three turns that
// go the same way, read and pause the same, and change each register,
// each lazy flags operand and each written value by the same amount on
// each turn (an induction variable; anything else that changes spoils
// them) are the model of the turns that follow, as long as nothing they
// decide changes:
//
// - every conditional jump, LOOP, JCXZ, SETcc, INC/DEC (CF) and ADC/SBB
//   whose flags change from turn to turn must follow from an ADD, SUB, CMP,
//   INC or DEC whose operands and result are induction variables, and the
//   flags it reads (not PF) stay as they are until one of those values
//   crosses 0 or its sign bit, or the result becomes 0 (its first turn is
//   computed exactly, wrap-around included);
// - a value an instruction of width 8, 16 or 32 bits makes, and a value
//   written to memory, may change only until it wraps at that width;
// - AND, OR, XOR, TEST, the shifts but SHL, rotates, one-operand MUL and
//   DIV, sign extension, XLAT, the bit instructions and the decimal ones
//   must see no changing register, nor flags that change, nor changing
//   memory;
// - flags made exact from changing operands (at an INT, an IN, a multiply)
//   must be overwritten before a jump reads them; those the anchor's IN
//   gives back are computed from the operation that made them.
//
// Memory is read only where it stays put: an instruction that reads at an
// address that changes from turn to turn (a table walked, a buffer
// compared), or loads a segment register from a changing value, or a stack
// that moves, keeps the loop on the CPU, since three turns cannot tell what
// the next read there gives.
//
// Up to the first turn any of these bounds, the turns are made on the
// notebook: their port reads and pauses in order, at the same notebook
// times, as the CPU would make them. At the first read that differs, or
// after a pause during which dosrun wrote memory from outside the CPU (the
// turn is then no longer the same turn), the CPU takes over at the start of
// that turn, with the registers, flags and memory that turn begins with,
// and its reads and pauses up to there are answered from what the notebook
// gave (a memory write made from outside during such a pause is undone and
// made again when the CPU comes to the pause). Otherwise the CPU takes over
// at the anchor after the last turn taken.
//
// One shape is known without recording, as the flasher's byte waits are
// too short to win back three recorded turns: a counted poll,
//
//     IN AL, DX (or IN AL, imm8)
//     AND AL, imm8 (or TEST AL, imm8)
//     JNZ/JZ leave
//     DEC r16/r32 (CX, BX, BP, SI or DI; not DX when it holds the port)
//     JNZ back to the IN
//
// Every turn that reads a value that does not leave comes back to the IN
// with the counter one less, AL as the AND or TEST left it and the flags as
// the DEC made them, CF clear; so its turns are made on the notebook (one
// read each, reads that the notebook can tell answer the same at once) up
// to the first read that leaves, which the CPU's IN then gets, or up to the
// turn that leaves the loop by its count, which the CPU makes.
//
// DOSRUN_FOLD=0 makes every turn on the CPU (so that a run can be compared
// with one that takes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dosrun/cpu.h"

namespace dosrun {

class CountedLoop final : private StepHook {
public:
    // What the turns taken make on the notebook: an 8-bit port read, and the
    // pause of INT 15h AH=86h with the CPU's registers regs (their eflags
    // as the service leaves them). Either may stop the run (false).
    struct Notebook {
        virtual bool Read(uint16_t port, uint8_t* value) = 0;
        // Up to `most` further reads of port that the notebook can tell
        // answer value, made at once; how many were made.
        virtual uint32_t ReadSame(uint16_t port, uint8_t value, uint32_t most) = 0;
        virtual bool Pause(CpuRegs& regs) = 0;

    protected:
        ~Notebook() = default;
    };

    CountedLoop(uint8_t* mem, uint32_t memBytes);

    // The CPU, once it is made; null: none of this.
    void Attach(Cpu* cpu);

    // An 8-bit IN from port with the CPU in state cpu: true when the value
    // is made already (a turn cut short), or after turns taken, in value;
    // cpu may then have changed (the CPU must take it again).
    bool In(CpuRegs& cpu, uint16_t port, Notebook& nb, uint8_t* value, bool* changed);
    // The IN's value, when In gave none.
    void Read(uint16_t port, uint8_t value);
    // INT 15h AH=86h with the CPU in state cpu: true when the pause is made
    // already, cpu then as the service leaves it.
    bool Pausing(CpuRegs& cpu);
    // The same pause, made by the service: before and after.
    void Paused(const CpuRegs& before, const CpuRegs& after);
    // The CPU writes bytes at addr; it is recording when Recording().
    bool Recording() const { return recording_; }
    void CpuWrite(uint32_t addr, uint32_t value, unsigned bytes);
    // Anything else that turn does: a port write, another interrupt, a
    // write to the screen.
    void Spoil();
    // dosrun writes n bytes at addr from outside the CPU (before it does).
    void Outside(uint32_t addr, uint32_t n);

    uint64_t TurnsTaken() const { return taken_; }

    // Four values at once: registers (of the eight, EAX to EBX or ESP to
    // EDI), or a snap's lazy operands.
    using V4 = uint32_t __attribute__((vector_size(16)));

private:
    static constexpr size_t kMaxSnaps = 4096;
    static constexpr size_t kMaxWrites = 512;
    static constexpr size_t kMaxEvents = 64;
    // Turns of a loop on the CPU before it is recorded.
    static constexpr uint32_t kMinRun = 16;

    struct Snap {
        uint32_t eip;
        uint32_t r[8];
        uint32_t flags;
        uint8_t lop;
        uint32_t lsign, la, lb, lres;  // one after the other: LazyOf takes the four at once
        uint8_t code[16];
    };
    static V4 LazyOf(const Snap& s);
    // A port read (pause false) or a pause, made during the instruction
    // before snap (the anchor's read: snap 0, before any).
    struct Event {
        bool pause;
        uint16_t port;
        uint8_t value;
        uint32_t snap;
        CpuRegs regs;   // a pause: the registers it was asked with
        CpuRegs after;  // and those it left
    };
    struct Write {
        uint32_t addr;
        uint32_t value;
        uint8_t bytes;
        uint32_t snap;
    };
    // A recorded turn; its snaps in place, kMaxSnaps of them kept from the start.
    struct Turn {
        std::unique_ptr<Snap[]> snaps{new Snap[kMaxSnaps]};
        uint32_t count = 0;  // snaps recorded
        std::vector<Event> events;
        std::vector<Write> writes;
        void Clear()
        {
            count = 0;
            events.clear();
            writes.clear();
        }
    };
    // What Bound asks of an instruction's bytes alone, kept for the snap of
    // the last recording it was worked out for (at eip with those bytes).
    struct Code {
        uint32_t eip = 0;
        uint8_t code[16] = {};
        bool known = false;
        uint8_t moveMask;  // registers whose change moves a read of memory (and SP)
        bool segMem;       // loads a segment register from memory
        uint32_t read;     // the flags its result or path depends on
        bool loop;         // LOOP, LOOPE, LOOPNE or JCXZ
        bool jcxz;
        uint8_t loopBits;
        uint8_t failMask;   // registers that must not change (not affine otherwise)
        bool failClByte;    // nor CL
        bool failAny;       // nor any register or memory
        uint8_t width;      // of the value it makes
        bool signExt;       // MOVSX
        bool imul;          // IMUL of two or three operands
        bool imulMod3;      // the factor a register
        bool imul0F;        // two operands (0Fh AFh): the destination a factor too
        uint8_t imulDst, imulSrc, imulBits;
        bool shiftOwn;      // SHL, SHR, SAL or SAR of a register: it sets flags of its own
        int8_t shiftCount;  // -1: CL
        uint8_t shiftReg, shiftRm;
        bool int15;
    };
    void Analyse(const Snap& z, Code* code) const;
    // A write from outside during a pause of a turn cut short: undone, and
    // made again as the CPU makes that pause.
    struct Deferred {
        uint32_t addr;
        std::vector<uint8_t> bytes;
    };

    // A counted poll (above) whose IN the CPU is making with cpu as it is.
    struct CountedPoll {
        uint8_t mask;
        bool andAl;      // AND (AL takes the result), else TEST
        bool leaveSet;   // JNZ leaves (a bit of mask set), else JZ
        uint8_t counter; // the register DEC counts down
        bool wide;       // DEC r32
    };
    bool MatchCountedPoll(const CpuRegs& cpu, uint16_t port, CountedPoll* poll) const;
    // The same, but known at once where the last IN that was none is again,
    // with the same code around it: the match reads the IN itself (two bytes
    // before the place after it) and at most eight bytes from that place.
    bool MatchCountedPollAgain(const CpuRegs& cpu, uint16_t port, CountedPoll* poll);
    struct NoPoll {
        uint32_t lin = 0;  // the linear address after the IN (0: none)
        uint64_t code = 0;  // the eight bytes there
        uint16_t in = 0;    // and the two before
    };
    NoPoll noPoll_;
    // Takes its turns from the one whose IN the CPU is making (as In).
    bool TakeCountedPoll(const CountedPoll& poll, CpuRegs& cpu, uint16_t port, Notebook& nb, uint8_t* value,
                         bool* changed);

    void Before(const StepView& v) override;
    void StartRecording();
    void StopRecording();
    // How many further turns the three recorded ones say may be taken (0: none).
    uint64_t Bound();
    // Takes up to n turns; the value of the IN that begins the CPU's next one.
    bool Take(uint64_t n, CpuRegs& cpu, uint16_t port, Notebook& nb, uint8_t* value, bool* changed);
    // The registers at snap s of the turn t turns after the last recorded one.
    CpuRegs RegsAt(uint32_t s, uint64_t t, const CpuRegs& like) const;
    void GiveUp();
    // The made values dropped, a write from outside made now.
    void Unmade();

    uint8_t* mem_;
    uint32_t memBytes_;
    Cpu* cpu_ = nullptr;
    bool enabled_ = true;
    bool shows_ = false;  // the engine shows its steps: the interpreter, not the oracle

    // The last IN and whether only reads, pauses and memory came since.
    bool haveIn_ = false;
    bool clean_ = false;
    uint16_t inCs_ = 0, inPort_ = 0;
    uint32_t inEip_ = 0;
    uint64_t inCount_ = 0;
    uint32_t cooldown_ = 0;  // INs before the next try at this anchor
    uint32_t backoff_ = 1;
    uint32_t run_ = 0;  // INs in a row at this anchor

    bool recording_ = false;
    int turn_ = 0;  // the turn being recorded, 0 to 2
    // Its snaps: the first, the next to make, one past the last there is room for.
    Snap* snapsBase_ = nullptr;
    Snap* next_ = nullptr;
    Snap* snapsEnd_ = nullptr;
    bool copyCode_ = false;  // the last turn: its instructions' bytes are kept
    void OpenTurn(int k);
    // The turn being recorded ends (its snaps counted).
    void CloseTurn();
    uint32_t SnapIndex() const { return static_cast<uint32_t>(next_ - snapsBase_); }
    Turn turns_[3];
    std::unique_ptr<Code[]> codes_{new Code[kMaxSnaps]};
    std::vector<uint32_t> writeDelta_;  // each write's change a turn
    // A pause of the turns taken: the registers it is asked with on the turn
    // being made (EAX to EBX in r0, ESP to EDI in r1, the rest in regs), and
    // their change a turn.
    struct PauseRegs {
        CpuRegs regs;
        V4 r0, r1, d0, d1;
    };
    static_assert(offsetof(CpuRegs, ecx) == 4 && offsetof(CpuRegs, edx) == 8 && offsetof(CpuRegs, ebx) == 12 &&
                  offsetof(CpuRegs, esp) == 16 && offsetof(CpuRegs, ebp) == 20 && offsetof(CpuRegs, esi) == 24 &&
                  offsetof(CpuRegs, edi) == 28);
    std::vector<PauseRegs> pauseRegs_;
    // The anchor's flags that change, and the snap whose lazy operation they are.
    uint32_t finalTaint_ = 0;
    int finalSrc_ = -1;

    // What a turn taken made: a read's value, or a pause and the CF it left.
    struct Made {
        bool pause;
        uint16_t port;
        uint8_t value;
        uint32_t eflags;
    };
    // Made for a turn cut short, not yet taken by the CPU.
    Made made_[kMaxEvents];  // a turn's events, at most kMaxEvents
    size_t madeCount_ = 0;
    uint32_t pauseFlags_[kMaxEvents];  // the flags each pause of the turn being taken left
    size_t madeTaken_ = 0;
    std::vector<Deferred> deferred_;
    std::vector<Deferred> pendingDeferred_;  // of the pause being made
    bool folding_ = false;
    bool outside_ = false;
    uint64_t taken_ = 0;
};

}  // namespace dosrun
