/*
 * Moves a Machine's settings and state to and from JSON through one table of Field entries. On the
 * way in, FindField picks the entry by name and ReadField checks the value by the entry's kind,
 * then stores it through the entry's slot or its own read function. On the way out, Written
 * decides whether a field is worth writing and WriteField makes its value. Nested faults go
 * through the same functions by way of ReadObject and WriteObject. A bad value ends in a
 * MachineError that names the field, and fields stored before it stay changed in the Machine.
 */
#include "sim/fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/trace.h"

namespace sim {

using json = nlohmann::ordered_json;

namespace {

// The plain case, for members that are not optional. Overload resolution picks the std::optional
// version below when it fits, as that one is more specialised, so At needs no case of its own for
// optional members.
template <class T>
json ToJson(const T& v)
{
    return v;
}

// An unset optional becomes null. ReadField takes no null for the kinds that use a slot, so a
// field with an optional member needs omitDefault, or its unset state would be written in a form
// that cannot be read back.
template <class T>
json ToJson(const std::optional<T>& v)
{
    return v ? json(*v) : json(nullptr);
}

// The library's get converts between number types without a range check: 300 put into a byte would
// come out as 44. The checks in ReadField therefore have to come before the slot's set.
template <class T>
void FromJson(const json& j, T& v)
{
    v = j.get<T>();
}

// Reads the inner type, so storing a value also marks the optional as set. Nothing here can unset
// it again: leaving the field out of the JSON is how it stays unset.
template <class T>
void FromJson(const json& j, std::optional<T>& v)
{
    v = j.get<T>();
}

// The member a path of member pointers reaches from a Machine: a device's
// state or fault struct, then the member in it.
template <class Object>
Object& Reach(Object& object)
{
    return object;
}

// Follows one member pointer and recurses with the rest: &Machine::faults, &Faults::mainEc,
// &MainEc::Faults::silent ends at m.faults.mainEc.silent. Returning auto& hands back the member
// itself and not a copy, which set relies on, and keeps it const when the Machine is const, as in
// get.
template <class Object, class Member, class... Rest>
auto& Reach(Object& object, Member member, Rest... rest)
{
    return Reach(object.*member, rest...);
}

// Builds the getter and setter from one path, so the two cannot point at different members. The
// path is captured by value because the lambdas live on in the table long after this call has
// returned.
template <class... Path>
Slot At(Path... path)
{
    return {[=](const Machine& m) { return ToJson(Reach(m, path...)); },
            [=](Machine& m, const json& j) { FromJson(j, Reach(m, path...)); }};
}

// Built from Trace's own numbering, 0 up to kKinds, so the error message and the help of
// trace_kinds follow the kinds that Trace has.
std::string TraceKindList()
{
    std::string s;
    for (int k = 0; k < Trace::kKinds; k++) s += (k ? ", " : "") + std::string(Trace::KindName(static_cast<Trace::Kind>(k)));
    return s;
}

// The single way out for a bad value. Being [[noreturn]], it lets a function such as GetByteString
// end in a catch block that has no return.
[[noreturn]] void Fail(const std::string& field, const std::string& what)
{
    throw MachineError("field \"" + field + "\": " + what);
}

// Strict on purpose of the type alone: 1, 0 and "true" are refused, not converted.
bool GetBool(const json& v, const std::string& field)
{
    if (!v.is_boolean()) Fail(field, "must be true or false");
    return v.get<bool>();
}

// Both bounds are inclusive. The first range test casts hi to unsigned, so hi must not be
// negative; a negative one would turn into a huge limit and let large numbers through to the
// conversion.
int64_t GetInt(const json& v, const std::string& field, int64_t lo, int64_t hi)
{
    // False for floating-point numbers, so 3.0 is refused as well as 3.5.
    if (!v.is_number_integer()) Fail(field, "must be an integer");
    // An unsigned number past int64_t's range would come back negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
        // Without this test 18446744073709551615 would convert to -1, which lies within the range
        // of exit_status and would be stored.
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

// The JSON text is UTF-8 while the Machine holds bytes. BytesFromUtf8 knows nothing of fields, so
// its error is caught and thrown again with the field's name in front.
std::string GetByteString(const json& v, const std::string& field)
{
    std::string text = GetString(v, field);
    try {
        return BytesFromUtf8(text);
    } catch (const MachineError& e) {
        Fail(field, e.what());
    }
}

// Checks the length and then each element before the slot sees the array, so a wrong count or a
// 256 is reported under the field's name. The message names the field as a whole, not the element.
json GetByteArray(const json& v, const std::string& field, size_t count)
{
    if (!v.is_array() || v.size() != count) Fail(field, "must be an array of " + std::to_string(count) + " integers");
    json a = json::array();
    for (const json& b : v) a.push_back(GetInt(b, field, 0, 255));
    return a;
}

// Joins with commas and puts " or " before the last: 1, 2, 3 gives "1, 2 or 3", and the two flash
// sizes give "65536 or 131072". The test for the first item comes first, so a single choice stands
// alone.
std::string Choices(const std::vector<int64_t>& choices)
{
    std::string s;
    for (size_t i = 0; i < choices.size(); i++) {
        s += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::to_string(choices[i]);
    }
    return s;
}

// ---- the fields with structure of their own ----------------------------------

void ReadEcRam(Machine& m, const json& v, const std::string& where)
{
    // Entries are stored as they are read, so an error part of the way through leaves the earlier
    // bytes in ecRam.
    if (!v.is_object()) Fail(where, "must be an object of \"0xNN\": integer");
    bool seen[256] = {};
    for (auto e = v.begin(); e != v.end(); ++e) {
        const std::string& addr = e.key();
        char* end = nullptr;
        // strtoul alone is too lenient: it takes "10" without a prefix and stops quietly at a bad
        // digit. The tests after it close those gaps: "0x" is too short, "10" lacks the prefix,
        // "0x1G" leaves end at the G, and "0x100" is past 0xFF. The last test also keeps the index
        // into seen within its 256 entries.
        unsigned long a = std::strtoul(addr.c_str(), &end, 16);
        if (addr.size() < 3 || addr.compare(0, 2, "0x") != 0 || *end != 0 || a > 0xFF)
            Fail(where, "address \"" + addr + "\" is not of the form 0xNN");
        // "0x0A" and "0xa" are one byte: the file would say it twice.
        if (seen[a]) Fail(where + "." + addr, "is given twice (the same byte under another spelling)");
        seen[a] = true;
        m.mainEc.ecRam[static_cast<uint8_t>(a)] = static_cast<uint8_t>(GetInt(e.value(), where + "." + addr, 0, 255));
    }
}

// Addresses come out in one spelling, two upper-case digits, whatever was read: "0xa" goes in as
// byte 10 and comes back as "0x0A". That text is four characters and a NUL, which fits the buffer.
json WriteEcRam(const Machine& m)
{
    char hex[8];
    json ram = json::object();
    for (const auto& [addr, value] : m.mainEc.ecRam) {
        std::snprintf(hex, sizeof hex, "0x%02X", addr);
        ram[hex] = value;
    }
    return ram;
}

// Order and repeats are kept, as the list is a record of what was asked and not a set.
void ReadPowerRequests(Machine& m, const json& v, const std::string& where)
{
    if (!v.is_array()) Fail(where, "must be an array of \"shutdown\" and \"cold_boot\"");
    for (const json& r : v) {
        std::string request = GetString(r, where);
        // The only requests the main EC takes; anything else is no state the notebook was in.
        if (request != "shutdown" && request != "cold_boot") {
            Fail(where, "\"" + request + "\" is no power request (\"shutdown\" or \"cold_boot\")");
        }
        m.mainEc.powerRequests.push_back(request);
    }
}

json WritePowerRequests(const Machine& m)
{
    return m.mainEc.powerRequests;
}

// Fills a separate ScreenImage and assigns it at the end, so a bad row or cursor leaves the
// Machine's screen as it was. Each of the three parts may be missing and then keeps ScreenImage's
// default, but an unknown key is an error.
void ReadScreen(Machine& m, const json& v, const std::string& where)
{
    if (!v.is_object()) Fail(where, "must be an object");
    for (const auto& [key, _] : v.items()) {
        if (key != "cursor" && key != "rows" && key != "attrs") {
            Fail(where + "." + key, "is not a part of the screen (cursor, rows, attrs)");
        }
    }
    ScreenImage s;
    // The test must come before the lookup: operator[] on a const JSON object has no defined
    // result for a missing key.
    if (v.contains("cursor")) {
        const json& c = v["cursor"];
        if (!c.is_array() || c.size() != 2) Fail(where + ".cursor", "must be [column, row]");
        s.cursorCol = static_cast<int>(GetInt(c[0], where + ".cursor", 1, 80));
        s.cursorRow = static_cast<int>(GetInt(c[1], where + ".cursor", 1, 25));
    }
    for (const char* key : {"rows", "attrs"}) {
        if (!v.contains(key)) continue;
        const json& a = v[key];
        std::string name = where + "." + key;
        if (!a.is_array()) Fail(name, "must be an array of strings");
        // One loop reads both arrays; this flag picks where the strings go and whether the hex
        // rule applies.
        bool attrs = std::string(key) == "attrs";
        auto& out = attrs ? s.attrs : s.rows;
        if (a.size() > static_cast<size_t>(Screen::kRows)) Fail(name, "holds more than " + std::to_string(Screen::kRows) + " rows");
        for (const json& r : a) {
            std::string row = GetString(r, name);
            // Two hex digits a cell: anything else would be read as some other attribute.
            bool hex = row.size() % 2 == 0 && row.size() <= 2 * static_cast<size_t>(Screen::kColumns) &&
                       row.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
            if (attrs && !hex) {
                // Only accepted rows are in out, so its size plus one is the number of the bad
                // row, counted from 1.
                Fail(name, "row " + std::to_string(out.size() + 1) + " must be two hex digits for each of up to " +
                               std::to_string(Screen::kColumns) + " cells");
            }
            out.push_back(row);
        }
    }
    m.screen = s;
}

// A Machine with no screen gives null, which ReadScreen refuses; omitDefault on the entry keeps
// that null from being written.
json WriteScreen(const Machine& m)
{
    if (!m.screen) return nullptr;
    json s = json::object();
    s["cursor"] = {m.screen->cursorCol, m.screen->cursorRow};
    s["rows"] = m.screen->rows;
    s["attrs"] = m.screen->attrs;
    return s;
}

// The list replaces the Machine's only when all names have passed. An empty array is valid and
// differs from a missing field: it sets an empty list, which TraceKindsText shows as none, while
// an unset one means all kinds.
void ReadTraceKinds(Machine& m, const json& v, const std::string& where)
{
    if (!v.is_array()) Fail(where, "must be an array of trace kinds");
    std::vector<std::string> kinds;
    for (const json& k : v) {
        std::string name = GetString(k, where);
        Trace::Kind kind;
        // Only the return value matters here; the names are stored, not the kind that comes back.
        if (!Trace::KindFromName(name, &kind)) Fail(where, "\"" + name + "\" is not a trace kind (" + TraceKindList() + ")");
        if (std::find(kinds.begin(), kinds.end(), name) != kinds.end()) Fail(where, "names \"" + name + "\" twice");
        kinds.push_back(name);
    }
    m.traceKinds = kinds;
}

json WriteTraceKinds(const Machine& m)
{
    return m.traceKinds ? json(*m.traceKinds) : json(nullptr);
}

// ---- the readable forms notebook show prints -------------------------------------

std::string Hex2(unsigned v)
{
    char buf[8];
    // The mask holds the result to two digits, so 0x1FF prints as 0xFF. LpcText depends on the
    // fixed "0x" in front, which it cuts off.
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

// Converts to UTF-8 first because dump throws on a string that is not valid UTF-8. dump also adds
// the quotes and escapes control characters, so an Enter keystroke shows as \r instead of moving
// the cursor.
std::string Quoted(const std::string& bytes)
{
    return json(Utf8FromBytes(bytes)).dump();
}

std::string YesNo(bool b)
{
    return b ? "true" : "false";
}

// Gives pairs such as "0x0A=0x01, 0x10=0x00", in the order ecRam is walked.
std::string EcRamText(const Machine& m)
{
    std::string s;
    for (const auto& [addr, value] : m.mainEc.ecRam) {
        if (!s.empty()) s += ", ";
        s += Hex2(addr) + "=" + Hex2(value);
    }
    return s.empty() ? "none" : s;
}

// Drops the "0x" of each byte to keep the line short: 0x00 and 0x1F show as "00 1F".
std::string LpcText(const Machine& m)
{
    std::string s;
    for (uint8_t b : m.pci.lpcBridge) s += (s.empty() ? "" : " ") + Hex2(b).substr(2);
    return s + " (registers 0x80 to 0x87)";
}

std::string PowerText(const Machine& m)
{
    std::string s;
    for (const std::string& p : m.mainEc.powerRequests) s += (s.empty() ? "" : ", ") + p;
    return s.empty() ? "none" : s;
}

// Keeps three states apart: unset keeps every kind, an empty list keeps none, and otherwise the
// names are listed.
std::string TraceKindsText(const Machine& m)
{
    if (!m.traceKinds) return "not set (every kind)";
    std::string s;
    for (const std::string& k : *m.traceKinds) s += (s.empty() ? "" : ", ") + k;
    return s.empty() ? "none (the trace stays empty)" : s;
}

// notebook set chip_code 87: the chip tag's two characters, as mkrom --chip 87 takes them.
std::optional<json> ChipCodeFromText(const std::string& value)
{
    uint8_t code = 0;
    if (!ChipCodeFromChars(value, &code)) return std::nullopt;
    return json(static_cast<int>(code));
}

// notebook get chip_code: 0xNN, which set reads back as the byte (a plain
// two-digit number would be read as the chip tag's characters).
std::string ChipCodeToText(const Machine& m)
{
    return Hex2(m.mainEc.chipCode);
}

// notebook set version 1.00.07: the version reader prints "1." before the
// reply, so the form it shows sets the reply 00.07.
std::optional<json> VersionFromText(const std::string& value)
{
    // "1.00.07" gives "00.07". Text without the prefix gives nullopt, meaning it is not in this
    // form. Comparing from position 0 is valid even for an empty string, which then simply does
    // not match.
    if (value.compare(0, 2, "1.") != 0) return std::nullopt;
    return json(value.substr(2));
}

// ---- the table -----------------------------------------------------------------

using K = FieldKind;
// Short names for the table. Entries under kSetUp describe the notebook, its input and its faults;
// those under kKept hold state that a run leaves behind, such as interrupt masks, the screen and
// the exit status.
constexpr FieldGroup kSetUp = FieldGroup::kSetUp;
constexpr FieldGroup kKept = FieldGroup::kKept;

// Each entry has omitDefault, so a faults object lists only what differs from a healthy notebook.
// The paths start at the Machine and not at the faults object, because a slot is always handed the
// whole Machine.
std::vector<Field> FaultFields()
{
    return {
        {.name = "main_ec_silent", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::mainEc, &MainEc::Faults::silent),
         .help = "the main EC never offers a byte (status bit 0 never set)"},
        {.name = "ecs_absent", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::ecsAbsent),
         .help = "neither EC is fitted, as on a PC: their ports (0x62, 0x66, 0x68, 0x6C) read 0xFF and take nothing"},
        {.name = "second_ec_silent", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::secondEc, &SecondEc::Faults::silent),
         .help = "the second EC never offers a byte"},
        {.name = "second_ec_stuck", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::secondEc, &SecondEc::Faults::stuck),
         .help = "the second EC never takes a byte (status bit 1 stays set)"},
        {.name = "bad_attempts", .kind = K::kInteger, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::secondEc, &SecondEc::Faults::badAttempts), .lo = 0, .hi = 1000000,
         .help = "the first N program passes leave one wrong byte in the flash, so their verify fails; later "
                 "passes work"},
        {.name = "stall_attempts", .kind = K::kInteger, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::secondEc, &SecondEc::Faults::stallAttempts), .lo = 0, .hi = 1000000,
         .help = "in the first N program passes the second EC stops taking image bytes at stall_at_byte and "
                 "holds status bit 1 set for 20 seconds"},
        {.name = "stall_at_byte", .kind = K::kInteger, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::secondEc, &SecondEc::Faults::stallAtByte), .lo = 0, .hi = 1 << 24,
         .help = "the image byte of a pass (counted from 0) where stall_attempts stops it"},
        {.name = "keyboard_silent", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::kbc, &Kbc::Faults::keyboardSilent),
         .help = "the keyboard never answers its commands"},
        {.name = "mouse_silent", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::kbc, &Kbc::Faults::mouseSilent),
         .help = "the mouse never answers its commands"},
        {.name = "kbc_stuck", .kind = K::kBool, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::kbc, &Kbc::Faults::stuck),
         .help = "the keyboard controller's input buffer never empties"},
        {.name = "heap_limit", .kind = K::kInteger, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::faults, &Faults::heapLimit), .lo = 0, .hi = 0xFFFFFFFFLL,
         .help = "bytes of heap the program can hold at once; not set: no limit"},
    };
}

// A new field needs an entry here, and reading, writing and the default test then work from it.
// Designated initialisers must keep the order in which Field declares its members, or the entry
// does not compile. An integer's lo and hi must fit the member's type, as the store itself checks
// no range. A field whose unset form is null or an empty file name needs omitDefault, since
// ReadField refuses both.
std::vector<Field> Fields()
{
    return {
        {.name = "ac_adapter", .kind = K::kBool, .group = kSetUp,
         .slot = At(&Machine::mainEc, &MainEc::State::acAdapter),
         .help = "the AC adapter is plugged in (bit 0 of main-EC byte 0x10)",
         .readable = [](const Machine& m) -> std::string {
             return YesNo(m.mainEc.acAdapter) + (m.mainEc.acAdapter ? " (plugged in)" : " (unplugged)");
         }},
        {.name = "chip_code", .kind = K::kInteger, .group = kSetUp,
         .slot = At(&Machine::mainEc, &MainEc::State::chipCode), .lo = 0, .hi = 255,
         .help = "main-EC byte 0xDE; 0x30 + each nibble gives a character of the flash's chip tag. notebook set "
                 "takes the chip tag's two characters as mkrom --chip does (87 is 0x87, 8: is 0x8A) or the byte "
                 "itself as 0xNN (0x57) or a number of another length (7, 135); notebook get prints it as 0xNN",
         .fromText = ChipCodeFromText, .toText = ChipCodeToText,
         .readable = [](const Machine& m) -> std::string {
             // By the rule in the help text, 0x8A gives 0x38 and 0x3A, the characters 8 and :, so
             // the tag shows as QR858:.
             return Hex2(m.mainEc.chipCode) + " (chip tag QR85" + ChipChars(m.mainEc.chipCode) + ")";
         }},
        {.name = "ec_ram", .kind = K::kCustom, .group = kSetUp, .takes = "{\"0xNN\": 0 to 255, ...}",
         .read = ReadEcRam, .write = WriteEcRam,
         .help = "further main-EC bytes by address; ec_ram.0xNN is one of them",
         .readable = EcRamText},
        {.name = "project", .kind = K::kBytes, .group = kSetUp,
         .slot = At(&Machine::secondEc, &SecondEc::State::project),
         .help = "the second EC's answer to its project query"},
        {.name = "version", .kind = K::kBytes, .group = kSetUp,
         .slot = At(&Machine::secondEc, &SecondEc::State::version),
         .help = "the second EC's answer to its version query, which the version reader shows after \"1.\". "
                 "notebook set takes the form it shows (1.00.07 sets the reply 00.07) or the reply itself (00.07); "
                 "a JSON string ('\"1.05\"') is the reply as written. A flash whose image verified sets it "
                 "from the image's version tag 1.X, and project from its project tag",
         .fromText = VersionFromText,
         .readable = [](const Machine& m) -> std::string {
             // The prefix is added only for display; the stored reply does not contain it.
             return Quoted(m.secondEc.version) + " (TALMOR shows " + Quoted("1." + m.secondEc.version) + ")";
         }},
        {.name = "flash_size", .kind = K::kInteger, .group = kSetUp, .slot = At(&Machine::flashSize), .lo = 0,
         .hi = 1 << 24, .choices = {65536, 131072}, .help = "bytes of the second EC's flash",
         .readable = [](const Machine& m) -> std::string {
             return std::to_string(m.flashSize) + " (" + std::to_string(m.flashSize / 1024) + " KiB)";
         }},
        {.name = "flash_file", .kind = K::kText, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::flashFile),
         .help = "the flash contents, beside the machine file unless the name is absolute; not set: the machine "
                 "file's name with .flash",
         .readable = [](const Machine& m) -> std::string {
             return m.flashFile.empty() ? "not set (the machine file's name with .flash)" : m.flashFile;
         }},
        {.name = "keys", .kind = K::kBytes, .group = kSetUp, .slot = At(&Machine::keys),
         .help = "keystrokes typed one at a time as the program waits for a key, oldest first, each as its "
                 "US-keyboard key; when none is left, keys come from the terminal or standard input",
         .readable = [](const Machine& m) -> std::string {
             // The count is taken from the stored bytes, one for each keystroke. The quoted text
             // is UTF-8 and may be longer.
             return Quoted(m.keys) + " (" + std::to_string(m.keys.size()) + " waiting)";
         }},
        {.name = "keys_ahead", .kind = K::kBytes, .group = kSetUp, .omitDefault = true,
         .slot = At(&Machine::keysAhead),
         .help = "keystrokes already in the BIOS buffer when the run starts, oldest first (typed before the program "
                 "asked); a run consumes what it reads"},
        {.name = "realtime", .kind = K::kBool, .group = kSetUp, .omitDefault = true, .slot = At(&Machine::realtime),
         .help = "waits take real time; not set: on a terminal only",
         .readable = [](const Machine& m) -> std::string {
             // Three states: forced on, forced off, or unset, where the terminal decides. A plain
             // bool could not hold the last.
             return m.realtime ? YesNo(*m.realtime) : "not set (real time on a terminal only)";
         }},
        {.name = "trace", .kind = K::kText, .group = kSetUp, .omitDefault = true, .slot = At(&Machine::trace),
         .help = "the file the run's trace is written to, replacing it (only an empty file or a trace is "
                 "replaced); not set: no trace",
         .readable = [](const Machine& m) -> std::string {
             return m.trace.empty() ? "not set (no trace file)" : m.trace;
         }},
        {.name = "trace_kinds", .kind = K::kCustom, .group = kSetUp, .omitDefault = true, .takes = "[kinds]",
         .read = ReadTraceKinds, .write = WriteTraceKinds,
         .help = "the kinds of trace line to keep (" + TraceKindList() + "); not set: all of them",
         .readable = TraceKindsText},
        {.name = "faults", .kind = K::kObject, .group = kSetUp, .takes = "an object of the faults below",
         .fields = FaultFields(),
         .help = "hardware that misbehaves on purpose, the same way every time; faults.NAME is one of them"},
        {.name = "pic_master_mask", .kind = K::kInteger, .group = kKept,
         .slot = At(&Machine::picMaster, &Pic::State::mask), .lo = 0,
         .hi = 255, .help = "the master interrupt controller's mask register (port 0x21)",
         .readable = [](const Machine& m) -> std::string {
             // A set bit masks its line, and bit 1 is IRQ1, the keyboard.
             return Hex2(m.picMaster.mask) + (m.picMaster.mask & 0x02 ? " (IRQ1 masked)" : " (IRQ1 open)");
         }},
        {.name = "pic_slave_mask", .kind = K::kInteger, .group = kKept,
         .slot = At(&Machine::picSlave, &Pic::State::mask), .lo = 0,
         .hi = 255, .help = "the slave interrupt controller's mask register (port 0xA1)",
         .readable = [](const Machine& m) -> std::string {
             return Hex2(m.picSlave.mask) + (m.picSlave.mask & 0x10 ? " (IRQ12 masked)" : " (IRQ12 open)");
         }},
        {.name = "keyboard_scanning", .kind = K::kBool, .group = kKept,
         .slot = At(&Machine::kbc, &Kbc::State::keyboardScanning),
         .help = "the keyboard's reports are on (0xF4) or stopped (0xF5)"},
        {.name = "mouse_reporting", .kind = K::kBool, .group = kKept,
         .slot = At(&Machine::kbc, &Kbc::State::mouseReporting),
         .help = "the mouse's reports are on (0xF4) or stopped (0xF5)"},
        {.name = "keyboard_interface", .kind = K::kBool, .group = kKept,
         .slot = At(&Machine::kbc, &Kbc::State::keyboardInterface),
         .help = "the keyboard controller's keyboard interface is enabled (0xAE) or disabled (0xAD)"},
        {.name = "flash_mode", .kind = K::kBool, .group = kKept,
         .slot = At(&Machine::secondEc, &SecondEc::State::flashMode),
         .help = "the second EC is in flash mode"},
        {.name = "lpc_bridge", .kind = K::kByteArray, .group = kKept,
         .slot = At(&Machine::pci, &PciConfig::State::lpcBridge), .count = 8,
         .help = "PCI bus 0, device 31, function 0, registers 0x80 to 0x87",
         .readable = LpcText},
        {.name = "cursor_shape", .kind = K::kByteArray, .group = kKept, .slot = At(&Machine::cursorShape), .count = 2,
         .help = "the last BIOS cursor shape, its start and end line",
         .readable = [](const Machine& m) -> std::string {
             // Bit 5 of the start line turns the text cursor off, as on VGA hardware, so a start
             // of 0x20 shows as hidden.
             return "start " + Hex2(m.cursorShape[0]) + ", end " + Hex2(m.cursorShape[1]) +
                    (m.cursorShape[0] & 0x20 ? " (hidden)" : "");
         }},
        {.name = "power_requests", .kind = K::kCustom, .group = kKept, .takes = "[strings]",
         .read = ReadPowerRequests, .write = WritePowerRequests,
         .help = "what the main EC was asked during the last run, in order (\"shutdown\", \"cold_boot\")",
         .readable = PowerText},
        {.name = "screen", .kind = K::kCustom, .group = kKept, .omitDefault = true,
         .takes = "{\"cursor\": [column, row], \"rows\": [strings], \"attrs\": [strings]}",
         .read = ReadScreen, .write = WriteScreen, .help = "the text screen as the last program left it"},
        {.name = "exit_status", .kind = K::kInteger, .group = kKept, .omitDefault = true,
         .slot = At(&Machine::exitStatus), .lo = -1000000, .hi = 1000000,
         .help = "the last program's exit status; not set: no program has run",
         .readable = [](const Machine& m) -> std::string {
             // Tests whether a status is set, not its value: a program that ended with 0 shows
             // "0", not "none".
             return m.exitStatus ? std::to_string(*m.exitStatus) : "none (no program has run)";
         }},
        {.name = "interrupted", .kind = K::kBool, .group = kKept, .omitDefault = true,
         .slot = At(&Machine::interrupted),
         .help = "the last run was ended by SIGINT, SIGTERM or SIGHUP and saved as it stood then; left out "
                 "(false) after a run that ended by itself",
         .readable = [](const Machine& m) -> std::string {
             return m.interrupted ? "true (the last run was ended by a signal, saved as it stood)" : "false";
         }},
    };
}

// Looks up each key among the inner fields and hands it back to ReadField with the longer path, so
// a bad value is reported as "faults.bad_attempts" and not just "faults". Faults that are not
// named keep the value the Machine already has.
void ReadObject(const Field& field, Machine& m, const json& v, const std::string& where)
{
    if (!v.is_object()) Fail(where, "must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string name = where + "." + it.key();
        const Field* inner = FindField(field.fields, it.key());
        if (!inner) Fail(name, "is not a fault this notebook knows");
        ReadField(*inner, m, it.value(), name);
    }
}

// Leaves out inner fields at their default, so a notebook with no faults gives {}. The keys follow
// the order of the table, as ordered_json keeps the order of insertion.
json WriteObject(const Field& field, const Machine& m)
{
    json j = json::object();
    for (const Field& inner : field.fields) {
        if (Written(inner, m)) j[inner.name] = WriteField(inner, m);
    }
    return j;
}

}  // namespace

// Built on the first call and then never changed, so pointers that FindField returns into it stay
// valid until the program exits.
const std::vector<Field>& MachineFields()
{
    static const std::vector<Field> fields = Fields();
    return fields;
}

// Returns a pointer into the caller's vector, or null for an unknown name. It must not outlive
// that vector, so do not pass a temporary one.
const Field* FindField(const std::vector<Field>& fields, const std::string& name)
{
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    return it == fields.end() ? nullptr : &*it;
}

// The where argument is the path used in messages, which for a nested field is longer than
// field.name. For the kinds with a slot, the value is checked in full before set is called, so a
// refused value leaves that member untouched. Custom fields do their own checks.
void ReadField(const Field& field, Machine& m, const json& value, const std::string& where)
{
    switch (field.kind) {
    case FieldKind::kBool:
        field.slot.set(m, GetBool(value, where));
        break;
    case FieldKind::kInteger: {
        int64_t n = GetInt(value, where, field.lo, field.hi);
        const auto& c = field.choices;
        // Runs after the range test, so the message depends on the value: for flash_size, 70000 is
        // within 0 to 16777216 and is told "must be 65536 or 131072", while 20000000 is told the
        // range.
        if (!c.empty() && std::find(c.begin(), c.end(), n) == c.end()) Fail(where, "must be " + Choices(c));
        field.slot.set(m, n);
        break;
    }
    case FieldKind::kBytes:
        // From here the JSON string holds raw bytes, which need not be valid UTF-8. That is fine
        // for passing them to the slot, but such a value must not be dumped.
        field.slot.set(m, GetByteString(value, where));
        break;
    case FieldKind::kText: {
        std::string text = GetString(value, where);
        if (text.find('\0') != std::string::npos) Fail(where, "holds a NUL byte, which no file name can hold");
        // No file has an empty name: left out, the field takes its default.
        if (text.empty()) Fail(where, "is empty, which names no file (leave the field out for its default)");
        field.slot.set(m, text);
        break;
    }
    case FieldKind::kByteArray:
        field.slot.set(m, GetByteArray(value, where, field.count));
        break;
    case FieldKind::kObject:
        ReadObject(field, m, value, where);
        break;
    case FieldKind::kCustom:
        field.read(m, value, where);
        break;
    }
}

// The reverse of ReadField: what it gives for a set field is in the form ReadField takes. An unset
// optional gives null, so callers ask Written first.
json WriteField(const Field& field, const Machine& m)
{
    switch (field.kind) {
    case FieldKind::kBytes:
        // The slot gives the raw bytes, so they are turned into UTF-8 here before anything can
        // print the JSON.
        return Utf8FromBytes(field.slot.get(m).get<std::string>());
    case FieldKind::kObject:
        return WriteObject(field, m);
    case FieldKind::kCustom:
        return field.write(m);
    default:
        return field.slot.get(m);
    }
}

// Compares the JSON forms, so one test serves all kinds, including custom ones and the nested
// faults, without an equality operator on the device structs. The default Machine is built once
// and shared by later calls.
bool HoldsDefault(const Field& field, const Machine& m)
{
    static const Machine kDefault;
    return WriteField(field, m) == WriteField(field, kDefault);
}

// A field without omitDefault is written even at its default. With it, the field appears only once
// it differs, and reading the JSON into a fresh Machine gives the same default back.
bool Written(const Field& field, const Machine& m)
{
    return !field.omitDefault || !HoldsDefault(field, m);
}

// The entry's own text wins, then the choices, then the range: flash_size gives "65536 or 131072"
// and chip_code "0 to 255". Object and custom kinds have no general wording and fall to the empty
// string, so their entries in the table set takes.
std::string FieldTakes(const Field& field)
{
    if (!field.takes.empty()) return field.takes;
    switch (field.kind) {
    case FieldKind::kBool:
        return "true or false";
    case FieldKind::kInteger:
        if (!field.choices.empty()) return Choices(field.choices);
        return std::to_string(field.lo) + " to " + std::to_string(field.hi);
    case FieldKind::kBytes:
        return "a string of bytes";
    case FieldKind::kText:
        return "a string";
    case FieldKind::kByteArray:
        return "an array of " + std::to_string(field.count) + " integers, 0 to 255";
    default:
        return "";
    }
}

}  // namespace sim
