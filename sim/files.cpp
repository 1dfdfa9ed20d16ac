#include "sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

int OpenRegularForReading(const std::string& path, std::string* why, bool* missing)
{
    if (missing) *missing = false;
    // Without O_NONBLOCK the open of a FIFO waits for a writer that never comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        *why = Reason(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "is not a regular file";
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

}  // namespace sim
