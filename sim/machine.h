// The machine file: the simulated notebook's whole state between runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/kbc.h"
#include "sim/main_ec.h"
#include "sim/pci.h"
#include "sim/pic.h"
#include "sim/screen.h"
#include "sim/second_ec.h"

namespace sim {

// Each device's own faults, and the two that reach more than one part.
struct Faults {
    MainEc::Faults mainEc;
    SecondEc::Faults secondEc;
    Kbc::Faults kbc;
    bool ecsAbsent = false;             // a PC without the ECs: the ports of both float
    std::optional<uint32_t> heapLimit;  // the program's heap, on the host and under dosrun

    bool operator==(const Faults&) const = default;
};

// Each device's saved state is its own struct; the rest is the machine's:
// the flash file, the BIOS's keys and cursor, the screen, the run's settings.
struct Machine {
    // Set up before a run.
    MainEc::State mainEc;            // ac_adapter, chip_code, ec_ram; power_requests is kept
    SecondEc::State secondEc;        // project, version; flash_mode is kept
    uint32_t flashSize = 131072;
    std::string flashFile;           // empty: derived from the machine file's name
    std::string keys;                // bytes, one char each
    std::string keysAhead;           // in the BIOS buffer at boot; bytes, one char each
    std::optional<bool> realtime;
    std::string trace;
    std::optional<std::vector<std::string>> traceKinds;  // not set: every kind
    Faults faults;

    // Kept up to date by the notebook.
    Pic::State picMaster = {0xB8};
    Pic::State picSlave = {0x8F};
    Kbc::State kbc;
    PciConfig::State pci;
    std::array<uint8_t, 2> cursorShape = {0x06, 0x07};
    std::optional<ScreenImage> screen;
    std::optional<int> exitStatus;
    bool interrupted = false;  // the last run was ended by a signal

    // Member by member, so that a member no field of the file writes is compared too.
    bool operator==(const Machine&) const = default;
};

// A field that is unknown, of the wrong type or out of range.
struct MachineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The chip tag's two characters for a chip code, each 0x30 + a nibble; and
// back, false for characters that no nibble gives.
std::string ChipChars(uint8_t chipCode);
bool ChipCodeFromChars(const std::string& chars, uint8_t* chipCode);

// The file's JSON and the machine it describes; sim/fields.h has the fields.
Machine MachineFromJson(const nlohmann::ordered_json& j);
nlohmann::ordered_json MachineToJson(const Machine& m);
// The machine file's text, as every writer of the file writes it.
std::string MachineText(const Machine& m);

// Text fields hold bytes: U+0000 to U+00FF stand for the bytes 0x00 to 0xFF.
std::string BytesFromUtf8(const std::string& utf8);
std::string Utf8FromBytes(const std::string& bytes);

// The machine described by a machine file's text; MachineError when the text
// is no JSON (numbers past JSON's range included), holds a NUL byte or holds
// a bad or unknown field.
Machine MachineFromText(const std::string& text);

// Reading and writing the file itself. LoadMachineFile gives the default
// notebook for a missing file and throws MachineError for one that cannot be
// read or parsed, or is no regular file. SaveMachineFile saves it whole
// (SaveError when it cannot).
Machine LoadMachineFile(const std::string& path, bool* existed = nullptr);
void SaveMachineFile(const std::string& path, const Machine& m);

// The machine file to use: $NOTEBOOK, else notebook.json.
std::string MachineFilePath();
// Where the flash contents and the trace live for a machine file: a relative
// name is taken beside the machine file. The trace path is empty when unset.
std::string FlashFilePath(const std::string& machinePath, const Machine& m);
std::string TraceFilePath(const std::string& machinePath, const Machine& m);
// A missing flash file is an erased flash. MachineError (naming the file)
// for one that is no regular file, cannot be read or is not size bytes long.
std::vector<uint8_t> LoadFlash(const std::string& path, uint32_t size);

}  // namespace sim
