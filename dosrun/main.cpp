// dosrun PROGRAM.COM [ARGUMENTS...]: runs a DOS build of a program on the
// simulated notebook, under a CPU emulator, with the machine file rules of
// the host programs. The program's exit status is the run's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dosrun/files.h"
#include "dosrun/pc.h"
#include "dosrun/x86/make_cpu.h"
#include "rig/rig.h"

namespace {

constexpr char kVersion[] = "dosrun 1.0 (DOS .COM programs on the simulated notebook, run by %s)\n";

constexpr char kHelp[] =
    "usage: dosrun PROGRAM.COM [ARGUMENTS...]\n"
    "       dosrun --help | --version\n"
    "\n"
    "Runs a DOS .COM program on the simulated notebook of the machine file\n"
    "($NOTEBOOK, else notebook.json), as zornavex and talmor run, under a CPU\n"
    "emulator. Its files are the host files of the current folder under their\n"
    "DOS names (cut to 8.3, without regard to case; a long name under its 8.3\n"
    "alias, as ZX40A-~1.ROM); the arguments are its command tail.\n"
    "\n"
    "The program is trusted: it can start host commands through the command\n"
    "interpreter, as /u does. A rehearsal, not a sandbox.\n"
    "\n"
    "Exit status: the program's own, or\n"
    "  64  a wrong command line (no program, a tail over 511 characters; one\n"
    "      of 126 or more is cut to 126 in the PSP and passed whole in CMDLINE)\n"
    "  66  a program that cannot be run (not a regular readable file, an .EXE,\n"
    "      over 65278 bytes)\n"
    "  70  a service dosrun does not provide, or a fault of the CPU\n"
    "  73, 74, 75, 78, 124  the notebook's own, as for zornavex\n"
    "  129, 130, 143  SIGHUP, SIGINT or SIGTERM: the notebook saved as it stood\n";

std::string UpperBaseName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// The program's bytes, or *why not. Nothing here can block or grow without
// bound: a FIFO opens at once and is refused, and at most one byte more
// than a .COM can hold is read.
bool ReadProgram(const std::string& path, std::vector<uint8_t>* image, std::string* why)
{
    constexpr size_t kMax = dosrun::Pc::kMaxComBytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const char* what = S_ISDIR(st.st_mode)                            ? "a folder"
                           : S_ISFIFO(st.st_mode)                         ? "a FIFO"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                          : "no file";
        *why = "cannot run " + path + ": " + what + ", not a regular file";
        ::close(fd);
        return false;
    }
    std::string holds = " bytes long; a .COM program holds at most " + std::to_string(kMax);
    if (static_cast<uint64_t>(st.st_size) > kMax) {
        *why = path + " is " + std::to_string(st.st_size) + holds;
        ::close(fd);
        return false;
    }
    image->resize(kMax + 1);
    size_t got = 0;
    while (got < image->size()) {
        ssize_t n = ::read(fd, image->data() + got, image->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // It may have grown since the fstat.
    if (got > kMax) {
        *why = path + " is more than " + std::to_string(kMax) + holds;
        return false;
    }
    image->resize(got);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away makes a write fail, which is reported, rather than kill dosrun.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: dosrun PROGRAM.COM [ARGUMENTS...] (dosrun --help tells more)\n");
        return kExitDosrunUsage;
    }
    std::string program = argv[1];
    if (program == "--help" || program == "--version") {
        if (program == "--help") {
            std::fputs(kHelp, stdout);
        } else {
            std::printf(kVersion, dosrun::EngineName());
        }
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
        std::fprintf(stderr, "dosrun: cannot write to standard output: %s\n", std::strerror(errno));
        return kExitNoOutput;
    }
    std::string tail;
    for (int i = 2; i < argc; i++) {
        tail += ' ';
        tail += argv[i];
    }
    // The PSP holds 126 characters of it; a longer tail goes whole in CMDLINE.
    if (tail.size() > dosrun::Pc::kMaxTail) {
        std::fprintf(stderr, "dosrun: the command tail is %zu characters long; dosrun passes at most %zu\n", tail.size(),
                     dosrun::Pc::kMaxTail);
        return kExitDosrunUsage;
    }

    std::vector<uint8_t> image;
    std::string why;
    if (!dosrun::EngineChosen(&why)) {
        std::fprintf(stderr, "dosrun: %s\n", why.c_str());
        return kExitDosrunUsage;
    }
    if (!ReadProgram(program, &image, &why)) {
        std::fprintf(stderr, "dosrun: %s\n", why.c_str());
        return kExitNoProgram;
    }
    // DOS takes either signature for an .EXE header.
    if (image.size() >= 2 && ((image[0] == 'M' && image[1] == 'Z') || (image[0] == 'Z' && image[1] == 'M'))) {
        std::fprintf(stderr, "dosrun: %s is an .EXE program; dosrun runs .COM programs\n", program.c_str());
        return kExitNoProgram;
    }

    std::string name = UpperBaseName(program);
    std::string message;
    std::string stats;
    return rig::RunOnNotebook(
        "dosrun",
        [&](sim::Bios& bios) {
            dosrun::Pc pc(bios, image, name, tail);
            int status = pc.Run();
            message = pc.Message();
            // DOSRUN_STATS=1: how many polling turns were taken without the CPU.
            if (const char* want = std::getenv("DOSRUN_STATS"); want && std::strcmp(want, "1") == 0) {
                stats = "polling turns taken without the CPU: " + std::to_string(pc.PollTurnsSkipped()) +
                        ", of them counted: " + std::to_string(pc.CountedTurnsTaken()) +
                        "; instructions on the CPU: " + std::to_string(pc.Instructions());
            }
            // A folder that could not be read failed the program's file calls, as a failing disk would.
            std::string folder = dosrun::TakeFolderError();
            if (!folder.empty()) {
                message += (message.empty() ? "" : "; ") + folder;
                status = kExitStateNotSaved;
            }
            return status;
        },
        // After the live view is done, so that the message stands below the last screen.
        [&](sim::Notebook&, int) {
            if (!message.empty()) std::fprintf(stderr, "dosrun: %s\n", message.c_str());
            if (!stats.empty()) std::fprintf(stderr, "dosrun: %s\n", stats.c_str());
        });
}
