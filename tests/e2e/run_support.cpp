#include "tests/e2e/run_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace fs = std::filesystem;

std::vector<uint8_t> MakeRom(const RomLayout& layout)
{
    std::vector<uint8_t> rom(layout.size);
    uint32_t x = 0x12345u * layout.seed + 7;
    for (auto& b : rom) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
        if (b == 'V' || b == 'P' || b == 'Q' || b == 0xA5) b = 0x11;  // no stray tags or markers
    }
    auto put = [&](uint32_t at, const std::string& s) {
        for (size_t i = 0; i < s.size() && at + i < rom.size(); i++) rom[at + i] = static_cast<uint8_t>(s[i]);
    };
    if (!layout.ver.empty()) put(0x100, "VER:" + layout.ver + "$");
    if (!layout.prj.empty()) put(0x140, "PRJ:" + layout.prj + "$");
    if (!layout.chip.empty()) put(0x180, "QR85" + layout.chip);
    return rom;
}

std::vector<std::string> RunResult::StatusWrites() const
{
    std::vector<std::string> out;
    for (const TraceLine& t : trace) {
        if (t.kind == "text" && t.rest.compare(0, 5, "4 13 ") == 0) out.push_back(t.rest.substr(8));
    }
    return out;
}

std::vector<uint32_t> RunResult::WrittenTo(const std::string& port4) const
{
    std::vector<uint32_t> out;
    for (const TraceLine& t : trace) {
        if ((t.kind == "out" || t.kind == "outw" || t.kind == "outd") && t.rest.compare(0, 4, port4) == 0) {
            out.push_back(static_cast<uint32_t>(std::stoul(t.rest.substr(5), nullptr, 16)));
        }
    }
    return out;
}

long RunResult::First(const std::string& kind, const std::string& prefix) const
{
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].kind == kind && trace[i].rest.compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
    }
    return -1;
}

long RunResult::Count(const std::string& kind, const std::string& prefix) const
{
    long n = 0;
    for (const TraceLine& t : trace) n += t.kind == kind && t.rest.compare(0, prefix.size(), prefix) == 0;
    return n;
}

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

RunResult RunProgram(const Scratch& dir, const std::string& program, const std::vector<std::string>& args,
               const nlohmann::json& machine, const std::string& stdinText)
{
    if (!machine.is_null()) dir.WriteText("notebook.json", machine.dump());
    dir.WriteText("stdin.txt", stdinText);
    std::string outPath = dir.PathOf("stdout.txt"), errPath = dir.PathOf("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        setenv("NOTEBOOK", "notebook.json", 1);
        std::freopen("stdin.txt", "rb", stdin);
        std::freopen(outPath.c_str(), "wb", stdout);
        std::freopen(errPath.c_str(), "wb", stderr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    std::string text = Slurp(dir.PathOf("notebook.json"));
    if (!text.empty()) run.machine = nlohmann::json::parse(text, nullptr, false);
    run.flash = dir.Read("notebook.flash");
    std::string tracePath = dir.PathOf("run.trace");
    if (fs::exists(tracePath)) {
        std::ifstream in(tracePath);
        std::string line;
        while (std::getline(in, line)) {
            TraceLine t;
            size_t a = line.find(' ');
            size_t b = line.find(' ', a + 1);
            t.us = std::stoull(line.substr(0, a));
            t.kind = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            if (b != std::string::npos) t.rest = line.substr(b + 1);
            run.trace.push_back(std::move(t));
        }
        fs::remove(tracePath);
    }
    return run;
}

}  // namespace e2e
