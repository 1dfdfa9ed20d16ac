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
#include <algorithm>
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

// ---- the names of the files a save makes ------------------------------------------

namespace {

// Every file a save makes beside a target is ".<target's name>.<pid>." and
// one of these: a form no one else's file has, so that the clean-up after a
// dead run removes only files a run made.
constexpr char kNewSuffix[] = ".notebook-new";        // after six characters of mkstemp's
constexpr char kOldSuffix[] = "notebook-old";         // the old flash file's second name
constexpr char kNoneSuffix[] = "notebook-none";       // the mark that there was no flash file
constexpr char kCommitSuffix[] = "notebook-commit";   // where the commit's new machine file waits
constexpr char kLockSuffix[] = ".notebook-lock";      // ".<flash file's name>.notebook-lock"

std::string BaseOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name>.<pid>." beside target, in target's folder.
std::string OwnPrefix(const std::string& target, long pid)
{
    std::string dir = DirOf(target);
    return (target.find('/') == std::string::npos ? "" : dir + "/") + "." + BaseOf(target) + "." + std::to_string(pid) + ".";
}

bool Alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

LeftoverKind ParseLeftover(const std::string& name, const std::string& base, long* pid)
{
    *pid = 0;
    if (name.size() < base.size() + 4 || name[0] != '.' || name.compare(1, base.size(), base) != 0 ||
        name[base.size() + 1] != '.') {
        return LeftoverKind::kNone;
    }
    size_t at = base.size() + 2;
    size_t dot = name.find('.', at);
    // The pid as the programs write it: decimal, no sign, no leading zero.
    if (dot == std::string::npos || dot == at || dot - at > 10 || name[at] == '0') return LeftoverKind::kNone;
    long n = 0;
    for (size_t k = at; k < dot; k++) {
        if (name[k] < '0' || name[k] > '9') return LeftoverKind::kNone;
        n = n * 10 + (name[k] - '0');
    }
    if (n > 0x7FFFFFFFL) return LeftoverKind::kNone;
    std::string rest = name.substr(dot + 1);
    LeftoverKind kind = LeftoverKind::kNone;
    if (rest == kOldSuffix) kind = LeftoverKind::kOld;
    else if (rest == kNoneSuffix) kind = LeftoverKind::kNoFlash;
    else if (rest == kCommitSuffix) kind = LeftoverKind::kCommit;
    else if (rest.size() == 6 + sizeof kNewSuffix - 1 && rest.compare(6, std::string::npos, kNewSuffix) == 0 &&
             std::all_of(rest.begin(), rest.begin() + 6, Alnum)) {
        kind = LeftoverKind::kNew;
    }
    if (kind != LeftoverKind::kNone) *pid = n;
    return kind;
}

std::string LockFileOf(const std::string& flashTarget)
{
    std::string dir = DirOf(flashTarget);
    return (flashTarget.find('/') == std::string::npos ? "" : dir + "/") + "." + BaseOf(flashTarget) + kLockSuffix;
}

bool IsLockFileName(const std::string& path)
{
    std::string name = BaseOf(path);
    size_t n = sizeof kLockSuffix - 1;
    return name.size() > n + 1 && name[0] == '.' && name.compare(name.size() - n, n, kLockSuffix) == 0;
}

int MakeNewFile(std::string* pattern, int suffixLength)
{
    // mkostemps opens with O_CREAT | O_EXCL: never an existing file, nor through a link.
    return ::mkostemps(pattern->data(), suffixLength, O_CLOEXEC | O_NOFOLLOW);
}

Replacing CheckReplacing(const std::string& path, mode_t* mode, int* error)
{
    // The new file takes the old one's permissions; a first one gets the usual.
    mode_t mask = ::umask(0);
    ::umask(mask);
    *mode = 0666 & ~mask;
    *error = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Replacing::kMay;
        *error = errno;
        return Replacing::kUnknown;
    }
    if (S_ISDIR(st.st_mode)) return Replacing::kFolder;
    // A FIFO or a device in its place is no file of ours to replace.
    if (!S_ISREG(st.st_mode)) return Replacing::kNotRegular;
    // A rename would replace a file its owner made read-only.
    if (::access(path.c_str(), W_OK) != 0) {
        *error = errno;
        return Replacing::kNotWritable;
    }
    *mode = st.st_mode & 07777;
    return Replacing::kMay;
}

bool RenameInPlace(const std::string& temp, const std::string& target)
{
    if (::rename(temp.c_str(), target.c_str()) != 0) return false;
    FlushFolder(DirOf(target));
    return true;
}

PendingFile::PendingFile(const char* what, const std::string& path, const void* data, size_t size)
    : what_(what), path_(path), target_(ResolveLinks(path))
{
    mode_t mode = 0;
    int error = 0;
    switch (CheckReplacing(target_, &mode, &error)) {
    case Replacing::kFolder: Fail(Reason(EISDIR));
    case Replacing::kNotRegular: Fail(kNotRegular);
    case Replacing::kNotWritable: Fail(Reason(error));
    case Replacing::kMay:
    case Replacing::kUnknown: break;  // making the new file beside it says more
    }

    std::string pattern = OwnPrefix(target_, ::getpid()) + "XXXXXX" + kNewSuffix;
    int fd = MakeNewFile(&pattern, static_cast<int>(sizeof kNewSuffix - 1));
    if (fd < 0) Fail(Reason(errno));
    temp_ = pattern;
    bool ok = WriteAll(fd, data, size) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    error = errno;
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
    if (!RenameInPlace(temp_, target_)) Fail(Reason(errno));
    temp_.clear();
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

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A flash file's old state, kept until the commit is done or undone.
struct Backup {
    std::string target;
    std::string old;     // a second name of the old file
    std::string none;    // or the mark that there was none
    std::string commit;  // the record of where the commit's machine file waits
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
    // The record last: a backup is never without it.
    void Drop() const
    {
        ::unlink(old.c_str());
        ::unlink(none.c_str());
        ::unlink(commit.c_str());
    }
};

[[noreturn]] void FailSave(const char* what, const std::string& path, const std::string& target, int error)
{
    std::string where = path == target ? path : path + " (" + target + ")";
    throw SaveError(std::string("cannot save the ") + what + " " + where + ": " + Reason(error));
}

bool Alive(long pid)
{
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A file that a dead process's save left beside a target, of one of the forms above.
struct Leftover {
    std::string path;
    long pid;
    LeftoverKind kind;
};

std::vector<Leftover> LeftoversOf(const std::string& target)
{
    std::vector<Leftover> out;
    std::string base = BaseOf(target);
    std::string dir = DirOf(target);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        long pid = 0;
        std::string name = it->path().filename().string();
        LeftoverKind kind = ParseLeftover(name, base, &pid);
        if (kind == LeftoverKind::kNone || Alive(pid)) continue;
        // Only a regular file of that form is a run's: never a link, a folder or anything else.
        struct stat st {};
        std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({path, pid, kind});
    }
    if (ec && ec.value() != ENOENT) {
        throw FolderError("cannot read the folder " + dir + ": " + Reason(ec.value()));
    }
    return out;
}

bool WriteNew(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        errno = error;
    }
    return ok;
}

// Notes where the commit's new machine file waits, then gives the old flash
// file its second name, or marks that there was none.
void KeepOld(const Backup& b, const std::string& machineTemp)
{
    if (!WriteNew(b.commit, machineTemp)) FailSave("flash file", b.target, b.target, errno);
    if (::link(b.target.c_str(), b.old.c_str()) == 0) return;
    int error = errno;
    if (error == ENOENT) {
        int fd = ::open(b.none.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    if (!WriteNew(b.old, bytes)) FailSave("flash file", b.target, b.target, errno);
}

// Whether path names a new file that process pid's save made: ".<name>.<pid>.XXXXXX.notebook-new".
bool IsNewFileOf(const std::string& path, long pid)
{
    std::string name = BaseOf(path);
    size_t tail = 1 + std::to_string(pid).size() + 1 + 6 + sizeof kNewSuffix - 1;
    if (name.size() < tail + 2) return false;
    long found = 0;
    return ParseLeftover(name, name.substr(1, name.size() - 1 - tail), &found) == LeftoverKind::kNew && found == pid;
}

std::string Absolute(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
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
    // Whichever machine file sharing a flash file opens next reads here
    // whether this commit was done.
    const std::string machineTemp = Absolute(machine.Temp());

    std::vector<Backup> backups(flashes.size());
    auto undo = [&] {
        for (const Backup& b : backups) b.Restore();
        for (const Backup& b : backups) {
            if (b.made) b.Drop();
        }
        for (const Backup& b : backups) FlushFolder(DirOf(b.target));
    };
    for (size_t i = 0; i < flashes.size(); i++) {
        Backup& b = backups[i];
        b.target = pending[i] ? pending[i]->Target() : ResolveLinks(flashes[i].path);
        std::string own = OwnPrefix(b.target, ::getpid());
        b.old = own + kOldSuffix;
        b.none = own + kNoneSuffix;
        b.commit = own + kCommitSuffix;
        b.Drop();
        try {
            KeepOld(b, machineTemp);
        } catch (const SaveError&) {
            b.Drop();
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
    for (const std::string& flash : flashPaths) {
        std::string target = ResolveLinks(flash);
        std::vector<Leftover> left = LeftoversOf(target);
        for (const Leftover& l : left) {
            if (l.kind != LeftoverKind::kOld && l.kind != LeftoverKind::kNoFlash) continue;
            // The dead run's commit was not done while its new machine file
            // still waits, beside whichever machine file it was.
            bool uncommitted = false;
            std::string own = OwnPrefix(target, l.pid);
            std::string record;
            std::string why;
            int fd = OpenRegularForReading(own + kCommitSuffix, &why);
            if (fd >= 0) {
                bool read = ReadAll(fd, &record);
                ::close(fd);
                uncommitted = read && IsNewFileOf(record, l.pid) && Exists(record);
            }
            if (!uncommitted) continue;
            Backup b;
            b.target = target;
            b.old = l.kind == LeftoverKind::kOld ? l.path : "";
            b.none = l.kind == LeftoverKind::kNoFlash ? l.path : "";
            b.made = true;
            b.Restore();
        }
        for (const Leftover& l : left) ::unlink(l.path.c_str());
        if (!left.empty()) FlushFolder(DirOf(target));
    }
    for (const Leftover& l : machineLeft) ::unlink(l.path.c_str());
    if (!machineLeft.empty()) FlushFolder(DirOf(machineTarget));
}

FlashLock::FlashLock(const std::string& flashPath) : lockPath_(LockFileOf(ResolveLinks(flashPath)))
{
    // Made once and left in place: never written, never removed, so that the
    // lock never touches a file it did not make, and no holder's file goes
    // from under it. O_NOFOLLOW: a link in its place is refused.
    int fd = ::open(lockPath_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw LockError("cannot lock the flash file " + flashPath + ": cannot open " + lockPath_ + ": " + Reason(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw LockError("cannot lock the flash file " + flashPath + ": " + lockPath_ + " " + kNotRegular);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) throw FlashBusy("flash file " + flashPath + " is in use by another run");
        throw LockError("cannot lock the flash file " + flashPath + ": " + Reason(error));
    }
    fd_ = fd;
}

FlashLock::~FlashLock()
{
    // Let go first: a close that fails may leave the descriptor, and its lock, open.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace sim
