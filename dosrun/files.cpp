#include "dosrun/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace dosrun {

namespace {

namespace fs = std::filesystem;

// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string Upper(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The extension does not count and neither does case: "nul.txt" is the device NUL. *device is set
// only on a match.
bool IsDevice(const std::string& part, std::string* device)
{
    static const char* const kDevices[] = {"CON",  "NUL",  "AUX",  "PRN",  "CLOCK$", "COM1",
                                           "COM2", "COM3", "COM4", "LPT1", "LPT2",   "LPT3"};
    std::string base = Upper(part.substr(0, part.find('.')));
    for (const char* d : kDevices) {
        if (base == d) {
            *device = base;
            return true;
        }
    }
    return false;
}

// What of a long name goes into its alias: upper case, no spaces, and '_'
// for what a DOS name cannot hold.
std::string AliasPart(const std::string& s, size_t max)
{
    std::string out;
    for (unsigned char c : s) {
        // max counts what has been put out, so skipped spaces and dots use none of it: "My Long
        // File" with 8 gives MYLONGFI.
        if (out.size() == max) break;
        if (c == ' ' || c == '.') continue;
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c < 0x21 || c >= 0x7F || std::strchr("\"*+,/:;<=>?[\\]|", c)) {
            // This works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores.
            out += '_';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The first folder that could not be read, and why; "" while none failed.
std::string g_folderError;

void NoteFolderError(const std::string& dir, int error)
{
    if (g_folderError.empty()) g_folderError = "cannot read the folder " + dir + ": " + std::strerror(error);
}

// The entry of folder dir that DOS sees as part, or "" (*failed: the folder could not be read).
std::string FindEntry(const std::string& dir, const std::string& part, bool wantDir, bool* failed)
{
    std::string want = Upper(part);
    for (const DosEntry& e : DosEntries(dir, failed)) {
        // Two host names that DOS cannot tell apart: always the first.
        if (e.dosName == want && (!wantDir || e.isDir)) return e.hostName;
    }
    return "";
}

DosError FromErrno(int e)
{
    // Errors without a DOS code of their own here count as access denied.
    return e == ENOENT ? DosError::kFileNotFound : e == EMFILE || e == ENFILE ? DosError::kTooManyFiles
                                                                           : DosError::kAccessDenied;
}

}  // namespace

std::string TakeFolderError()
{
    std::string error;
    error.swap(g_folderError);
    return error;
}

// Cuts as DOS does, without an error: "longfilename.text" becomes "longfile.tex". The case is
// kept, so a new file gets its name as the program wrote it.
std::string CutTo83(const std::string& part)
{
    size_t dot = part.find('.');
    std::string base = part.substr(0, std::min<size_t>(dot, 8));
    if (dot == std::string::npos) return base;
    return base + "." + part.substr(dot + 1, 3);
}

// Whether a host name can be shown to DOS as it is, apart from case. "archive.tar.gz" fails on its
// second dot and ".profile" on its empty base; such names get an alias.
bool IsDosName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || std::strchr(" \"*+,/:;<=>?[\\]|", c)) return false;
    }
    size_t dot = name.find('.');
    if (dot == std::string::npos) return name.size() <= 8;
    size_t ext = name.size() - dot - 1;
    return dot >= 1 && dot <= 8 && ext >= 1 && ext <= 3 && name.find('.', dot + 1) == std::string::npos;
}

std::vector<DosEntry> DosEntries(const std::string& dir, bool* failed)
{
    if (failed) *failed = false;
    std::vector<DosEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        entries.push_back(DosEntry{"", it->path().filename().string(), it->is_directory(kind)});
    }
    // A folder that cannot be read is a disk error, never a folder that holds less.
    if (ec) {
        NoteFolderError(dir, ec.value());
        if (failed) *failed = true;
        entries.clear();
        return entries;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DosEntry& a, const DosEntry& b) { return a.hostName < b.hostName; });
    // The DOS names first: an alias never takes a name that a file has.
    std::set<std::string> taken;
    for (DosEntry& e : entries) {
        if (!IsDosName(e.hostName)) continue;
        e.dosName = Upper(e.hostName);
        taken.insert(e.dosName);
    }
    for (DosEntry& e : entries) {
        if (!e.dosName.empty()) continue;
        std::string name = e.hostName.substr(std::min(e.hostName.find_first_not_of('.'), e.hostName.size()));
        size_t dot = name.rfind('.');
        std::string base = AliasPart(name.substr(0, dot), 8);
        std::string ext = dot == std::string::npos ? "" : AliasPart(name.substr(dot + 1), 3);
        if (base.empty()) continue;
        for (uint32_t n = 1; e.dosName.empty() && n < 10000000; n++) {
            std::string tail = "~" + std::to_string(n);
            std::string alias = base.substr(0, 8 - tail.size()) + tail + (ext.empty() ? "" : "." + ext);
            if (taken.insert(alias).second) e.dosName = alias;
        }
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const DosEntry& e) { return e.dosName.empty(); }),
                  entries.end());
    return entries;
}

HostName ResolveDosName(const std::string& dosName)
{
    HostName out;
    std::string name = dosName;
    if (name.size() >= 2 && name[1] == ':') name = name.substr(2);
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (part.empty()) {
        out.error = DosError::kFileNotFound;
        return out;
    }
    // The current folder stands for the drive's root.
    std::string dir = ".";
    for (const std::string& p : parts) {
        if (p == "." || p == "..") {
            dir += "/" + p;
            continue;
        }
        std::string device;
        bool failed = false;
        std::string found = IsDevice(p, &device) ? "" : FindEntry(dir, CutTo83(p), true, &failed);
        if (found.empty()) {
            out.error = failed ? DosError::kAccessDenied : DosError::kPathNotFound;
            return out;
        }
        dir += "/" + found;
    }
    if (IsDevice(part, &out.device)) return out;
    std::string cut = CutTo83(part);
    bool failed = false;
    std::string found = FindEntry(dir, cut, false, &failed);
    if (failed) {
        out.error = DosError::kAccessDenied;
        return out;
    }
    out.dir = dir;
    out.exists = !found.empty();
    out.path = dir + "/" + (out.exists ? found : cut);
    return out;
}

FileTable::FileTable(Sink stdOut, Sink stdErr)
    : stdOut_(std::move(stdOut)), stdErr_(std::move(stdErr)), entries_(kHandles)
{
    // The five handles a DOS program starts with. The third value is the access mode (0 read, 1
    // write, 2 both); the last one sends handle 2 to the error sink.
    entries_[0] = Entry{Kind::kCon, -1, 0, false, false};
    entries_[1] = Entry{Kind::kCon, -1, 1, false, false};
    entries_[2] = Entry{Kind::kCon, -1, 1, false, true};
    entries_[3] = Entry{Kind::kOtherDevice, -1, 2, false, false};
    entries_[4] = Entry{Kind::kOtherDevice, -1, 1, false, false};
}

FileTable::~FileTable()
{
    CloseAll();
}

void FileTable::CloseAll()
{
    for (Entry& e : entries_) {
        if (e.fd >= 0) ::close(e.fd);
        e = Entry{};
    }
    for (const auto& [folder, fd] : folders_) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    folders_.clear();
}

// ---- one program at a time changes a folder's names ------------------------

DosError FileTable::HoldFolder(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno) == DosError::kFileNotFound ? DosError::kPathNotFound : FromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || folders_.count({st.st_dev, st.st_ino})) {
        ::close(fd);
        return DosError::kNone;
    }
    // A DOS program's save is a sequence of calls (make a temporary file,
    // delete the old one, rename); two programs' sequences in one folder
    // would undo each other. So the folder is the program's from its first
    // such call to its end; another waits for it, a while at most.
    for (int waited = 0;; waited++) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // A file system without such locks: the program goes on, as on DOS without SHARE.
            ::close(fd);
            return DosError::kNone;
        }
        if (waited == kFolderWaitMs / kFolderPollMs) {
            ::close(fd);
            return DosError::kSharingViolation;
        }
        ::usleep(kFolderPollMs * 1000);
    }
    folders_[{st.st_dev, st.st_ino}] = fd;
    return DosError::kNone;
}

FileTable::Entry FileTable::DeviceEntry(const std::string& device)
{
    Kind kind = device == "CON"      ? Kind::kCon
                : device == "NUL"    ? Kind::kNul
                : device == "CLOCK$" ? Kind::kClock
                                     : Kind::kOtherDevice;
    // Mode 2 allows both directions; Open narrows it to the mode asked for, Create leaves it.
    return Entry{kind, -1, 2, false, false};
}

// Gives out the lowest free handle, as DOS does: a program that closes handle 1 and opens a file
// gets 1 again and so redirects its output. The descriptor belongs to Take from here on; with a
// full table it is closed, and the caller has nothing to clean up.
DosError FileTable::Take(Entry entry, uint16_t* handle)
{
    for (uint16_t h = 0; h < kHandles; h++) {
        if (entries_[h].kind == Kind::kFree) {
            entries_[h] = entry;
            *handle = h;
            return DosError::kNone;
        }
    }
    if (entry.fd >= 0) ::close(entry.fd);
    return DosError::kTooManyFiles;
}

DosError FileTable::Open(const std::string& dosName, uint8_t mode, uint16_t* handle)
{
    if (mode > 2) return DosError::kBadAccessCode;
    HostName n = ResolveDosName(dosName);
    if (n.error != DosError::kNone) return n.error;
    if (!n.device.empty()) {
        Entry e = DeviceEntry(n.device);
        e.mode = mode;
        return Take(e, handle);
    }
    // Opened to write, a name may be about to change: a missing one too, for
    // a save asks first whether the old file is there.
    if (mode != 0) {
        if (DosError e = HoldFolder(n.dir); e != DosError::kNone) return e;
    }
    if (!n.exists) return DosError::kFileNotFound;
    static const int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
    // Not blocking on a FIFO: it is refused below like any entry that is no file.
    int fd = ::open(n.path.c_str(), kFlags[mode] | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return DosError::kAccessDenied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Take(Entry{Kind::kFile, fd, mode, false, false}, handle);
}

DosError FileTable::Create(const std::string& dosName, uint16_t* handle)
{
    HostName n = ResolveDosName(dosName);
    if (n.error != DosError::kNone) return n.error;
    if (!n.device.empty()) return Take(DeviceEntry(n.device), handle);
    if (DosError e = HoldFolder(n.dir); e != DosError::kNone) return e;
    struct stat st {};
    if (n.exists && ::lstat(n.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // DOS knows no links: the name is made a new file, and what a link
        // there points to is never written.
        if (::unlink(n.path.c_str()) != 0) return FromErrno(errno);
        n.exists = false;
    } else if (n.exists && (::lstat(n.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        return DosError::kAccessDenied;
    }
    // A new file is made new (O_EXCL); an existing one emptied, never
    // through a link put in its place meanwhile (O_NOFOLLOW).
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (n.exists ? O_TRUNC : O_EXCL);
    int fd = ::open(n.path.c_str(), flags, 0666);
    if (fd < 0) return FromErrno(errno) == DosError::kFileNotFound ? DosError::kPathNotFound : FromErrno(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return DosError::kAccessDenied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Take(Entry{Kind::kFile, fd, 2, false, false}, handle);
}

DosError FileTable::Close(uint16_t handle)
{
    if (handle >= kHandles || entries_[handle].kind == Kind::kFree) return DosError::kBadHandle;
    Entry& e = entries_[handle];
    // DOS writes a file's buffers out when it is closed: a rename after it moves a whole file.
    bool ok = e.fd < 0 || !e.written || ::fsync(e.fd) == 0;
    if (e.fd >= 0 && ::close(e.fd) != 0) ok = false;
    // The handle is free even after a failed sync or close; a second Close would answer
    // kBadHandle.
    e = Entry{};
    return ok ? DosError::kNone : DosError::kAccessDenied;
}

DosError FileTable::Read(uint16_t handle, uint8_t* pb, uint16_t count, uint16_t* done, bool* console)
{
    *done = 0;
    *console = false;
    if (handle >= kHandles || entries_[handle].kind == Kind::kFree) return DosError::kBadHandle;
    Entry& e = entries_[handle];
    if (e.mode == 1) return DosError::kAccessDenied;
    // Console input is left to the caller, which learns of it by this flag and not by an error.
    if (e.kind == Kind::kCon) {
        *console = true;
        return DosError::kNone;
    }
    // Other devices answer with zero bytes, which a program takes for the end of the file.
    if (e.kind != Kind::kFile) return DosError::kNone;
    while (*done < count) {
        ssize_t n = ::read(e.fd, pb + *done, count - *done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes already read are handed over as a short read; an error is reported only if there
        // are none.
        if (n < 0) return *done ? DosError::kNone : DosError::kAccessDenied;
        if (n == 0) break;
        *done = static_cast<uint16_t>(*done + n);
    }
    return DosError::kNone;
}

DosError FileTable::Write(uint16_t handle, const uint8_t* pb, uint16_t count, uint16_t* done)
{
    *done = 0;
    if (handle >= kHandles || entries_[handle].kind == Kind::kFree) return DosError::kBadHandle;
    Entry& e = entries_[handle];
    if (e.mode == 0) return DosError::kAccessDenied;
    if (e.kind == Kind::kCon) {
        (e.toStdErr ? stdErr_ : stdOut_)(reinterpret_cast<const char*>(pb), count);
        *done = count;
        return DosError::kNone;
    }
    // Output to other devices is dropped but counted as written, so that the program goes on.
    if (e.kind != Kind::kFile) {
        *done = count;
        return DosError::kNone;
    }
    // Set before the write itself: Close syncs on it and DeviceInfo shows it in bit 6.
    e.written = true;
    // In DOS a write of no bytes sets the file's end at the current position: after a seek to 100
    // the file is 100 bytes long, cut or extended.
    if (count == 0) {
        off_t here = ::lseek(e.fd, 0, SEEK_CUR);
        return here >= 0 && ::ftruncate(e.fd, here) == 0 ? DosError::kNone : DosError::kAccessDenied;
    }
    while (*done < count) {
        ssize_t n = ::write(e.fd, pb + *done, count - *done);
        if (n < 0 && errno == EINTR) continue;
        // A full disk writes short, as DOS does; the caller sees the count.
        if (n < 0 && errno == ENOSPC) break;
        if (n < 0) return *done ? DosError::kNone : DosError::kAccessDenied;
        *done = static_cast<uint16_t>(*done + n);
    }
    return DosError::kNone;
}

DosError FileTable::Seek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t* position)
{
    *position = 0;
    if (handle >= kHandles || entries_[handle].kind == Kind::kFree) return DosError::kBadHandle;
    if (whence > 2) return DosError::kBadFunction;
    Entry& e = entries_[handle];
    // Seeking on a device succeeds and reports position 0.
    if (e.kind != Kind::kFile) return DosError::kNone;
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t here = ::lseek(e.fd, 0, SEEK_CUR);
    off_t at = ::lseek(e.fd, offset, kWhence[whence]);
    // A target before the start of the file, such as -10 from the start, fails in lseek and leaves
    // the position where it was.
    if (at < 0) return DosError::kBadFunction;
    // A DOS file position has 32 bits: one past them is refused, never wrapped.
    if (at > static_cast<off_t>(0xFFFFFFFF)) {
        ::lseek(e.fd, here, SEEK_SET);
        return DosError::kBadFunction;
    }
    *position = static_cast<uint32_t>(at);
    return DosError::kNone;
}

DosError FileTable::DeviceInfo(uint16_t handle, uint16_t* info)
{
    *info = 0;
    if (handle >= kHandles || entries_[handle].kind == Kind::kFree) return DosError::kBadHandle;
    const Entry& e = entries_[handle];
    switch (e.kind) {
    case Kind::kCon: *info = 0x80D3; break;  // device, console input and output
    case Kind::kNul: *info = 0x8084; break;  // device, the null device
    case Kind::kClock: *info = 0x80C8; break;  // device, the clock device
    case Kind::kOtherDevice: *info = 0x80C0; break;
    // A file just opened gives 0042h, and after a write 0002h.
    default: *info = static_cast<uint16_t>(0x0002 | (e.written ? 0 : 0x40)); break;  // drive C; bit 6: not written
    }
    return DosError::kNone;
}

// ---- deleting and renaming (AH=41h, 56h) ----------------------------------

DosError FileTable::Delete(const std::string& dosName)
{
    HostName n = ResolveDosName(dosName);
    if (n.error != DosError::kNone) return n.error;
    if (!n.device.empty()) return DosError::kAccessDenied;
    if (!n.exists) return DosError::kFileNotFound;
    if (DosError e = HoldFolder(n.dir); e != DosError::kNone) return e;
    struct stat st {};
    if (::lstat(n.path.c_str(), &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return DosError::kAccessDenied;
    if (::access(n.path.c_str(), W_OK) != 0 && errno == EACCES) return DosError::kAccessDenied;
    return ::unlink(n.path.c_str()) == 0 ? DosError::kNone : FromErrno(errno);
}

DosError FileTable::Rename(const std::string& from, const std::string& to)
{
    HostName a = ResolveDosName(from);
    if (a.error != DosError::kNone) return a.error;
    if (!a.device.empty()) return DosError::kAccessDenied;
    if (!a.exists) return DosError::kFileNotFound;
    HostName b = ResolveDosName(to);
    if (b.error != DosError::kNone) return b.error == DosError::kFileNotFound ? DosError::kPathNotFound : b.error;
    if (!b.device.empty() || b.exists) return DosError::kAccessDenied;
    if (DosError e = HoldFolder(a.dir); e != DosError::kNone) return e;
    if (DosError e = HoldFolder(b.dir); e != DosError::kNone) return e;
    // link, unlike rename, never replaces a name another process made meanwhile.
    if (::link(a.path.c_str(), b.path.c_str()) == 0) {
        if (::unlink(a.path.c_str()) == 0) return DosError::kNone;
        // Not renamed after all: never a file under both names.
        int error = errno;
        ::unlink(b.path.c_str());
        return FromErrno(error);
    }
    if (errno == EEXIST) return DosError::kAccessDenied;
    if (errno != EPERM && errno != EXDEV && errno != EMLINK) return FromErrno(errno);
    // A folder, or a file system without hard links.
    return ::rename(a.path.c_str(), b.path.c_str()) == 0 ? DosError::kNone : FromErrno(errno);
}

}  // namespace dosrun
