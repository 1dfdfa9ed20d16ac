// The machine file: the simulated notebook's whole state between runs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/screen.h"

namespace sim {

struct Faults {
    bool mainEcSilent = false;
    bool ecsAbsent = false;  // a PC without the ECs: their ports float
    bool secondEcSilent = false;
    bool secondEcStuck = false;
    uint32_t badAttempts = 0;
    uint32_t stallAttempts = 0;
    uint32_t stallAtByte = 0;
    bool keyboardSilent = false;
    bool mouseSilent = false;
    bool kbcStuck = false;
    std::optional<uint32_t> heapLimit;

    bool operator==(const Faults&) const = default;
};

struct Machine {
    // Set up before a run.
    bool acAdapter = true;
    uint8_t chipCode = 0x87;
    std::map<uint8_t, uint8_t> ecRam;
    std::string project = "ZX40A";   // bytes, one char each
    std::string version = "00.05";
    uint32_t flashSize = 131072;
    std::string flashFile;           // empty: derived from the machine file's name
    std::string keys;                // bytes, one char each
    std::string keysAhead;           // in the BIOS buffer at boot; bytes, one char each
    std::optional<bool> realtime;
    std::string trace;
    std::optional<std::vector<std::string>> traceKinds;  // not set: every kind
    Faults faults;

    // Kept up to date by the notebook.
    uint8_t picMasterMask = 0xB8;
    uint8_t picSlaveMask = 0x8F;
    bool keyboardScanning = true;
    bool mouseReporting = true;
    bool keyboardInterface = true;
    bool flashMode = false;
    std::array<uint8_t, 8> lpcBridge = {0x10, 0x00, 0x0F, 0x3C, 0x01, 0x0C, 0x1C, 0x00};
    std::array<uint8_t, 2> cursorShape = {0x06, 0x07};
    std::vector<std::string> powerRequests;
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
