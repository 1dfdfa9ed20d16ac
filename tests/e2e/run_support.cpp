/*
 * Starts a program in a scratch directory, waits for it to end, and gathers what it left into a
 * RunResult that tests can query. MakeRom supplies input images, and RunProgramWith does the fork,
 * the set-up of the child and the reading back. RunOnWith builds on it: for the DOS build it runs
 * the host program in a twin folder first, then dosrun in the given one, and hands both results to
 * FirstDifference, which reduces the two traces to a comparable form. RunOnTerminal is a separate
 * path that talks to the program through a pseudo-terminal and returns only the screen text and
 * status.
 */
#include "tests/e2e/run_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace e2e {

namespace fs = std::filesystem;

// The pattern depends on size and seed alone, so equal layouts give equal images. The tags go in
// last, over the pattern.
std::vector<uint8_t> MakeRom(const RomLayout& layout)
{
    std::vector<uint8_t> rom(layout.size);
    // Unsigned arithmetic wraps modulo 2^32, which the generator below relies on. Seed 1 starts it
    // at 0x12345 + 7 = 0x1234C.
    uint32_t x = 0x12345u * layout.seed + 7;
    for (auto& b : rom) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
        // V, P and Q are the first letters of the three tags below, so with them gone from the
        // pattern no tag can begin by chance, even when a layout leaves one out.
        if (b == 'V' || b == 'P' || b == 'Q' || b == 0xA5) b = 0x11;  // no stray tags or markers
    }
    // Clips at the end of the image, so a layout too small for its tags gets them cut short or
    // dropped rather than written out of bounds.
    auto put = [&](uint32_t at, const std::string& s) {
        for (size_t i = 0; i < s.size() && at + i < rom.size(); i++) rom[at + i] = static_cast<uint8_t>(s[i]);
    };
    // Version "1.00.06" becomes the 12 bytes "VER:1.00.06$" at 0x100 to 0x10B. The tags start 0x40
    // apart, so a version or project longer than 59 characters would run into the next tag's
    // place.
    if (!layout.ver.empty()) put(0x100, "VER:" + layout.ver + "$");
    if (!layout.prj.empty()) put(0x140, "PRJ:" + layout.prj + "$");
    // Unlike the other two, this tag has no closing "$": chip "87" gives "QR8587", and pattern
    // bytes follow directly.
    if (!layout.chip.empty()) put(0x180, "QR85" + layout.chip);
    return rom;
}

std::vector<std::string> RunResult::StatusWrites() const
{
    std::vector<std::string> out;
    for (const TraceLine& t : trace) {
        // The fields are column, row, attribute and text, so this takes only writes that start at
        // column 4 of row 13. The 8 characters cut off are "4 13 " plus a two-character attribute
        // and its space.
        if (t.kind == "text" && t.rest.compare(0, 5, "4 13 ") == 0) out.push_back(t.rest.substr(8));
    }
    return out;
}

std::vector<uint32_t> RunResult::WrittenTo(const std::string& port4) const
{
    std::vector<uint32_t> out;
    for (const TraceLine& t : trace) {
        // Byte, word and doubleword writes all count. port4 must be the port's four hex digits as
        // the trace spells them: "0060 F4" matches "0060", and the value from position 5 on is
        // read as hex 0xF4.
        if ((t.kind == "out" || t.kind == "outw" || t.kind == "outd") && t.rest.compare(0, 4, port4) == 0) {
            out.push_back(static_cast<uint32_t>(std::stoul(t.rest.substr(5), nullptr, 16)));
        }
    }
    return out;
}

// The prefix may hold a port alone or a port and value, such as "0060 FA"; an empty one matches
// every line of the kind. The result indexes trace, so two results can be compared for order and
// used to look up times.
long RunResult::First(const std::string& kind, const std::string& prefix) const
{
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].kind == kind && trace[i].rest.compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
    }
    return -1;
}

// Counts trace lines, not accesses: a read line that carries a repeat count such as " *12" adds
// one.
long RunResult::Count(const std::string& kind, const std::string& prefix) const
{
    long n = 0;
    for (const TraceLine& t : trace) n += t.kind == kind && t.rest.compare(0, prefix.size(), prefix) == 0;
    return n;
}

namespace {

// Only regular files: reading a FIFO left in the machine file's place would wait for ever.
std::string Slurp(const std::string& path)
{
    // A file that is not there also gives "", so callers cannot tell a missing file from an empty
    // one.
    if (!fs::is_regular_file(path)) return "";
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(fs::file_size(path)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Keeps only what was really read, in case the file was shorter than the size asked for
    // beforehand.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

uid_t UnprivilegedUid()
{
    // 65534 is the customary id of nobody on Linux. RunProgramWith uses the same number as the
    // group id.
    return geteuid() == 0 ? 65534 : geteuid();
}

RunResult RunProgram(const Scratch& dir, const std::string& program, const std::vector<std::string>& args,
               const nlohmann::json& machine, const std::string& stdinText)
{
    RunEnv env;
    env.stdinText = stdinText;
    return RunProgramWith(dir, program, args, machine, env);
}

// The child sets itself up and becomes the program; the parent feeds the pipe if there is one,
// waits, and reads the files left behind. Set-up failures show as exit status 120 (folder), 121
// (exec), 122 (size limit), 123 (user) or 124 (pipe), with no exception in the test.
RunResult RunProgramWith(const Scratch& dir, const std::string& program, const std::vector<std::string>& args,
                         const nlohmann::json& machine, const RunEnv& env)
{
    // With a null machine, whatever notebook.json the test put there stays, including none at all.
    if (!machine.is_null()) dir.WriteText("notebook.json", machine.dump());
    dir.WriteText("stdin.txt", env.stdinText);
    std::string outPath = dir.PathOf("stdout.txt"), errPath = dir.PathOf("stderr.txt");
    int pipeFds[2] = {-1, -1};
    if (env.bStdinPipe && pipe(pipeFds) != 0) throw std::runtime_error("no pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // Comes first because the relative names below, stdin.txt and notebook.json, are resolved
        // in the scratch directory. The child leaves with _exit throughout, so the test process's
        // exit handlers and buffered output are not run a second time.
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        setenv("NOTEBOOK", "notebook.json", 1);
        if (env.bStdinPipe) {
            dup2(pipeFds[0], STDIN_FILENO);
            close(pipeFds[0]);
            // The child must drop its own copy of the write end, or the program would never see
            // the end of its input.
            close(pipeFds[1]);
        } else {
            std::freopen("stdin.txt", "rb", stdin);
        }
        // The output files are opened before the user is changed below, so an unprivileged program
        // can still write to them through the open descriptors.
        std::freopen(outPath.c_str(), "wb", stdout);
        if (env.bStdoutReaderGone) {
            int gone[2];
            if (pipe(gone) != 0) _exit(124);
            // The pipe is made in the child, so no other process holds its read end and closing it
            // here leaves no reader. stdout.txt was already created above and stays empty.
            close(gone[0]);
            dup2(gone[1], STDOUT_FILENO);
            close(gone[1]);
            // As a shell starts a program: a write to such a pipe raises SIGPIPE.
            signal(SIGPIPE, SIG_DFL);
        }
        std::freopen(errPath.c_str(), "wb", stderr);
        if (env.lFileSizeLimit > 0) {
            // A full disk, as ulimit -f makes it: the program itself must turn
            // the limit's signal into a failed write, as it does for a user.
            signal(SIGXFSZ, SIG_DFL);
            // Soft and hard limit are equal, so a program without root's rights cannot raise it
            // again. The limit survives execv and also covers stdout.txt and stderr.txt.
            rlimit limit{static_cast<rlim_t>(env.lFileSizeLimit), static_cast<rlim_t>(env.lFileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
        }
        if (env.bUnprivileged && geteuid() == 0) {
            uid_t nobody = UnprivilegedUid();
            // The order matters: once setuid has given up root, the groups can no longer be
            // changed.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(123);
        }
        // A pending alarm survives execv but is not inherited through fork, so it has to be set
        // here in the child. Its signal ends an overlong program, which is then reported as -1.
        alarm(env.wallSeconds);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    if (env.bStdinPipe) {
        // What the pipe holds at once; a program that reads no more is not waited for.
        close(pipeFds[0]);
        // Without this, text larger than the pipe's capacity would block the test when the program
        // does not read it.
        fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
        ssize_t n = write(pipeFds[1], env.stdinText.data(), env.stdinText.size());
        (void)n;
        // Closing the last write end is what gives the program end of file after the text.
        close(pipeFds[1]);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult run;
    // An end by signal, the alarm's included, has no exit code and becomes -1.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    std::string text = Slurp(dir.PathOf("notebook.json"));
    // Parsing without exceptions: broken JSON yields a discarded value, which is not an object,
    // and the test can go on. An absent or empty file leaves machine null.
    if (!text.empty()) run.machine = nlohmann::json::parse(text, nullptr, false);
    std::string flash = Slurp(dir.PathOf("notebook.flash"));
    run.flash.assign(flash.begin(), flash.end());
    std::string tracePath = dir.PathOf("run.trace");
    if (fs::exists(tracePath)) {
        // A failed flash leaves millions of lines: read at once, split in place.
        std::string text = Slurp(tracePath);
        // One more than the line feeds, for a last line that has none.
        run.trace.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        std::string_view rest(text);
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            TraceLine& t = run.trace.emplace_back();
            // "1500 out 0060 F4" splits at its first two spaces into us 1500, kind "out" and rest
            // "0060 F4". A line with fewer fields leaves the later ones empty, and an unreadable
            // time stays 0.
            size_t a = line.find(' ');
            size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            t.us = 0;
            std::from_chars(line.data(), line.data() + (a == std::string_view::npos ? line.size() : a), t.us);
            if (a != std::string_view::npos) t.kind = line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
            if (b != std::string_view::npos) t.rest = line.substr(b + 1);
        }
        // Removed once read, so a later run in the same folder cannot pick up this trace and the
        // file comparison does not see it.
        fs::remove(tracePath);
    }
    return run;
}

}  // namespace e2e

// ---- both builds ---------------------------------------------------------

namespace e2e {

namespace {

namespace fs = std::filesystem;

// What a run leaves that is the test's own, not the program's.
bool IsHarnessFile(const std::string& name)
{
    // Standard output is compared on its own in FirstDifference; standard error is not compared,
    // only quoted when the exit statuses differ.
    return name == "stdin.txt" || name == "stdout.txt" || name == "stderr.txt";
}

// Keys are paths relative to the folder. Directories get a trailing "/" so that a file and a
// folder of one name differ, and whatever is not a regular file is listed with no bytes, so a FIFO
// is never opened.
std::map<std::string, std::vector<uint8_t>> FilesIn(const Scratch& dir)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir.Path())) {
        std::string name = fs::relative(e.path(), dir.Path()).string();
        if (IsHarnessFile(name)) continue;
        files[name + (e.is_directory() ? "/" : "")] = e.is_regular_file() ? dir.Read(name) : std::vector<uint8_t>{};
    }
    return files;
}

// A console write of nothing but CR and LF that scrolls nothing writes no
// cell: the DOS console's cursor move is then a placed cursor to dosrun, and
// leaves no text line (docs/dosrun.md, "dosrun's trace").
bool MovesOnly(const TraceLine& t)
{
    if (t.kind != "text") return false;
    // The fields: column, row, attribute, then the text.
    const std::string_view rest = t.rest;
    // Each search passes a miss on to the next, so a line with too few fields ends up with an
    // empty text instead of a wrong split.
    size_t s1 = rest.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : rest.find(' ', s1 + 1);
    size_t s3 = s2 == std::string_view::npos ? s2 : rest.find(' ', s2 + 1);
    int row = 0;
    if (s1 != std::string_view::npos) {
        std::from_chars(rest.data() + s1 + 1, rest.data() + (s2 == std::string_view::npos ? rest.size() : s2), row);
    }
    std::string_view text = s3 == std::string_view::npos ? std::string_view() : rest.substr(s3 + 1);
    // CR and LF, as the trace shows them.
    const std::string_view cr = "\xE2\x99\xAA", lf = "\xE2\x97\x99";
    // Both signs are three bytes long in UTF-8, hence the step of 3; any other character fails
    // both comparisons and the line is kept.
    for (size_t i = 0; i < text.size(); i += 3) {
        std::string_view c = text.substr(i, 3);
        if (c == lf) {
            // A line feed on row 25, the last, scrolls the screen and so does write cells. Two
            // line feeds from row 24 show it: the first moves to 25, the second returns false.
            if (row == 25) return false;
            row++;
        } else if (c != cr) {
            return false;
        }
    }
    return true;
}

// A trace line as the builds are compared on it: views into the run's trace.
struct ComparableLine {
    // The time takes part in the comparison, so the two builds must agree on when each line
    // happens, not only on what it says.
    uint64_t us;
    std::string_view kind;
    std::string_view rest;
    uint64_t count;
    bool operator==(const ComparableLine&) const = default;
};

// Written like a trace line for the failure message, with the folded count at the end when above
// one: "1500 in 0060 FA *3".
std::string Shown(const ComparableLine& l)
{
    std::string line = std::to_string(l.us);
    line.append(" ").append(l.kind).append(" ").append(l.rest);
    if (l.count > 1) line.append(" *").append(std::to_string(l.count));
    return line;
}

// The trace, consecutive equal reads folded into one; from the host build
// without the text lines of writes that only move the cursor.
std::vector<ComparableLine> ComparableTrace(const std::vector<TraceLine>& trace, bool host)
{
    std::vector<ComparableLine> lines;
    lines.reserve(trace.size());
    for (const TraceLine& t : trace) {
        if (host && MovesOnly(t)) continue;
        std::string_view rest = t.rest;
        uint64_t count = 1;
        if (t.kind == "in") {
            size_t star = rest.find(" *");
            // A read line may already stand for several reads: "0060 FA *12" gives count 12 and
            // rest "0060 FA".
            if (star != std::string_view::npos) {
                count = 0;
                std::from_chars(rest.data() + star + 2, rest.data() + rest.size(), count);
                rest = rest.substr(0, star);
            }
            // The folded line keeps the time of its first read. "0060 FA *3" followed by "0060 FA"
            // becomes one line with count 4, so how each trace groups its repeats does not matter.
            // Dropped cursor moves do not break up a group either.
            if (!lines.empty() && lines.back().kind == "in" && lines.back().rest == rest) {
                lines.back().count += count;
                continue;
            }
        }
        lines.push_back(ComparableLine{t.us, t.kind, rest, count});
    }
    return lines;
}

std::string FirstMachineDifference(const nlohmann::json& host, const nlohmann::json& dos)
{
    if (!host.is_object() || !dos.is_object()) {
        // An unreadable machine file left alone by both: compared as text.
        return host.dump() == dos.dump() ? "" : "machine file: host " + host.dump() + ", DOS " + dos.dump();
    }
    // The host's fields, then those only the DOS file has, so a field missing on either side is
    // still looked at.
    std::vector<std::string> keys;
    for (const auto& [k, v] : host.items()) keys.push_back(k);
    for (const auto& [k, v] : dos.items()) {
        if (!host.contains(k)) keys.push_back(k);
    }
    for (const std::string& k : keys) {
        // A missing field reads as null, and so equals one that is present and null.
        const nlohmann::json h = host.value(k, nlohmann::json()), d = dos.value(k, nlohmann::json());
        if (h == d) continue;
        // Narrows a screen difference to the cursor or to one row, counted from 1, so the message
        // does not carry two whole screens. A difference in any other part of the screen falls
        // through to the general message.
        if (k == "screen" && h.is_object() && d.is_object()) {
            if (h.value("cursor", nlohmann::json()) != d.value("cursor", nlohmann::json())) {
                return "screen cursor: host " + h.value("cursor", nlohmann::json()).dump() + ", DOS " +
                       d.value("cursor", nlohmann::json()).dump();
            }
            for (const char* part : {"rows", "attrs"}) {
                const nlohmann::json hp = h.value(part, nlohmann::json()), dp = d.value(part, nlohmann::json());
                // Runs to the longer of the two lists; a row only one side has is compared with
                // null.
                for (size_t r = 0; r < std::max(hp.size(), dp.size()); r++) {
                    nlohmann::json hr = r < hp.size() ? hp[r] : nlohmann::json(), dr = r < dp.size() ? dp[r] : nlohmann::json();
                    if (hr != dr) {
                        return std::string("screen ") + part + " of row " + std::to_string(r + 1) + ": host " + hr.dump() +
                               ", DOS " + dr.dump();
                    }
                }
            }
        }
        return "machine file field " + k + ": host " + h.dump() + ", DOS " + d.dump();
    }
    return "";
}

// Files, folders and FIFOs, as the case made them.
void CopyFolder(const fs::path& from, const fs::path& to)
{
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
        fs::path target = to / e.path().filename();
        // A FIFO is made anew because it has no contents to copy, and opening it to read could
        // block.
        if (e.is_fifo()) {
            if (mkfifo(target.c_str(), 0600) != 0) throw std::runtime_error("no FIFO " + target.string());
        } else if (e.is_directory() && !e.is_symlink()) {
            fs::create_directory(target);
            CopyFolder(e.path(), target);
        } else {
            fs::copy(e.path(), target, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace

std::string BuildName(Build build)
{
    return build == Build::kHost ? "Host" : "Dos";
}

// Stops at the first check that fails, so one reported difference can hide later ones. The trace
// comes last.
std::string FirstDifference(const RunResult& host, const Scratch& hostDir, const RunResult& dos, const Scratch& dosDir)
{
    if (host.status != dos.status) {
        return "exit status: host " + std::to_string(host.status) + ", DOS " + std::to_string(dos.status) + " (" + dos.err + ")";
    }
    // Both are the host's standard output, with its LF line ends.
    if (host.out != dos.out) {
        return "standard output: host " + nlohmann::json(host.out).dump() + ", DOS " + nlohmann::json(dos.out).dump();
    }
    std::string machine = FirstMachineDifference(host.machine, dos.machine);
    if (!machine.empty()) return machine;
    if (host.flash != dos.flash) {
        // Ends at the first unequal byte, or at the shorter length when one flash is the beginning
        // of the other.
        size_t at = 0;
        while (at < host.flash.size() && at < dos.flash.size() && host.flash[at] == dos.flash[at]) at++;
        return "flash: first difference at byte " + std::to_string(at) + " (host " + std::to_string(host.flash.size()) +
               " bytes, DOS " + std::to_string(dos.flash.size()) + ")";
    }
    // The machine file and the flash file are in these lists too, so after the checks above they
    // must also match byte for byte.
    std::map<std::string, std::vector<uint8_t>> hostFiles = FilesIn(hostDir), dosFiles = FilesIn(dosDir);
    for (const auto& [name, bytes] : hostFiles) {
        auto it = dosFiles.find(name);
        if (it == dosFiles.end()) return "file " + name + ": left by the host run only";
        if (it->second != bytes) return "file " + name + ": contents differ";
    }
    for (const auto& [name, bytes] : dosFiles) {
        if (!hostFiles.count(name)) return "file " + name + ": left by the DOS run only";
    }
    std::vector<ComparableLine> h = ComparableTrace(host.trace, true), d = ComparableTrace(dos.trace, false);
    // The number reported counts lines after folding and dropping, so it can be lower than the
    // position in RunResult::trace.
    for (size_t i = 0; i < std::max(h.size(), d.size()); i++) {
        if (i < h.size() && i < d.size() && h[i] == d[i]) continue;
        std::string hl = i < h.size() ? Shown(h[i]) : "(none)", dl = i < d.size() ? Shown(d[i]) : "(none)";
        return "trace line " + std::to_string(i + 1) + " : host " + hl + ", DOS " + dl;
    }
    return "";
}

RunResult RunOn(Build build, const Scratch& dir, const Program& program, const std::vector<std::string>& args,
                const nlohmann::json& machine, const std::string& stdinText)
{
    RunEnv env;
    env.stdinText = stdinText;
    return RunOnWith(build, dir, program, args, machine, env);
}

RunResult RunOnWith(Build build, const Scratch& dir, const Program& program, const std::vector<std::string>& args,
                    const nlohmann::json& machine, const RunEnv& env, const std::function<void(const Scratch&)>& prepare)
{
    if (build == Build::kHost) return RunProgramWith(dir, program.host, args, machine, env);
    Scratch twin;
    // Copied before either program runs, so both start from the same files. prepare comes after
    // the copy, because changed rights could get in its way.
    CopyFolder(dir.Path(), twin.Path());
    if (prepare) prepare(twin);
    RunResult host = RunProgramWith(twin, program.host, args, machine, env);
    // dosrun takes the DOS program as its first argument and the case's own arguments after it.
    std::vector<std::string> dosArgs = {program.com};
    dosArgs.insert(dosArgs.end(), args.begin(), args.end());
    RunResult dos = RunProgramWith(dir, program.dosrun, dosArgs, machine, env);
    std::string difference = FirstDifference(host, twin, dos, dir);
    // A non-fatal check, so the caller still gets the host's result and its own expectations run
    // as well.
    EXPECT_EQ(difference, "") << "the DOS build differs from the host build";
    // Gives the owner full rights to the twin folder again, in case prepare took some away;
    // entries below it are not touched.
    fs::permissions(twin.Path(), fs::perms::owner_all, fs::perm_options::add);
    return host;
}

// Here args starts with the program itself, unlike in RunProgram, so it must not be empty. If the
// terminal cannot be opened or the early keys cannot be typed, the result keeps its default status
// of -1.
TerminalRun RunOnTerminal(const Scratch& dir, const std::vector<std::string>& args, const std::string& early,
                          const std::string& answer, const std::string& question, const TerminalOptions& options)
{
    TerminalRun out;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return out;
    // Written before the fork, so the keys are waiting in the terminal's input when the program
    // starts.
    if (write(master, early.data(), early.size()) != static_cast<ssize_t>(early.size())) return out;
    pid_t pid = fork();
    if (pid == 0) {
        // Only the leader of a session without a terminal can take one as its controlling
        // terminal, so setsid has to precede the ioctl.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; fd++) dup2(slave, fd);
        close(master);
        close(slave);
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        if (!options.stdoutFile.empty()) {
            // Opened after the chdir, so a relative name lands in the scratch directory. Only
            // descriptor 1 is replaced; input and standard error stay on the terminal.
            int out = open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(122);
            close(out);
        }
        setenv("NOTEBOOK", "notebook.json", 1);
        alarm(30);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    // While the test held this end open, the read below would not fail after the program's end,
    // and the loop would sit out its 30 seconds.
    close(slave);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Thirty seconds without output, or an error, end the watching.
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        out.screen.append(buf, static_cast<size_t>(n));
        // Searches the whole screen so far, since the question may arrive split over two reads.
        // asked keeps the answer from being typed twice, and it stays false when no answer was
        // given.
        if (!answer.empty() && !out.asked && out.screen.find(question) != std::string::npos) {
            out.asked = true;
            if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        }
    }
    // Closed before the wait: if the program is still running, losing its terminal sends it a
    // hang-up signal, and the alarm set in the child is the fallback.
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

}  // namespace e2e
