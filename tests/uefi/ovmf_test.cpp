// The UEFI programs on real UEFI firmware: one headless boot of Debian's OVMF
// in QEMU (TCG) runs a startup.nsh of cases in the firmware's UEFI Shell,
// from a copy of the FAT image the build ships. Each case records its
// %lasterror% in a file, some dump their last screen (the ECSCREEN variable);
// the tests read them back with mtools. This PC model has no ECs: their
// ports read 0xFF, port 0x64 is a real keyboard controller.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/cp437.h"
#include "tests/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kUefiDir = UEFI_BUILD_DIR;
const std::string kFirmwareCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string kFirmwareVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
// The whole boot, every case in it, is given this long; a case that does not
// end by itself leaves its status file unwritten.
const int kSessionSeconds = 280;

struct Case {
    std::string name;     // names the status file, the screen dump and the serial marker
    std::string command;  // the Shell command line, redirections included
    bool dumpScreen;
    int boundSeconds;     // from the case's start to its status, on TCG
    std::string prompt;   // when the serial line shows this during the case,
    std::string keys;     // these keys are typed on it
    // Keys typed ahead, while the program is busy and before the prompt
    // shows: each on the PS/2 keyboard, then on the serial line.
    std::string ahead = "";
};

// The first key typed ahead comes this long after the case's marker, the
// next ones this far apart, the serial one halfway between.
const double kAheadFirstSeconds = 3;
const double kAheadEverySeconds = 4;

// The cases of the one boot, in the order they run.
const std::vector<Case> kCases = {
    {"USAGE", "ZORNAVEX.EFI", true, 20, "", ""},
    {"HELP", "ZORNAVEX.EFI X /ah >a HELP.TXT", false, 20, "", ""},
    {"BANKS", "BANKTEST.EFI >a BANKS.TXT", false, 20, "", ""},
    {"REJECT", "ZORNAVEX.EFI " + std::string(124, 'R') + ".ROM", false, 20, "", ""},
    {"TALMOR", "TALMOR.EFI >a TALMOR.TXT", false, 60, "", ""},
    // The main EC's wait runs out at the AC check.
    {"FLASH", "ZORNAVEX.EFI SAMPLE.ROM /p", true, 30, "", ""},
    // The flasher's tool step: the command runs in a Shell of its own.
    {"TOOL", "TOOLTEST.EFI RUNTOOL.NSH", false, 20, "", ""},
    // 20 s of the firmware's clock, which keeps to the wall clock.
    {"DELAY", "DELAYTST.EFI >a DELAY.TXT", false, 40, "", ""},
    // Files saved whole, as the read-back saves ECRom.bin: new, over an older one, over a folder.
    {"SAVE", "SAVETEST.EFI NEW.BIN hello >a SAVE.TXT", false, 20, "", ""},
    {"SAVEOLD", "SAVETEST.EFI OLD.BIN newer >a SAVEOLD.TXT", false, 20, "", ""},
    {"SAVEDIR", "SAVETEST.EFI FOLDER newer >a SAVEDIR.TXT", false, 20, "", ""},
    // A power cut's only copy, aside with no file of the name: kept, not overwritten.
    {"SAVELONE", "SAVETEST.EFI ONLY.BIN newer >a SAVELONE.TXT", false, 20, "", ""},
    {"OPEN", "OPENTEST.EFI NUL FOLDER SAMPLE.ROM MISSING.ROM >a OPEN.TXT", false, 20, "", ""},
    // A console without a text mode of 80 x 25 cells, at the first use of the screen.
    {"NOMODE", "NOMODE.EFI >a NOMODE.TXT", false, 20, "", ""},
    // Past the AC check the chip question comes. Keys y typed while the
    // flasher seemed busy must not answer it (nor the project question
    // after it: an erase would follow); it is answered no.
    {"QUESTION", "ZORNAVEX.EFI SAMPLE.ROM /k /p", true, 150, "Continue(Y/N)?", "n", "yyy"},
};

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Ovmf : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new e2e::Scratch;
        disk_ = dir_->PathOf("disk.img");
        fs::copy_file(kUefiDir + "/ecflash-efi.img", disk_);
        fs::copy_file(kFirmwareVars, dir_->PathOf("vars.fd"));
        for (const char* helper : {"BANKTEST.EFI", "TOOLTEST.EFI", "OPENTEST.EFI", "DELAYTST.EFI", "SAVETEST.EFI", "NOMODE.EFI"}) {
            fs::copy_file(kUefiDir + "/" + helper, dir_->PathOf(helper));
        }
        dir_->WriteText("RUNTOOL.NSH", "echo ran >a TOOLRAN.TXT\r\n");
        // An older, longer file in the usage dump's place: a file created for writing replaces it whole.
        dir_->WriteText("USAGE.SCR", std::string(8000, 'x'));
        dir_->WriteText("OLD.BIN", "an older and longer file");
        dir_->WriteText("ONLY.$$$", "the only copy");
        std::ostringstream nsh;
        nsh << "@echo -off\r\nfs0:\r\n";
        for (const Case& k : kCases) {
            nsh << "echo \"@@ " << k.name << "\"\r\n";
            if (k.dumpScreen) nsh << "set ECSCREEN " << k.name << ".SCR\r\n";
            nsh << k.command << "\r\necho %lasterror% >a " << k.name << ".ST\r\n";
            if (k.dumpScreen) nsh << "set -d ECSCREEN\r\n";
        }
        nsh << "echo \"@@ END\"\r\nreset -s\r\n";
        dir_->WriteText("startup.nsh", nsh.str());
        std::string put = "mcopy -o -i '" + disk_ + "'";
        for (const char* file : {"startup.nsh", "BANKTEST.EFI", "TOOLTEST.EFI", "OPENTEST.EFI", "DELAYTST.EFI", "SAVETEST.EFI",
                                 "NOMODE.EFI", "RUNTOOL.NSH", "USAGE.SCR", "OLD.BIN", "ONLY.$$$"}) {
            put += " '" + dir_->PathOf(file) + "'";
        }
        put += " ::";
        setupStatus_ = Shell(put + " && mmd -i '" + disk_ + "' ::FOLDER");
        if (setupStatus_ == 0) Boot();
    }

    // Runs QEMU with the serial line on a pipe: notes when each case's marker
    // passes, and skips the Shell's countdown before startup.nsh.
    static void Boot()
    {
        // TCG unless ECFLASH_QEMU_ACCEL names another (kvm): this virtual
        // machine's KVM cannot run OVMF, and the cases' time is real-time waits.
        const char* accel = std::getenv("ECFLASH_QEMU_ACCEL");
        std::string command = "exec timeout " + std::to_string(kSessionSeconds) +
                              " qemu-system-x86_64 -machine q35 -m 256 -accel " + (accel && *accel ? accel : "tcg") + " -smp 1"
                              " -drive if=pflash,format=raw,unit=0,file=" + kFirmwareCode + ",readonly=on"
                              " -drive if=pflash,format=raw,unit=1,file='" + dir_->PathOf("vars.fd") + "'"
                              " -drive if=none,id=d0,format=raw,file='" + disk_ + "' -device virtio-blk-pci,drive=d0"
                              " -display none -vga std -serial stdio -net none -no-reboot"
                              " -monitor unix:'" + dir_->PathOf("monitor.sock") + "',server=on,wait=off";
        int toQemu[2], fromQemu[2];
        if (pipe(toQemu) != 0 || pipe(fromQemu) != 0) return;
        Clock::time_point start = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(toQemu[0], 0);
            dup2(fromQemu[1], 1);
            dup2(fromQemu[1], 2);
            close(toQemu[1]);
            close(fromQemu[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toQemu[0]);
        close(fromQemu[1]);
        bool bKeySent = false;
        int monitor = -1;  // QEMU's human monitor, whose sendkey types on the PS/2 keyboard
        char buffer[4096];
        for (;;) {
            if (monitor < 0) monitor = ConnectMonitor(dir_->PathOf("monitor.sock"));
            pollfd p[2] = {{fromQemu[0], POLLIN, 0}, {monitor, POLLIN, 0}};
            if (poll(p, monitor >= 0 ? 2 : 1, 250) < 0) break;
            // The monitor's echo is not looked at.
            if (monitor >= 0 && (p[1].revents & POLLIN) != 0 && read(monitor, buffer, sizeof buffer) <= 0) {
                close(monitor);
                monitor = -2;
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            TypeAhead(seconds, monitor, toQemu[1]);
            if ((p[0].revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t n = read(fromQemu[0], buffer, sizeof buffer);
            if (n <= 0) break;
            serial_.append(buffer, static_cast<size_t>(n));
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!bKeySent && serial_.find("any other key") != std::string::npos) {
                bKeySent = write(toQemu[1], "\r", 1) == 1;
                seen_["SHELL"] = seconds;
            }
            for (const Case& k : kCases) {
                size_t at = serial_.find("@@ " + k.name);
                if (at == std::string::npos) continue;
                if (seen_.count(k.name) == 0) seen_[k.name] = seconds;
                if (!k.prompt.empty() && answered_.count(k.name) == 0 && serial_.find(k.prompt, at) != std::string::npos) {
                    if (write(toQemu[1], k.keys.data(), k.keys.size()) == static_cast<ssize_t>(k.keys.size())) {
                        answered_.insert(k.name);
                        seen_[k.name + "?"] = seconds;
                    }
                }
            }
            if (seen_.count("END") == 0 && serial_.find("@@ END") != std::string::npos) seen_["END"] = seconds;
        }
        if (monitor >= 0) close(monitor);
        close(toQemu[1]);
        close(fromQemu[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        qemuStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Kept beside the build for a look after a failure.
        std::ofstream(kUefiDir + "/ovmf-serial.log", std::ios::binary) << serial_;
        for (const auto& [name, seconds] : seen_) std::cout << "OVMF: " << name << " reached at " << seconds << " s\n";
    }

    // A connection to QEMU's monitor socket, -1 while it is not there yet.
    static int ConnectMonitor(const std::string& path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }

    // Types the running case's keys ahead that are due, until its prompt shows.
    static void TypeAhead(double seconds, int monitor, int serial)
    {
        for (const Case& k : kCases) {
            if (k.ahead.empty() || seen_.count(k.name) == 0 || answered_.count(k.name) != 0) continue;
            double since = seconds - seen_[k.name];
            std::string& typed = typedAhead_[k.name];  // 'k' for the keyboard, 's' for the serial line
            size_t next = typed.size();
            if (next >= 2 * k.ahead.size()) continue;
            if (since < kAheadFirstSeconds + kAheadEverySeconds * static_cast<double>(next) / 2) continue;
            char key = k.ahead[next / 2];
            if (next % 2 == 0) {
                std::string line = std::string("sendkey ") + key + "\n";
                if (monitor >= 0 && write(monitor, line.data(), line.size()) == static_cast<ssize_t>(line.size())) typed += 'k';
            } else if (write(serial, &key, 1) == 1) {
                typed += 's';
            }
        }
    }

    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // A file the programs or the Shell left on the disk, "" when there is none.
    static std::string Text(const std::string& name)
    {
        fs::path out = fs::path(dir_->Path()) / ("out-" + name);
        fs::remove(out);
        if (Shell("mcopy -n -i '" + disk_ + "' '::" + name + "' '" + out.string() + "' 2>/dev/null") != 0) return "";
        return ReadAll(out);
    }

    // The case's %lasterror% (the Shell writes it in hex), -1 when none was recorded.
    static int Status(const std::string& name)
    {
        std::string text = Text(name + ".ST");
        size_t at = text.find("0x");
        return at == std::string::npos ? -1 : static_cast<int>(std::strtol(text.c_str() + at + 2, nullptr, 16));
    }

    // Seconds from the case's marker to the next one.
    static double Took(const std::string& name)
    {
        for (size_t i = 0; i < kCases.size(); i++) {
            if (kCases[i].name != name) continue;
            std::string next = i + 1 < kCases.size() ? kCases[i + 1].name : "END";
            if (seen_.count(name) == 0 || seen_.count(next) == 0) return 1e9;
            return seen_[next] - seen_[name];
        }
        return 1e9;
    }

    static int BoundOf(const std::string& name)
    {
        for (const Case& k : kCases) {
            if (k.name == name) return k.boundSeconds;
        }
        return 0;
    }

    struct Dump {
        std::vector<std::string> rows, attrs;
        int col = 0, row = 0;
    };
    // The dumped shadow screen: per row its glyphs (as the machine file
    // writes them) and its attributes in hex; then the cursor.
    static Dump ScreenOf(const std::string& name)
    {
        std::string raw = Text(name + ".SCR");
        Dump d;
        if (raw.size() != 4002) return d;
        for (int r = 0; r < 25; r++) {
            std::string chars, attrs;
            for (int c = 0; c < 80; c++) {
                chars += raw[(r * 80 + c) * 2];
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(raw[(r * 80 + c) * 2 + 1]));
                attrs += hex;
            }
            d.rows.push_back(sim::Cp437ToUtf8(chars));
            d.attrs.push_back(attrs);
        }
        d.col = static_cast<uint8_t>(raw[4000]);
        d.row = static_cast<uint8_t>(raw[4001]);
        return d;
    }

    void SetUp() override
    {
        ASSERT_EQ(setupStatus_, 0) << "the disk image could not be prepared";
        ASSERT_EQ(qemuStatus_, 0) << "the boot did not end by itself within " << kSessionSeconds
                                  << " s; serial log: " << kUefiDir << "/ovmf-serial.log";
    }

    static e2e::Scratch* dir_;
    static std::string disk_;
    static std::string serial_;
    static std::map<std::string, double> seen_;
    static std::set<std::string> answered_;
    static std::map<std::string, std::string> typedAhead_;
    static int setupStatus_;
    static int qemuStatus_;
};

e2e::Scratch* Ovmf::dir_ = nullptr;
std::string Ovmf::disk_;
std::string Ovmf::serial_;
std::map<std::string, double> Ovmf::seen_;
std::set<std::string> Ovmf::answered_;
std::map<std::string, std::string> Ovmf::typedAhead_;
int Ovmf::setupStatus_ = -1;
int Ovmf::qemuStatus_ = -1;

TEST_F(Ovmf, EveryCaseEndsByItselfWithinItsBound)
{
    for (const Case& k : kCases) {
        EXPECT_NE(Status(k.name), -1) << k.name << " recorded no status";
        EXPECT_LT(Took(k.name), BoundOf(k.name)) << k.name;
    }
}

TEST_F(Ovmf, UsageScreenEqualsTheHostBuildsCellForCell)
{
    EXPECT_EQ(Status("USAGE"), 0);
    e2e::Scratch host;
    e2e::RunResult run = e2e::RunProgram(host, ZORNAVEX_BIN, {}, json::object());
    ASSERT_EQ(run.status, 0) << run.err;
    Dump efi = ScreenOf("USAGE");
    ASSERT_EQ(efi.rows.size(), 25u) << "no screen dump of 4002 bytes";
    for (int r = 1; r <= 25; r++) {
        EXPECT_EQ(efi.rows[r - 1], run.Row(r)) << "row " << r;
        EXPECT_EQ(efi.attrs[r - 1], run.machine["screen"]["attrs"][r - 1].get<std::string>()) << "row " << r;
    }
    EXPECT_EQ(json::array({efi.col, efi.row}), run.machine["screen"]["cursor"]);
}

TEST_F(Ovmf, HelpGoesToStandardOutputInLinesAndEndsWithStatus1)
{
    EXPECT_EQ(Status("HELP"), 1);
    e2e::Scratch host;
    e2e::RunResult run = e2e::RunProgram(host, ZORNAVEX_BIN, {"X", "/ah"}, json::object());
    ASSERT_EQ(run.status, 1);
    std::string want;
    for (char ch : run.out) {
        if (ch == '\n') want += '\r';
        want += ch;
    }
    EXPECT_EQ(Text("HELP.TXT"), want);
}

TEST_F(Ovmf, BanksOfA128KRunAreAllocatedAndFreed)
{
    EXPECT_EQ(Status("BANKS"), 0);
    EXPECT_EQ(Text("BANKS.TXT"), "BANKS OK\r\n");
}

TEST_F(Ovmf, ANameTooLongRejectsTheCommandLineWithStatus10)
{
    EXPECT_EQ(Status("REJECT"), 10);
}

TEST_F(Ovmf, VersionReaderWithoutTheSecondEcSaysSoAndEndsWithStatus6)
{
    EXPECT_EQ(Status("TALMOR"), 6);
    EXPECT_EQ(Text("TALMOR.TXT"), "The 2'nd EC does not answer !\r\n");
}

// The main EC's wait runs out at the AC check, so its state cannot be read.
// Its own status, told on standard output; nothing ran and the screen was not taken.
TEST_F(Ovmf, AConsoleWithoutAn80By25TextModeEndsWithStatus12)
{
    EXPECT_EQ(Status("NOMODE"), 12);
    EXPECT_EQ(Text("NOMODE.TXT"), "The console has no 80 x 25 text mode.\r\n");
}

TEST_F(Ovmf, AFlashOnAPcWithoutTheMainEcEndsWithStatus11)
{
    EXPECT_EQ(Status("FLASH"), 11);
}

TEST_F(Ovmf, TheExternalToolRunsAsAShellCommand)
{
    EXPECT_EQ(Status("TOOL"), 0);
    EXPECT_EQ(Text("TOOLRAN.TXT").rfind("ran", 0), 0u) << "the tool did not run";
}

// The bounds count on 1 ms a pause: a run of them lasts what it asks.
TEST_F(Ovmf, TwentyThousandPausesOf1MsLast20SecondsWithin10Percent)
{
    EXPECT_EQ(Status("DELAY"), 0) << Text("DELAY.TXT");
    EXPECT_EQ(Text("DELAY.TXT").rfind("DELAYTST 20000 x 1 ms: ", 0), 0u) << Text("DELAY.TXT");
}

TEST_F(Ovmf, AFileSavedWholeTakesItsNameAndLeavesNothingAside)
{
    EXPECT_EQ(Status("SAVE"), 0);
    EXPECT_EQ(Text("SAVE.TXT"), "SAVED\r\n");
    EXPECT_EQ(Text("NEW.BIN"), "hello");
    EXPECT_EQ(Status("SAVEOLD"), 0);
    EXPECT_EQ(Text("OLD.BIN"), "newer") << "the older, longer file is replaced whole";
    EXPECT_EQ(Text("NEW.$$$") + Text("OLD.$$$"), "");
}

TEST_F(Ovmf, AnAsideCopyWithoutItsFileIsNeverOverwritten)
{
    EXPECT_EQ(Status("SAVELONE"), 1);
    EXPECT_EQ(Text("SAVELONE.TXT"), "NOT SAVED\r\n");
    EXPECT_EQ(Text("ONLY.$$$"), "the only copy");
    EXPECT_EQ(Text("ONLY.BIN"), "");
}

TEST_F(Ovmf, AFolderIsNoFileToSaveWhole)
{
    EXPECT_EQ(Status("SAVEDIR"), 1);
    EXPECT_EQ(Text("SAVEDIR.TXT"), "NOT SAVED\r\n");
    EXPECT_EQ(Text("FOLDER.$$$"), "");
}

TEST_F(Ovmf, AShellDeviceNameOrAFolderOpensAsNoFile)
{
    EXPECT_EQ(Status("OPEN"), 0);
    EXPECT_EQ(Text("OPEN.TXT"), "NUL: refused\r\nFOLDER: refused\r\nSAMPLE.ROM: file\r\nMISSING.ROM: refused\r\n");
}

// A key typed on the serial line reaches the question as its scan code; the
// keys typed before it, on the PS/2 keyboard and on the serial line, do not.
TEST_F(Ovmf, TheChipQuestionTakesOnlyAKeyTypedWhileItIsShown)
{
    EXPECT_EQ(typedAhead_["QUESTION"], "ksksks") << "not every key was typed before the question showed";
    EXPECT_EQ(Status("QUESTION"), 4);
    Dump screen = ScreenOf("QUESTION");
    ASSERT_EQ(screen.rows.size(), 25u) << "no screen dump of 4002 bytes";
    EXPECT_EQ(screen.rows[12].rfind("║  The Chip id of ROM file is different with system. Continue(Y/N)? n", 0), 0u)
        << "a key typed ahead answered the chip question: " << screen.rows[12];
    EXPECT_EQ(screen.rows[6].find('*'), std::string::npos) << "the erase began: " << screen.rows[6];
}

}  // namespace
