// Runs a built program against a machine file in a scratch directory and
// reads back what it left: exit status, output, machine file, flash, trace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scratch_dir.h"

namespace e2e {

struct RomLayout {
    uint32_t size = 65536;
    std::string ver = "1.00.06";  // empty: no version tag
    std::string prj = "ZX40A";    // empty: no project tag
    std::string chip = "87";      // empty: no chip tag
    uint8_t seed = 1;
};

// A ROM image with its tags in bank 0 and a pattern elsewhere.
std::vector<uint8_t> MakeRom(const RomLayout& layout);

struct TraceLine {
    uint64_t us;
    std::string kind;
    std::string rest;  // the fields after the kind
};

using Scratch = testing_support::ScratchDir;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json machine;
    std::vector<uint8_t> flash;
    std::vector<TraceLine> trace;

    // The screen row as the machine file shows it (UTF-8).
    std::string Row(int row) const { return machine["screen"]["rows"][row - 1].get<std::string>(); }
    // Everything written on the status line, in order.
    std::vector<std::string> StatusWrites() const;
    // Bytes written to a port, in order.
    std::vector<uint32_t> WrittenTo(const std::string& port4) const;
    // Index of the first trace line of a kind (and port), or -1.
    long First(const std::string& kind, const std::string& prefix = "") const;
    long Count(const std::string& kind, const std::string& prefix = "") const;
};

// How the program is started, beyond its arguments.
struct RunEnv {
    std::string stdinText;
    // Standard input is a pipe that holds stdinText, not a file.
    bool bStdinPipe = false;
    // As a user without root's right to write anything: run as nobody when
    // the tests run as root.
    bool bUnprivileged = false;
    // Bytes a file may grow to (the disk is full beyond them); 0: no limit.
    long lFileSizeLimit = 0;
    // Standard output is a pipe whose reader has gone (a closed "| head").
    bool bStdoutReaderGone = false;
    // A run that takes longer is killed and reported with status -1.
    unsigned wallSeconds = 120;
};

// Runs program with args in the scratch directory, machine file
// notebook.json there (written from machine unless it is null).
RunResult RunProgram(const Scratch& dir, const std::string& program, const std::vector<std::string>& args,
               const nlohmann::json& machine, const std::string& stdinText = "");
RunResult RunProgramWith(const Scratch& dir, const std::string& program, const std::vector<std::string>& args,
                         const nlohmann::json& machine, const RunEnv& env);

// The user the unprivileged runs are made as (the tests' own when not root).
uid_t UnprivilegedUid();

}  // namespace e2e

namespace e2e {

// ---- both builds ---------------------------------------------------------
//
// Every end-to-end case runs on the host program and on its DOS build under
// dosrun, with the same machine file and the same expectations.

enum class Build { kHost, kDos };

// "Host" or "Dos", for test names.
std::string BuildName(Build build);

// A program in its two builds.
struct Program {
    std::string host;    // the host program
    std::string com;     // its DOS build
    std::string dosrun;  // which runs it
};

// The first difference between a host run and a DOS run of the same case,
// or "" when there is none: exit status, standard output (in DOS text mode,
// CR before every LF), the machine file field by field (the screen row by
// row), the flash, every other file left in the directory, and the trace
// line for line, text lines included, with repeated reads folded again.
std::string FirstDifference(const RunResult& host, const Scratch& hostDir, const RunResult& dos, const Scratch& dosDir);

// Runs the case on the build in dir. On the DOS build the host program first
// runs the same case on a copy of dir; a difference between the two runs is a
// test failure that names it, and the host run's result is returned, so that
// expectations reading the trace's text lines hold the DOS run to the host
// run. Files the DOS run left stay in dir.
RunResult RunOn(Build build, const Scratch& dir, const Program& program, const std::vector<std::string>& args,
                const nlohmann::json& machine, const std::string& stdinText = "");
// The same, started as env says; prepare, when given, is what the case did to
// its folder beyond its files (owners, rights), done to the twin folder too.
RunResult RunOnWith(Build build, const Scratch& dir, const Program& program, const std::vector<std::string>& args,
                    const nlohmann::json& machine, const RunEnv& env,
                    const std::function<void(const Scratch&)>& prepare = nullptr);

// A run on a new pseudo-terminal, its standard output and standard error on
// it, as a technician runs it: `early` is typed before the program starts,
// `answer` once `question` shows on the screen.
struct TerminalRun {
    int status = -1;
    std::string screen;  // everything the program wrote to the terminal
    bool asked = false;  // the question was seen before the answer was typed
};
struct TerminalOptions {
    std::string stdoutFile;  // not empty: standard output goes to this file in dir, as into a pipe
    unsigned short rows = 0, columns = 0;  // the terminal's size; 0: none told
};
TerminalRun RunOnTerminal(const Scratch& dir, const std::vector<std::string>& args, const std::string& early = "",
                          const std::string& answer = "", const std::string& question = "Continue(Y/N)? n",
                          const TerminalOptions& options = {});

}  // namespace e2e
