// The notebook's own files on the host: opened without blocking on a pipe,
// compared by what they are, and saved whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A file of the notebook's state could not be saved; the old file is whole.
// The message names the file and the reason.
struct SaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A lock could not be taken for a reason other than another run holding it
// (an I/O error, a lock file that cannot be made): nothing was changed.
struct LockError : SaveError {
    using SaveError::SaveError;
};

// A folder could not be read (a disk error): nothing was changed.
struct FolderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The target of a chain of symbolic links (the path itself when it is no
// link), also when the target does not exist yet.
std::string ResolveLinks(const std::string& path);

// Whether two names stand for the same file: the same inode when both exist,
// else the same place once links are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Why a file could not be opened.
enum class OpenFailure {
    kNone,
    kMissing,     // there is no such file
    kNotRegular,  // a folder, a FIFO or a device
    kSystem,      // the system's reason is in *why
};

// Opens a regular file for reading without ever blocking on a FIFO. Returns
// the descriptor, or -1 with *why telling why ("is not a regular file", or
// the system's reason) and *failure its kind.
int OpenRegularForReading(const std::string& path, std::string* why, OpenFailure* failure = nullptr);

// What follows a file's name when it cannot be read: "is not a regular file"
// or "cannot be read: " and the reason.
std::string CannotRead(OpenFailure failure, const std::string& why);

// Opens a regular file for writing, made when missing and emptied, without
// ever blocking on a FIFO or a device: those are refused. Returns the
// descriptor, or -1 with *why as OpenRegularForReading gives it.
int OpenRegularForWriting(const std::string& path, std::string* why);

// Reads everything from a descriptor; false on a read error.
bool ReadAll(int fd, std::string* text);

// The files a save makes beside a target have names of one exact form that
// no one else's file has: ".<target's name>.<pid>." and "XXXXXX.notebook-new"
// (a new file), "notebook-old" (the old flash file's second name),
// "notebook-none" (the mark that there was none) or "notebook-commit" (where
// the commit's new machine file waits). The kind of a name of that form
// beside base, with the pid that made it; kNone for any other name.
enum class LeftoverKind { kNone, kNew, kOld, kNoFlash, kCommit };
LeftoverKind ParseLeftover(const std::string& name, const std::string& base, long* pid);

// The lock file of a flash file (its links resolved): ".<name>.notebook-lock" beside it.
std::string LockFileOf(const std::string& flashTarget);
// Whether a path's name is of a lock file's form.
bool IsLockFileName(const std::string& path);

// Makes a new file from a mkstemps pattern (XXXXXX, then suffixLength
// characters): always a new one, never an existing file nor through a link.
// The descriptor, or -1 with errno.
int MakeNewFile(std::string* pattern, int suffixLength);

// Whether a new file may be renamed into path's place, and the permissions it
// is to take (*mode): the old file's, or for a first one the usual (0666 less
// the umask). A folder, a FIFO or a device there, or a file its owner made
// read-only (a rename would replace it all the same), may not be replaced;
// kUnknown: what is there could not be learnt (*error says why; *mode is the
// usual).
enum class Replacing { kMay, kFolder, kNotRegular, kNotWritable, kUnknown };
Replacing CheckReplacing(const std::string& path, mode_t* mode, int* error);

// Renames a new file, written and flushed to disk, over target and flushes
// the folder, so that the new name too lasts a power cut. False with errno
// when the rename failed (temp is left).
bool RenameInPlace(const std::string& temp, const std::string& target);

// A file's new contents, written and flushed to disk beside its target under
// a name of this process's own (".<name>.<pid>.XXXXXX.notebook-new"), waiting to be renamed over the target. The
// target is where the path's symbolic links lead. Destroyed uncommitted, it
// removes its temporary file and the target stays as it was.
class PendingFile {
public:
    // what names the file in messages ("machine file", "flash file").
    // Throws SaveError when the new contents cannot be made ready, or the
    // target is a folder, a FIFO or a device.
    PendingFile(const char* what, const std::string& path, const void* data, size_t size);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where the new file goes: the path with its links resolved.
    const std::string& Target() const { return target_; }
    // Where the new file waits until the commit.
    const std::string& Temp() const { return temp_; }

    // Puts the new file in the target's place. Throws SaveError.
    void Commit();
    // The same, but only where there is no file yet: false, and nothing
    // changed, when another process made one meanwhile.
    bool CommitIfAbsent();

private:
    [[noreturn]] void Fail(const std::string& why);

    std::string what_;
    std::string path_;
    std::string target_;
    std::string temp_;
};

// Saves a file whole: written beside it, flushed, renamed over it.
void SaveWhole(const char* what, const std::string& path, const void* data, size_t size);

// A flash file's part in a commit: new contents, or no file at all.
struct FlashChange {
    std::string path;
    bool remove = false;
    std::vector<uint8_t> data;
};

// Saves a machine file's new text and the changes of its flash files as one:
// afterwards all are new, or (SaveError) all are old. Beside each flash file
// a record names where the new machine file waits, and the old flash file
// stays under a second name (a hard link, else a copy), or a mark says that
// there was none, until the machine file's rename, the commit itself, is
// done; a process killed before it is undone by the next RecoverSaves,
// whichever machine file naming that flash file it opens. The caller holds
// both locks.
void CommitSave(const std::string& machinePath, const std::string& text, const std::vector<FlashChange>& flashes);

// At boot, holding the locks: undoes the commits of runs that died before
// their machine file was renamed, and removes every file that dead runs'
// saves left beside the machine file and the flash files (regular files of
// the forms above only). Throws FolderError when a folder cannot be read.
void RecoverSaves(const std::string& machinePath, const std::vector<std::string>& flashPaths);

// An exclusive lock on a flash file, so that two machine files naming one
// flash file never run at once: a lock on the file LockFileOf names, made
// when missing and left in place, never written.
class FlashLock {
public:
    // Throws FlashBusy when another run holds it, LockError when the lock
    // file cannot be made or locked for another reason.
    explicit FlashLock(const std::string& flashPath);
    ~FlashLock();
    FlashLock(const FlashLock&) = delete;
    FlashLock& operator=(const FlashLock&) = delete;

private:
    std::string lockPath_;
    int fd_ = -1;
};

// Another run holds the flash file.
struct FlashBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace sim
