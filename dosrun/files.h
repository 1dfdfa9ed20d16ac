// DOS file handles on host files in the current folder.
//
// Names are DOS names: a drive and folders may lead, each part is cut to
// 8.3 and matched against the names DOS sees in the host folder, without
// regard to case: an entry whose name is a DOS name as itself, any other
// under its 8.3 alias (ZX40A-sample-v2.rom as ZX40A-~1.ROM). A name whose
// base is a DOS device (CON, NUL, AUX, PRN, CLOCK$, COM1-4, LPT1-3) opens
// that device, in any folder and with any extension. Bytes go through
// untouched.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dosrun {

// DOS error codes of the file functions.
enum class DosError : uint16_t {
    kNone = 0,
    kBadFunction = 1,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyFiles = 4,
    kAccessDenied = 5,
    kBadHandle = 6,
    kBadAccessCode = 12,
    kSharingViolation = 32,
};

// Where a DOS name leads on the host.
struct HostName {
    DosError error = DosError::kNone;  // kPathNotFound when a folder is missing
    std::string path;                  // the existing entry, or the one to create
    std::string dir;                   // the host folder that holds it
    bool exists = false;
    std::string device;                // upper case, when the name is a device
};

// Cuts a name part to DOS's 8.3, as DOS does with a longer one.
std::string CutTo83(const std::string& part);
// Whether a host entry's name is a DOS name as it stands.
bool IsDosName(const std::string& name);

// A host entry as DOS sees it.
struct DosEntry {
    std::string dosName;   // upper case: the name itself, or its alias
    std::string hostName;
    bool isDir = false;
};
// The entries of host folder dir under the names DOS sees, in the order of
// their host names. A name that is not a DOS name gets the alias DOS tools
// give it: up to six characters of its base, ~N, up to three of its
// extension, in upper case (N the lowest number no name of the folder has
// taken, the names taken in sorted order; fewer characters of the base as N
// grows). A name with nothing left for a base is not seen.
// A folder that cannot be read gives none, with *failed set (when given) and
// the error noted for TakeFolderError.
std::vector<DosEntry> DosEntries(const std::string& dir, bool* failed = nullptr);

// The first folder read error since the last call ("cannot read the folder
// X: reason"), or "": the run reports it and ends with 74, as a disk that
// failed under it.
std::string TakeFolderError();

// Where a DOS name leads on the host: every file service maps its names here.
// A folder on the way that cannot be read: kAccessDenied (and the error noted).
HostName ResolveDosName(const std::string& dosName);

class FileTable {
public:
    // Standard output and standard error: where handles 1 and 2 (and CON) write.
    using Sink = std::function<void(const char*, size_t)>;

    FileTable(Sink stdOut, Sink stdErr);
    ~FileTable();
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;

    // AH=3Dh: mode 0 read, 1 write, 2 both.
    DosError Open(const std::string& dosName, uint8_t mode, uint16_t* handle);
    // AH=3Ch: creates or empties the file, open for both.
    DosError Create(const std::string& dosName, uint16_t* handle);
    DosError Close(uint16_t handle);
    // AH=3Fh. Reading the console is not something a flasher does: *console
    // is set, and nothing read, for the run to end with a clear message.
    DosError Read(uint16_t handle, uint8_t* pb, uint16_t count, uint16_t* done, bool* console);
    // AH=40h; a count of 0 cuts a file at its position.
    DosError Write(uint16_t handle, const uint8_t* pb, uint16_t count, uint16_t* done);
    // AH=42h: whence 0 start, 1 here, 2 end.
    DosError Seek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t* position);
    // AH=44h AL=00h.
    DosError DeviceInfo(uint16_t handle, uint16_t* info);
    // AH=41h. A file without the host's write right is read-only, as on DOS.
    DosError Delete(const std::string& dosName);
    // AH=56h: never over an existing name, as on DOS.
    DosError Rename(const std::string& from, const std::string& to);
    // DOS closes every file of a program that ends; the folders it held are let go.
    void CloseAll();

    static constexpr uint16_t kHandles = 20;  // the PSP's handle table

private:
    enum class Kind { kFree, kFile, kCon, kNul, kClock, kOtherDevice };
    struct Entry {
        Kind kind = Kind::kFree;
        int fd = -1;
        uint8_t mode = 2;
        bool written = false;
        bool toStdErr = false;  // CON as handle 2
    };

    DosError Take(Entry entry, uint16_t* handle);
    // Holds the host folder whose names a call changes (open to write,
    // create, delete, rename) until the program ends, so that no other
    // program under dosrun changes them meanwhile: kSharingViolation when
    // another still holds it after kFolderWaitMs.
    DosError HoldFolder(const std::string& dir);
    static constexpr int kFolderWaitMs = 30000;
    static constexpr int kFolderPollMs = 10;
    static Entry DeviceEntry(const std::string& device);

    Sink stdOut_;
    Sink stdErr_;
    std::vector<Entry> entries_;
    std::map<std::pair<dev_t, ino_t>, int> folders_;  // held folders and their descriptors
};

}  // namespace dosrun
