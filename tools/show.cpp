// show: the machine file as a person reads it, with its flash file and screen.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/fields.h"
#include "sim/files.h"
#include "sim/liveview.h"
#include "sim/machine.h"
#include "sim/screen.h"
#include "sim/trace_file.h"
#include "tools/machinefile.h"
#include "tools/notebook_tool.h"

namespace tool {

namespace {

using json = nlohmann::ordered_json;

// Prints a machine file for a person to read. CmdShow loads it, sums up the flash and trace files,
// lists the fields by group and draws the screen last; with --json it prints the machine text
// alone. FlashSummary and TraceSummary return trouble with their files as text, so the rest is
// still shown. Tag text passes through Quoted, which converts it to UTF-8 before dump(), since
// dump() throws on invalid UTF-8.
std::string Quoted(const std::string& bytes)
{
    return json(sim::Utf8FromBytes(bytes)).dump();
}

// A tag's text as the flasher takes it: the last match decides, the text
// ends at '$' or 0x00 or at its bound.
bool FindTag(const std::vector<uint8_t>& data, const char* tag, size_t bound, bool exact, std::string* text)
{
    // Only the first 65535 bytes are searched, so a tag must lie wholly within them to be found.
    // The loop adds to p instead of subtracting from n, which would wrap for data shorter than a
    // tag.
    size_t n = std::min<size_t>(data.size(), 65535);
    bool found = false;
    for (size_t p = 0; p + 4 <= n; p++) {
        if (std::memcmp(&data[p], tag, 4) != 0) continue;
        found = true;
        // Starting over at each match is what makes the last one decide. Without a match, text is
        // left as the caller passed it.
        text->clear();
        for (size_t k = p + 4; k < n && text->size() < bound; k++) {
            // "VER:1.00.06$" gives "1.00.06". An exact tag has no end mark: it takes the bytes up
            // to its bound whatever they are.
            if (!exact && (data[k] == '$' || data[k] == 0)) break;
            *text += static_cast<char>(data[k]);
        }
    }
    return found;
}

std::string FlashSummary(const std::string& path, uint32_t flashSize)
{
    std::string why;
    sim::OpenFailure failure;
    int fd = sim::OpenRegularForReading(path, &why, &failure);
    // Tested before the descriptor, so that an absent file is reported as erased flash and not as
    // a read failure.
    if (failure == sim::OpenFailure::kMissing) return "absent: the flash is erased (all 0xFF)";
    if (fd < 0) {
        return (failure == sim::OpenFailure::kNotRegular ? why : "cannot be read (" + why + ")") + ": the programs refuse it";
    }
    std::string bytes;
    bool ok = sim::ReadAll(fd, &bytes);
    close(fd);
    if (!ok) return "cannot be read: the programs refuse it";
    std::vector<uint8_t> data(bytes.begin(), bytes.end());

    // Only bytes that fit the flash are counted: a file of 70000 bytes with a flash_size of 65536
    // has its first 65536 examined, while the text still gives 70000 and the mismatch.
    size_t used = std::min<size_t>(data.size(), flashSize);
    size_t programmed = std::count_if(data.begin(), data.begin() + used, [](uint8_t b) { return b != 0xFF; });
    std::string s = std::to_string(data.size()) + " bytes, ";
    s += programmed ? std::to_string(programmed) + " of them not 0xFF" : "all 0xFF (erased)";
    if (data.size() != flashSize) {
        s += "; not the " + std::to_string(flashSize) + " of flash_size, so the programs refuse it";
    }
    if (!programmed) return s;

    // Cut to the flash size so that no tag is reported from bytes beyond it.
    data.resize(used);
    std::string ver, prj, chip, tags;
    // Kept apart from the text because a tag can be present and empty.
    bool verFound = FindTag(data, "VER:", 30, false, &ver);
    if (verFound) tags += " version " + Quoted(ver);
    if (FindTag(data, "PRJ:", 16, false, &prj)) tags += " project " + Quoted(prj);
    if (FindTag(data, "QR85", 2, true, &chip)) tags += " chip " + Quoted("QR85" + chip);
    // Fourteen spaces line the tags up with the values printed after the "Flash file" label.
    s += "\n" + std::string(14, ' ') + "tags:" + (tags.empty() ? " none" : tags);
    // A verified flash takes version from the tag's text after "1.", which TALMOR prints itself.
    if (verFound && ver.compare(0, 2, "1.") != 0) {
        s += "\n" + std::string(14, ' ') + "the version tag does not start with \"1.\", which TALMOR prints before " +
             "the reply, so a flash of it leaves version as it was";
    }
    return s;
}

// What the trace file holds, read a piece at a time (plain or gzip-compressed):
// its lines, the last one's time and the status the run ended with.
std::string TraceSummary(const std::string& path)
{
    std::string why;
    sim::OpenFailure failure;
    int fd = sim::OpenRegularForReading(path, &why, &failure);
    if (failure == sim::OpenFailure::kMissing) return "absent: the next run writes it";
    if (fd < 0) return sim::CannotRead(failure, why) + ": the programs refuse it";
    sim::TraceReader reader;
    if (!reader.Open(fd)) return "cannot be read: " + reader.Error();
    sim::TraceCheck check;
    std::string line, last, exit;
    unsigned long long lines = 0;
    while (reader.ReadLine(&line)) {
        check.Feed(line.data(), line.size());
        // The line arrives without its newline, which the check is given separately.
        check.Feed("\n", 1);
        if (check.Failed()) return "not a trace: the programs leave it as it is and refuse to run";
        lines++;
        // The swap keeps this line for use after the loop without copying it; the next read
        // overwrites the other string.
        last.swap(line);
        size_t space = last.find(' ');
        // In "1500 exit 0" the space is at 4, "exit " is compared from 5 and the status is taken
        // from 10.
        if (last.compare(space + 1, 5, "exit ") == 0) exit = last.substr(space + 6);
    }
    if (!reader.Error().empty()) return "cannot be read: " + reader.Error();
    std::string s = reader.Compressed() ? "gzip-compressed, " : "";
    if (lines == 0) return s + "empty";
    char time[32];
    // strtoull stops at the space after the time, and microseconds become seconds: 1500000 prints
    // as 1.500000.
    std::snprintf(time, sizeof time, "%.6f", std::strtoull(last.c_str(), nullptr, 10) / 1e6);
    s += std::to_string(lines) + (lines == 1 ? " line" : " lines") + ", the last at " + time + " s";
    s += exit.empty() ? ", no exit: the run was cut short" : ", the run ended with exit " + exit;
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
        // A boolean is given by its name alone, so a written flag a and a number b of 3 read "a, b
        // 3".
        if (f.kind != sim::FieldKind::kBool) s += " " + sim::WriteField(f, m).dump();
    }
    return s.empty() ? "none" : s;
}

// A field as show gives it: its readable form, else its JSON.
std::string FieldText(const sim::Field& f, const sim::Machine& m)
{
    // The readable form comes before the test for a written field, so that function must itself
    // word a field that is not set.
    if (f.readable) return f.readable(m);
    if (f.kind == sim::FieldKind::kObject) return ObjectText(f, m);
    if (!sim::Written(f, m)) return "not set";
    return sim::WriteField(f, m).dump();
}

// kAuto leaves the choice of colour to CmdShow, and kJson leaves out the summaries and the drawn
// screen.
enum class ScreenStyle { kAuto, kPlain, kColor, kJson };

void PrintScreen(const sim::ScreenImage& image, bool colour)
{
    sim::Screen screen;
    screen.Restore(image);
    std::printf("Screen        cursor at column %d, row %d\n", screen.Col(), screen.Row());
    if (!colour) {
        for (int r = 1; r <= sim::Screen::kRows; r++) {
            std::string row = screen.RowText(r);
            // For a blank row the search returns npos, and adding 1 wraps to 0, so the whole row
            // is erased.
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
    // The last colour reset ends the rows. Its four bytes are kept, so the terminal's colours are
    // restored, and the cursor placement after it is dropped.
    size_t end = out.rfind("\x1b[0m");
    if (end != std::string::npos) out.erase(end + 4);
    std::fputs(out.c_str(), stdout);
    std::fputs("\r\n", stdout);
}

}  // namespace

int CmdShow(const Args& args)
{
    // When several styles are given, the last one wins.
    ScreenStyle style = ScreenStyle::kAuto;
    for (const std::string& a : args) {
        if (a == "--plain") style = ScreenStyle::kPlain;
        else if (a == "--color" || a == "--colour") style = ScreenStyle::kColor;
        else if (a == "--json") style = ScreenStyle::kJson;
        else UsageError("show: unknown argument " + a + " (see notebook show --help)");
    }
    MachineFile f = LoadMachine();
    const sim::Machine& m = f.m;
    // Returns before the flash and trace files are opened, so the output is the JSON text and
    // nothing else.
    if (style == ScreenStyle::kJson) {
        std::fputs(sim::MachineText(m).c_str(), stdout);
        return kExitOk;
    }
    // An explicit --color holds even when the output is a pipe; otherwise colour needs both a
    // terminal and an environment that allows it.
    bool colour = style == ScreenStyle::kColor ||
                  (style == ScreenStyle::kAuto && isatty(STDOUT_FILENO) &&
                   sim::LiveView::StyleFromEnvironment() == sim::LiveView::Style::kColour);

    std::string flashPath = sim::FlashFilePath(f.path, m);
    std::printf("Machine file  %s%s\n", f.path.c_str(), f.existed ? "" : " (absent: the default notebook)");
    std::printf("Flash file    %s, %s\n", flashPath.c_str(), FlashSummary(flashPath, m.flashSize).c_str());
    std::string tracePath = sim::TraceFilePath(f.path, m);
    if (!tracePath.empty()) std::printf("Trace file    %s, %s\n", tracePath.c_str(), TraceSummary(tracePath).c_str());

    auto line = [](const char* name, const std::string& value) { std::printf("  %-20s %s\n", name, value.c_str()); };
    // Starts empty, so the first field shown prints its group's title. A title is printed at each
    // change of group, so fields of one group must stay adjacent in MachineFields or its title
    // repeats.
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

}  // namespace tool
