// The `notebook` command: inspects and changes a simulated notebook's machine
// file, and writes ROM images for the second EC.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/exits.h"

namespace tool {

// Exit statuses: platform/exits.h (kExitStateNotSaved also when the machine
// file or a flash file could not be locked, but for another run holding it).

// Ends a command with a one-line message on standard error.
struct CommandError : std::runtime_error {
    CommandError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

[[noreturn]] inline void UsageError(const std::string& message)
{
    throw CommandError(kExitNotebookUsage, message);
}

using Args = std::vector<std::string>;

int CmdShow(const Args& args);
int CmdGet(const Args& args);
int CmdSet(const Args& args);
int CmdReset(const Args& args);
int CmdMkrom(const Args& args);
int CmdScreenshot(const Args& args);

// The fields FIELD may name, each with what it takes and means, for set's help.
std::string FieldsHelp();

// The help of one command, or nullptr for a name no command has.
const char* CommandHelp(const std::string& command);
bool WantsHelp(const Args& args);

// A number as decimal or 0x hex; false when the text is none.
bool ParseNumber(const std::string& text, uint32_t* value);

// Where mkrom places what it writes, all in bank 0 (file bytes 0 to 32767).
namespace mkrom {
constexpr uint32_t kMarkerOffset = 0x0100;  // A5 A5 00 85
constexpr uint32_t kVerOffset = 0x0200;     // "VER:" text "$"
constexpr uint32_t kPrjOffset = 0x0240;     // "PRJ:" text "$"
constexpr uint32_t kChipOffset = 0x0280;    // "QR85" and two characters
constexpr uint32_t kTextSlot = 0x40;        // room for a tag, its text and the '$'
constexpr uint32_t kMaxText = kTextSlot - 4 - 1;
constexpr uint32_t kDefaultSize = 65536;
constexpr uint32_t kMaxSize = 1u << 24;
constexpr const char* kDefaultVersion = "1.00.06";

// Byte k of the filler: never below 0x80 and never 0xA5, so it forms neither
// a tag nor an autoload marker; never 0xFF, so every programmed byte shows;
// and it varies from bank to bank.
uint8_t FillerByte(uint32_t k);
}  // namespace mkrom

}  // namespace tool
