// show, get, set and reset: the commands on the machine file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/liveview.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "tools/notebook.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

const std::vector<std::string> kFaultNames = {
    "main_ec_silent", "second_ec_silent", "second_ec_stuck", "bad_attempts", "stall_attempts",
    "stall_at_byte", "keyboard_silent", "mouse_silent", "kbc_stuck", "heap_limit",
};

struct MachineFile {
    std::string path;
    sim::Machine m;
    bool bExisted = false;
};

MachineFile Load()
{
    MachineFile f;
    f.path = sim::MachineFilePath();
    try {
        f.m = sim::LoadMachineFile(f.path, &f.bExisted);
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitMachine, "machine file " + f.path + " " + e.what());
    }
    return f;
}

void Save(const std::string& path, const sim::Machine& m)
{
    try {
        sim::SaveMachineFile(path, m);
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitFailed, "machine file " + path + " " + e.what());
    }
}

std::vector<std::string> SplitField(const std::string& field)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = field.find('.', start);
        parts.push_back(field.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A field name the machine file knows, split at its dots.
std::vector<std::string> CheckedField(const std::string& field)
{
    std::vector<std::string> parts = SplitField(field);
    bool known = Contains(sim::MachineFieldNames(), parts[0]);
    for (const std::string& p : parts) known = known && !p.empty();
    if (known && parts[0] == "faults" && parts.size() > 1) known = parts.size() == 2 && Contains(kFaultNames, parts[1]);
    if (!known) UsageError("unknown field \"" + field + "\" (notebook set --help lists the fields)");
    return parts;
}

// Puts value (or, for nullptr, removes the field) at the field's place.
void Place(json& root, const std::vector<std::string>& parts, const json* value)
{
    json* node = &root;
    std::string name;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        name += (i ? "." : "") + parts[i];
        if (!node->contains(parts[i])) (*node)[parts[i]] = json::object();
        node = &(*node)[parts[i]];
        if (!node->is_object()) UsageError("field \"" + name + "\" holds no fields to set");
    }
    if (value) (*node)[parts.back()] = *value;
    else node->erase(parts.back());
}

// The values VALUE may stand for, most specific first.
std::vector<json> Readings(const std::string& value)
{
    std::vector<json> out;
    uint32_t n = 0;
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X') && ParseNumber(value, &n)) {
        out.push_back(n);
    } else {
        json parsed = json::parse(value, nullptr, false);
        // A JSON text is meant as written; only other readings fall back.
        if (!parsed.is_discarded()) out.push_back(parsed);
        if (parsed.is_string()) return out;
    }
    if (out.empty() || out.front() != json(value)) out.push_back(value);
    return out;
}

// ---- show -----------------------------------------------------------------

std::string Hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

std::string Quoted(const std::string& bytes)
{
    return json(sim::Utf8FromBytes(bytes)).dump();
}

std::string YesNo(bool b)
{
    return b ? "true" : "false";
}

// A tag's text as the flasher takes it: the last match decides, the text
// ends at '$' or 0x00 or at its bound.
bool FindTag(const std::vector<uint8_t>& data, const char* tag, size_t bound, bool exact, std::string* text)
{
    size_t n = std::min<size_t>(data.size(), 65535);
    bool found = false;
    for (size_t p = 0; p + 4 <= n; p++) {
        if (std::memcmp(&data[p], tag, 4) != 0) continue;
        found = true;
        text->clear();
        for (size_t k = p + 4; k < n && text->size() < bound; k++) {
            if (!exact && (data[k] == '$' || data[k] == 0)) break;
            *text += static_cast<char>(data[k]);
        }
    }
    return found;
}

std::string FlashSummary(const std::string& path, uint32_t flashSize)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) return "absent: the flash is erased (all 0xFF)";
        return std::string("cannot be read (") + std::strerror(errno) + "): the programs see an erased flash";
    }
    std::vector<uint8_t> data;
    uint8_t buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);

    size_t used = std::min<size_t>(data.size(), flashSize);
    size_t programmed = std::count_if(data.begin(), data.begin() + used, [](uint8_t b) { return b != 0xFF; });
    std::string s = std::to_string(data.size()) + " bytes, ";
    s += programmed ? std::to_string(programmed) + " of them not 0xFF" : "all 0xFF (erased)";
    if (data.size() < flashSize) s += "; the flash beyond them is erased";
    if (data.size() > flashSize) s += "; the bytes past the flash's " + std::to_string(flashSize) + " are ignored";
    if (!programmed) return s;

    data.resize(used);
    std::string ver, prj, chip, tags;
    if (FindTag(data, "VER:", 30, false, &ver)) tags += " version " + Quoted(ver);
    if (FindTag(data, "PRJ:", 16, false, &prj)) tags += " project " + Quoted(prj);
    if (FindTag(data, "QR85", 2, true, &chip)) tags += " chip " + Quoted("QR85" + chip);
    return s + "\n" + std::string(14, ' ') + "tags:" + (tags.empty() ? " none" : tags);
}

std::string FaultsText(const sim::Machine& m)
{
    json faults = sim::MachineToJson(m)["faults"];
    std::string s;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!s.empty()) s += ", ";
        s += it.key();
        if (!it.value().is_boolean()) s += " " + it.value().dump();
    }
    return s.empty() ? "none" : s;
}

std::string EcRamText(const sim::Machine& m)
{
    std::string s;
    for (const auto& [addr, value] : m.ecRam) {
        if (!s.empty()) s += ", ";
        s += Hex2(addr) + "=" + Hex2(value);
    }
    return s.empty() ? "none" : s;
}

enum class ScreenStyle { kAuto, kPlain, kColor, kJson };

void PrintScreen(const sim::ScreenImage& image, bool colour)
{
    sim::Screen screen;
    screen.Restore(image);
    std::printf("Screen        cursor at column %d, row %d\n", screen.Col(), screen.Row());
    if (!colour) {
        for (int r = 1; r <= sim::Screen::kRows; r++) {
            std::string row = screen.RowText(r);
            row.erase(row.find_last_not_of(' ') + 1);
            std::printf("%s\n", row.c_str());
        }
        return;
    }
    // Render draws a live view: it hides the cursor, starts at the home
    // position and ends by placing the cursor. Here the screen goes below the
    // fields, so only its coloured rows are kept.
    std::string out = sim::LiveView::Render(screen);
    const std::string kStart = "\x1b[?25l\x1b[H";
    if (out.compare(0, kStart.size(), kStart) == 0) out.erase(0, kStart.size());
    size_t end = out.rfind("\x1b[0m");
    if (end != std::string::npos) out.erase(end + 4);
    std::fputs(out.c_str(), stdout);
    std::fputs("\r\n", stdout);
}

}  // namespace

int CmdShow(const Args& args)
{
    ScreenStyle style = ScreenStyle::kAuto;
    for (const std::string& a : args) {
        if (a == "--plain") style = ScreenStyle::kPlain;
        else if (a == "--color" || a == "--colour") style = ScreenStyle::kColor;
        else if (a == "--json") style = ScreenStyle::kJson;
        else UsageError("show: unknown argument " + a + " (see notebook show --help)");
    }
    MachineFile f = Load();
    const sim::Machine& m = f.m;
    if (style == ScreenStyle::kJson) {
        std::printf("%s\n", sim::MachineToJson(m).dump(2).c_str());
        return kExitOk;
    }
    bool colour = style == ScreenStyle::kColor || (style == ScreenStyle::kAuto && isatty(STDOUT_FILENO));

    std::string flashPath = sim::FlashFilePath(f.path, m);
    std::printf("Machine file  %s%s\n", f.path.c_str(), f.bExisted ? "" : " (absent: the default notebook)");
    std::printf("Flash file    %s, %s\n", flashPath.c_str(), FlashSummary(flashPath, m.flashSize).c_str());

    auto line = [](const char* name, const std::string& value) { std::printf("  %-20s %s\n", name, value.c_str()); };
    std::printf("\nSet up before a run\n");
    line("ac_adapter", YesNo(m.bAcAdapter) + (m.bAcAdapter ? " (plugged in)" : " (unplugged)"));
    line("chip_code", Hex2(m.bChipCode) + " (chip tag QR85" + rom::ChipChars(m.bChipCode) + ")");
    line("ec_ram", EcRamText(m));
    line("project", Quoted(m.project));
    line("version", Quoted(m.version));
    line("flash_size", std::to_string(m.flashSize) + " (" + std::to_string(m.flashSize / 1024) + " KiB)");
    line("flash_file", m.flashFile.empty() ? "not set (the machine file's name with .flash)" : m.flashFile);
    line("keys", Quoted(m.keys) + " (" + std::to_string(m.keys.size()) + " waiting)");
    line("realtime", m.realtime ? YesNo(*m.realtime) : "not set (real time on a terminal only)");
    line("trace", m.trace.empty() ? "not set (no trace file)" : m.trace);
    line("faults", FaultsText(m));

    std::printf("\nKept up to date by the notebook\n");
    line("pic_master_mask", Hex2(m.bPicMasterMask) + (m.bPicMasterMask & 0x02 ? " (IRQ1 masked)" : " (IRQ1 open)"));
    line("pic_slave_mask", Hex2(m.bPicSlaveMask) + (m.bPicSlaveMask & 0x10 ? " (IRQ12 masked)" : " (IRQ12 open)"));
    line("keyboard_scanning", YesNo(m.bKeyboardScanning));
    line("mouse_reporting", YesNo(m.bMouseReporting));
    line("keyboard_interface", YesNo(m.bKeyboardInterface));
    line("flash_mode", YesNo(m.bFlashMode));
    std::string lpc;
    for (uint8_t b : m.lpcBridge) lpc += (lpc.empty() ? "" : " ") + Hex2(b).substr(2);
    line("lpc_bridge", lpc + " (registers 0x80 to 0x87)");
    line("cursor_shape", "start " + Hex2(m.cursorShape[0]) + ", end " + Hex2(m.cursorShape[1]) +
                             (m.cursorShape[0] & 0x20 ? " (hidden)" : ""));
    std::string power;
    for (const std::string& p : m.powerRequests) power += (power.empty() ? "" : ", ") + p;
    line("power_requests", power.empty() ? "none" : power);
    line("exit_status", m.exitStatus ? std::to_string(*m.exitStatus) : "none (no program has run)");
    if (!m.extra.empty()) {
        std::printf("\nOther fields (not known to this notebook, kept as they are)\n");
        for (auto it = m.extra.begin(); it != m.extra.end(); ++it) line(it.key().c_str(), it.value().dump());
    }

    std::printf("\n");
    if (m.screen) PrintScreen(*m.screen, colour);
    else std::printf("Screen        none: no program has run on this notebook\n");
    return kExitOk;
}

int CmdGet(const Args& args)
{
    if (args.size() != 1) UsageError("get: give one FIELD (see notebook get --help)");
    std::vector<std::string> parts = CheckedField(args[0]);
    MachineFile f = Load();
    json node = sim::MachineToJson(f.m);
    for (const std::string& p : parts) {
        node = node.is_object() && node.contains(p) ? json(node[p]) : json(nullptr);
    }
    std::printf("%s\n", node.dump().c_str());
    return kExitOk;
}

int CmdSet(const Args& args)
{
    if (args.empty() || args.size() % 2 != 0) {
        UsageError("set: give FIELD VALUE pairs (see notebook set --help)");
    }
    MachineFile f = Load();
    json j = sim::MachineToJson(f.m);
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& field = args[i];
        const std::string& value = args[i + 1];
        std::vector<std::string> parts = CheckedField(field);
        std::string firstError;
        bool placed = false;
        std::vector<json> readings;
        if (value != "null") readings = Readings(value);
        for (size_t r = 0; r < std::max<size_t>(readings.size(), 1) && !placed; r++) {
            json trial = j;
            Place(trial, parts, readings.empty() ? nullptr : &readings[r]);
            try {
                sim::MachineFromJson(trial);
                j = std::move(trial);
                placed = true;
            } catch (const sim::MachineError& e) {
                if (firstError.empty()) firstError = e.what();
            }
        }
        if (!placed) UsageError(firstError + "; nothing changed in " + f.path);
    }
    Save(f.path, sim::MachineFromJson(j));
    return kExitOk;
}

int CmdReset(const Args& args)
{
    bool keepFlash = false;
    for (const std::string& a : args) {
        if (a == "--keep-flash") keepFlash = true;
        else UsageError("reset: unknown argument " + a + " (see notebook reset --help)");
    }
    std::string path = sim::MachineFilePath();
    sim::Machine old;
    try {
        old = sim::LoadMachineFile(path);
    } catch (const sim::MachineError&) {
        // A broken file is what reset is for; its flash file is the default one.
    }
    sim::Machine fresh;
    Save(path, fresh);
    if (keepFlash) {
        std::printf("%s: the default notebook; the flash file is kept\n", path.c_str());
        return kExitOk;
    }
    // Both the old machine's flash file and the one the default notebook uses
    // must go, or a stale file would come back as the new flash.
    std::vector<std::string> flashPaths = {sim::FlashFilePath(path, old), sim::FlashFilePath(path, fresh)};
    if (flashPaths[0] == flashPaths[1]) flashPaths.pop_back();
    for (const std::string& flash : flashPaths) {
        if (std::remove(flash.c_str()) != 0 && errno != ENOENT) {
            throw CommandError(kExitFailed, "cannot remove the flash file " + flash + ": " + std::strerror(errno));
        }
    }
    std::printf("%s: the default notebook; flash file %s removed, so the flash is erased\n", path.c_str(),
                flashPaths.back().c_str());
    return kExitOk;
}

}  // namespace tool
