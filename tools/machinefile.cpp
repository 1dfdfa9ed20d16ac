// show, get, set and reset: the commands on the machine file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/fields.h"
#include "sim/files.h"
#include "sim/liveview.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "sim/session.h"
#include "tools/notebook.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

struct MachineFile {
    std::string path;
    sim::Machine m;
    bool existed = false;
};

// A run killed amid its save left its old flash file under a second name;
// what is read is the notebook as the next run will see it. A file held by a
// run, or broken, is read as it is.
void UndoDeadSaves(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // nothing to undo, and nothing to create
    try {
        sim::MachineLock lock(path);
        sim::Machine m = sim::MachineFromText(lock.ReadText());
        std::string flash = sim::FlashFilePath(path, m);
        std::unique_ptr<sim::FlashLock> flashLock = sim::LockFlash(flash);
        sim::RecoverSaves(path, {flash});
    } catch (const std::exception&) {
    }
}

MachineFile Load()
{
    MachineFile f;
    f.path = sim::MachineFilePath();
    UndoDeadSaves(f.path);
    try {
        f.m = sim::LoadMachineFile(f.path, &f.existed);
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitMachine, "machine file " + f.path + " " + e.what());
    }
    return f;
}

// The machine file held for a change, as the programs hold it for a run.
std::unique_ptr<sim::MachineLock> Lock(const std::string& path)
{
    try {
        return std::make_unique<sim::MachineLock>(path);
    } catch (const sim::MachineBusy& e) {
        throw CommandError(kExitInUse, e.what());
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitMachine, e.what());
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitFailed, e.what());
    }
}

// The held file's machine; a broken one gives nullopt when tolerate is set.
std::optional<sim::Machine> Held(const sim::MachineLock& lock, const std::string& path, bool tolerate)
{
    try {
        return sim::MachineFromText(lock.ReadText());
    } catch (const sim::MachineError& e) {
        if (tolerate) return std::nullopt;
        std::string what = e.what();
        throw CommandError(kExitMachine, what.rfind("machine file ", 0) == 0 ? what : "machine file " + path + " " + what);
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

// A field name the machine file knows, split at its dots. Names inside an
// object of other kinds (ec_ram.0xNN) are checked by reading the result.
std::vector<std::string> CheckedField(const std::string& field)
{
    std::vector<std::string> parts = SplitField(field);
    const sim::Field* row = sim::FindField(sim::MachineFields(), parts[0]);
    bool known = row != nullptr;
    for (const std::string& p : parts) known = known && !p.empty();
    if (known && row->kind == sim::FieldKind::kObject && parts.size() > 1) {
        known = parts.size() == 2 && sim::FindField(row->fields, parts[1]);
    }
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
std::vector<json> Readings(const std::string& value, const sim::Field* field)
{
    std::vector<json> out;
    if (field && field->fromText) {
        if (std::optional<json> own = field->fromText(value)) return {*own};
    }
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

const char* GroupTitle(sim::FieldGroup group)
{
    return group == sim::FieldGroup::kSetUp ? "Set up before a run" : "Kept up to date by the notebook";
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
    std::string why;
    bool missing = false;
    int fd = sim::OpenRegularForReading(path, &why, &missing);
    if (missing) return "absent: the flash is erased (all 0xFF)";
    if (fd < 0) {
        return (why == "is not a regular file" ? why : "cannot be read (" + why + ")") + ": the programs refuse it";
    }
    std::string bytes;
    bool ok = sim::ReadAll(fd, &bytes);
    close(fd);
    if (!ok) return "cannot be read: the programs refuse it";
    std::vector<uint8_t> data(bytes.begin(), bytes.end());

    size_t used = std::min<size_t>(data.size(), flashSize);
    size_t programmed = std::count_if(data.begin(), data.begin() + used, [](uint8_t b) { return b != 0xFF; });
    std::string s = std::to_string(data.size()) + " bytes, ";
    s += programmed ? std::to_string(programmed) + " of them not 0xFF" : "all 0xFF (erased)";
    if (data.size() != flashSize) {
        s += "; not the " + std::to_string(flashSize) + " of flash_size, so the programs refuse it";
    }
    if (!programmed) return s;

    data.resize(used);
    std::string ver, prj, chip, tags;
    bool verFound = FindTag(data, "VER:", 30, false, &ver);
    if (verFound) tags += " version " + Quoted(ver);
    if (FindTag(data, "PRJ:", 16, false, &prj)) tags += " project " + Quoted(prj);
    if (FindTag(data, "QR85", 2, true, &chip)) tags += " chip " + Quoted("QR85" + chip);
    s += "\n" + std::string(14, ' ') + "tags:" + (tags.empty() ? " none" : tags);
    // A verified flash takes version from the tag's text after "1.", which TALMOR prints itself.
    if (verFound && ver.compare(0, 2, "1.") != 0) {
        s += "\n" + std::string(14, ' ') + "the version tag does not start with \"1.\", which TALMOR prints before " +
             "the reply, so a flash of it leaves version as it was";
    }
    return s;
}

// The fields of an object field that the file holds, with their values unless true.
std::string ObjectText(const sim::Field& object, const sim::Machine& m)
{
    std::string s;
    for (const sim::Field& f : object.fields) {
        if (!sim::Written(f, m)) continue;
        if (!s.empty()) s += ", ";
        s += f.name;
        if (f.kind != sim::FieldKind::kBool) s += " " + sim::WriteField(f, m).dump();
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

std::string LpcText(const sim::Machine& m)
{
    std::string s;
    for (uint8_t b : m.lpcBridge) s += (s.empty() ? "" : " ") + Hex2(b).substr(2);
    return s + " (registers 0x80 to 0x87)";
}

std::string PowerText(const sim::Machine& m)
{
    std::string s;
    for (const std::string& p : m.powerRequests) s += (s.empty() ? "" : ", ") + p;
    return s.empty() ? "none" : s;
}

using Readable = std::string (*)(const sim::Machine& m);

// The fields whose readable form says more than their JSON.
const std::map<std::string, Readable>& ReadableForms()
{
    static const std::map<std::string, Readable> forms = {
        {"ac_adapter", [](const sim::Machine& m) { return YesNo(m.acAdapter) + (m.acAdapter ? " (plugged in)" : " (unplugged)"); }},
        {"version", [](const sim::Machine& m) { return Quoted(m.version) + " (TALMOR shows " + Quoted("1." + m.version) + ")"; }},
        {"chip_code", [](const sim::Machine& m) { return Hex2(m.chipCode) + " (chip tag QR85" + rom::ChipChars(m.chipCode) + ")"; }},
        {"ec_ram", EcRamText},
        {"flash_size",
         [](const sim::Machine& m) { return std::to_string(m.flashSize) + " (" + std::to_string(m.flashSize / 1024) + " KiB)"; }},
        {"flash_file",
         [](const sim::Machine& m) { return m.flashFile.empty() ? "not set (the machine file's name with .flash)" : m.flashFile; }},
        {"keys", [](const sim::Machine& m) { return Quoted(m.keys) + " (" + std::to_string(m.keys.size()) + " waiting)"; }},
        {"realtime",
         [](const sim::Machine& m) { return m.realtime ? YesNo(*m.realtime) : "not set (real time on a terminal only)"; }},
        {"trace", [](const sim::Machine& m) { return m.trace.empty() ? "not set (no trace file)" : m.trace; }},
        {"trace_kinds",
         [](const sim::Machine& m) {
             if (!m.traceKinds) return std::string("not set (every kind)");
             std::string s;
             for (const std::string& k : *m.traceKinds) s += (s.empty() ? "" : ", ") + k;
             return s.empty() ? std::string("none (the trace stays empty)") : s;
         }},
        {"pic_master_mask",
         [](const sim::Machine& m) { return Hex2(m.picMasterMask) + (m.picMasterMask & 0x02 ? " (IRQ1 masked)" : " (IRQ1 open)"); }},
        {"pic_slave_mask",
         [](const sim::Machine& m) { return Hex2(m.picSlaveMask) + (m.picSlaveMask & 0x10 ? " (IRQ12 masked)" : " (IRQ12 open)"); }},
        {"lpc_bridge", LpcText},
        {"cursor_shape",
         [](const sim::Machine& m) {
             return "start " + Hex2(m.cursorShape[0]) + ", end " + Hex2(m.cursorShape[1]) +
                    (m.cursorShape[0] & 0x20 ? " (hidden)" : "");
         }},
        {"power_requests", PowerText},
        {"interrupted",
         [](const sim::Machine& m) {
             return m.interrupted ? std::string("true (the last run was ended by a signal, saved as it stood)")
                                  : std::string("false");
         }},
        {"exit_status",
         [](const sim::Machine& m) { return m.exitStatus ? std::to_string(*m.exitStatus) : "none (no program has run)"; }},
    };
    return forms;
}

// A field as show gives it: its readable form, else its JSON.
std::string FieldText(const sim::Field& f, const sim::Machine& m)
{
    auto form = ReadableForms().find(f.name);
    if (form != ReadableForms().end()) return form->second(m);
    if (f.kind == sim::FieldKind::kObject) return ObjectText(f, m);
    if (!sim::Written(f, m)) return "not set";
    return sim::WriteField(f, m).dump();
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

std::string FieldsHelp()
{
    constexpr size_t kIndent = 27, kWidth = 79;
    std::string out;
    // The name, then what the field takes and means, wrapped beside it.
    auto entry = [&](const std::string& name, const sim::Field& field) {
        out += "  " + name;
        out += name.size() + 3 < kIndent ? std::string(kIndent - 2 - name.size(), ' ') : "\n" + std::string(kIndent, ' ');
        size_t column = kIndent;
        std::string text = sim::FieldTakes(field) + ": " + field.help;
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.find(' ', at), text.size());
            size_t length = end - at;
            if (column > kIndent && column + 1 + length > kWidth) {
                out += "\n" + std::string(kIndent, ' ');
                column = kIndent;
            } else if (column > kIndent) {
                out += ' ';
                column++;
            }
            out += text.substr(at, length);
            column += length;
            at = end + 1;
        }
        out += "\n";
    };
    std::optional<sim::FieldGroup> group;
    for (const sim::Field& field : sim::MachineFields()) {
        if (field.group != group) out += std::string(group ? "\n" : "") + GroupTitle(field.group) + "\n";
        group = field.group;
        entry(field.name, field);
        for (const sim::Field& inner : field.fields) entry(field.name + "." + inner.name, inner);
    }
    return out;
}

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
    bool colour = style == ScreenStyle::kColor ||
                  (style == ScreenStyle::kAuto && isatty(STDOUT_FILENO) &&
                   sim::LiveView::StyleFromEnvironment() == sim::LiveView::Style::kColour);

    std::string flashPath = sim::FlashFilePath(f.path, m);
    std::printf("Machine file  %s%s\n", f.path.c_str(), f.existed ? "" : " (absent: the default notebook)");
    std::printf("Flash file    %s, %s\n", flashPath.c_str(), FlashSummary(flashPath, m.flashSize).c_str());

    auto line = [](const char* name, const std::string& value) { std::printf("  %-20s %s\n", name, value.c_str()); };
    std::optional<sim::FieldGroup> group;
    for (const sim::Field& field : sim::MachineFields()) {
        if (field.name == "screen") continue;  // drawn below the fields
        if (field.group != group) std::printf("\n%s\n", GroupTitle(field.group));
        group = field.group;
        line(field.name.c_str(), FieldText(field, m));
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
    // A flag left out of the file at its default still has a value.
    const sim::Field* row = sim::FindField(sim::MachineFields(), parts[0]);
    if (parts.size() == 1 && row->kind == sim::FieldKind::kBool) node = sim::WriteField(*row, f.m);
    std::printf("%s\n", node.dump().c_str());
    return kExitOk;
}

namespace {

// The machine after every FIELD VALUE pair, all of them checked.
sim::Machine ApplyPairs(const sim::Machine& base, const Args& args, const std::string& path)
{
    json j = sim::MachineToJson(base);
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& field = args[i];
        const std::string& value = args[i + 1];
        std::vector<std::string> parts = CheckedField(field);
        std::string firstError;
        bool placed = false;
        std::vector<json> readings;
        if (value != "null") readings = Readings(value, parts.size() == 1 ? sim::FindField(sim::MachineFields(), parts[0]) : nullptr);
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
        if (!placed) UsageError(firstError + "; nothing changed in " + path);
    }
    sim::Machine m = sim::MachineFromJson(j);
    try {
        sim::CheckFileNames(path, m);
    } catch (const sim::MachineError& e) {
        UsageError(std::string(e.what()) + "; nothing changed");
    }
    return m;
}

// A flash file of another flash_size: its first bytes kept, erased bytes behind them.
std::optional<std::vector<uint8_t>> Resized(const std::string& flashPath, uint32_t size)
{
    std::string why;
    bool missing = false;
    int fd = sim::OpenRegularForReading(flashPath, &why, &missing);
    if (missing) return std::nullopt;
    if (fd < 0) throw CommandError(kExitMachine, "flash file " + flashPath + " " + why);
    std::string bytes;
    bool ok = sim::ReadAll(fd, &bytes);
    close(fd);
    if (!ok) throw CommandError(kExitMachine, "flash file " + flashPath + " cannot be read");
    std::vector<uint8_t> flash(bytes.begin(), bytes.end());
    flash.resize(size, 0xFF);
    return flash;
}

}  // namespace

// The flash files of a change, locked, and what dead runs left of their saves undone.
std::vector<std::unique_ptr<sim::FlashLock>> HoldFlashes(const std::string& path, std::vector<std::string>* flashPaths)
{
    if (flashPaths->size() == 2 && sim::SameFile((*flashPaths)[0], (*flashPaths)[1])) flashPaths->pop_back();
    std::vector<std::unique_ptr<sim::FlashLock>> locks;
    try {
        for (const std::string& flash : *flashPaths) locks.push_back(sim::LockFlash(flash));
    } catch (const sim::MachineBusy& e) {
        throw CommandError(kExitInUse, e.what());
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitFailed, e.what());
    }
    sim::RecoverSaves(path, *flashPaths);
    return locks;
}

int CmdSet(const Args& args)
{
    if (args.empty() || args.size() % 2 != 0) {
        UsageError("set: give FIELD VALUE pairs (see notebook set --help)");
    }
    // Checked before the lock, which would create a missing machine file.
    MachineFile f = Load();
    ApplyPairs(f.m, args, f.path);

    std::unique_ptr<sim::MachineLock> lock = Lock(f.path);
    sim::Machine before = *Held(*lock, f.path, false);
    sim::Machine after = ApplyPairs(before, args, f.path);
    std::vector<std::string> flashPaths = {sim::FlashFilePath(f.path, before), sim::FlashFilePath(f.path, after)};
    auto flashLocks = HoldFlashes(f.path, &flashPaths);
    try {
        std::string text = sim::MachineToJson(after).dump(2) + "\n";
        std::vector<sim::FlashChange> changes;
        if (after.flashSize != before.flashSize) {
            std::string flashPath = sim::FlashFilePath(f.path, after);
            std::optional<std::vector<uint8_t>> flash = Resized(flashPath, after.flashSize);
            if (flash) changes.push_back({flashPath, false, std::move(*flash)});
        }
        sim::CommitSave(f.path, text, changes);
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitFailed, e.what());
    }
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
    std::unique_ptr<sim::MachineLock> lock = Lock(path);
    // A broken file is what reset is for; its flash file is the default one.
    sim::Machine old = Held(*lock, path, true).value_or(sim::Machine{});
    sim::Machine fresh;
    // Both the old machine's flash file and the one the default notebook uses
    // must go, or a stale file would come back as the new flash.
    std::vector<std::string> flashPaths = {sim::FlashFilePath(path, old), sim::FlashFilePath(path, fresh)};
    auto flashLocks = HoldFlashes(path, &flashPaths);
    std::vector<sim::FlashChange> changes;
    if (!keepFlash) {
        for (const std::string& flash : flashPaths) changes.push_back({flash, true, {}});
    }
    try {
        sim::CommitSave(path, sim::MachineToJson(fresh).dump(2) + "\n", changes);
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitFailed, e.what());
    }
    if (keepFlash) {
        std::printf("%s: the default notebook; the flash file is kept\n", path.c_str());
        return kExitOk;
    }
    std::printf("%s: the default notebook; flash file %s removed, so the flash is erased\n", path.c_str(),
                flashPaths.back().c_str());
    return kExitOk;
}

}  // namespace tool
