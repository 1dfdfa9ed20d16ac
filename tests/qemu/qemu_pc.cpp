/*
 * Starts a QEMU process on a disk image and drives it from outside. Requests go one at a time as
 * JSON lines over a Unix socket, while serial output, memory dumps and the keyboard controller's
 * trace come back through files in the run's directory. The constructor forks, waits for the
 * socket and negotiates QMP, so the other methods can count on a connected machine. What acts on
 * the guest goes through Execute, which takes its replies from ReadLine; the serial and trace
 * readers only look at files.
 */
#include "tests/qemu/qemu_pc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/cp437.h"

namespace qemu_test {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string, not an error, so a wait can begin before
    // QEMU has created its log.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// TCG unless ECFLASH_QEMU_ACCEL names another: the programs spend their
// time on port accesses and real-time waits, and under KVM every port access
// leaves the guest (measured here: each boot 2 to 30 times as long as on TCG).
std::string ChooseAccel()
{
    const char* chosen = std::getenv("ECFLASH_QEMU_ACCEL");
    // A variable set to nothing counts as unset.
    return chosen && *chosen ? chosen : "tcg";
}

// The QEMU key code of a character we type.
std::string KeyCode(char c)
{
    if (c >= 'a' && c <= 'z') return std::string(1, c);
    // A capital becomes the key of its small letter and no shift is pressed: 'Y' and 'y' both give
    // "y".
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if (c >= '0' && c <= '9') return std::string(1, c);
    if (c == '\r') return "ret";
    if (c == ' ') return "spc";
    if (c == '.') return "dot";
    throw QemuError(std::string("no key for '") + c + "'");
}

}  // namespace

QemuPc::QemuPc(const std::string& qemu, const std::string& dir, const std::string& image, Drive drive)
    : dir_(dir), accel_(ChooseAccel())
{
    std::string sock = dir + "/qmp.sock";
    // With wait=off the guest starts without waiting for a QMP client, so it may already be
    // running when the constructor connects.
    std::vector<std::string> args = {
        qemu, "-M", "pc", "-accel", accel_, "-m", "16", "-display", "none", "-monitor", "none", "-net", "none",
        "-parallel", "none",
        "-serial", "file:" + dir + "/serial.log", "-qmp", "unix:" + sock + ",server=on,wait=off",
        "-trace", "pckbd_kbd_write_command", "-trace", "pckbd_kbd_write_data", "-D", dir + "/kbc.log",
    };
    std::vector<std::string> disk = {"-drive", "file=" + image + ",format=raw,if=floppy", "-boot", "a"};
    if (drive == Drive::kUsbStick) {
        // SeaBIOS starts a USB stick as its first hard disk.
        disk = {"-drive", "file=" + image + ",format=raw,if=none,id=stick", "-device", "usb-ehci,id=ehci",
                "-device", "usb-storage,bus=ehci.0,drive=stick,bootindex=0"};
    }
    args.insert(args.end(), disk.begin(), disk.end());
    pid_ = fork();
    if (pid_ < 0) throw QemuError("cannot fork for QEMU");
    if (pid_ == 0) {
        // Both output streams go to qemu.log, which the parent quotes if QEMU ends during startup.
        int log = open((dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until execv has
        // taken them.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(qemu.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be run and written twice.
        _exit(127);
    }
    // The socket appears once QEMU has set the machine up.
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        // WNOHANG only looks, so a QEMU that has already ended is noticed on the next turn and not
        // after the full 30 s.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw QemuError("QEMU ended at once: " + Slurp(dir + "/qemu.log"));
        }
        qmp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        if (connect(qmp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        close(qmp_);
        qmp_ = -1;
        if (SecondsSince(start) > 30) throw QemuError("QEMU's QMP socket did not open within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // QMP takes no other command before qmp_capabilities, and its greeting comes first. Left
    // unread, the greeting would be taken for the reply to that command.
    ReadLine(30);  // the greeting
    Execute("qmp_capabilities");
}

QemuPc::~QemuPc()
{
    if (qmp_ >= 0) close(qmp_);
    // After a successful Quit pid_ is -1, so no signal goes to a process id that may belong to
    // another process by now. The waitpid reaps the killed child.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string QemuPc::ReadLine(double seconds)
{
    auto start = Clock::now();
    for (;;) {
        // One read may bring several lines, such as an event and a reply, so what is left over is
        // served before the socket is touched again.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        // The limit covers the whole line, not each read. Adding 1 ms below keeps a rest of 0.4 ms
        // from becoming a poll of 0 ms, which would not wait at all.
        double left = seconds - SecondsSince(start);
        pollfd p{qmp_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            throw QemuError("QEMU did not answer on QMP within " + std::to_string(static_cast<int>(seconds)) + " s");
        }
        char buf[4096];
        ssize_t n = read(qmp_, buf, sizeof buf);
        if (n <= 0) throw QemuError("QEMU closed its QMP socket");
        pending_.append(buf, static_cast<size_t>(n));
    }
}

json QemuPc::Execute(const std::string& command, const json& arguments)
{
    json request = {{"execute", command}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    std::string text = request.dump() + "\n";
    if (write(qmp_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw QemuError("cannot write to QEMU's QMP socket");
    }
    for (;;) {
        json reply = json::parse(ReadLine(60), nullptr, false);
        if (reply.is_discarded()) throw QemuError("QEMU sent no JSON on QMP");
        // Events arrive unasked between replies. With only one request under way, the first line
        // that is no event is its answer; each skipped event starts a new 60 s wait.
        if (reply.contains("event")) continue;
        if (reply.contains("error")) throw QemuError(command + ": " + reply["error"].dump());
        return reply["return"];
    }
}

std::string QemuPc::Serial() const
{
    return Slurp(dir_ + "/serial.log");
}

size_t QemuPc::WaitSerial(const std::string& text, double seconds, size_t from) const
{
    auto start = Clock::now();
    for (;;) {
        std::string serial = Serial();
        size_t at = serial.size() > from ? serial.find(text, from) : std::string::npos;
        // The result can serve as from of the next wait, so the same output is not matched twice:
        // "ok" found at 10 gives 12.
        if (at != std::string::npos) return at + text.size();
        if (SecondsSince(start) > seconds) return std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A character without a key code throws when its turn comes, after the keys before it have been
// typed.
void QemuPc::Type(const std::string& keys)
{
    // Press and release go together, so the keyboard's traffic of a key is
    // over before the command it ends starts.
    for (char c : keys) {
        json key = {{"type", "qcode"}, {"data", KeyCode(c)}};
        json events = json::array({
            {{"type", "key"}, {"data", {{"down", true}, {"key", key}}}},
            {{"type", "key"}, {"data", {{"down", false}, {"key", key}}}},
        });
        Execute("input-send-event", {{"events", events}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void QemuPc::Key(char c, bool down)
{
    json key = {{"type", "qcode"}, {"data", KeyCode(c)}};
    Execute("input-send-event", {{"events", json::array({{{"type", "key"}, {"data", {{"down", down}, {"key", key}}}}})}});
}

std::vector<uint8_t> QemuPc::Memory(uint32_t address, uint32_t size)
{
    std::string path = dir_ + "/memory.bin";
    // QEMU itself writes the file and replies afterwards, so it can be read at once. Each call
    // overwrites the last dump.
    Execute("pmemsave", {{"val", address}, {"size", size}, {"filename", path}});
    std::string bytes = Slurp(path);
    if (bytes.size() != size) throw QemuError("pmemsave gave " + std::to_string(bytes.size()) + " bytes");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string QemuPc::Screen()
{
    std::vector<uint8_t> text = Memory(0xB8000, 4000);
    // This is a second dump of a running guest, so the cursor may be slightly newer than the text.
    // The BIOS counts from 0: column 0, row 0 is appended as 1, 1.
    std::vector<uint8_t> cursor = Memory(0x450, 2);  // page 0: column, row
    std::string dump(text.begin(), text.end());
    dump += static_cast<char>(cursor[0] + 1);
    dump += static_cast<char>(cursor[1] + 1);
    return dump;
}

std::pair<uint8_t, uint8_t> QemuPc::PicMasks()
{
    // "pic0: irr=10 imr=b8 isr=00 ..." for the master, pic1 for the slave
    // (after the I/O APIC's lines, which start "ioapic0: ver=").
    std::string info = Execute("human-monitor-command", {{"command-line", "info pic"}}).get<std::string>();
    auto mask = [&](const std::string& pic) {
        size_t at = info.find(pic + ": irr=");
        // A missing name is carried on as npos, so one check covers both searches. Searching from
        // the name on finds that controller's own mask: "imr=b8" gives 0xB8.
        size_t imr = at == std::string::npos ? at : info.find("imr=", at);
        if (imr == std::string::npos) throw QemuError("info pic names no " + pic + " mask: " + info);
        return static_cast<uint8_t>(std::stoul(info.substr(imr + 4, 2), nullptr, 16));
    };
    return {mask("pic0"), mask("pic1")};
}

size_t QemuPc::KbcLogSize() const
{
    struct stat st {};
    return stat((dir_ + "/kbc.log").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::vector<std::string> QemuPc::KbcWrites(size_t from, size_t to) const
{
    std::string log = Slurp(dir_ + "/kbc.log");
    // Both ends are clamped: a from past the end gives no text where substr would throw, and a to
    // below from gives length 0 where the subtraction would wrap.
    std::istringstream lines(log.substr(std::min(from, log.size()), to - std::min(from, to)));
    std::vector<std::string> writes;
    std::string line;
    while (std::getline(lines, line)) {
        // "pckbd_kbd_write_command 0xad", perhaps after a "pid@time:" stamp.
        size_t at = line.find("pckbd_kbd_write_");
        if (at == std::string::npos) continue;
        // From "pckbd_kbd_write_command 0xad" this leaves "command 0xad", which becomes "command
        // AD".
        std::istringstream fields(line.substr(at + std::strlen("pckbd_kbd_write_")));
        std::string kind, value;
        fields >> kind >> value;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(std::stoul(value, nullptr, 16)));
        writes.push_back(kind + " " + hex);
    }
    return writes;
}

void QemuPc::Reset()
{
    // The process and its log files live on, so serial and trace positions taken before the reset
    // still count.
    Execute("system_reset");
}

bool QemuPc::Quit()
{
    if (pid_ <= 0) return true;
    try {
        Execute("quit");
    } catch (const QemuError&) {
        // It may close the socket before it answers.
    }
    auto start = Clock::now();
    while (SecondsSince(start) < 10) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is still set here, so the destructor kills the process that did not go.
    return false;
}

std::string ScreenText(const std::string& dump)
{
    std::string text;
    // Only whole rows of 160 bytes are taken, so the two cursor bytes at the end of a 4002-byte
    // dump are left out. The even offsets hold the characters, the odd ones the attributes.
    for (size_t r = 0; r < 25 && (r + 1) * 160 <= dump.size(); r++) {
        std::string row;
        for (size_t c = 0; c < 80; c++) row += dump[r * 160 + c * 2];
        while (!row.empty() && (row.back() == ' ' || row.back() == 0)) row.pop_back();
        text += sim::Cp437ToUtf8(row) + "\n";
    }
    return text;
}

}  // namespace qemu_test
