/*
 * Runs the notebook tool's command line: it picks a command by its first argument, answers help
 * and version requests, and turns the outcome into an exit status. main strips the command name,
 * looks it up in a table of run and help functions, and hands the remaining arguments to the run
 * function. Failures travel as exceptions: a CommandError carries its own status, and other
 * standard exceptions end in the general failure status. Standard output is flushed and checked
 * before success is reported. The number parser and the help lookup have external linkage so that
 * the commands can use them too.
 */
#include "tools/notebook_tool.h"

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tool {

namespace {

// The text starts right behind the opening parenthesis, so no blank line is printed first. The
// commands listed here are typed by hand and must be kept in step with kCommands.
const char kMainHelp[] = R"(usage: notebook COMMAND [ARGUMENTS]

Inspects and changes the simulated notebook that zornavex and talmor run on,
and writes ROM images for its second EC.

The machine file is the file named by $NOTEBOOK, or notebook.json in the
current directory. The flash contents live beside it in the flash file (field
flash_file; by default the machine file's name with .flash for .json); a
missing flash file is an erased flash.

commands:
  show [--plain | --color | --json]   every field and the screen
  get FIELD                           one field, as JSON
  set FIELD VALUE [FIELD VALUE ...]   change fields (faults.bad_attempts 3)
  reset [--keep-flash]                the default notebook again; the flash
                                      file is removed, so the flash is erased
  mkrom FILE [OPTIONS]                write a ROM image for the second EC
  screenshot FILE.png [--at US]       the screen as a picture, for a bug report
  help [COMMAND]                      this text, or the help of a command

"notebook COMMAND --help" shows the help of a command too; "notebook --version"
shows the tool's version.

set and reset hold the machine file's lock while they change it, as a run of
zornavex or talmor does for the whole run.

exit status: 0 done; 1 a file could not be written or removed, or standard
output could not be written; 2 a bad command line or a bad value (nothing
is changed); 74 the machine file or its flash file could not be locked for
another reason than a run holding it (nothing is changed); 75 a run holds
the machine file (nothing is changed); 78 a machine file that cannot be
read or parsed, or whose folder cannot be read (nothing is written).

mkrom and screenshot refuse (2) a FILE that is the machine file, its flash
file, its trace or a lock file, and write FILE whole or not at all.
)";

const char kShowHelp[] = R"(usage: notebook show [--plain | --color | --json]

Shows the machine file: where it and the flash file are, what the flash
holds (tags found in its first 64 KiB), what the trace file holds (field
trace: its lines, the last one's time and how the run ended; a trace whose
name ends in .gz is gzip-compressed), every field in readable form, and the
text screen the last program left.

  --plain   the screen as plain UTF-8 rows (the default when standard output
            is not a terminal, when NO_COLOR is set and when TERM is dumb);
            trailing blanks are left out
  --color   the screen in its colours, with terminal escape sequences (the
            default on a terminal)
  --json    the machine file's JSON as the programs read it, defaults filled in

A missing machine file shows the default notebook; nothing is written.
)";

const char kGetHelp[] = R"(usage: notebook get FIELD

Prints one field of the machine file as JSON (null when it is not set).
FIELD is a field name, or a name inside one: faults.bad_attempts, ec_ram.0x10.
chip_code is printed as 0xNN, the form notebook set reads back as that byte.
)";

// First part of set's help. It ends in a blank line because SetHelp puts the generated field list
// directly behind it.
const char kSetHelp[] = R"(usage: notebook set FIELD VALUE [FIELD VALUE ...]

Changes fields of the machine file; every other field stays as it is. A
missing machine file is created from the default notebook first.

FIELD is one of these, each with what VALUE it takes:

)";

// Last part of set's help. The line break right after the opening parenthesis is part of the text
// and sets it off from the field list.
const char kSetHelpTail[] = R"(
chip_code and version read VALUE in their own terms first, as said above.
Otherwise VALUE is read as JSON (true, 3, [6, 7], "text", {"bad_attempts": 2})
when it is valid JSON the field accepts; 0xNN is read as a number; any other VALUE is
taken as the text itself (set project 1.05 gives the text "1.05"). null removes
the field, which then takes its default. Texts hold bytes: U+0000 to U+00FF
stand for 0x00 to 0xFF, so keys typed as Enter and Esc are "\r" and "\u001b"
in JSON: notebook set keys '"y\r"'.

flash_size of a notebook whose flash file exists changes the flash file too,
so that it keeps matching: going down to 65536 keeps the first 64 KiB and
drops the rest of the contents; going up to 131072 keeps all of them and adds
64 KiB of erased flash (0xFF) behind them. Without a flash file there is
nothing to change.

A bad value or an unknown field changes nothing: the message names the field
and the exit status is 2. So does a flash_file or trace that names the machine
file or each other. All pairs are applied together or none is.

examples:
  notebook set ac_adapter false
  notebook set flash_size 65536
  notebook set chip_code 0x8A faults.bad_attempts 3
  notebook set chip_code 87 version 1.00.07   (chip tag QR8587; TALMOR shows 1.00.07)
  notebook set keys yy realtime false
  notebook set faults.heap_limit null
)";

// The defaults named here are plain text, not taken from sim::Machine, so a changed default has to
// be edited here as well.
const char kResetHelp[] = R"(usage: notebook reset [--keep-flash]

Writes the default notebook into the machine file (AC adapter plugged in,
chip code 0x87, project "ZX40A", version "00.05", 128 KiB flash, no faults,
no keys, no screen) and removes the flash file the machine file used, so the
flash is erased (all 0xFF). A machine file that cannot be parsed is replaced
too; its flash file is then taken to be the default one.

  --keep-flash   leave the flash file as it is
)";

// Offsets, defaults and limits are written out by hand, while the image code uses the mkrom
// constants and sim::Machine; change both together. The 0x0286 bytes are the chip tag's offset
// 0x0280 plus its 6 bytes.
const char kMkromHelp[] = R"(usage: notebook mkrom FILE [OPTIONS]

Writes a ROM image for the second EC. Everything it places lies in bank 0:

  offset 0x0100  autoload marker A5 A5 00 85        (with --autoload)
  offset 0x0200  "VER:" TEXT "$"                    (version tag)
  offset 0x0240  "PRJ:" TEXT "$"                    (project tag)
  offset 0x0280  "QR85" and the two chip characters (chip tag)

Every other byte is filler: a fixed pattern of bytes 0x80 to 0xFE (never
0xA5, so it forms no tag and no marker; never 0xFF, so every programmed byte
shows) that differs from bank to bank, or the --fill byte. The same options
always give the same bytes.

options:
  --size N      file length in bytes (decimal, 0x hex, or with K for KiB);
                default 65536
  --ver TEXT    version text; default "1.00.06"
  --prj TEXT    project text; default "ZX40A", the default notebook's project
  --chip XX     the two characters after QR85; or a chip code as 0xNN, whose
                characters are 0x30 + each nibble (0x87 gives 87, 0x8A gives
                8:); default 87, the default notebook's chip code 0x87
  --no-ver, --no-prj, --no-chip   leave that tag out (its room is filler)
  --autoload    write the autoload marker
  --fill BYTE   fill with this byte (decimal or 0xNN) instead of the pattern

Texts hold bytes (U+0000 to U+00FF stand for 0x00 to 0xFF) and may be up to
59 bytes long; the flasher reads at most 30 of a version and 16 of a project.
The image must be long enough for what it holds (0x0286 bytes with all tags).

example (the bundled sample image):
  notebook mkrom samples/sample.rom --size 65536 --ver 1.00.06 --prj ZX40A --chip 87 --autoload
)";

// The picture size follows from the cells: 80 columns of 9 pixels make 720, and 25 rows of 16 make
// 400.
const char kScreenshotHelp[] = R"(usage: notebook screenshot FILE.png [--at MICROSECONDS]

Writes the notebook's 80 x 25 text screen as a PNG picture in the look of a
VGA text display: 720 x 400 pixels, cells of 9 x 16 pixels drawn with the
Linux console's code page 437 font, each pixel of a cell its attribute's
foreground (bits 0-3) or background (bits 4-6; bit 7, blink, is not shown)
in the 16 VGA colours. The ninth pixel column repeats the eighth for the line
graphics 0xC0 to 0xDF, as the VGA does. The cursor is not drawn.

  --at US   the screen as it stood at notebook time US (microseconds since
            the program started, as the trace counts them), rebuilt from the
            text events of the trace the machine file names (field trace,
            plain or gzip-compressed), drawn on a blank screen
  without --at: the screen the last program left (field screen)

For a bug report:
  notebook set trace run.trace.gz && zornavex my.rom /p   (.gz: compressed)
  notebook screenshot screen.png
  notebook screenshot question.png --at 2500000

exit status: 0 written; 1 no screen or no trace to draw from, or a file could
not be read or written; 2 a bad command line, or a FILE.png that is the
machine file, its flash file, its trace or a lock file (nothing is written);
78 a machine file that cannot be read or parsed.
)";

// Set's help lists the fields of the machine file, so it is made from them.
const char* SetHelp()
{
    // Built on the first call and kept for the rest of the run. It has to be static, since the
    // returned pointer points into it and would dangle with a plain local.
    static const std::string help = kSetHelp + FieldsHelp() + kSetHelpTail;
    return help.c_str();
}

// One entry of the dispatch table. Help is a function and not a string because set's text is put
// together at run time; the pointer it returns must stay valid after the call.
struct Command {
    const char* name;
    int (*run)(const Args&);
    const char* (*help)();
};

// Adding a command takes an entry here and a line in kMainHelp. "help" has no entry, as main
// handles it before the lookup. The lambdas capture nothing, which lets them convert to plain
// function pointers.
const Command kCommands[] = {
    {"show", CmdShow, [] { return kShowHelp; }},
    {"get", CmdGet, [] { return kGetHelp; }},
    {"set", CmdSet, SetHelp},
    {"reset", CmdReset, [] { return kResetHelp; }},
    {"mkrom", CmdMkrom, [] { return kMkromHelp; }},
    {"screenshot", CmdScreenshot, [] { return kScreenshotHelp; }},
};

// Matches the whole name, case included. The result points into the static table, so it stays
// valid; an unknown name gives null, which callers must check.
const Command* FindCommand(const std::string& name)
{
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Without arguments it prints the main help; otherwise it takes exactly one command name. The
// early return for the empty case also guarantees that args[0] exists for the error message.
int Help(const Args& args)
{
    if (args.empty()) {
        std::fputs(kMainHelp, stdout);
        return kExitOk;
    }
    const char* help = args.size() == 1 ? CommandHelp(args[0]) : nullptr;
    if (help == nullptr) UsageError("help: no such command: " + args[0] + " (see notebook --help)");
    std::fputs(help, stdout);
    return kExitOk;
}

}  // namespace

// Gives null for an unknown command, which Help turns into a usage error. The text belongs to the
// program and must not be freed.
const char* CommandHelp(const std::string& command)
{
    const Command* c = FindCommand(command);
    return c ? c->help() : nullptr;
}

// Looks at every argument without knowing which ones are option values. A caller whose arguments
// may be free text has to narrow the list first, as main does for set and get.
bool WantsHelp(const Args& args)
{
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

// Reads a decimal or 0x number of at most 32 bits. On failure it returns false and leaves *value
// as it was. The base is passed explicitly, so a leading zero does not mean octal: "010" is 10.
bool ParseNumber(const std::string& text, uint32_t* value)
{
    // strtoull itself would skip a leading space and accept a sign, even turning "-1" into a huge
    // number, so these are refused up front.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // A bare "0x" is too short to count as hex. It is then read as decimal, stops at the x and is
    // refused below.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == 0) return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(digits, &end, hex ? 16 : 10);
    // A leftover character means that the text was not all digits, as in "12abc". The range is
    // tested on the wide type before the cast: 4294967295 passes and 4294967296 is refused instead
    // of wrapping to 0.
    if (errno != 0 || *end != 0 || n > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

}  // namespace tool

// Once a command is named, results and errors both pass through the try block below, which decides
// the exit status.
int main(int argc, char** argv)
{
    using namespace tool;
    // A file-size limit fails a write, which the save reports, instead of killing the tool mid-save.
    std::signal(SIGXFSZ, SIG_IGN);
    // So does a reader of standard output that went away: "cannot write standard output".
    std::signal(SIGPIPE, SIG_IGN);
    Args args(argv + 1, argv + argc);
    // A call without arguments is an error, so the hint goes to standard error with the usage
    // status, unlike an explicit --help.
    if (args.empty()) {
        std::fputs("usage: notebook COMMAND [ARGUMENTS]; notebook --help lists the commands\n", stderr);
        return kExitNotebookUsage;
    }
    std::string name = args[0];
    // From here on args holds just the command's own arguments; the name was copied out before.
    args.erase(args.begin());
    try {
        // The lambda is called at once. Its returns leave the lambda and not main, so help,
        // version and the commands all reach the output check behind it.
        int status = [&]() -> int {
            if (name == "--help" || name == "-h" || name == "help") return Help(args);
            if (name == "--version") {
                std::printf("notebook %s (machine files and ROM images of the simulated notebook)\n", TOOL_VERSION);
                return kExitOk;
            }
            const Command* c = FindCommand(name);
            // Unknown names are refused before help is looked for, since the help text comes from
            // the entry found here.
            if (c == nullptr) UsageError("no such command: " + name + " (see notebook --help)");
            // A value to set may well be "-h"; there only a first --help counts.
            bool takesValues = name == "set" || name == "get";
            // For set and get the list is cut to its first argument, so "set keys -h" stores a
            // value while "set --help" shows help. The min keeps the range valid when no arguments
            // follow the name.
            if (WantsHelp(takesValues ? Args(args.begin(), args.begin() + std::min<size_t>(args.size(), 1)) : args)) {
                std::fputs(c->help(), stdout);
                return kExitOk;
            }
            return c->run(args);
        }();
        // Every answer, help and version included, is only given when it was written.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw CommandError(kExitNotebookFailed, "cannot write standard output");
        return status;
    } catch (const CommandError& e) {
        // Pushes out what was already printed, so that it comes before the message when both
        // streams go to the same place. The result can be ignored because the run already ends in
        // an error status.
        std::fflush(stdout);
        std::fprintf(stderr, "notebook: %s\n", e.what());
        // The status chosen where the error was thrown becomes the exit status, which lets scripts
        // tell a bad command line from, say, a held lock.
        return e.status;
    } catch (const std::exception& e) {
        // Catches what was not turned into a CommandError, such as a failed allocation, so that it
        // ends with a message and a status and does not terminate the program.
        std::fflush(stdout);
        std::fprintf(stderr, "notebook: %s\n", e.what());
        return kExitNotebookFailed;
    }
}
