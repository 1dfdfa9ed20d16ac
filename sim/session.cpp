#include "sim/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "sim/trace.h"
#include "sim/trace_file.h"

namespace sim {

namespace {

// A save renames a new file over the one locked; a run that opened the old
// one just before tries again, a few times at most.
constexpr int kLockTries = 8;

std::string Upper(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The default notebook, put in place only if no other run made the file first.
void CreateDefault(const std::string& path)
{
    std::string text = MachineText(Machine{});
    PendingFile file("machine file", path, text.data(), text.size());
    file.CommitIfAbsent();
}

}  // namespace

namespace {

bool NamesReadBackFile(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = Upper(path.substr(slash == std::string::npos ? 0 : slash + 1));
    // DOS tells no case apart, so under dosrun any spelling is that file.
    bool named = name == "ECROM.BIN" || name == "ECROM.$$$" || name == "ECROM.$$B";
    return named && SameFile(dir, ".");
}

}  // namespace

bool IsReadBackFile(const std::string& path)
{
    // The name itself, which a read-back replaces, or where its links lead.
    return NamesReadBackFile(path) || NamesReadBackFile(ResolveLinks(path));
}

MachineLock::MachineLock(const std::string& path) : path_(path)
{
    for (int tries = 0;; tries++) {
        if (tries == kLockTries) throw MachineBusy("machine file " + path + " is in use by another run");
        std::string why;
        OpenFailure failure;
        int fd = OpenRegularForReading(path, &why, &failure);
        if (failure == OpenFailure::kMissing) {
            CreateDefault(path);
            created_ = true;
            continue;
        }
        if (fd < 0) {
            throw MachineError("machine file " + path + " " + CannotRead(failure, why));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) throw MachineBusy("machine file " + path + " is in use by another run");
            throw LockError("cannot lock the machine file " + path + ": " + std::strerror(error));
        }
        // Locked, but perhaps a file that a save has just replaced.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

MachineLock::~MachineLock()
{
    if (fd_ < 0) return;
    // Let go first: a close that fails may leave the descriptor, and its lock, open.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string MachineLock::ReadText() const
{
    std::string text;
    if (::lseek(fd_, 0, SEEK_SET) != 0 || !ReadAll(fd_, &text)) {
        throw MachineError("machine file " + path_ + " cannot be read: " + std::strerror(errno));
    }
    return text;
}

void CheckFileNames(const std::string& machinePath, const Machine& m)
{
    std::string flash = FlashFilePath(machinePath, m);
    std::string trace = TraceFilePath(machinePath, m);
    const char* flashField = m.flashFile.empty() ? "the flash file (the machine file's name with .flash)" : "field \"flash_file\"";
    if (SameFile(flash, machinePath)) {
        throw MachineError("machine file " + machinePath + ": " + flashField + " names the machine file itself");
    }
    // The lock files are the locks' alone: written into, one would be no lock.
    auto isLock = [&](const std::string& p) {
        return IsLockFileName(p) || IsLockFileName(ResolveLinks(p)) || SameFile(p, LockFileOf(ResolveLinks(flash)));
    };
    if (isLock(flash)) throw MachineError("machine file " + machinePath + ": " + flashField + " names a lock file, " + flash);
    if (!trace.empty() && isLock(trace)) {
        throw MachineError("machine file " + machinePath + ": field \"trace\" names a lock file, " + trace);
    }
    if (IsReadBackFile(flash)) {
        throw MachineError("machine file " + machinePath + ": " + flashField + " names " + flash +
                           ", where a read-back (/r) saves the flash");
    }
    if (trace.empty()) return;
    if (IsReadBackFile(trace)) {
        throw MachineError("machine file " + machinePath + ": field \"trace\" names " + trace +
                           ", where a read-back (/r) saves the flash");
    }
    if (SameFile(trace, machinePath)) {
        throw MachineError("machine file " + machinePath + ": field \"trace\" names the machine file itself");
    }
    if (SameFile(trace, flash)) {
        throw MachineError("machine file " + machinePath + ": field \"trace\" names the flash file " + flash);
    }
}

void CheckTraceFile(const std::string& tracePath)
{
    std::string why;
    OpenFailure failure;
    int fd = OpenRegularForReading(tracePath, &why, &failure);
    if (failure == OpenFailure::kMissing) return;
    if (fd < 0) {
        throw MachineError("trace file " + tracePath + " " + CannotRead(failure, why));
    }
    // Read a piece at a time, and only until a line shows it is no trace: an
    // old trace may be a failed run's hundred megabytes.
    TraceReader reader;
    if (!reader.Open(fd)) throw MachineError("trace file " + tracePath + " cannot be read: " + reader.Error());
    TraceCheck check;
    std::vector<char> piece(64 * 1024);
    while (!check.Failed()) {
        size_t n = reader.Read(piece.data(), piece.size());
        if (n == 0) break;
        check.Feed(piece.data(), n);
    }
    if (!reader.Error().empty()) throw MachineError("trace file " + tracePath + " cannot be read: " + reader.Error());
    if (!check.Passed()) {
        throw MachineError("trace file " + tracePath + " is not a trace, so it is left as it is (field \"trace\")");
    }
}

std::unique_ptr<FlashLock> LockFlash(const std::string& flashPath)
{
    try {
        return std::make_unique<FlashLock>(flashPath);
    } catch (const FlashBusy& e) {
        throw MachineBusy(e.what());
    }
}

namespace {

// The checks that need no lock, for a missing machine file before one is made.
void CheckDefaultBoot(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return;
    if (::stat(path.c_str(), &st) == 0) return;  // a link to a file that exists
    Machine m;
    CheckFileNames(path, m);
    LoadFlash(FlashFilePath(path, m), m.flashSize);
}

// After a pulled plug the notebook comes up cold: what the mains held starts
// at its power-on state; the flash, and the second EC's flash mode, stay.
void PowerOn(Machine& m)
{
    const Machine cold;
    m.picMaster = cold.picMaster;
    m.picSlave = cold.picSlave;
    m.kbc = cold.kbc;
    m.pci = cold.pci;
    m.cursorShape = cold.cursorShape;
}

}  // namespace

MachineSession::MachineSession(const std::string& path) : path_(path)
{
    CheckDefaultBoot(path);
    lock_ = std::make_unique<MachineLock>(path);
    try {
        machine_ = MachineFromText(lock_->ReadText());
    } catch (const MachineError& e) {
        std::string what = e.what();
        if (what.rfind("machine file ", 0) == 0) throw;
        throw MachineError("machine file " + path + " " + what);
    }
    if (machine_.interrupted) PowerOn(machine_);
    CheckFileNames(path, machine_);
    flashPath_ = FlashFilePath(path, machine_);
    tracePath_ = TraceFilePath(path, machine_);
    flashLock_ = LockFlash(flashPath_);
    try {
        RecoverSaves(path, {flashPath_});
    } catch (const FolderError& e) {
        throw MachineError(e.what());
    }
    if (!tracePath_.empty()) CheckTraceFile(tracePath_);
    flash_ = LoadFlash(flashPath_, machine_.flashSize);
}

void MachineSession::Save(const Machine& m, const std::vector<uint8_t>& flash)
{
    CommitSave(path_, MachineText(m), {FlashChange{flashPath_, false, flash}});
}

}  // namespace sim
