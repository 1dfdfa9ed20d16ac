// dosrun PROGRAM.COM [ARGUMENTS...]: runs a DOS build of a program on the
// simulated notebook, under a CPU emulator, with the machine file rules of
// the host programs. The program's exit status is the run's.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dosrun/pc.h"
#include "platform/host/host.h"

namespace {

// sysexits, as the notebook's own statuses are.
constexpr int kUsage = 64;
constexpr int kNoInput = 66;

std::string UpperBaseName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: dosrun PROGRAM.COM [ARGUMENTS...]\n");
        return kUsage;
    }
    std::string program = argv[1];
    std::string tail;
    for (int i = 2; i < argc; i++) {
        tail += ' ';
        tail += argv[i];
    }
    // The PSP holds 126 characters of it; a longer tail goes whole in CMDLINE.
    if (tail.size() > dosrun::Pc::kMaxTail) {
        std::fprintf(stderr, "dosrun: the command tail is %zu characters long; dosrun passes at most %zu\n", tail.size(),
                     dosrun::Pc::kMaxTail);
        return kUsage;
    }

    std::ifstream in(program, std::ios::binary);
    std::vector<uint8_t> image;
    if (in.is_open()) image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        std::fprintf(stderr, "dosrun: cannot read %s\n", program.c_str());
        return kNoInput;
    }
    if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z') {
        std::fprintf(stderr, "dosrun: %s is an .EXE program; dosrun runs .COM programs\n", program.c_str());
        return kNoInput;
    }
    if (image.size() > dosrun::Pc::kMaxComBytes) {
        std::fprintf(stderr, "dosrun: %s is %zu bytes long; a .COM program holds at most %zu\n", program.c_str(),
                     image.size(), dosrun::Pc::kMaxComBytes);
        return kNoInput;
    }

    std::string name = UpperBaseName(program);
    return host::RunSession("dosrun", [&] {
        dosrun::Pc pc(image, name, tail);
        return pc.Run();
    });
}
