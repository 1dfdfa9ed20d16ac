// get, set and reset: the commands that read and change the machine file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "sim/fields.h"
#include "sim/files.h"
#include "sim/machine.h"
#include "sim/session.h"
#include "tools/machinefile.h"
#include "tools/notebook_tool.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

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

// The machine file held for a change, as the programs hold it for a run.
std::unique_ptr<sim::MachineLock> Lock(const std::string& path)
{
    try {
        return std::make_unique<sim::MachineLock>(path);
    } catch (const sim::MachineBusy& e) {
        throw CommandError(kExitInUse, e.what());
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitBadMachine, e.what());
    } catch (const sim::LockError& e) {
        throw CommandError(kExitStateNotSaved, e.what());
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, e.what());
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
        throw CommandError(kExitBadMachine, what.rfind("machine file ", 0) == 0 ? what : "machine file " + path + " " + what);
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

}  // namespace

MachineFile LoadMachine()
{
    MachineFile f;
    f.path = sim::MachineFilePath();
    UndoDeadSaves(f.path);
    try {
        f.m = sim::LoadMachineFile(f.path, &f.existed);
    } catch (const sim::MachineError& e) {
        throw CommandError(kExitBadMachine, "machine file " + f.path + " " + e.what());
    }
    return f;
}

void CheckOwnOutput(const char* command, const std::string& out)
{
    std::string path = sim::MachineFilePath();
    // A broken machine file still names its own file; its flash file is then the default one.
    sim::Machine m;
    try {
        m = sim::LoadMachineFile(path);
    } catch (const sim::MachineError&) {
    }
    std::string flash = sim::FlashFilePath(path, m);
    std::string trace = sim::TraceFilePath(path, m);
    auto refuse = [&](const std::string& what) {
        UsageError(std::string(command) + ": " + out + " is " + what + "; give another FILE (nothing was written)");
    };
    if (sim::SameFile(out, path)) refuse("the machine file " + path);
    if (sim::SameFile(out, flash)) refuse("the flash file " + flash);
    if (!trace.empty() && sim::SameFile(out, trace)) refuse("the trace " + trace);
    if (sim::IsLockFileName(out) || sim::IsLockFileName(sim::ResolveLinks(out)) ||
        sim::SameFile(out, sim::LockFileOf(sim::ResolveLinks(flash)))) {
        refuse("a lock file of the notebook");
    }
}

int CmdGet(const Args& args)
{
    if (args.size() != 1) UsageError("get: give one FIELD (see notebook get --help)");
    std::vector<std::string> parts = CheckedField(args[0]);
    MachineFile f = LoadMachine();
    json node = sim::MachineToJson(f.m);
    for (const std::string& p : parts) {
        node = node.is_object() && node.contains(p) ? json(node[p]) : json(nullptr);
    }
    // A flag left out of the file at its default still has a value.
    const sim::Field* row = sim::FindField(sim::MachineFields(), parts[0]);
    if (parts.size() == 1 && row->kind == sim::FieldKind::kBool) node = sim::WriteField(*row, f.m);
    std::string text = parts.size() == 1 && row->toText ? row->toText(f.m) : node.dump();
    std::printf("%s\n", text.c_str());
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
        const sim::Field* row = parts.size() == 1 ? sim::FindField(sim::MachineFields(), parts[0]) : nullptr;
        std::vector<json> readings;
        if (value != "null") readings = Readings(value, row);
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
        if (!placed) {
            // A field with readings of its own says where they are told.
            std::string forms = row && row->fromText ? " (notebook set --help says what VALUE it takes)" : "";
            UsageError(firstError + forms + "; nothing changed in " + path);
        }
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
    sim::OpenFailure failure;
    int fd = sim::OpenRegularForReading(flashPath, &why, &failure);
    if (failure == sim::OpenFailure::kMissing) return std::nullopt;
    if (fd < 0) throw CommandError(kExitBadMachine, "flash file " + flashPath + " " + why);
    std::string bytes;
    bool ok = sim::ReadAll(fd, &bytes);
    close(fd);
    if (!ok) throw CommandError(kExitBadMachine, "flash file " + flashPath + " cannot be read");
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
    } catch (const sim::LockError& e) {
        throw CommandError(kExitStateNotSaved, e.what());
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, e.what());
    }
    try {
        sim::RecoverSaves(path, *flashPaths);
    } catch (const sim::FolderError& e) {
        throw CommandError(kExitBadMachine, e.what());
    }
    return locks;
}

int CmdSet(const Args& args)
{
    if (args.empty() || args.size() % 2 != 0) {
        UsageError("set: give FIELD VALUE pairs (see notebook set --help)");
    }
    // Checked before the lock, which would create a missing machine file.
    MachineFile f = LoadMachine();
    ApplyPairs(f.m, args, f.path);

    std::unique_ptr<sim::MachineLock> lock = Lock(f.path);
    sim::Machine before = *Held(*lock, f.path, false);
    sim::Machine after = ApplyPairs(before, args, f.path);
    std::vector<std::string> flashPaths = {sim::FlashFilePath(f.path, before), sim::FlashFilePath(f.path, after)};
    auto flashLocks = HoldFlashes(f.path, &flashPaths);
    try {
        std::vector<sim::FlashChange> changes;
        if (after.flashSize != before.flashSize) {
            std::string flashPath = sim::FlashFilePath(f.path, after);
            std::optional<std::vector<uint8_t>> flash = Resized(flashPath, after.flashSize);
            if (flash) changes.push_back({flashPath, false, std::move(*flash)});
        }
        sim::CommitSave(f.path, sim::MachineText(after), changes);
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, e.what());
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
        sim::CommitSave(path, sim::MachineText(fresh), changes);
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, e.what());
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
