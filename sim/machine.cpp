#include "sim/machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/files.h"

namespace sim {

using json = nlohmann::ordered_json;

namespace {

const std::vector<std::string> kFields = {
    "ac_adapter", "chip_code", "ec_ram", "project", "version", "flash_size", "flash_file",
    "keys", "realtime", "trace", "faults", "pic_master_mask", "pic_slave_mask",
    "keyboard_scanning", "mouse_reporting", "keyboard_interface", "flash_mode",
    "lpc_bridge", "cursor_shape", "power_requests", "screen", "exit_status",
};

const std::vector<std::string> kFaultFields = {
    "main_ec_silent", "second_ec_silent", "second_ec_stuck", "bad_attempts", "stall_attempts",
    "stall_at_byte", "keyboard_silent", "mouse_silent", "kbc_stuck", "heap_limit",
};

[[noreturn]] void Fail(const std::string& field, const std::string& what)
{
    throw MachineError("field \"" + field + "\": " + what);
}

bool GetBool(const json& v, const std::string& field)
{
    if (!v.is_boolean()) Fail(field, "must be true or false");
    return v.get<bool>();
}

int64_t GetInt(const json& v, const std::string& field, int64_t lo, int64_t hi)
{
    if (!v.is_number_integer()) Fail(field, "must be an integer");
    // An unsigned number past int64_t's range would come back negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
        Fail(field, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) Fail(field, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

std::string GetString(const json& v, const std::string& field)
{
    if (!v.is_string()) Fail(field, "must be a string");
    return v.get<std::string>();
}

std::string GetByteString(const json& v, const std::string& field)
{
    std::string text = GetString(v, field);
    try {
        return BytesFromUtf8(text);
    } catch (const MachineError& e) {
        Fail(field, e.what());
    }
}

template <size_t N>
std::array<uint8_t, N> GetByteArray(const json& v, const std::string& field)
{
    if (!v.is_array() || v.size() != N) Fail(field, "must be an array of " + std::to_string(N) + " integers");
    std::array<uint8_t, N> a{};
    for (size_t i = 0; i < N; i++) a[i] = static_cast<uint8_t>(GetInt(v[i], field, 0, 255));
    return a;
}

Faults FaultsFromJson(const json& j)
{
    if (!j.is_object()) Fail("faults", "must be an object");
    Faults f;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        std::string name = "faults." + k;
        if (k == "main_ec_silent") f.bMainEcSilent = GetBool(v, name);
        else if (k == "second_ec_silent") f.bSecondEcSilent = GetBool(v, name);
        else if (k == "second_ec_stuck") f.bSecondEcStuck = GetBool(v, name);
        else if (k == "bad_attempts") f.nBadAttempts = static_cast<uint32_t>(GetInt(v, name, 0, 1000000));
        else if (k == "stall_attempts") f.nStallAttempts = static_cast<uint32_t>(GetInt(v, name, 0, 1000000));
        else if (k == "stall_at_byte") f.nStallAtByte = static_cast<uint32_t>(GetInt(v, name, 0, 1 << 24));
        else if (k == "keyboard_silent") f.bKeyboardSilent = GetBool(v, name);
        else if (k == "mouse_silent") f.bMouseSilent = GetBool(v, name);
        else if (k == "kbc_stuck") f.bKbcStuck = GetBool(v, name);
        else if (k == "heap_limit") f.nHeapLimit = static_cast<uint32_t>(GetInt(v, name, 0, 0xFFFFFFFFLL));
        else Fail(name, "is not a fault this notebook knows");
    }
    return f;
}

json FaultsToJson(const Faults& f)
{
    json j = json::object();
    if (f.bMainEcSilent) j["main_ec_silent"] = true;
    if (f.bSecondEcSilent) j["second_ec_silent"] = true;
    if (f.bSecondEcStuck) j["second_ec_stuck"] = true;
    if (f.nBadAttempts) j["bad_attempts"] = f.nBadAttempts;
    if (f.nStallAttempts) j["stall_attempts"] = f.nStallAttempts;
    if (f.nStallAtByte) j["stall_at_byte"] = f.nStallAtByte;
    if (f.bKeyboardSilent) j["keyboard_silent"] = true;
    if (f.bMouseSilent) j["mouse_silent"] = true;
    if (f.bKbcStuck) j["kbc_stuck"] = true;
    if (f.nHeapLimit) j["heap_limit"] = *f.nHeapLimit;
    return j;
}

ScreenImage ScreenFromJson(const json& j)
{
    if (!j.is_object()) Fail("screen", "must be an object");
    ScreenImage s;
    if (j.contains("cursor")) {
        const json& c = j["cursor"];
        if (!c.is_array() || c.size() != 2) Fail("screen.cursor", "must be [column, row]");
        s.cursorCol = static_cast<int>(GetInt(c[0], "screen.cursor", 1, 80));
        s.cursorRow = static_cast<int>(GetInt(c[1], "screen.cursor", 1, 25));
    }
    for (const char* key : {"rows", "attrs"}) {
        if (!j.contains(key)) continue;
        const json& a = j[key];
        if (!a.is_array()) Fail(std::string("screen.") + key, "must be an array of strings");
        auto& out = std::string(key) == "rows" ? s.rows : s.attrs;
        for (const json& r : a) out.push_back(GetString(r, std::string("screen.") + key));
    }
    return s;
}

}  // namespace

const std::vector<std::string>& MachineFieldNames()
{
    return kFields;
}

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
            if (cp > 0xFF) throw MachineError("holds a character above U+00FF, which is no byte");
            out += static_cast<char>(cp);
            i += 2;
        } else {
            throw MachineError("holds a character above U+00FF, which is no byte");
        }
    }
    return out;
}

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

Machine MachineFromJson(const json& j)
{
    if (!j.is_object()) throw MachineError("the machine file must hold a JSON object");
    Machine m;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        if (k == "ac_adapter") m.bAcAdapter = GetBool(v, k);
        else if (k == "chip_code") m.bChipCode = static_cast<uint8_t>(GetInt(v, k, 0, 255));
        else if (k == "ec_ram") {
            if (!v.is_object()) Fail(k, "must be an object of \"0xNN\": integer");
            for (auto e = v.begin(); e != v.end(); ++e) {
                const std::string& addr = e.key();
                char* end = nullptr;
                unsigned long a = std::strtoul(addr.c_str(), &end, 16);
                if (addr.size() < 3 || addr.compare(0, 2, "0x") != 0 || *end != 0 || a > 0xFF)
                    Fail(k, "address \"" + addr + "\" is not of the form 0xNN");
                m.ecRam[static_cast<uint8_t>(a)] = static_cast<uint8_t>(GetInt(e.value(), k + "." + addr, 0, 255));
            }
        }
        else if (k == "project") m.project = GetByteString(v, k);
        else if (k == "version") m.version = GetByteString(v, k);
        else if (k == "flash_size") {
            int64_t n = GetInt(v, k, 0, 1 << 24);
            if (n != 65536 && n != 131072) Fail(k, "must be 65536 or 131072");
            m.flashSize = static_cast<uint32_t>(n);
        }
        else if (k == "flash_file") m.flashFile = GetString(v, k);
        else if (k == "keys") m.keys = GetByteString(v, k);
        else if (k == "realtime") m.realtime = GetBool(v, k);
        else if (k == "trace") m.trace = GetString(v, k);
        else if (k == "faults") m.faults = FaultsFromJson(v);
        else if (k == "pic_master_mask") m.bPicMasterMask = static_cast<uint8_t>(GetInt(v, k, 0, 255));
        else if (k == "pic_slave_mask") m.bPicSlaveMask = static_cast<uint8_t>(GetInt(v, k, 0, 255));
        else if (k == "keyboard_scanning") m.bKeyboardScanning = GetBool(v, k);
        else if (k == "mouse_reporting") m.bMouseReporting = GetBool(v, k);
        else if (k == "keyboard_interface") m.bKeyboardInterface = GetBool(v, k);
        else if (k == "flash_mode") m.bFlashMode = GetBool(v, k);
        else if (k == "lpc_bridge") m.lpcBridge = GetByteArray<8>(v, k);
        else if (k == "cursor_shape") m.cursorShape = GetByteArray<2>(v, k);
        else if (k == "power_requests") {
            if (!v.is_array()) Fail(k, "must be an array of strings");
            for (const json& r : v) m.powerRequests.push_back(GetString(r, k));
        }
        else if (k == "screen") m.screen = ScreenFromJson(v);
        else if (k == "exit_status") m.exitStatus = static_cast<int>(GetInt(v, k, -1000000, 1000000));
        else m.extra[k] = v;
    }
    return m;
}

json MachineToJson(const Machine& m)
{
    char hex[8];
    json j = json::object();
    j["ac_adapter"] = m.bAcAdapter;
    j["chip_code"] = m.bChipCode;
    json ram = json::object();
    for (const auto& [addr, value] : m.ecRam) {
        std::snprintf(hex, sizeof hex, "0x%02X", addr);
        ram[hex] = value;
    }
    j["ec_ram"] = ram;
    j["project"] = Utf8FromBytes(m.project);
    j["version"] = Utf8FromBytes(m.version);
    j["flash_size"] = m.flashSize;
    if (!m.flashFile.empty()) j["flash_file"] = m.flashFile;
    j["keys"] = Utf8FromBytes(m.keys);
    if (m.realtime) j["realtime"] = *m.realtime;
    if (!m.trace.empty()) j["trace"] = m.trace;
    j["faults"] = FaultsToJson(m.faults);
    j["pic_master_mask"] = m.bPicMasterMask;
    j["pic_slave_mask"] = m.bPicSlaveMask;
    j["keyboard_scanning"] = m.bKeyboardScanning;
    j["mouse_reporting"] = m.bMouseReporting;
    j["keyboard_interface"] = m.bKeyboardInterface;
    j["flash_mode"] = m.bFlashMode;
    j["lpc_bridge"] = m.lpcBridge;
    j["cursor_shape"] = m.cursorShape;
    j["power_requests"] = m.powerRequests;
    if (m.screen) {
        json s = json::object();
        s["cursor"] = {m.screen->cursorCol, m.screen->cursorRow};
        s["rows"] = m.screen->rows;
        s["attrs"] = m.screen->attrs;
        j["screen"] = s;
    }
    if (m.exitStatus) j["exit_status"] = *m.exitStatus;
    for (auto it = m.extra.begin(); it != m.extra.end(); ++it) j[it.key()] = it.value();
    return j;
}

Machine MachineFromText(const std::string& text)
{
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        // A number past JSON's range is no parse error to the library, but it is to us.
        throw MachineError(std::string("is not valid JSON: ") + e.what());
    }
    return MachineFromJson(j);
}

Machine LoadMachineFile(const std::string& path, bool* pbExisted)
{
    std::string why;
    bool missing = false;
    int fd = OpenRegularForReading(path, &why, &missing);
    if (pbExisted) *pbExisted = !missing;
    if (missing) return Machine{};
    if (fd < 0) throw MachineError(why == "is not a regular file" ? why : "cannot be read: " + why);
    std::string text;
    bool ok = ReadAll(fd, &text);
    ::close(fd);
    if (!ok) throw MachineError("cannot be read");
    return MachineFromText(text);
}

void SaveMachineFile(const std::string& path, const Machine& m)
{
    std::string text = MachineToJson(m).dump(2) + "\n";
    SaveWhole("machine file", path, text.data(), text.size());
}

std::string MachineFilePath()
{
    const char* env = std::getenv("NOTEBOOK");
    return env && *env ? env : "notebook.json";
}

std::string FlashFilePath(const std::string& machinePath, const Machine& m)
{
    std::string dir;
    size_t slash = machinePath.rfind('/');
    if (slash != std::string::npos) dir = machinePath.substr(0, slash + 1);
    if (!m.flashFile.empty()) {
        return m.flashFile[0] == '/' ? m.flashFile : dir + m.flashFile;
    }
    std::string name = machinePath.substr(dir.size());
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
    bool missing = false;
    int fd = OpenRegularForReading(path, &why, &missing);
    if (missing) return std::vector<uint8_t>(size, 0xFF);
    if (fd < 0) {
        throw MachineError("flash file " + path + (why == "is not a regular file" ? " " + why : " cannot be read: " + why));
    }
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

void SaveFlash(const std::string& path, const std::vector<uint8_t>& flash)
{
    SaveWhole("flash file", path, flash.data(), flash.size());
}

}  // namespace sim
