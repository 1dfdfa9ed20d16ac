// The protocol of each main path in virtual time. Every path is a table,
// written from the description of the run (the order of the port commands,
// status markers and texts, and the waits between them), and the built
// program's trace must follow it row for row: the same events in the same
// order, each after the wait its row states, measured on the notebook's
// clock. One row: the wait before the event, and the event.
//
// The trace is read as a list of events (see View): the port writes; the
// reads of the data ports 0x60, 0x62 and 0x68; the texts; the cursor shape;
// the exit. Status polls are the handshakes' own and left out, with the
// count of a busy main EC's polls at (60, 13) (the controllers' suite checks
// it); so are the progress cells of row 11 and the byte counter at (57, 9),
// which the flash engine's suite checks. The bytes of a data or read phase on port 0x68 are
// one event with their count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <sstream>

#include "tests/e2e/run_support.h"

namespace {

using json = nlohmann::json;

// ---- the events of a trace --------------------------------------------------

struct Event {
    uint64_t startUs;
    uint64_t endUs;  // a phase's last byte
    std::string head;
    uint32_t count = 0;  // bytes of a phase on port 0x68; 0 for a single event

    std::string Text() const { return count ? head + " x" + std::to_string(count) : head; }
};

std::vector<Event> View(const std::vector<e2e::TraceLine>& trace)
{
    std::vector<Event> view;
    auto phase = [&](const std::string& head, uint64_t us, uint32_t n) {
        if (!view.empty() && view.back().count && view.back().head == head) {
            view.back().count += n;
            view.back().endUs = us;
        } else {
            view.push_back({us, us, head, n});
        }
    };
    for (const e2e::TraceLine& t : trace) {
        std::string rest = t.rest;
        uint32_t n = 1;
        size_t folded = rest.find(" *");
        if (t.kind == "in" && folded != std::string::npos) {
            n = static_cast<uint32_t>(std::stoul(rest.substr(folded + 2)));
            rest.resize(folded);
        }
        std::string port = rest.substr(0, 4);
        if (t.kind == "in") {
            if (port == "0068") {
                phase("in 0068", t.us, n);
            } else if (port == "0060" || port == "0062") {
                for (uint32_t i = 0; i < n; i++) view.push_back({t.us, t.us, "in " + port});
            }
        } else if (t.kind == "out" && port == "0068") {
            phase("out 0068", t.us, 1);
        } else if (t.kind == "text") {
            int col = 0, row = 0;
            std::sscanf(rest.c_str(), "%d %d", &col, &row);
            if ((row == 11 && col >= 4) || (col == 57 && row == 9) || (col == 60 && row == 13)) continue;
            view.push_back({t.us, t.us, "text " + rest});
        } else if (t.kind != "delay") {
            view.push_back({t.us, t.us, t.kind + " " + rest});
        }
    }
    return view;
}

// ---- the rows of a table -------------------------------------------------------

// The virtual time allowed between the end of one event and the next.
struct Wait {
    uint64_t minUs;
    uint64_t maxUs;
    std::string said;
};

std::string Ms(uint64_t us)
{
    std::ostringstream s;
    s << us / 1000 << "." << (us % 1000) / 100 << (us % 100) / 10 << us % 10 << " ms";
    return s.str();
}

// A wait of the program's own: at least that long, and no longer than the
// few port accesses around it (one microsecond each) add.
Wait After(uint32_t ms)
{
    return {ms * 1000ull, ms * 1000ull + 500 + ms * 2ull, "after " + std::to_string(ms) + " ms"};
}
// No wait of the program's own; a handshake may pause a millisecond or two
// for a controller that has not yet taken the last byte or answered.
const Wait kSoon = {0, 3000, "at once"};
// The controller first finishes work of its own (an erase), within the
// primitive's bound.
Wait Busy(uint32_t ms)
{
    return {0, ms * 1000ull, "once the controller is ready (" + std::to_string(ms) + " ms at most)"};
}

enum class Match {
    kExact,
    kPrefix,   // the event starts with the row's text (a screen row drawn from its template)
    kAnyPlace  // a text written at the console's cursor, wherever it stood: column and row not compared
};

struct Row {
    Wait wait;
    std::string event;
    Match match = Match::kExact;
};
using Rows = std::vector<Row>;

Rows operator+(Rows a, const Rows& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Hex2(unsigned v)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X", v & 0xFF);
    return s;
}

Row Out(Wait w, const char* port, unsigned value) { return {w, std::string("out ") + port + " " + Hex2(value)}; }
Row In(Wait w, const char* port) { return {w, std::string("in ") + port}; }
Row Phase(Wait w, const char* dir, uint32_t bytes)
{
    return {w, std::string(dir) + " 0068 x" + std::to_string(bytes)};
}
Row Text(Wait w, int col, int row, unsigned attr, const std::string& s)
{
    return {w, "text " + std::to_string(col) + " " + std::to_string(row) + " " + Hex2(attr) + " " + s};
}
// Yellow on blue: the colours of the status line from the information screen on.
const unsigned kOnBlue = 0x1E;
const unsigned kRedOnBlue = 0x1C;
const unsigned kOnBlack = 0x0E;
Row Marker(Wait w, const std::string& m, unsigned attr = kOnBlue) { return Text(w, 4, 13, attr, m + "   "); }
Row Status(Wait w, unsigned attr, const std::string& s) { return Text(w, 4, 13, attr, s); }

bool Matches(const Row& row, const std::string& event)
{
    switch (row.match) {
    case Match::kExact: return event == row.event;
    case Match::kPrefix: return event.compare(0, row.event.size(), row.event) == 0;
    case Match::kAnyPlace: {
        // "text COL ROW ATTR ...": drop the two numbers on both sides
        auto strip = [](const std::string& s) {
            size_t a = s.find(' '), b = s.find(' ', a + 1), c = s.find(' ', b + 1);
            return c == std::string::npos ? s : s.substr(0, a) + s.substr(c);
        };
        return strip(event) == strip(row.event);
    }
    }
    return false;
}

// ---- the phrases of the description, each a small table ----------------------

// The screen clear: rows 1 to 24, 80 blanks each, light grey on black.
Rows ClearScreen()
{
    Rows rows;
    for (int r = 1; r <= 24; r++) rows.push_back(Text(kSoon, 1, r, 0x07, std::string(80, ' ')));
    return rows;
}

// A main screen: its 14 rows in white on blue from (1, 1) (their characters
// are the screens suite's), then the banner in light cyan.
Rows MainScreen()
{
    Rows rows;
    for (int r = 1; r <= 14; r++) rows.push_back({kSoon, "text 1 " + std::to_string(r) + " 1F ", Match::kPrefix});
    rows.push_back(Text(kSoon, 4, 2, 0x1B, "Flash Utility for 2'nd EC QRX8587               Revision : 1.0C  2014/10/27"));
    return rows;
}

// The main EC's read command: 0x80, the address, one reply byte.
Rows ReadECByte(unsigned address)
{
    return {Out(kSoon, "0066", 0x80), Out(kSoon, "0062", address), In(kSoon, "0062")};
}

// A second-EC query and its text reply, ended by 0x24.
Rows Query(unsigned command, const std::string& reply)
{
    return {Out(kSoon, "006C", command), Phase(kSoon, "in", static_cast<uint32_t>(reply.size() + 1))};
}

// The interrupt controllers' masks as the default notebook boots, IRQ1 and
// IRQ12 open. A change is a read and a write back; only the write is an event.
const unsigned kMaskAtBoot = 0xB8;
const unsigned kSlaveAtBoot = 0x8F;

// What the notebook of a path reports and holds.
struct Bench {
    std::string project = "ZX40A";
    std::string version = "00.05";  // shown as 1.00.05
    std::vector<uint8_t> rom;
    bool b128K = false;
    bool bSpecialRom = false;
    bool bSpecialProject = false;
};

unsigned CheckSum(const std::vector<uint8_t>& rom)
{
    return std::accumulate(rom.begin(), rom.end(), 0u) & 0xFFFF;
}

// From the start to the queries of both ECs.
Rows Queried(const Bench& s)
{
    Rows rows = ClearScreen() + ReadECByte(0x10);  // the AC adapter
    rows.push_back({kSoon, "cursor 2B 0C"});      // hidden
    rows = rows + MainScreen();                    // the logo form
    if (s.bSpecialRom) {
        rows = rows + Rows{{kSoon, "outd 0CF8 8000F880"}, {kSoon, "outd 0CFC FFFF0000"},
                           {kSoon, "outd 0CF8 8000F884"}, {kSoon, "outw 0CFC 3321"}};
    }
    rows = rows + Rows{Out(kSoon, "0021", kMaskAtBoot | 0x02), Out(kSoon, "00A1", kSlaveAtBoot | 0x10)};
    return rows + Query(0x93, s.version) + Query(0x92, s.project) + ReadECByte(0xDE);
}

// On to the image's information shown (it passes its checks without a question).
Rows Shown(const Bench& s)
{
    return Queried(s) + MainScreen() +  // the information form
           Rows{
               Text(kSoon, 57, 4, kOnBlue, s.project),
               Text(kSoon, 57, 5, kOnBlue, "1." + s.version),
               Text(kSoon, 56, 6, kOnBlue, "1.00.06"),  // the image's version tag
               Text(kSoon, 16, 4, kOnBlue, "rom.bin"),
           };
}

// On to the image loaded in its banks, keyboard and mouse silenced.
Rows StartUp(const Bench& s)
{
    char sum[8];
    std::snprintf(sum, sizeof sum, "%04X", CheckSum(s.rom));
    Rows rows = Shown(s) + Rows{
        Marker(kSoon, "0"),
        Out(kSoon, "0021", kMaskAtBoot | 0x02),  // masked again: a question may have opened it
        Marker(kSoon, "1"),
    };
    if (!s.bSpecialProject) rows = rows + Rows{Out(kSoon, "0060", 0xF5), In(kSoon, "0060")};  // the keyboard
    rows.push_back(Marker(kSoon, "2"));
    if (!s.bSpecialProject) {
        rows = rows + Rows{Out(kSoon, "0064", 0xD4), Out(kSoon, "0060", 0xF5), In(kSoon, "0060")};  // the mouse
    }
    return rows + Rows{
        In(kSoon, "0060"),
        In(After(100), "0060"),
        Marker(kSoon, "3"),
        Out(kSoon, "0064", 0xAD),
        Text(kSoon, 16, 5, kOnBlue, sum),
        Marker(kSoon, "4"),
    };
}

// Markers 5, 6, 7 and 10 around the drain of the three data ports, then flash mode.
Rows IntoFlashMode()
{
    Rows rows = {Marker(kSoon, "5")};
    for (int pass = 0; pass < 10; pass++) {
        rows = rows + Rows{In(pass == 0 ? kSoon : After(1), "0060"), In(After(1), "0062"), Phase(After(1), "in", 1)};
    }
    return rows + Rows{
        Marker(After(1), "6"),
        Marker(kSoon, "7"),
        Marker(kSoon, "10"),
        Out(After(200), "006C", 0xDC),
        Marker(kSoon, "11"),
    };
}

Rows EraseCommand(Wait w, unsigned unit)
{
    return {Out(w, "006C", 0x01), Out(kSoon, "006C", 0xD8), Out(kSoon, "006C", unit), Out(kSoon, "006C", 0x00),
            Out(kSoon, "006C", 0x00)};
}

// The block erase clears one 64 KiB unit: in 128 KiB mode both units are
// erased, unit 1 once unit 0's erase is done (the README's mend).
Rows EraseUnits(const Bench& s, unsigned attr)
{
    Rows rows = EraseCommand(kSoon, 0);
    if (s.b128K) rows = rows + EraseCommand(Busy(1000), 1);
    return rows + Rows{Status(kSoon, attr, std::string(20, ' '))};
}

Rows Erase(const Bench& s)
{
    return Rows{
               Marker(After(200), "12"),
               Text(kSoon, 17, 7, kOnBlue, "*"),
               Status(kSoon, kOnBlue, "Waitting Erase..... "),
               Marker(kSoon, "13"),
           } +
           EraseUnits(s, kOnBlue);
}

const std::string kProgressRow = "\u2551 \u2502" + [] {
    std::string s;
    for (int i = 0; i < 74; i++) s += "\u2591";
    return s;
}() + "\u2502 \u2551";

// One program-and-verify attempt, 1000 ms after the marker or the retry's message before it.
Rows Attempt(const Bench& s, bool bVerifies)
{
    Rows rows = {
        Text(After(1000), 1, 11, 0x1F, kProgressRow),
        Status(kSoon, kRedOnBlue, "Program....  "),
        Out(kSoon, "006C", 0x02), Out(kSoon, "006C", 0x02), Out(kSoon, "006C", 0x00), Out(kSoon, "006C", 0x00),
        Out(kSoon, "006C", 0x00), Phase(kSoon, "out", 65536),
    };
    if (s.b128K) {
        rows = rows + Rows{Out(kSoon, "006C", 0x02), Out(kSoon, "006C", 0x02), Out(kSoon, "006C", 0x01),
                           Out(kSoon, "006C", 0x00), Out(kSoon, "006C", 0x00), Phase(kSoon, "out", 65536)};
    }
    rows = rows + Rows{Status(kSoon, kRedOnBlue, "Verify....   "), Out(kSoon, "006C", 0x03), Out(kSoon, "006C", 0x00),
                       Phase(kSoon, "in", 65536)};
    if (s.b128K) rows = rows + Rows{Out(kSoon, "006C", 0x03), Out(kSoon, "006C", 0x01), Phase(kSoon, "in", 65536)};
    return rows + Rows{Text(kSoon, 17, 9, bVerifies ? kOnBlue : kRedOnBlue, "*")};
}

// Erase, then attempts: `failures` failed ones (each erased after) and, when
// `bLastVerifies`, one that verifies.
Rows Program(const Bench& s, int failures, bool bLastVerifies)
{
    Rows rows = Erase(s) + Rows{Marker(kSoon, "14"), Text(kSoon, 17, 8, kOnBlue, "*")};
    for (int i = 0; i < failures; i++) {
        rows = rows + Attempt(s, false) + Rows{Marker(kSoon, "15", kRedOnBlue)} + EraseUnits(s, kRedOnBlue) +
               Rows{Status(kSoon, kRedOnBlue, "ReFlash....")};
    }
    if (bLastVerifies) rows = rows + Attempt(s, true);
    return rows;
}

// Out of flash mode; 100 ms later the keyboard interface back on.
Rows LeaveFlashMode(Wait w)
{
    return {Out(w, "006C", 0xFE), Out(After(100), "0064", 0xAE)};
}

enum PowerMode { kShutdown = 0, kColdBoot = 1, kStayInDos = 2 };

// The power line, the countdown of `seconds` and the power requests.
Rows PowerStage(PowerMode mode, int seconds)
{
    static const char* const lines[] = {"System will auto shutdown......", "System will auto cold boot......",
                                        "Please Turn Off Your System by yourslef!"};
    Rows rows = {Text(kSoon, 1, 15, kOnBlack, lines[mode])};
    if (mode == kStayInDos) return rows;
    for (int n = seconds; n > 0; n--) {
        rows.push_back(Text(n == seconds ? kSoon : After(1000), 1, 16, kOnBlack,
                            "Down count to shutdown,  Waitting (" + std::to_string(n) + ") second(s) ....."));
    }
    if (mode == kColdBoot) {
        rows = rows + Rows{Out(After(1000), "0066", 0x97), Out(kSoon, "0062", 0x00), Out(kSoon, "0062", 0x03),
                           Out(kSoon, "0066", 0x95)};
    } else {
        rows.push_back(Out(After(1000), "0066", 0x95));
    }
    return rows + Rows{
        Text(After(1000), 1, 16, kOnBlack, "In current system, Please kindly Waitting for 3 seconds to shutdown"),
        Status(kSoon, kOnBlack, "shutdown           "),
    };
}

// The keyboard scanning again, IRQ1 open, the normal cursor; the exit status.
Rows FinalCleanup(int status)
{
    return {Out(kSoon, "0060", 0xF4), In(kSoon, "0060"), Out(kSoon, "0021", kMaskAtBoot), {kSoon, "cursor 0B 0C"},
            {kSoon, "exit " + std::to_string(status)}};
}

// ---- the paths ------------------------------------------------------------------

struct Path {
    const char* name;
    std::vector<std::string> args;
    json machine;
    e2e::RomLayout rom;
    std::function<void(Bench&)> setup;
    std::function<Rows(const Bench&)> expected;
    // A path that ends in a flash error is held up to its error text; what
    // its power stage does after that is not part of its table.
    int status;
    bool bWhole = true;
    std::function<void(const e2e::Scratch&)> prepare = nullptr;
    const char* comspec = nullptr;  // the command interpreter of /u, when the path names one
};

const char kReadDone[] = "Reading finish now ..... Will be Save to file(\"ECRom.bin\")";

std::vector<Path> Paths()
{
    e2e::RomLayout rom128;
    rom128.size = 131072;
    e2e::RomLayout special;
    special.prj = "K271Q";
    auto none = [](Bench&) {};
    return {
        {"Flash64KShutsDownAfterFive", {"rom.bin"}, json::object(), {}, none,
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kShutdown, 5) + FinalCleanup(0);
         },
         0},
        {"Flash128KShutsDownAfterTwo", {"rom.bin", "/f2", "/h2"}, json::object(), rom128,
         [](Bench& s) { s.b128K = true; },
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kShutdown, 2) + FinalCleanup(0);
         },
         0},
        {"FlashColdBootsAfterThree", {"rom.bin", "/c3"}, json::object(), {}, none,
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kColdBoot, 3) + FinalCleanup(0);
         },
         0},
        {"FlashColdBootsAfterTheDefaultFive", {"rom.bin", "/c0"}, json::object(), {}, none,
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kColdBoot, 5) + FinalCleanup(0);
         },
         0},
        {"EraseOnlyStaysAtThePrompt", {"rom.bin", "/e", "/p"}, json::object(), {}, none,
         [](const Bench& s) {
             // Out of flash mode once the erase is done.
             return StartUp(s) + IntoFlashMode() + Erase(s) + LeaveFlashMode(Busy(1000)) +
                    Rows{Status(kSoon, kOnBlue, "Erase Completely !")} + PowerStage(kStayInDos, 0) + FinalCleanup(0);
         },
         0},
        {"ReadBackShutsDownAfterFive", {"rom.bin", "/r"}, json::object(), {}, none,
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() +
                    Rows{Status(After(200), kRedOnBlue, "Reading ROM....   "), Out(kSoon, "006C", 0x03),
                         Out(kSoon, "006C", 0x00), Phase(kSoon, "in", 65536), Status(kSoon, kOnBlue, kReadDone)} +
                    LeaveFlashMode(kSoon) + PowerStage(kShutdown, 5) + FinalCleanup(0);
         },
         0},
        {"ReadBackNotSavedKeepsThePowerLineYellowOnBlack", {"rom.bin", "/r", "/p"}, json::object(), {}, none,
         [](const Bench& s) {
             char failed[64];
             std::snprintf(failed, sizeof failed, "%-58s", "Can not save file ECRom.bin !");
             return StartUp(s) + IntoFlashMode() +
                    Rows{Status(After(200), kRedOnBlue, "Reading ROM....   "), Out(kSoon, "006C", 0x03),
                         Out(kSoon, "006C", 0x00), Phase(kSoon, "in", 65536), Status(kSoon, kOnBlue, kReadDone),
                         Status(kSoon, kRedOnBlue, failed)} +
                    LeaveFlashMode(kSoon) + PowerStage(kStayInDos, 0) + FinalCleanup(7);
         },
         7, true, [](const e2e::Scratch& dir) { mkdir(dir.PathOf("ECRom.bin").c_str(), 0755); }},
        {"ElevenFailedAttempts", {"rom.bin", "/p"}, json{{"faults", {{"bad_attempts", 11}}}}, {}, none,
         [](const Bench& s) {
             // The last failed attempt's erase and message, 1000 ms, then out of flash mode.
             return StartUp(s) + IntoFlashMode() + Program(s, 11, false) + LeaveFlashMode(After(1000)) +
                    Rows{Status(kSoon, kRedOnBlue, "Flash Error !")};
         },
         6, false},
        {"TenFailedAttemptsThenOneThatVerifies", {"rom.bin", "/p"}, json{{"faults", {{"bad_attempts", 10}}}}, {},
         none,
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 10, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kStayInDos, 0) + FinalCleanup(0);
         },
         0},
        // No memory, for the scan or for the banks: the message, and nothing sent to the keyboard controller.
        {"NoMemoryForTheTagScan", {"rom.bin", "/p"}, json{{"faults", {{"heap_limit", 60000}}}}, {}, none,
         [](const Bench& s) {
             return Queried(s) + Rows{Status(kSoon, kRedOnBlue, "Not enough memory for the ROM image !")} +
                    FinalCleanup(5);
         },
         5},
        {"NoMemoryForTheBanks", {"rom.bin", "/p"}, json{{"faults", {{"heap_limit", 100000}}}}, {}, none,
         [](const Bench& s) {
             return Shown(s) + Rows{Marker(kSoon, "0"), Status(kSoon, kRedOnBlue, "Not enough memory for the ROM image !")} +
                    FinalCleanup(5);
         },
         5},
        // /u with a command interpreter that cannot be started: nothing flashed.
        {"ToolNotRunFlashesNothing", {"rom.bin", "/u", "/p"}, json::object(), {}, none,
         [](const Bench& s) {
             return StartUp(s) + Rows{{kSoon, "run QUIVAL21.EXE"},
                                      Status(kSoon, kRedOnBlue, "Can not run the external tool !"),
                                      Out(kSoon, "0064", 0xAE)} +
                    FinalCleanup(8);
         },
         8, true, nullptr, "/nonexistent/command.com"},
        {"SpecialRomOpensTheDecodeWindowFirst", {"rom.bin", "/s", "/p"}, json::object(), {},
         [](Bench& s) { s.bSpecialRom = true; },
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kStayInDos, 0) + FinalCleanup(0);
         },
         0},
        {"SpecialProjectLeavesKeyboardAndMouseOn", {"rom.bin", "/p"}, json{{"project", "K271Q"}}, special,
         [](Bench& s) {
             s.project = "K271Q";
             s.bSpecialProject = true;
         },
         [](const Bench& s) {
             return StartUp(s) + IntoFlashMode() + Program(s, 0, true) + LeaveFlashMode(kSoon) +
                    Rows{Status(kSoon, kOnBlue, "Flash Completely !")} + PowerStage(kStayInDos, 0) + FinalCleanup(0);
         },
         0},
    };
}

// The table against the run: the events in order, each after its wait.
void ExpectFollows(const Rows& rows, const std::vector<Event>& view, bool bWhole)
{
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        if (i >= view.size()) {
            ADD_FAILURE() << "row " << i + 1 << ": the run ended before " << row.event;
            return;
        }
        const Event& e = view[i];
        if (!Matches(row, e.Text())) {
            std::ostringstream context;
            for (size_t j = i >= 3 ? i - 3 : 0; j < std::min(view.size(), i + 4); j++) {
                context << (j == i ? "  > " : "    ") << view[j].startUs << " " << view[j].Text() << "\n";
            }
            ADD_FAILURE() << "row " << i + 1 << ": expected " << row.event << "\nthe run:\n" << context.str();
            return;
        }
        uint64_t since = i == 0 ? 0 : view[i - 1].endUs;
        uint64_t waited = e.startUs - since;
        EXPECT_TRUE(waited >= row.wait.minUs && waited <= row.wait.maxUs)
            << "row " << i + 1 << " (" << row.event << "): expected " << row.wait.said << ", came after "
            << Ms(waited);
    }
    if (bWhole && view.size() > rows.size()) {
        ADD_FAILURE() << "the run goes on after the table's last row: " << view[rows.size()].Text();
    }
}

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class Protocol : public ::testing::TestWithParam<Path> {};

TEST_P(Protocol, FollowsItsTableInVirtualTime)
{
    const Path& path = GetParam();
    e2e::Scratch dir;
    Bench setup;
    setup.rom = e2e::MakeRom(path.rom);
    path.setup(setup);
    dir.Write("rom.bin", setup.rom);
    if (path.prepare) path.prepare(dir);
    json machine = {{"trace", "run.trace"}};
    machine.update(path.machine);
    if (path.comspec) setenv("COMSPEC", path.comspec, 1);
    e2e::RunResult run = e2e::RunProgram(dir, ZORNAVEX_BIN, path.args, machine);
    if (path.comspec) unsetenv("COMSPEC");
    ASSERT_EQ(run.status, path.status) << run.err;
    ExpectFollows(path.expected(setup), View(run.trace), path.bWhole);
}

INSTANTIATE_TEST_SUITE_P(Zornavex, Protocol, ::testing::ValuesIn(Paths()),
                         [](const auto& info) { return std::string(info.param.name); });

// TALMOR: the interrupt masked, a second's settle, four reads that empty the
// main EC's output buffer (each of up to 3,000 waits of 1 ms, all taken on a
// main EC with nothing to offer), the two queries and their lines; a second
// EC that does not answer ends the reply at the first read that runs out.
TEST(ProtocolOfTalmor, FollowsItsTableInVirtualTime)
{
    Rows settled = {
        Out(kSoon, "0021", kMaskAtBoot | 0x02),
        In(After(1000 + 3000), "0062"),
        In(After(3000), "0062"),
        In(After(3000), "0062"),
        In(After(3000), "0062"),
        Out(kSoon, "006C", 0x92),
    };
    const struct {
        const char* name;
        json machine;
        Rows rows;
        int status;
    } paths[] = {
        {"both answers", json::object(),
         settled + Rows{
                       Phase(kSoon, "in", 6),  // ZX40A and the 0x24
                       {kSoon, "text 1 1 07 Project:ZX40A\u266A\u25D9", Match::kAnyPlace},
                       Out(kSoon, "006C", 0x93),
                       Phase(kSoon, "in", 6),  // 00.05 and the 0x24
                       {kSoon, "text 1 1 07 EC Version: 1.00.05", Match::kAnyPlace},
                       Out(kSoon, "0021", kMaskAtBoot),
                       {kSoon, "exit 0"},
                   },
         0},
        {"a second EC that does not answer", json{{"faults", {{"second_ec_silent", true}}}},
         settled + Rows{
                       Phase(After(3000), "in", 1),  // the first reply byte's wait runs out
                       {kSoon, "text 1 1 07 The 2'nd EC does not answer !\u266A\u25D9", Match::kAnyPlace},
                       Out(kSoon, "0021", kMaskAtBoot),
                       {kSoon, "exit 6"},
                   },
         6},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        e2e::Scratch dir;
        json machine = {{"trace", "run.trace"}};
        machine.update(path.machine);
        e2e::RunResult run = e2e::RunProgram(dir, TALMOR_BIN, {}, machine);
        EXPECT_EQ(run.status, path.status) << run.err;
        ExpectFollows(path.rows, View(run.trace), true);
    }
}

}  // namespace
