// What the notebook's BIOS and DOS do for a program, on the simulated
// notebook they hold: the port accesses with the keyboard handler before
// each and the stop signal's check, the pauses (INT 15h AH=86h), the keys (INT 16h AH=0
// and 1), the cursor (INT 10h AH=1, 2 and 3), the time of day (INT 21h
// AH=2Ch), standard output at the cursor, and starting an external tool
// through the command interpreter (INT 21h AH=4Bh). The host backend binds
// the platform services onto one of these; dosrun's services answer from it.
// What lies outside the notebook (a live view of its screen, the host's
// standard output) hears through an Outside, which the run harness supplies.
#pragma once

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/notebook.h"

namespace sim {

// Thrown at the next service after a stop signal (SIGINT, SIGTERM, SIGHUP)
// was noted: the run ends with 128 + signal and the notebook is saved as it
// stands.
struct Interrupted {
    int signal;
};

// What the BIOS tells the world outside the notebook. Every call may do
// nothing, as this base does: a test's notebook is seen by no one.
class Outside {
public:
    virtual ~Outside() = default;
    // The screen may have changed: a live view draws it. force: drawn even
    // within the view's pace; start: a view that has not started starts now
    // (the first console write), where otherwise it stays unstarted, so that
    // a program that only prints lines prints them plainly.
    virtual void Show(bool force, bool start)
    {
        (void)force;
        (void)start;
    }
    // An external tool is about to run on the host's terminal.
    virtual void ToolStarting() {}
    // The program's standard output, its bytes as written (LF line ends),
    // after the notebook's screen showed them.
    virtual void StdOut(const char* pb, size_t length)
    {
        (void)pb;
        (void)length;
    }
};

class Bios {
public:
    // The notebook booted from machine with its flash (see Notebook).
    // outside: nullptr for one that hears nothing; it outlives the Bios.
    Bios(const Machine& machine, std::vector<uint8_t> flash, Outside* outside = nullptr);
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;
    // Closes what the program left open (see files).
    ~Bios();

    // Held in place, so that a service reaches the devices at a fixed
    // offset from the Bios, with no pointer between.
    Notebook notebook;

    // ---- DOS's file handles ----------------------------------------------------
    // The program's open files, as DOS keeps them for a program; the host
    // backend's file services open and close them on the host's files.
    struct OpenFile {
        std::FILE* f = nullptr;
        bool failed = false;      // a write fell short
        bool readFailed = false;  // a read or a rewind failed
        std::string temp;         // a file saved whole: where it is written
        std::string target;       // and the file it is to replace
    };
    static constexpr int kMaxFiles = 16;
    std::array<OpenFile, kMaxFiles> files;
    // Closes every file the program left open, as DOS does at its exit; a
    // whole save not finished leaves nothing behind.
    void CloseFiles();

    // ---- the stop signal ----------------------------------------------------
    // Notes a stop signal; the first one noted stays. Safe in a signal handler.
    void NoteSignal(int signal) noexcept
    {
        if (stop_ == 0) stop_ = signal;
    }
    // The signal noted, or 0.
    int StopSignal() const { return stop_; }
    // A safe point: throws Interrupted when a stop signal was noted. The flag
    // is read in place; only a signal that came goes to the call that throws.
    void CheckStop()
    {
        if (stop_ != 0) Stop();
    }

    // ---- ports: the keyboard handler runs first, after the stop check --------
    uint8_t In(uint16_t port)
    {
        CheckStop();
        return notebook.In(port);
    }
    void Out(uint16_t port, uint8_t value)
    {
        CheckStop();
        notebook.Out(port, value);
    }
    void OutW(uint16_t port, uint16_t value)
    {
        CheckStop();
        notebook.OutW(port, value);
    }
    void OutD(uint16_t port, uint32_t value)
    {
        CheckStop();
        notebook.OutD(port, value);
    }
    // Up to `reads` reads of a port that answer `value`, at once (see
    // Notebook::InSame); how many were made. No stop check: it stands for
    // reads already begun, and never runs past the clock's next check.
    uint32_t InSame(uint16_t port, uint8_t value, uint32_t reads, uint64_t beforeUs = UINT64_MAX)
    {
        return notebook.InSame(port, value, reads, beforeUs);
    }

    // ---- pauses ---------------------------------------------------------------
    // A pause of ms milliseconds; every wait may be a long one, so a frame of
    // the live view held back for its pace is drawn after it.
    void Pause(uint16_t ms);
    // INT 15h AH=86h: a wait of us microseconds in whole milliseconds, at
    // least as long as asked, in pauses of at most 65,535 ms.
    void WaitUs(uint32_t us);

    // ---- keyboard: INT 16h ----------------------------------------------------
    // A key's scan code (AH) and the character it types (AL; letters in lower
    // case, 0 for a key that types none).
    struct Key {
        uint8_t scan;
        uint8_t character;
    };
    // AH=0: waits for a key (see Notebook::ReadKey; throws Hang where the
    // real notebook would wait for ever).
    Key ReadKey();
    // AH=1: the key waiting in the BIOS buffer, left there; none when it is empty.
    std::optional<Key> PeekKey();
    bool KeyWaiting() { return notebook.PeekKey() >= 0; }
    // The character a key with this scan code types, as above.
    static uint8_t CharacterOf(uint8_t scan);

    // ---- cursor: INT 10h ------------------------------------------------------
    // AH=1: CH=start, CL=end; bit 5 of start hides the cursor.
    void SetCursorShape(uint8_t start, uint8_t end) { notebook.SetCursorShape(start, end); }
    std::array<uint8_t, 2> CursorShape() const { return notebook.CursorShape(); }
    // AH=2 and 3 on page 0: the cursor's place, counted from 1 as the
    // screen counts; a place off the screen leaves the cursor where it is.
    void PlaceCursor(int col, int row) { notebook.screen.SetCursor(col, row); }
    int CursorCol() const { return notebook.screen.Col(); }
    int CursorRow() const { return notebook.screen.Row(); }
    // The screen changed behind the console's back (a program writing the
    // text buffer): a live view draws it, starting if it has not.
    void ScreenChanged() { outside_->Show(false, true); }

    // ---- clock ------------------------------------------------------------------
    // Calendar time in whole seconds.
    int32_t ClockSeconds() const { return notebook.clock.Seconds(); }
    // INT 21h AH=2Ch: CX (CH hour, CL minute) and DX (DH second, DL
    // hundredths) on the notebook's clock. A folded poll asks on every turn,
    // mostly within the same hundredth: the last answer then holds.
    std::pair<uint16_t, uint16_t> TimeOfDay();
    // The notebook time before which TimeOfDay() answers as it does now:
    // the next hundredth, or sooner the next change of the seconds clock.
    uint64_t TimeOfDaySameUntilUs() const
    {
        uint64_t nextHundredth = (notebook.clock.NowUs() / 10000 + 1) * 10000;
        return std::min(nextHundredth, notebook.clock.SecondsSameUntilUs());
    }

    // ---- DOS ---------------------------------------------------------------------
    // Standard output: shown at the cursor in text mode (a CR before each
    // bare LF), traced, then handed outside as written.
    void StdWrite(const char* pb, size_t length);
    // Runs command through the command interpreter ($COMSPEC, else /bin/sh)
    // and waits for it: true when the interpreter was executed, whatever the
    // tool's own result; false when it was not, or the name is longer than
    // a DOS command tail carries.
    bool RunTool(const char* command);

private:
    [[noreturn]] void Stop() const;

    volatile sig_atomic_t stop_ = 0;
    Outside* outside_;
    // The last time of day answered, and the clock it was answered at.
    int32_t lastSeconds_ = 0;
    uint64_t lastTicks_ = UINT64_MAX;
    std::pair<uint16_t, uint16_t> lastTime_{};
};

}  // namespace sim
