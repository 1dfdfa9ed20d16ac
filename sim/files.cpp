#include "sim/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace sim {

namespace {

// Linux gives up after 40 links as well.
constexpr int kMaxLinks = 40;

std::string DirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The one reason a file's own kind gives.
constexpr const char* kNotRegular = "is not a regular file";

std::string Reason(int error)
{
    return std::strerror(error);
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A rename is only on disk once the folder that holds it is.
void FlushFolder(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string ResolveLinks(const std::string& path)
{
    std::string p = path;
    for (int i = 0; i < kMaxLinks; i++) {
        std::vector<char> buf(PATH_MAX);
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return p;
        std::string target(buf.data(), static_cast<size_t>(n));
        p = target[0] == '/' ? target : DirOf(p) + "/" + target;
    }
    return p;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    bool haveA = ::stat(a.c_str(), &sa) == 0;
    bool haveB = ::stat(b.c_str(), &sb) == 0;
    if (haveA && haveB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (haveA != haveB) return false;
    std::error_code ea, eb;
    auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(ResolveLinks(a)), ea);
    auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(ResolveLinks(b)), eb);
    if (ea || eb) return ResolveLinks(a) == ResolveLinks(b);
    return ca == cb;
}

int OpenRegularForReading(const std::string& path, std::string* why, OpenFailure* failure)
{
    OpenFailure ignored;
    if (!failure) failure = &ignored;
    *failure = OpenFailure::kNone;
    // Without O_NONBLOCK the open of a FIFO waits for a writer that never comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = errno == ENOENT ? OpenFailure::kMissing : OpenFailure::kSystem;
        *why = Reason(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *failure = OpenFailure::kNotRegular;
        *why = kNotRegular;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string CannotRead(OpenFailure failure, const std::string& why)
{
    return failure == OpenFailure::kNotRegular ? why : "cannot be read: " + why;
}

int OpenRegularForWriting(const std::string& path, std::string* why)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = kNotRegular;
        return -1;
    }
    // O_NONBLOCK: a FIFO put in its place meanwhile cannot hold the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = Reason(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = kNotRegular;
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        *why = Reason(errno);
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool ReadAll(int fd, std::string* text)
{
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

PendingFile::PendingFile(const char* what, const std::string& path, const void* data, size_t size)
    : what_(what), path_(path), target_(ResolveLinks(path))
{
    // The new file takes the old one's permissions; a first one gets the usual.
    mode_t mode = 0666;
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) Fail(Reason(EISDIR));
        // A FIFO or a device in its place is no file of ours to replace.
        if (!S_ISREG(st.st_mode)) Fail(kNotRegular);
        // A rename would replace a file its owner made read-only.
        if (::access(target_.c_str(), W_OK) != 0) Fail(Reason(errno));
        mode = st.st_mode & 07777;
    }

    std::string pattern = target_ + "." + std::to_string(::getpid()) + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) Fail(Reason(errno));
    temp_ = pattern;
    bool ok = WriteAll(fd, data, size) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) Fail(Reason(error));
}

PendingFile::~PendingFile()
{
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::Commit()
{
    if (::rename(temp_.c_str(), target_.c_str()) != 0) Fail(Reason(errno));
    temp_.clear();
    FlushFolder(DirOf(target_));
}

bool PendingFile::CommitIfAbsent()
{
    // link, unlike rename, never replaces what is already there.
    if (::link(temp_.c_str(), target_.c_str()) != 0) {
        if (errno != EEXIST) Fail(Reason(errno));
        return false;
    }
    ::unlink(temp_.c_str());
    temp_.clear();
    FlushFolder(DirOf(target_));
    return true;
}

void PendingFile::Fail(const std::string& why)
{
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    std::string where = path_ == target_ ? path_ : path_ + " (" + target_ + ")";
    throw SaveError("cannot save the " + what_ + " " + where + ": " + why);
}

void SaveWhole(const char* what, const std::string& path, const void* data, size_t size)
{
    PendingFile file(what, path, data, size);
    file.Commit();
}

// ---- the commit of a save ------------------------------------------------------

namespace {

std::string BaseOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Own(const std::string& target, const char* suffix)
{
    return target + "." + std::to_string(::getpid()) + suffix;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A flash file's old state, kept until the commit is done or undone.
struct Backup {
    std::string target;
    std::string old;   // a second name of the old file
    std::string none;  // or the mark that there was none
    bool made = false;

    // Puts the target back as it was.
    void Restore() const
    {
        if (!made) return;
        if (Exists(old)) {
            // Both may name one file still: rename then leaves both names.
            ::rename(old.c_str(), target.c_str());
            ::unlink(old.c_str());
        } else {
            ::unlink(target.c_str());
            ::unlink(none.c_str());
        }
    }
    void Drop() const
    {
        ::unlink(old.c_str());
        ::unlink(none.c_str());
    }
};

[[noreturn]] void FailSave(const char* what, const std::string& path, const std::string& target, int error)
{
    std::string where = path == target ? path : path + " (" + target + ")";
    throw SaveError(std::string("cannot save the ") + what + " " + where + ": " + Reason(error));
}

// The process that made a leftover "<base>.<pid>.<rest>", or 0 for a name of another form.
long LeftBy(const std::string& name, const std::string& base, std::string* rest)
{
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return 0;
    size_t at = base.size() + 1;
    size_t dot = name.find('.', at);
    if (dot == std::string::npos || dot == at || dot - at > 9) return 0;
    long pid = 0;
    for (size_t k = at; k < dot; k++) {
        if (name[k] < '0' || name[k] > '9') return 0;
        pid = pid * 10 + (name[k] - '0');
    }
    *rest = name.substr(dot + 1);
    return pid;
}

bool Alive(long pid)
{
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A file that a dead process left beside a target: "<base>.<pid>.<rest>".
struct Leftover {
    std::string path;
    long pid;
    std::string rest;
};

std::vector<Leftover> LeftoversOf(const std::string& target)
{
    std::vector<Leftover> out;
    std::string base = BaseOf(target);
    std::string dir = DirOf(target);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string rest;
        std::string name = e.path().filename().string();
        long pid = LeftBy(name, base, &rest);
        if (pid > 0 && !Alive(pid)) out.push_back({dir + "/" + name, pid, rest});
    }
    return out;
}

// Gives the old flash file its second name, or marks that there was none.
void KeepOld(const Backup& b)
{
    if (::link(b.target.c_str(), b.old.c_str()) == 0) return;
    int error = errno;
    if (error == ENOENT) {
        int fd = ::open(b.none.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) FailSave("flash file", b.target, b.target, errno);
        ::close(fd);
        return;
    }
    // A file system without hard links (or a file not ours to link): a whole copy instead.
    std::string why;
    int fd = OpenRegularForReading(b.target, &why);
    if (fd < 0) throw SaveError("cannot save the flash file " + b.target + ": " + why);
    std::string bytes;
    bool ok = ReadAll(fd, &bytes);
    ::close(fd);
    if (!ok) FailSave("flash file", b.target, b.target, errno);
    SaveWhole("flash file", b.old, bytes.data(), bytes.size());
}

}  // namespace

void CommitSave(const std::string& machinePath, const std::string& text, const std::vector<FlashChange>& flashes)
{
    // The new files first, the machine file's among them: while it waits
    // beside its target, the commit is not done.
    std::vector<std::unique_ptr<PendingFile>> pending;
    for (const FlashChange& f : flashes) {
        pending.push_back(f.remove ? nullptr
                                   : std::make_unique<PendingFile>("flash file", f.path, f.data.data(), f.data.size()));
    }
    PendingFile machine("machine file", machinePath, text.data(), text.size());

    std::vector<Backup> backups(flashes.size());
    auto undo = [&] {
        for (const Backup& b : backups) b.Restore();
        for (const Backup& b : backups) FlushFolder(DirOf(b.target));
    };
    for (size_t i = 0; i < flashes.size(); i++) {
        Backup& b = backups[i];
        b.target = pending[i] ? pending[i]->Target() : ResolveLinks(flashes[i].path);
        b.old = Own(b.target, ".old");
        b.none = Own(b.target, ".none");
        b.Drop();
        try {
            KeepOld(b);
        } catch (const SaveError&) {
            undo();
            throw;
        }
        b.made = true;
        FlushFolder(DirOf(b.target));
    }
    try {
        for (size_t i = 0; i < flashes.size(); i++) {
            if (pending[i]) {
                pending[i]->Commit();
            } else if (::unlink(backups[i].target.c_str()) != 0 && errno != ENOENT) {
                FailSave("flash file", flashes[i].path, backups[i].target, errno);
            }
        }
        machine.Commit();
    } catch (const SaveError&) {
        undo();
        throw;
    }
    for (const Backup& b : backups) b.Drop();
    for (const Backup& b : backups) FlushFolder(DirOf(b.target));
}

void RecoverSaves(const std::string& machinePath, const std::vector<std::string>& flashPaths)
{
    std::string machineTarget = ResolveLinks(machinePath);
    std::vector<Leftover> machineLeft = LeftoversOf(machineTarget);
    // A dead run's new machine file still waiting: its commit was not done.
    auto uncommitted = [&](long pid) {
        for (const Leftover& l : machineLeft) {
            if (l.pid == pid && l.rest.size() == 6) return true;
        }
        return false;
    };
    for (const std::string& flash : flashPaths) {
        std::string target = ResolveLinks(flash);
        std::vector<Leftover> left = LeftoversOf(target);
        for (const Leftover& l : left) {
            if (l.rest != "old" && l.rest != "none") continue;
            if (!uncommitted(l.pid)) continue;
            Backup b;
            b.target = target;
            b.old = l.rest == "old" ? l.path : "";
            b.none = l.rest == "none" ? l.path : "";
            b.made = true;
            b.Restore();
        }
        for (const Leftover& l : left) ::unlink(l.path.c_str());
        if (!left.empty()) FlushFolder(DirOf(target));
    }
    for (const Leftover& l : machineLeft) ::unlink(l.path.c_str());
    if (!machineLeft.empty()) FlushFolder(DirOf(machineTarget));
}

FlashLock::FlashLock(const std::string& flashPath) : lockPath_(ResolveLinks(flashPath) + ".lock")
{
    for (;;) {
        int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw SaveError("cannot lock the flash file " + flashPath + ": cannot make " + lockPath_ + ": " + Reason(errno));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw SaveError("cannot lock the flash file " + flashPath + ": " + lockPath_ + " " + kNotRegular);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) throw FlashBusy("flash file " + flashPath + " is in use by another run");
            throw SaveError("cannot lock the flash file " + flashPath + ": " + Reason(error));
        }
        // Locked, but perhaps a lock file that its holder has just let go and removed.
        struct stat held {};
        struct stat now {};
        if (::fstat(fd, &held) == 0 && ::stat(lockPath_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

FlashLock::~FlashLock()
{
    // Removed while still held, so that the next run makes a new one.
    ::unlink(lockPath_.c_str());
    ::close(fd_);
}

}  // namespace sim
