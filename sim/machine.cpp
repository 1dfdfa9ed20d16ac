#include "sim/machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "sim/fields.h"
#include "sim/files.h"

namespace sim {

using json = nlohmann::ordered_json;

// Folds each two-byte UTF-8 sequence into one byte and copies ASCII as it is. C3 A9 gives 0x03 <<
// 6 | 0x29 = 0xE9.
std::string BytesFromUtf8(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            unsigned cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            // Two-byte sequences reach up to U+07FF, so the value needs its own test: C4 80 gives
            // 0x100 and is refused. Longer sequences, stray continuation bytes and a sequence cut
            // off by the end of the text fall to the last branch.
            if (cp > 0xFF) throw MachineError("holds a character above U+00FF, which is no byte");
            out += static_cast<char>(cp);
            i += 2;
        } else {
            throw MachineError("holds a character above U+00FF, which is no byte");
        }
    }
    return out;
}

// The inverse of BytesFromUtf8. The shift binds tighter than the or, so 0xE9 becomes 0xC0 | 3 =
// C3, then 0x80 | 0x29 = A9.
std::string Utf8FromBytes(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Starts from a default Machine, so a field the file leaves out keeps its default; an empty object
// is a valid file.
Machine MachineFromJson(const json& j)
{
    if (!j.is_object()) throw MachineError("the machine file must hold a JSON object");
    Machine m;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Field* field = FindField(MachineFields(), it.key());
        // A misspelt field would otherwise leave its meant field at the default, unseen.
        if (!field) {
            throw MachineError("field \"" + it.key() +
                               "\": is not a field this notebook knows (notebook set --help lists them)");
        }
        ReadField(*field, m, it.value(), it.key());
    }
    return m;
}

json MachineToJson(const Machine& m)
{
    json j = json::object();
    for (const Field& field : MachineFields()) {
        // The ordered JSON type keeps insertion order, so the fields appear in the table's order
        // whatever order the loaded file had.
        if (Written(field, m)) j[field.name] = WriteField(field, m);
    }
    return j;
}

Machine MachineFromText(const std::string& text)
{
    // The parser would stop at a NUL and take the text before it as the whole file.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) throw MachineError("holds a NUL byte (at byte " + std::to_string(nul) + ")");
    // The parser would pass over a byte order mark, which JSON does not allow
    // and no writer of the file writes: an editor's slip, not taken as if unseen.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw MachineError("begins with a UTF-8 byte order mark, which a machine file may not hold (save it as plain UTF-8)");
    }
    // The parser keeps the last of two equal keys; a file that says a field
    // twice is a slip of the hand, so which of them was meant is not guessed.
    struct Object {
        std::set<std::string> keys;
        std::string last;
    };
    std::vector<Object> open;
    std::string twice;
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (event == json::parse_event_t::key && !open.empty() && twice.empty()) {
            std::string key = parsed.get<std::string>();
            open.back().last = key;
            if (!open.back().keys.insert(key).second) {
                for (size_t i = 0; i + 1 < open.size(); i++) twice += open[i].last + ".";
                twice += key;
            }
        }
        return true;
    };
    json j;
    try {
        j = json::parse(text, cb);
    } catch (const json::exception& e) {
        // A number past JSON's range is no parse error to the library, but it is to us.
        throw MachineError(std::string("is not valid JSON: ") + e.what());
    }
    if (!twice.empty()) throw MachineError("field \"" + twice + "\": is given twice");
    return MachineFromJson(j);
}

Machine LoadMachineFile(const std::string& path, bool* existed)
{
    std::string why;
    OpenFailure failure;
    int fd = OpenRegularForReading(path, &why, &failure);
    // Set before anything can throw, so a caller that catches the error still learns that the file
    // is there.
    if (existed) *existed = failure != OpenFailure::kMissing;
    if (failure == OpenFailure::kMissing) return Machine{};
    if (fd < 0) throw MachineError(CannotRead(failure, why));
    std::string text;
    bool ok = ReadAll(fd, &text);
    ::close(fd);
    // Thrown only after the descriptor is closed; the parse below, which may throw too, also runs
    // with it closed.
    if (!ok) throw MachineError("cannot be read");
    return MachineFromText(text);
}

// Nibbles above 9 continue through the ASCII characters after '9' and are not hex letters: 0x87
// gives "87", but 0xA5 gives ":5".
std::string ChipChars(uint8_t chipCode)
{
    std::string s;
    s += static_cast<char>(0x30 + (chipCode >> 4));
    s += static_cast<char>(0x30 + (chipCode & 0x0F));
    return s;
}

bool ChipCodeFromChars(const std::string& chars, uint8_t* chipCode)
{
    if (chars.size() != 2) return false;
    // The casts wrap characters below '0' to large values (a space becomes 0xF0), so one upper
    // bound rejects both sides. The output is left untouched on failure.
    uint8_t hi = static_cast<uint8_t>(chars[0] - 0x30), lo = static_cast<uint8_t>(chars[1] - 0x30);
    if (hi > 0x0F || lo > 0x0F) return false;
    *chipCode = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

std::string MachineText(const Machine& m)
{
    return MachineToJson(m).dump(2) + "\n";
}

void SaveMachineFile(const std::string& path, const Machine& m)
{
    std::string text = MachineText(m);
    SaveWhole("machine file", path, text.data(), text.size());
}

std::string MachineFilePath()
{
    const char* env = std::getenv("NOTEBOOK");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "notebook.json";
}

// The directory part keeps its slash, so "lab/a.json" gives "lab/a.flash" and a bare name stays
// relative to the working directory.
std::string FlashFilePath(const std::string& machinePath, const Machine& m)
{
    std::string dir;
    size_t slash = machinePath.rfind('/');
    if (slash != std::string::npos) dir = machinePath.substr(0, slash + 1);
    if (!m.flashFile.empty()) {
        return m.flashFile[0] == '/' ? m.flashFile : dir + m.flashFile;
    }
    std::string name = machinePath.substr(dir.size());
    // The length test leaves a file named just ".json" whole, so its flash is ".json.flash".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
        name.resize(name.size() - 5);
    }
    return dir + name + ".flash";
}

std::string TraceFilePath(const std::string& machinePath, const Machine& m)
{
    if (m.trace.empty() || m.trace[0] == '/') return m.trace;
    size_t slash = machinePath.rfind('/');
    return slash == std::string::npos ? m.trace : machinePath.substr(0, slash + 1) + m.trace;
}

std::vector<uint8_t> LoadFlash(const std::string& path, uint32_t size)
{
    std::string why;
    OpenFailure failure;
    int fd = OpenRegularForReading(path, &why, &failure);
    if (failure == OpenFailure::kMissing) return std::vector<uint8_t>(size, 0xFF);
    if (fd < 0) throw MachineError("flash file " + path + " " + CannotRead(failure, why));
    std::string bytes;
    bool ok = ReadAll(fd, &bytes);
    ::close(fd);
    if (!ok) throw MachineError("flash file " + path + " cannot be read");
    // Cutting or padding would change the stored image behind the user's back.
    if (bytes.size() != size) {
        throw MachineError("flash file " + path + " is " + std::to_string(bytes.size()) + " bytes long, not the " +
                           std::to_string(size) + " of flash_size");
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace sim
