// The flasher's command line on fuzzed arguments, checked one argument at a
// time for what the option table promises: every documented option is taken
// and sets what the table says, anything else is refused, a later option
// overrides an earlier one; the names fit their fields or refuse the line.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flasher/options.h"
#include "fuzz/fuzz_support.h"
#include "platform/host/host.h"

namespace {

// What a documented option sets in the run options.
struct Effect {
    uint8_t RunOptionsRecord::*pbField;
    uint8_t bValue;
};

// The options as the help documents them, by the letters that follow the
// option's first character (which is never looked at), in either case.
struct Documented {
    std::string spelling;
    bool help;
    std::vector<Effect> effects;
};

const std::vector<Documented>& Table()
{
    static const std::vector<Documented> table = [] {
        using R = RunOptionsRecord;
        std::vector<Documented> t = {
            {"ad", false, {{&R::bAutoload, kAutoloadDisable}}},
            {"an", false, {{&R::bAutoload, kAutoloadOn}}},
            {"af", false, {{&R::bAutoload, kAutoloadOff}}},
            {"ah", true, {}},
            {"c", false, {{&R::bPowerMode, kPowerColdBoot}}},
            {"h", false, {{&R::bPowerMode, kPowerShutdown}}},
            {"p", false, {{&R::bPowerMode, kPowerStayInDos}}},
            {"e", false, {{&R::bEraseOnly, 1}}},
            {"f", false, {{&R::bFlashSize, kFlash64K}}},
            {"f2", false, {{&R::bFlashSize, kFlash128K}}},
            {"f4", false, {{&R::bFlashSize, kFlashCodeC0}}},
            {"f8", false, {{&R::bFlashSize, kFlashCodeFF}}},
            {"i", false, {{&R::bNoIdCheck, 1}}},
            {"k", false, {{&R::bSkipAcCheck, 1}}},
            {"m", false, {{&R::bSignatureLast, 1}}},
            {"r", false, {{&R::bReadBack, 1}}},
            {"s", false, {{&R::bSpecialRom, 1}}},
            {"u", false, {{&R::bRunTool, 1}}},
        };
        for (uint8_t d = 0; d <= 9; d++) {
            const char digit = static_cast<char>('0' + d);
            t.push_back({std::string("c") + digit, false, {{&R::bPowerMode, kPowerColdBoot}, {&R::bSeconds, d}}});
            t.push_back({std::string("h") + digit, false, {{&R::bPowerMode, kPowerShutdown}, {&R::bSeconds, d}}});
        }
        return t;
    }();
    return table;
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The documented option the argument spells: the longest whose letters it
// starts with after its first character (what follows is not looked at).
const Documented* Spelled(const std::string& arg)
{
    const Documented* best = nullptr;
    for (const Documented& d : Table()) {
        if (arg.size() < 1 + d.spelling.size()) continue;
        bool starts = true;
        for (size_t i = 0; i < d.spelling.size(); i++) starts = starts && Lower(arg[1 + i]) == d.spelling[i];
        if (starts && (best == nullptr || d.spelling.size() > best->spelling.size())) best = &d;
    }
    return best;
}

enum Verdict { kRefused, kAccepted, kHelp };

struct Outcome {
    Verdict verdict;
    RunOptionsRecord options;
};

// Parses words (the program's name first) as a fresh program start does.
Outcome Parse(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ResetRunOptions();
    Outcome o{kRefused, {}};
    try {
        o.verdict = ParseOptions(static_cast<int16_t>(words.size()), argv.data()) == 1 ? kAccepted : kRefused;
    } catch (const host::ProgramExit& e) {
        FUZZ_CHECK(e.status == 1, "the help ends with status 1, not " + std::to_string(e.status));
        o.verdict = kHelp;
    }
    o.options = RunOptions;
    return o;
}

// The names as texts (what follows their end is never read), every other byte as it is.
bool SameOptions(RunOptionsRecord a, RunOptionsRecord b)
{
    for (RunOptionsRecord* r : {&a, &b}) {
        for (char* sz : {r->szRomFile, r->szToolName}) {
            size_t n = strnlen(sz, kNameBytes);
            std::memset(sz + n, 0, kNameBytes - n);
        }
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Fits(const std::string& name)
{
    return name.size() < static_cast<size_t>(kNameBytes);
}

std::string Shown(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + (w.size() > 20 ? w.substr(0, 17) + "..." : w);
    return s;
}

// The command line one argument longer than the one before, against what
// the one before gave.
void CheckStep(const Outcome& before, const Outcome& now, const std::vector<std::string>& words)
{
    const std::string& arg = words.back();
    const size_t at = words.size() - 1;  // 1: the ROM file; 2: the tool or an option; then options
    const std::string line = Shown(words);
    if (at > 1 && before.verdict != kAccepted) {
        FUZZ_CHECK(now.verdict == before.verdict, "nothing after a refused argument or the help counts: " + line);
        return;
    }
    RunOptionsRecord want = before.options;
    if (at == 1 || (at == 2 && (arg.empty() || arg[0] != '/'))) {
        if (!Fits(arg)) {
            FUZZ_CHECK(now.verdict == kRefused, "a name of 128 characters or more refuses the line: " + line);
            return;
        }
        char* szField = at == 1 ? want.szRomFile : want.szToolName;
        std::memcpy(szField, arg.c_str(), arg.size() + 1);
    } else {
        const Documented* option = Spelled(arg);
        if (option == nullptr) {
            FUZZ_CHECK(now.verdict == kRefused, "what is no documented option is refused: " + line);
            return;
        }
        if (option->help) {
            FUZZ_CHECK(now.verdict == kHelp, "the help option shows the help: " + line);
            return;
        }
        // Each field the option sets takes its value, whatever came before.
        for (const Effect& e : option->effects) want.*e.pbField = e.bValue;
    }
    FUZZ_CHECK(now.verdict == kAccepted, "a documented option or a name that fits is taken: " + line);
    FUZZ_CHECK(SameOptions(now.options, want), "the option sets what the table says and nothing else: " + line);
}

// Every shorter command line of words, the shortest first, step by step.
void CheckLine(const std::vector<std::string>& words)
{
    Outcome before = Parse({words[0]});
    FUZZ_CHECK(before.verdict == kRefused, "a command line without a ROM file is refused");
    // The defaults the first step builds on.
    ResetRunOptions();
    before.options = RunOptions;
    for (size_t n = 2; n <= words.size(); n++) {
        std::vector<std::string> line(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
        Outcome now = Parse(line);
        CheckStep(before, now, line);
        before = now;
    }
}

// Each documented option in the forms the help allows, whatever the fuzzer finds.
void CheckEveryDocumentedOption()
{
    for (const Documented& d : Table()) {
        std::string upper;
        for (char c : d.spelling) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        CheckLine({"ZORNAVEX", "rom.bin", "/" + d.spelling});
        CheckLine({"ZORNAVEX", "rom.bin", "tool.exe", "-" + upper + "x"});
        CheckLine({"ZORNAVEX", "rom.bin", "/u", "/c5", "/f2", "/ad", "x" + d.spelling});
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto bios = fuzz::BootNotebook(sim::Machine{});
    CheckEveryDocumentedOption();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto bios = fuzz::BootNotebook(sim::Machine{});
    fuzz::Input in(data, size);
    std::vector<std::string> words = {"ZORNAVEX"};
    // An argument holds no zero byte: they part the arguments.
    while (!in.AtEnd() && words.size() < 13) words.push_back(in.UpToZero());
    CheckLine(words);
    return 0;
}
