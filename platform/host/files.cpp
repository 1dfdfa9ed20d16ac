// The program's files on the host: a table of the files it has open and the
// file services over it. A file saved whole is written beside its target and
// renamed over it only at its commit; reads and writes to and from heap blocks
// go through the same table. The program's exit closes what it left open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/host/host.h"
#include "platform/host/state.h"
#include "platform/platform.h"
#include "sim/bios.h"
#include "sim/files.h"
#include "sim/notebook.h"

namespace host {
namespace {

using HostFile = sim::Bios::OpenFile;
constexpr int kMaxFiles = sim::Bios::kMaxFiles;

std::FILE* FileOf(HFILE h)
{
    return h >= 0 && h < kMaxFiles ? g_bios->files[h].f : nullptr;
}

HFILE AddFile(std::FILE* f)
{
    if (!f) return kNoFile;
    for (int i = 0; i < kMaxFiles; i++) {
        if (!g_bios->files[i].f) {
            g_bios->files[i] = HostFile{f, false, false, {}, {}};
            return static_cast<HFILE>(i);
        }
    }
    std::fclose(f);
    return kNoFile;
}

}  // namespace

void CloseAllFiles()
{
    if (g_bios) g_bios->CloseFiles();
}

int DescriptorOf(HFILE hFile)
{
    std::FILE* f = FileOf(hFile);
    return f ? fileno(f) : -1;
}

}  // namespace host

using host::g_bios;

HFILE OpenFileRead(const char* szName)
{
    std::string why;
    int fd = sim::OpenRegularForReading(szName, &why);
    if (fd < 0) return kNoFile;
    std::FILE* f = fdopen(fd, "rb");
    if (!f) ::close(fd);
    return host::AddFile(f);
}

HFILE CreateFileWhole(const char* szName)
{
    // The new file replaces the name itself: a symbolic link in its place is
    // replaced, never written through, as on DOS, which has none.
    std::string target = szName;
    mode_t mode = 0;
    int error = 0;
    if (sim::CheckReplacing(target, &mode, &error) != sim::Replacing::kMay) return kNoFile;
    std::string temp = target + "." + std::to_string(::getpid()) + ".XXXXXX";
    int fd = sim::MakeNewFile(&temp, 0);
    if (fd < 0) return kNoFile;
    std::FILE* f = ::fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    HFILE h = f ? host::AddFile(f) : kNoFile;
    if (h == kNoFile) {
        if (!f) ::close(fd);
        ::unlink(temp.c_str());
        return kNoFile;
    }
    host::g_bios->files[h].temp = temp;
    host::g_bios->files[h].target = target;
    return h;
}

int16_t CommitFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f || host::g_bios->files[hFile].temp.empty()) return 0;
    host::HostFile file = host::g_bios->files[hFile];
    host::g_bios->files[hFile] = host::HostFile{};
    bool ok = !file.failed && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    ok = ok && sim::RenameInPlace(file.temp, file.target);
    if (!ok) {
        ::unlink(file.temp.c_str());
        return 0;
    }
    return 1;
}

void DiscardFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return;
    std::fclose(f);
    if (!host::g_bios->files[hFile].temp.empty()) ::unlink(host::g_bios->files[hFile].temp.c_str());
    host::g_bios->files[hFile] = host::HostFile{};
}

uint16_t ReadFile(HFILE hFile, void* pb, uint16_t wBytes)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return 0;
    size_t n = std::fread(pb, 1, wBytes, f);
    if (n < wBytes && std::ferror(f)) host::g_bios->files[hFile].readFailed = true;
    return static_cast<uint16_t>(n);
}

void RewindFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return;
    if (std::fseek(f, 0, SEEK_SET) != 0) host::g_bios->files[hFile].readFailed = true;
    std::clearerr(f);
}

int16_t FileFailed(HFILE hFile)
{
    return host::FileOf(hFile) && host::g_bios->files[hFile].readFailed ? 1 : 0;
}

int32_t GetFileLength(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return -1;
    // The length from the file itself: a seek in a file of 2 GiB or more may wrap or fail on the way.
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size < 0 || st.st_size > 0x7FFFFFFF ? -1 : static_cast<int32_t>(st.st_size);
}

int16_t CloseFile(HFILE hFile)
{
    std::FILE* f = host::FileOf(hFile);
    if (!f) return 0;
    if (!host::g_bios->files[hFile].temp.empty()) {
        DiscardFile(hFile);
        return 0;
    }
    bool ok = !host::g_bios->files[hFile].failed;
    ok = std::fclose(f) == 0 && ok;
    host::g_bios->files[hFile] = host::HostFile{};
    return ok ? 1 : 0;
}

uint16_t ReadFileToBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    sim::Heap& heap = g_bios->notebook.heap;
    if (static_cast<uint32_t>(wOffset) + wBytes > heap.Size(hBlock)) return 0;
    return ReadFile(hFile, heap.Data(hBlock) + wOffset, wBytes);
}

uint16_t WriteFileFromBlock(HFILE hFile, HBLOCK hBlock, uint16_t wOffset, uint16_t wBytes)
{
    sim::Heap& heap = g_bios->notebook.heap;
    std::FILE* f = host::FileOf(hFile);
    if (!f || static_cast<uint32_t>(wOffset) + wBytes > heap.Size(hBlock)) return 0;
    size_t n = std::fwrite(heap.Data(hBlock) + wOffset, 1, wBytes, f);
    if (n != wBytes) host::g_bios->files[hFile].failed = true;
    return static_cast<uint16_t>(n);
}
