// The flasher's command line on fuzzed arguments, checked against a plain
// reading of the option table: the verdict, the help, and every field.
#include <cstring>

#include "flasher/options.h"
#include "fuzz/fuzz_support.h"
#include "platform/host/host.h"

namespace {

struct Verdict {
    int result = 1;  // 1 accepted, 0 rejected, 2 the help
    RunOptionsRecord options{};
};

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The table, read as it is written.
Verdict Reference(const std::vector<std::string>& args)
{
    Verdict v;
    RunOptionsRecord& o = v.options;
    o.bFlashSize = kFlash64K;
    auto reject = [&] {
        v.result = 0;
        return v;
    };
    if (args.size() < 2 || args[1].size() >= static_cast<size_t>(kNameBytes)) return reject();
    std::memcpy(o.szRomFile, args[1].c_str(), args[1].size() + 1);
    for (size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        if (i == 2 && (a.empty() || a[0] != '/')) {
            if (a.size() >= static_cast<size_t>(kNameBytes)) return reject();
            std::memcpy(o.szToolName, a.c_str(), a.size() + 1);
            continue;
        }
        char letter = a.size() > 1 ? Lower(a[1]) : 0;
        char qualifier = a.size() > 2 ? a[2] : 0;
        bool digit = qualifier >= '0' && qualifier <= '9';
        switch (letter) {
        case 'a':
            switch (Lower(qualifier)) {
            case 'd': o.bAutoload = kAutoloadDisable; break;
            case 'n': o.bAutoload = kAutoloadOn; break;
            case 'f': o.bAutoload = kAutoloadOff; break;
            case 'h': v.result = 2; return v;
            default: return reject();
            }
            break;
        case 'c':
        case 'h':
            o.bPowerMode = letter == 'c' ? kPowerColdBoot : kPowerShutdown;
            if (digit) o.bSeconds = static_cast<uint8_t>(qualifier - '0');
            break;
        case 'p': o.bPowerMode = kPowerStayInDos; break;
        case 'e': o.bEraseOnly = 1; break;
        case 'f':
            o.bFlashSize = qualifier == '2' ? kFlash128K : qualifier == '4' ? kFlashCodeC0 : qualifier == '8' ? kFlashCodeFF : kFlash64K;
            break;
        case 'i': o.bNoIdCheck = 1; break;
        case 'k': o.bSkipAcCheck = 1; break;
        case 'm': o.bSignatureLast = 1; break;
        case 'r': o.bReadBack = 1; break;
        case 's': o.bSpecialRom = 1; break;
        case 'u': o.bRunTool = 1; break;
        default: return reject();
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    std::vector<std::string> args = {"ZORNAVEX"};
    // An argument holds no zero byte: they part the arguments.
    while (!in.AtEnd() && args.size() < 13) args.push_back(in.UpToZero());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::unique_ptr<sim::Notebook> notebook = fuzz::BootNotebook(sim::Machine{});
    int result;
    try {
        result = ParseOptions(static_cast<int16_t>(args.size()), argv.data());
    } catch (const host::ProgramExit& e) {
        FUZZ_CHECK(e.status == 1, "the help ends with status 1");
        result = 2;
    }

    Verdict want = Reference(args);
    FUZZ_CHECK(result == want.result, "verdict " + std::to_string(result));
    if (result != 1) return 0;
    const RunOptionsRecord& got = RunOptions;
    const RunOptionsRecord& o = want.options;
    FUZZ_CHECK(std::strcmp(got.szRomFile, o.szRomFile) == 0, "ROM file name");
    FUZZ_CHECK(std::strcmp(got.szToolName, o.szToolName) == 0, "tool name");
    FUZZ_CHECK(got.bRunTool == o.bRunTool && got.bPowerMode == o.bPowerMode && got.bSpecialRom == o.bSpecialRom &&
                   got.bNoIdCheck == o.bNoIdCheck && got.bAutoload == o.bAutoload && got.bReadBack == o.bReadBack &&
                   got.bSeconds == o.bSeconds && got.bEraseOnly == o.bEraseOnly &&
                   got.bSignatureLast == o.bSignatureLast && got.bFlashSize == o.bFlashSize &&
                   got.bSkipAcCheck == o.bSkipAcCheck,
               "fields");
    return 0;
}
