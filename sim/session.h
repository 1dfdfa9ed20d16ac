// A machine file held for one run, or for one change by the notebook tool:
// locked from its boot to its save, so that two runs never mix their states.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/files.h"
#include "sim/machine.h"

namespace sim {

// Another run holds the machine file.
struct MachineBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An exclusive lock on a machine file. A missing file is first created with
// the default notebook, so that there is something to lock.
class MachineLock {
public:
    // Throws MachineBusy when another run holds the file, MachineError when
    // it is no regular file or cannot be opened, SaveError when a missing
    // one cannot be created.
    explicit MachineLock(const std::string& path);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

    // The file did not exist and was created with the default notebook.
    bool Created() const { return created_; }
    // The file's text, read through the lock. Throws MachineError.
    std::string ReadText() const;

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

// Everything a run boots from, checked and held: the machine file and its
// flash file, both locked, and where its trace goes. A dead run's unfinished
// save is undone first, and what dead runs' saves left beside the files removed.
class MachineSession {
public:
    // Throws MachineBusy (another run holds the machine file or the flash
    // file), MachineError (a bad machine file, its message naming the file and
    // the field; a trace that names a file that is no trace; a folder that
    // cannot be read) or SaveError (a missing machine file that cannot be
    // created; LockError: a file that cannot be locked). Nothing has been written when it throws MachineBusy or
    // MachineError, but for the undoing of a dead run's save.
    explicit MachineSession(const std::string& path);

    const std::string& Path() const { return path_; }
    // The machine file did not exist and was made with the default notebook.
    bool Created() const { return lock_->Created(); }
    // The machine as it boots: after an interrupted run, with what a power cut resets at its power-on state.
    const Machine& Loaded() const { return machine_; }
    // flash_size bytes; all 0xFF when there is no flash file.
    const std::vector<uint8_t>& Flash() const { return flash_; }
    const std::string& FlashPath() const { return flashPath_; }
    // Empty when the machine file names no trace.
    const std::string& TracePath() const { return tracePath_; }

    // Saves both files whole or neither. Throws SaveError naming the file
    // and the reason; the old files are then whole.
    void Save(const Machine& m, const std::vector<uint8_t>& flash);

private:
    std::string path_;
    std::unique_ptr<MachineLock> lock_;
    std::unique_ptr<FlashLock> flashLock_;
    Machine machine_;
    std::vector<uint8_t> flash_;
    std::string flashPath_;
    std::string tracePath_;
};

// The flash file and the trace must be files of their own: MachineError
// naming the field when one names the machine file or the other, or the
// read-back's ECRom.bin (or its temporary names ECROM.$$$ and ECROM.$$B) in
// the current folder, in any case.
void CheckFileNames(const std::string& machinePath, const Machine& m);

// Whether path is the read-back's file or one of its temporary names, in the current folder.
bool IsReadBackFile(const std::string& path);

// A trace file a run may replace: none yet, or a regular file that is empty
// or a trace. MachineError naming the file otherwise.
void CheckTraceFile(const std::string& tracePath);

// Locks a flash file for a machine file's run or change: MachineBusy when
// another run holds it, SaveError when it cannot be locked.
std::unique_ptr<FlashLock> LockFlash(const std::string& flashPath);

}  // namespace sim
