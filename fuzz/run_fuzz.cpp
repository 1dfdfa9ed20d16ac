// A whole flasher run on a fuzzed machine file, command line and ROM image,
// booted and saved as the program is. A run that reports success (exit
// status 0 with the power line of a finished run) must have done the work:
// the flash holds the image, or is erased, or ECRom.bin holds the flash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "flasher/driver.h"
#include "flasher/options.h"
#include "fuzz/fuzz_support.h"
#include "image/rom.h"
#include "rig/rig.h"
#include "sim/notebook.h"

int ProgramMain(int iArgc, char** ppszArgv);

namespace {

// The fuzzed machine file read as JSON here, where coverage reaches, so
// that the fuzzer learns the syntax the notebook reads: with the unordered
// JSON type, whose code is this file's alone. The ordered type's, which the
// notebook reads and saves machine files with, is built with the harness
// (fuzz_support, sim/): one copy of each template is linked, and with this
// file's coverage and checks in it every boot and save of the notebook
// would pay for them.
void ReadForCoverage(const std::string& text)
{
    (void)nlohmann::json::parse(text, nullptr, false);
}

std::vector<std::string> Arguments(const std::string& text)
{
    std::vector<std::string> args = {"zornavex", "rom.bin"};
    size_t start = 0;
    while (start <= text.size() && args.size() < 10) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::ScratchDir();
    // Every input may flash a whole image: the second EC paced four times
    // faster keeps each of its waits polling, at a quarter of the reads.
    sim::SecondEc::SetPaceDivisor(4);
    // The external tool must not run anything: the interpreter is one that does nothing.
    setenv("COMSPEC", "/bin/true", 1);
    setenv("NOTEBOOK", fuzz::InScratch("notebook.json").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    std::string fuzzed = in.UpToZero();
    ReadForCoverage(fuzzed);
    fuzz::RunMachine machine = fuzz::MakeRunMachine(fuzzed);
    std::vector<std::string> args = Arguments(in.UpToZero());
    uint8_t bFlash = in.Byte();
    std::vector<uint8_t> rom = fuzz::GrowRom(in);

    // The machine file and the image are written whole below; the others must not be there unless made.
    for (const char* name : {"notebook.flash", "ECRom.bin"}) std::remove(fuzz::InScratch(name).c_str());
    fuzz::WriteBytes(fuzz::InScratch("notebook.json"), std::vector<uint8_t>(machine.text.begin(), machine.text.end()));
    fuzz::WriteBytes(fuzz::InScratch("rom.bin"), rom);
    uint32_t flashSize = machine.flashSize;
    // An old image in the flash, or none.
    if (bFlash & 1) fuzz::WriteOldImage(fuzz::InScratch("notebook.flash"), flashSize, bFlash);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool bReported = false;
    RunOptionsRecord options{};
    // The read-back writes ECRom.bin where the program runs.
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(here >= 0 && chdir(fuzz::ScratchDir().c_str()) == 0, "into the scratch folder");
    int status = rig::RunOnNotebook(
        "zornavex", [&](sim::Bios&) { return ProgramMain(static_cast<int>(args.size()), argv.data()); },
        [&](sim::Notebook& nb, int s) {
            std::string powerLine = nb.screen.RowBytes(15);
            bReported = s == 0 && (StartsWith(powerLine, "System will auto") ||
                                   StartsWith(powerLine, "Please Turn Off Your System"));
            options = RunOptions;
            // What a run cut short left held; one that returns frees it itself.
            ResetImage();
        });
    FUZZ_CHECK(fchdir(here) == 0, "back from the scratch folder");
    close(here);
    static const std::set<int> kStatuses = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 74, 75, 78, 124};
    FUZZ_CHECK(kStatuses.count(status) == 1, std::to_string(status));

    // Nothing of a save is left beside the files, but the flash file's lock file, left in place.
    for (const auto& e : std::filesystem::directory_iterator(fuzz::ScratchDir())) {
        std::string name = e.path().filename().string();
        FUZZ_CHECK(name == "notebook.json" || name == "notebook.flash" || name == "ECRom.bin" || name == "rom.bin" ||
                       name == ".notebook.flash.notebook-lock",
                   name);
    }
    if (!bReported) return 0;
    FUZZ_CHECK(status == 0, "a finished run saved");

    std::vector<uint8_t> flash;
    FUZZ_CHECK(fuzz::ReadBytes(fuzz::InScratch("notebook.flash"), &flash), "the flash is saved");
    FUZZ_CHECK(flash.size() == flashSize, std::to_string(flash.size()));
    bool b128K = options.bFlashSize == kFlash128K;
    if (options.bReadBack) {
        std::vector<uint8_t> backup;
        FUZZ_CHECK(fuzz::ReadBytes(fuzz::InScratch("ECRom.bin"), &backup), "a reported read-back is saved");
        FUZZ_CHECK(backup == std::vector<uint8_t>(flash.begin(), flash.begin() + 65536), "ECRom.bin is the flash");
        return 0;
    }
    if (options.bEraseOnly) {
        long lByte = fuzz::FirstDifference(flash, std::vector<uint8_t>(b128K ? flash.size() : 65536, 0xFF));
        FUZZ_CHECK(lByte < 0, "erased byte " + std::to_string(lByte));
        return 0;
    }
    long lByte = fuzz::FirstDifference(flash, fuzz::ExpectedBanks(rom, b128K ? 4 : 2, options.bAutoload, b128K));
    FUZZ_CHECK(lByte < 0, "flash byte " + std::to_string(lByte));
    return 0;
}
