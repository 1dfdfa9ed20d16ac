// The DOS programs on a real DOS kernel and a PC model: FreeDOS booted from a
// copy of a boot floppy in QEMU. Each session is one boot; each case is a
// batch file that the test starts by typing its name at the prompt, so the
// next case (or, after the last, a probe) shows that the keyboard still works
// after the run. A batch reports its start and its exit status on COM1, then
// pauses while the test reads the screen, the interrupt masks and the
// keyboard controller's traffic, and after a key sends the run's output on
// COM1 too (what DOS wrote to the floppy may still sit in its buffers).
// QEMU's PC has no EC: the runs that reach one are held to the same run of
// dosrun on a simulated notebook without the ECs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>
#include <thread>

#include "sim/cp437.h"
#include "tests/e2e/run_support.h"
#include "tests/qemu/qemu_pc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qemu_test::QemuPc;

const std::string kDosDir = DOS_BUILD_DIR;
const std::string kFreeDosDir = FREEDOS_DIR;
const int kMaxStatus = 20;           // a batch tells statuses up to this one apart
const double kBootSeconds = 120;     // from QEMU's start to the prompt
const double kStartSeconds = 20;     // from a typed command to its batch's first line
const char* const kAny = "\x01";     // no expectation on the standard output

// What else a case must show besides its status within its bound.
struct Expect {
    std::string out = kAny;     // its standard output, exactly
    bool outAsHost = false;     // its standard output is the host build's for the same arguments, in CR LF lines
    bool screenAsHost = false;  // its end screen is the host build's, cell for cell (rows 1-24 and the cursor)
    // Status, standard output, interrupt masks and keyboard controller writes
    // as dosrun's on a notebook without the ECs, for the same command.
    bool asSimulated = false;
    bool screenAsSimulated = false;  // and the end screen (rows 1-24 and the cursor)
    std::string file = {};           // a file it leaves...
    std::string fileStarts = {};     // ...starts with this
    double endsAfterAnswer = 0;      // not 0: it ends within this many seconds of its last answer
};

struct Case {
    std::string name;     // up to 8 characters: names its output NAME.TXT and screen NAME.SCR
    std::string command;  // the DOS command line; its standard output goes to NAME.TXT
    int status;           // the exit status it ends with
    double seconds;       // it ends by itself within this bound
    Expect expect = {};
    std::string before = {};  // batch lines before the command
    std::string after = {};   // batch lines after it
    bool captureOut = true;   // its standard output goes to NAME.TXT, not to the screen
    std::string answers = {}; // keys typed, one at each yes/no question the screen shows
};

// Every case, on each kernel.
const std::vector<Case> kEveryDos = {
    {.name = "USAGE", .command = "ZORNAVEX", .status = 0, .seconds = 30, .expect = {.screenAsHost = true}},
    {.name = "HELP", .command = "ZORNAVEX X /ah", .status = 1, .seconds = 30, .expect = {.outAsHost = true}},
    {.name = "TALMOR", .command = "TALMOR", .status = 6, .seconds = 60, .expect = {.asSimulated = true}},
    {.name = "FLASH", .command = "ZORNAVEX SAMPLE.ROM /p", .status = 11, .seconds = 60,
     .expect = {.asSimulated = true, .screenAsSimulated = true}},
    {.name = "BANKS", .command = "BANKTEST", .status = 0, .seconds = 30, .expect = {.out = "BANKS OK\r\n"}},
    // FreeCOM's ECHO into a file writes nothing in a shell whose output was
    // redirected, so the tool's own run shows here with TOOLTEST's on the screen.
    {.name = "TOOL", .command = "TOOLTEST STUB.BAT", .status = 0, .seconds = 60,
     .expect = {.file = "TOOLRAN.TXT", .fileStarts = "ran"}, .captureOut = false},
    {.name = "NOSHELL", .command = "TOOLTEST STUB.BAT", .status = 1, .seconds = 60,
     .expect = {.out = "TOOL NOT STARTED\r\n"}, .before = "SET OLDSPEC=%COMSPEC%\r\nSET COMSPEC=",
     .after = "SET COMSPEC=%OLDSPEC%"},
    // 20,000 pauses of 1 ms last 20 s +- 10 % by the BIOS's tick count (DELAYTST's own verdict).
    {.name = "DELAY", .command = "DELAYTST", .status = 0, .seconds = 60},
    // Keys typed before the question do not answer it, and a no ends the run
    // at once: the flasher reads the keyboard's reply itself.
    {.name = "DECLINE", .command = "ZORNAVEX SAMPLE.ROM /k /p", .status = 4, .seconds = 150,
     .expect = {.endsAfterAnswer = 2}, .answers = "n"},
    {.name = "OPEN", .command = "OPENTEST NUL CON AUX SAMPLE.ROM MISSING.ROM", .status = 0, .seconds = 30,
     .expect = {.out = "NUL: refused\r\nCON: refused\r\nAUX: refused\r\nSAMPLE.ROM: file\r\nMISSING.ROM: refused\r\n"}},
};

// The read-back silences the keyboard and waits out every bound of both
// ECs: minutes of real time, so one case in a boot of its own.
// Both ECs' answers are missing, so it asks about the chip and the project.
const std::vector<Case> kReadBack = {
    {.name = "READBACK", .command = "ZORNAVEX SAMPLE.ROM /r /k /p", .status = 6, .seconds = 480,
     .expect = {.asSimulated = true, .screenAsSimulated = true}, .answers = "yy"},
};

struct Session {
    std::string name;   // of its test instantiation and its ctest entry
    std::string image;  // the boot floppy in kFreeDosDir
    const std::vector<Case>* cases;
};

const std::vector<Session> kSessions = {
    {"FreeDos2040", "freedos-2040.img", &kEveryDos},
    {"FreeDos2042", "freedos-2042.img", &kEveryDos},
    {"FreeDos2042ReadBack", "freedos-2042.img", &kReadBack},
};

const Session& SessionNamed(const std::string& name)
{
    for (const Session& s : kSessions) {
        if (s.name == name) return s;
    }
    throw std::logic_error("no session " + name);
}

// ---- one boot ----------------------------------------------------------------

struct CaseRun {
    bool tried = false;    // the filter picked it, and its command was typed
    bool started = false;  // its typed name started its batch
    bool programEnded = false;  // its program ended within its bound
    bool ended = false;         // and its batch after it, on a key pressed at its pause
    int status = -1;
    double seconds = 0;
    double afterAnswer = 0;  // from the last answer typed to the status
    std::pair<uint8_t, uint8_t> picBefore{}, picAfter{};
    std::vector<std::string> kbcWrites;
    std::string out, screen, file;
    std::string trouble;  // why it did not start or end, with the screen at that time
};

struct SessionRun {
    std::string error;  // the session as a whole failed
    std::string accel;
    std::vector<CaseRun> cases;  // the last one the probe: a command typed after the last case
};

std::string BatchName(size_t i)
{
    return "T" + std::to_string(i);
}

std::string Marker(const std::string& name, const std::string& what)
{
    return "#" + name + " " + what + "#";
}

// The batch file of a case: report the start, run, report the status
// through an ERRORLEVEL chain, pause while the test reads the screen, then
// send what the run wrote to COM1 between markers.
std::string Batch(const Case& k)
{
    std::ostringstream b;
    auto report = [&](const std::string& what) { b << "ECHO " << Marker(k.name, what) << "> COM1\r\n"; };
    b << "@ECHO OFF\r\n";
    report("START");
    if (!k.before.empty()) b << k.before << "\r\n";
    if (!k.command.empty()) b << k.command << (k.captureOut ? " > " + k.name + ".TXT" : "") << "\r\n";
    for (int s = kMaxStatus; s >= 1; s--) b << "IF ERRORLEVEL " << s << " GOTO S" << s << "\r\n";
    for (int s = 0; s <= kMaxStatus; s++) {
        if (s > 0) b << ":S" << s << "\r\n";
        report("STATUS " + std::to_string(s));
        b << "GOTO DONE\r\n";
    }
    b << ":DONE\r\nPAUSE > NUL\r\n";
    if (!k.after.empty()) b << k.after << "\r\n";
    report("OUT");
    if (!k.command.empty() && k.captureOut) b << "TYPE " << k.name << ".TXT > COM1\r\n";
    report("FILE");
    if (!k.expect.file.empty()) b << "TYPE " << k.expect.file << " > COM1\r\n";
    report("END");
    return b.str();
}

// The serial output between two markers' lines.
std::string Between(const std::string& serial, const std::string& first, const std::string& second)
{
    size_t a = serial.find(first + "\r\n");
    size_t b = a == std::string::npos ? a : serial.find(second, a);
    return b == std::string::npos ? "" : serial.substr(a + first.size() + 2, b - a - first.size() - 2);
}

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Mcopy(const std::string& image, const std::string& from, const std::string& to)
{
    std::string command = "MTOOLS_SKIP_CHECK=1 " + std::string(MCOPY_BIN) + " -o -i '" + image + "' '" + from +
                          "' '" + to + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Waits until the shell's prompt stands alone on the cursor's row and the
// screen is still, so that the keys typed next go to the prompt.
bool WaitForPrompt(QemuPc& pc, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    std::string last;
    for (;;) {
        std::string dump = pc.Screen();
        int col = static_cast<uint8_t>(dump[4000]), row = static_cast<uint8_t>(dump[4001]);
        std::string before;
        for (int c = 1; c < col && row >= 1 && row <= 25 && c <= 80; c++) before += dump[((row - 1) * 80 + c - 1) * 2];
        // A program may leave the cursor mid-row, after its own text: the prompt then follows that text.
        size_t drive = before.rfind(":\\");
        bool prompt = drive != std::string::npos && drive >= 1 && before.back() == '>';
        if (prompt && dump == last) return true;
        last = dump;
        if (Seconds(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string WithScreen(const std::string& what, QemuPc& pc)
{
    return what + "; the screen:\n" + qemu_test::ScreenText(pc.Screen());
}

void RunCase(QemuPc& pc, size_t index, const Case& k, size_t& serialAt, CaseRun& run)
{
    const std::string kStart = std::to_string(static_cast<int>(kStartSeconds)) + " s";
    if (!WaitForPrompt(pc, kStartSeconds)) {
        run.trouble = WithScreen("no prompt within " + kStart, pc);
        return;
    }
    run.picBefore = pc.PicMasks();
    pc.Type("t" + std::to_string(index) + "\r");
    size_t at = pc.WaitSerial(Marker(k.name, "START"), kStartSeconds, serialAt);
    if (at == std::string::npos) {
        run.trouble = WithScreen("typed T" + std::to_string(index) + " at the prompt, and its batch did not start within " + kStart, pc);
        return;
    }
    run.started = true;
    size_t kbcFrom = pc.KbcLogSize();  // the typed keys' own traffic is over
    auto start = std::chrono::steady_clock::now();
    size_t answered = 0;
    auto answeredAt = start;
    std::string lastQuestion;
    for (;;) {
        size_t found = pc.WaitSerial("#" + k.name + " STATUS ", 0.5, at);
        if (found != std::string::npos || Seconds(start) > k.seconds) {
            at = found;
            break;
        }
        if (answered == k.answers.size()) continue;
        std::string text = qemu_test::ScreenText(pc.Screen());
        size_t q = text.find("(Y/N)?");
        if (q == std::string::npos) continue;
        std::string question = text.substr(text.rfind('\n', q) + 1, q - text.rfind('\n', q));
        if (question == lastQuestion) continue;
        lastQuestion = question;
        // Pressed only: the release's scan code would wait in the controller
        // until the BIOS takes it after the run, writing to the controller.
        pc.Key(k.answers[answered++], true);
        answeredAt = std::chrono::steady_clock::now();
    }
    run.seconds = Seconds(start);
    run.afterAnswer = answered > 0 ? Seconds(answeredAt) : 0;
    if (at == std::string::npos) {
        run.trouble = WithScreen("did not end within " + std::to_string(static_cast<int>(k.seconds)) + " s", pc);
        return;
    }
    // The batch waits at its pause, and the screen is as the program left it.
    run.programEnded = true;
    // COM1 takes a byte at a time: the status is whole once its marker is closed.
    if (pc.WaitSerial("#", kStartSeconds, at) == std::string::npos) {
        run.trouble = WithScreen("its status marker was not closed", pc);
        return;
    }
    run.status = std::atoi(pc.Serial().c_str() + at);
    run.kbcWrites = pc.KbcWrites(kbcFrom, pc.KbcLogSize());
    run.picAfter = pc.PicMasks();
    run.screen = pc.Screen();
    for (size_t i = 0; i < answered; i++) pc.Key(k.answers[i], false);
    pc.Type(" ");
    at = pc.WaitSerial(Marker(k.name, "END"), kStartSeconds, at);
    if (at == std::string::npos) {
        run.trouble = WithScreen("a key pressed at the batch's pause after the run did nothing within " + kStart, pc);
        return;
    }
    std::string serial = pc.Serial().substr(serialAt, at - serialAt);
    run.out = Between(serial, Marker(k.name, "OUT"), Marker(k.name, "FILE"));
    run.file = Between(serial, Marker(k.name, "FILE"), Marker(k.name, "END"));
    serialAt = at;
    run.ended = true;
}

// Whether the test filter picks a test of the case: a boot runs only those.
bool Selected(const Session& session, const Case& k)
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); s++) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        if (std::string(suite.name()).rfind(session.name + "/", 0) != 0) continue;
        for (int t = 0; t < suite.total_test_count(); t++) {
            std::string name = suite.GetTestInfo(t)->name();
            if (suite.GetTestInfo(t)->should_run() && name.size() > k.name.size() &&
                name.compare(name.size() - k.name.size() - 1, std::string::npos, "/" + k.name) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Boots the session's floppy and runs its cases; ECFLASH_QEMU_KEEP=DIR keeps
// its floppy, serial output and logs in DIR/SESSION to look into.
void Boot(const Session& session, const std::vector<Case>& cases, const e2e::Scratch& dir, SessionRun& result)
{
    fs::path disk = fs::path(dir.Path()) / "disk.img";
    fs::copy_file(fs::path(kFreeDosDir) / session.image, disk);
    fs::path files = fs::path(dir.Path()) / "files";
    fs::create_directories(files);
    std::ofstream(files / "AUTOEXEC.BAT") << "@ECHO OFF\r\nECHO #READY#> COM1\r\n";
    std::ofstream(files / "STUB.BAT") << "@ECHO OFF\r\nECHO ran > TOOLRAN.TXT\r\n";
    for (size_t i = 0; i < cases.size(); i++) std::ofstream(files / (BatchName(i) + ".BAT")) << Batch(cases[i]);
    fs::copy_file(std::string(SOURCE_DIR) + "/samples/sample.rom", files / "SAMPLE.ROM");
    // The programs and every helper beside them, so a case is one row of a table.
    for (const auto& f : fs::directory_iterator(kDosDir)) {
        if (f.path().extension() == ".COM") fs::copy_file(f.path(), files / f.path().filename());
    }
    for (const auto& f : fs::directory_iterator(files)) {
        if (!Mcopy(disk.string(), f.path().string(), "::" + f.path().filename().string())) {
            result.error = "cannot copy " + f.path().filename().string() + " onto " + session.image;
            return;
        }
    }

    const std::string kBoot = std::to_string(static_cast<int>(kBootSeconds)) + " s";
    try {
        QemuPc pc(QEMU_BIN, dir.Path(), disk.string());
        result.accel = pc.Accel();
        size_t serialAt = pc.WaitSerial("#READY#", kBootSeconds);
        if (serialAt == std::string::npos) {
            result.error = WithScreen("FreeDOS did not reach its prompt within " + kBoot, pc);
            return;
        }
        for (size_t i = 0; i < cases.size(); i++) {
            if (i + 1 < cases.size() && !Selected(session, cases[i])) continue;
            result.cases[i].tried = true;
            RunCase(pc, i, cases[i], serialAt, result.cases[i]);
            if (result.cases[i].ended) continue;
            // A run that hangs is ended with the reset button, as a technician would, for the next case.
            pc.Reset();
            serialAt = pc.WaitSerial("#READY#", kBootSeconds, serialAt);
            if (serialAt == std::string::npos) {
                result.error = WithScreen("FreeDOS did not come back after a reset within " + kBoot, pc);
                return;
            }
        }
        pc.Quit();
    } catch (const qemu_test::QemuError& e) {
        result.error = e.what();
    }
}

SessionRun RunSession(const Session& session)
{
    SessionRun result;
    std::vector<Case> cases = *session.cases;
    cases.push_back({.name = "PROBE", .command = "", .status = 0, .seconds = 30});  // the keys after the last run
    result.cases.resize(cases.size());
    e2e::Scratch dir;
    Boot(session, cases, dir, result);
    if (const char* keep = std::getenv("ECFLASH_QEMU_KEEP")) {
        fs::path to = fs::path(keep) / session.name;
        fs::remove_all(to);
        fs::create_directories(to);
        fs::copy(dir.Path(), to, fs::copy_options::recursive);
    }
    return result;
}

// The first test starts every boot the filter picks, side by side: a boot
// spends most of its time in the programs' real-time waits, not on the CPU.
const SessionRun& SessionResult(const std::string& name)
{
    static std::map<std::string, std::shared_future<SessionRun>> runs;
    if (runs.empty()) {
        for (const Session& s : kSessions) {
            bool picked = false;
            for (const Case& k : *s.cases) picked = picked || Selected(s, k);
            if (picked) runs[s.name] = std::async(std::launch::async, RunSession, std::cref(s)).share();
        }
    }
    return runs.at(name).get();
}

// ---- the same command elsewhere ----------------------------------------------

std::vector<std::string> Words(const std::string& command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The host build's run of a ZORNAVEX command line on the default notebook.
e2e::RunResult HostRun(const e2e::Scratch& dir, const std::string& command)
{
    std::vector<std::string> args = Words(command);
    args.erase(args.begin());
    fs::copy_file(std::string(SOURCE_DIR) + "/samples/sample.rom", dir.PathOf("SAMPLE.ROM"));
    return e2e::RunProgram(dir, ZORNAVEX_BIN, args, json::object());
}

// The DOS build's run under dosrun on a notebook without the ECs whose
// interrupt masks are QEMU's before the run.
e2e::RunResult SimulatedRun(const e2e::Scratch& dir, const std::string& command, std::pair<uint8_t, uint8_t> masks,
                            const std::string& answers)
{
    std::vector<std::string> args = Words(command);
    std::string program = kDosDir + "/" + args[0] + ".COM";
    args[0] = program;
    fs::copy_file(std::string(SOURCE_DIR) + "/samples/sample.rom", dir.PathOf("SAMPLE.ROM"));
    json machine = {{"faults", {{"ecs_absent", true}}},
                    {"pic_master_mask", masks.first},
                    {"pic_slave_mask", masks.second},
                    {"realtime", false},
                    {"keys", answers},
                    {"trace", "run.trace"}};
    return e2e::RunProgram(dir, DOSRUN_BIN, args, machine);
}

// Writes to the keyboard controller in a simulated run's trace, as QemuPc gives them.
std::vector<std::string> KbcWrites(const e2e::RunResult& run)
{
    std::vector<std::string> writes;
    for (const e2e::TraceLine& t : run.trace) {
        if (t.kind != "out") continue;
        if (t.rest.rfind("0064 ", 0) == 0) writes.push_back("command " + t.rest.substr(5));
        if (t.rest.rfind("0060 ", 0) == 0) writes.push_back("data " + t.rest.substr(5));
    }
    return writes;
}

// A run that answers questions has the BIOS write to the keyboard
// controller at each key (the keyboard interrupt is open while a question
// waits), which the simulated notebook has no BIOS for: such a run's writes
// are held from the keyboard's silencing (0xF5) on.
std::vector<std::string> FromSilencing(const std::vector<std::string>& writes, const std::string& answers)
{
    if (answers.empty()) return writes;
    auto at = std::find(writes.begin(), writes.end(), "data F5");
    return std::vector<std::string>(at, writes.end());
}

// Row r (from 0) of a text-buffer dump as a machine file writes it: the
// characters in CP437, the attributes in hex.
std::pair<std::string, std::string> DumpRow(const std::string& dump, int r)
{
    std::string chars, attrs;
    for (int c = 0; c < 80; c++) {
        chars += dump[(r * 80 + c) * 2];
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(dump[(r * 80 + c) * 2 + 1]));
        attrs += hex;
    }
    return {chars, attrs};
}

// Rows 1 to 24 (row 25 keeps what DOS had there) and the cursor of a dump
// against a machine file's screen.
void ExpectScreen(const std::string& dump, const json& screen, const std::string& whose)
{
    ASSERT_EQ(dump.size(), 4002u) << "no screen dump";
    ASSERT_TRUE(screen.is_object()) << whose << " left no screen";
    for (int r = 0; r < 24; r++) {
        auto [chars, attrs] = DumpRow(dump, r);
        EXPECT_EQ(sim::Cp437ToUtf8(chars), screen["rows"][r].get<std::string>()) << "row " << r + 1 << " against " << whose;
        EXPECT_EQ(attrs, screen["attrs"][r].get<std::string>()) << "attributes of row " << r + 1 << " against " << whose;
    }
    EXPECT_EQ(json::array({static_cast<uint8_t>(dump[4000]), static_cast<uint8_t>(dump[4001])}), screen["cursor"])
        << "cursor against " << whose;
}

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

// ---- the tests -----------------------------------------------------------------

struct Row {
    std::string session;
    size_t index;
};

std::vector<Row> RowsOf(const std::string& session)
{
    std::vector<Row> rows;
    for (size_t i = 0; i < SessionNamed(session).cases->size(); i++) rows.push_back({session, i});
    return rows;
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.session << " case " << row.index;
}

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    return (*SessionNamed(info.param.session).cases)[info.param.index].name;
}

class FreeDos : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (!fs::exists(kFreeDosDir)) {
            GTEST_SKIP() << "no FreeDOS boot floppies in " << kFreeDosDir
                         << " (../shared/dos beside the source tree): the cases in a real DOS need them";
        }
        const SessionRun& s = SessionResult(GetParam().session);
        ASSERT_EQ(s.error, "");
        k_ = &(*SessionNamed(GetParam().session).cases)[GetParam().index];
        run_ = &s.cases[GetParam().index];
        session_ = &s;
    }

    const Case* k_ = nullptr;
    const CaseRun* run_ = nullptr;
    const SessionRun* session_ = nullptr;
};

TEST_P(FreeDos, EndsByItselfWithItsStatus)
{
    ASSERT_TRUE(run_->started) << run_->trouble;
    ASSERT_TRUE(run_->programEnded) << k_->command << ": " << run_->trouble;
    std::printf("%s: status %d after %.1f s (%s); masks %02X %02X before, %02X %02X after\n", k_->command.c_str(),
                run_->status, run_->seconds, session_->accel.c_str(), run_->picBefore.first, run_->picBefore.second,
                run_->picAfter.first, run_->picAfter.second);
    std::fflush(stdout);  // before the runs below fork
    EXPECT_EQ(run_->status, k_->status) << k_->command;
    ASSERT_TRUE(run_->ended) << "its output was not read: " << run_->trouble;
    if (k_->expect.out != kAny) {
        EXPECT_EQ(run_->out, k_->expect.out) << k_->command;
    }
    if (!k_->expect.file.empty()) {
        EXPECT_EQ(run_->file.rfind(k_->expect.fileStarts, 0), 0u) << k_->expect.file << ": " << run_->file;
    }
    if (k_->expect.endsAfterAnswer > 0) {
        EXPECT_LE(run_->afterAnswer, k_->expect.endsAfterAnswer) << "from the answer to the end, with the status read every 0.5 s";
    }
    if (k_->name == "DELAY") std::printf("%s", run_->out.c_str());
    if (k_->expect.outAsHost || k_->expect.screenAsHost) {
        e2e::Scratch host;
        e2e::RunResult want = HostRun(host, k_->command);
        EXPECT_EQ(want.status, k_->status) << "the host build's " << k_->command;
        if (k_->expect.outAsHost) {
            EXPECT_EQ(run_->out, WithCrLf(want.out));
        }
        if (k_->expect.screenAsHost) ExpectScreen(run_->screen, want.machine["screen"], "the host build's");
    }
    if (k_->expect.asSimulated) {
        e2e::Scratch sim;
        e2e::RunResult want = SimulatedRun(sim, k_->command, run_->picBefore, k_->answers);
        EXPECT_EQ(run_->status, want.status) << "against the simulated notebook without ECs: " << want.err;
        EXPECT_EQ(run_->out, WithCrLf(want.out)) << "standard output against the simulated notebook";
        EXPECT_EQ(run_->picAfter.first, want.machine["pic_master_mask"].get<int>()) << "master mask";
        EXPECT_EQ(run_->picAfter.second, want.machine["pic_slave_mask"].get<int>()) << "slave mask";
        // After the run the BIOS's keyboard handler may take a byte the
        // controller still holds; SeaBIOS writes 0xAE after each byte it takes.
        std::vector<std::string> real = FromSilencing(run_->kbcWrites, k_->answers);
        std::vector<std::string> simulated = FromSilencing(KbcWrites(want), k_->answers);
        while (real.size() > simulated.size() && real.back() == "command AE") real.pop_back();
        EXPECT_EQ(real, simulated) << "writes to the keyboard controller";
        if (k_->expect.screenAsSimulated) ExpectScreen(run_->screen, want.machine["screen"], "the simulated notebook's");
    }
}

TEST_P(FreeDos, LeavesTheKeyboardWorkingAtThePrompt)
{
    ASSERT_TRUE(run_->programEnded) << k_->command << " did not end: " << run_->trouble;
    ASSERT_TRUE(run_->ended) << "after " << k_->command << " the keyboard does not work: " << run_->trouble;
    size_t next = GetParam().index + 1;
    while (!session_->cases[next].tried) next++;  // the probe always is
    EXPECT_TRUE(session_->cases[next].started) << "after " << k_->command << " the command typed at the prompt did not run: "
                                               << session_->cases[next].trouble;
}

INSTANTIATE_TEST_SUITE_P(FreeDos2040, FreeDos, testing::ValuesIn(RowsOf("FreeDos2040")), RowName);
INSTANTIATE_TEST_SUITE_P(FreeDos2042, FreeDos, testing::ValuesIn(RowsOf("FreeDos2042")), RowName);
INSTANTIATE_TEST_SUITE_P(FreeDos2042ReadBack, FreeDos, testing::ValuesIn(RowsOf("FreeDos2042ReadBack")), RowName);

}  // namespace

// ---- the technician's stick ------------------------------------------------------

namespace {

// One stick, made once from the FreeDOS floppy, booted as a floppy and as a
// USB stick that the BIOS starts as a hard disk.
class Stick : public testing::TestWithParam<QemuPc::Drive> {
protected:
    static void SetUpTestSuite()
    {
        fs::path floppy = fs::path(kFreeDosDir) / "freedos-2042.img";
        if (!fs::exists(floppy)) return;
        dir_ = new e2e::Scratch;
        std::string floppyBefore = Slurp(floppy);
        std::string command = "DOS_DIR='" + kDosDir + "' sh '" + SOURCE_DIR + "/scripts/make-stick.sh' --rom '" +
                              SOURCE_DIR + "/samples/sample.rom' '" + dir_->PathOf("stick.img") + "' '" +
                              floppy.string() + "' > '" + dir_->PathOf("make.log") + "' 2>&1";
        made_ = std::system(command.c_str()) == 0;
        floppyKept_ = Slurp(floppy) == floppyBefore;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) {
            GTEST_SKIP() << "no FreeDOS boot floppies in " << kFreeDosDir
                         << " (../shared/dos beside the source tree): the stick needs one";
        }
        ASSERT_TRUE(made_) << dir_->ReadText("make.log");
        EXPECT_TRUE(floppyKept_) << "the FreeDOS floppy it was made from is left as it was";
    }

    static e2e::Scratch* dir_;
    static bool made_, floppyKept_;
};

e2e::Scratch* Stick::dir_ = nullptr;
bool Stick::made_ = false;
bool Stick::floppyKept_ = false;

TEST_P(Stick, BootsToTheUsageScreenAndKeepsWhatDosWrites)
{
    e2e::Scratch run;
    std::string stick = run.PathOf("stick.img");
    fs::copy_file(dir_->PathOf("stick.img"), stick);

    e2e::Scratch host;
    e2e::RunResult usage = HostRun(host, "ZORNAVEX");
    ASSERT_EQ(usage.status, 0);
    const json& want = usage.machine["screen"];
    int boxRows = want["cursor"][1].get<int>() - 1;  // the usage box and the blank row under it

    QemuPc pc(QEMU_BIN, run.Path(), stick, GetParam());
    auto start = std::chrono::steady_clock::now();
    std::string dump, text;
    for (;;) {
        dump = pc.Screen();
        text = qemu_test::ScreenText(dump);
        if (text.find("ZORNAVEX X /ah") != std::string::npos || Seconds(start) > kBootSeconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(text.find("ZORNAVEX X /ah"), std::string::npos) << "no usage screen and how-to after " << kBootSeconds
                                                              << " s:\n" << text;
    for (int r = 0; r < boxRows; r++) {
        auto [chars, attrs] = DumpRow(dump, r);
        EXPECT_EQ(sim::Cp437ToUtf8(chars), want["rows"][r].get<std::string>()) << "row " << r + 1;
        EXPECT_EQ(attrs, want["attrs"][r].get<std::string>()) << "attributes of row " << r + 1;
    }
    EXPECT_NE(text.find("\nTALMOR "), std::string::npos) << text;
    EXPECT_NE(text.find("\nZORNAVEX SAMPLE.ROM /p "), std::string::npos) << text;

    // DOS runs from the stick itself, as drive A: or C:, and what it writes
    // there stays on the stick (as the read-back's ECRom.bin must).
    ASSERT_TRUE(WaitForPrompt(pc, kStartSeconds)) << qemu_test::ScreenText(pc.Screen());
    EXPECT_NE(qemu_test::ScreenText(pc.Screen()).find(GetParam() == QemuPc::Drive::kUsbStick ? "C:\\>" : "A:\\>"), std::string::npos)
        << qemu_test::ScreenText(pc.Screen());
    pc.Type("copy sample.rom kept.rom\r");
    ASSERT_TRUE(WaitForPrompt(pc, kStartSeconds)) << qemu_test::ScreenText(pc.Screen());
    ASSERT_TRUE(pc.Quit());
    ASSERT_TRUE(Mcopy(stick, "::KEPT.ROM", run.PathOf("kept.rom"))) << "KEPT.ROM is not on the stick";
    EXPECT_EQ(Slurp(run.PathOf("kept.rom")), Slurp(std::string(SOURCE_DIR) + "/samples/sample.rom"));
}

INSTANTIATE_TEST_SUITE_P(Drives, Stick, testing::Values(QemuPc::Drive::kFloppy, QemuPc::Drive::kUsbStick),
                         [](const testing::TestParamInfo<QemuPc::Drive>& info) {
                             return info.param == QemuPc::Drive::kFloppy ? "AsAFloppy" : "AsAUsbHardDisk";
                         });

}  // namespace
