// mkrom: ROM images for the second EC, with tags at fixed places.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/files.h"
#include "sim/machine.h"
#include "tools/machinefile.h"
#include "tools/notebook_tool.h"

namespace tool {

namespace mkrom {

// Maps an image offset to its filler byte by multiplying, folding the high bits down and keeping
// seven bits under a set top bit. The result depends on k alone, so equal options give equal
// images. For k = 0, h is 0x9E3779B1, the fold makes it 0x9E3645DF, and bits 8 to 14 (0x45) give
// 0xC5.
uint8_t FillerByte(uint32_t k)
{
    uint32_t h = (k + 1) * 0x9E3779B1u;
    h ^= h >> 15;
    uint8_t b = static_cast<uint8_t>(0x80 | ((h >> 8) & 0x7F));
    // 0xA5 starts the autoload marker and 0xFF is what erased flash reads as, so both move down by
    // one and stay in the range 0x80 to 0xFE.
    if (b == 0xA5) return 0xA4;
    if (b == 0xFF) return 0xFE;
    return b;
}

}  // namespace mkrom

namespace {

// What the command line settles about an image. An empty optional means that a tag is left out,
// or, for fill, that the FillerByte pattern is used.
struct ImageLayout {
    uint32_t size = mkrom::kDefaultSize;
    std::optional<std::string> ver = std::string(mkrom::kDefaultVersion);
    // Project and chip defaults come from a default-constructed machine, so a plain image follows
    // the default notebook if that changes.
    std::optional<std::string> prj = sim::Machine{}.secondEc.project;
    std::optional<std::string> chip = sim::ChipChars(sim::Machine{}.mainEc.chipCode);
    bool autoload = false;
    std::optional<uint8_t> fill;
};

// Turns an argument into one byte per character. The conversion error becomes a usage error naming
// the option, and the function relies on UsageError not returning.
std::string TextBytes(const std::string& option, const std::string& utf8)
{
    try {
        return sim::BytesFromUtf8(utf8);
    } catch (const sim::MachineError&) {
        UsageError("mkrom: " + option + " takes characters U+0000 to U+00FF only, one byte each");
    }
}

// Yields the two characters that follow QR85. A bare "0x" is too short for the number form and is
// taken as two literal characters.
std::string ChipArgument(const std::string& arg)
{
    uint32_t code = 0;
    if (arg.size() > 2 && (arg.compare(0, 2, "0x") == 0 || arg.compare(0, 2, "0X") == 0)) {
        if (!ParseNumber(arg, &code) || code > 0xFF) UsageError("mkrom: --chip " + arg + " is no chip code 0x00 to 0xFF");
        return sim::ChipChars(static_cast<uint8_t>(code));
    }
    std::string chars = TextBytes("--chip", arg);
    // Counted after conversion, so a character that takes two bytes in UTF-8 still counts as one.
    if (chars.size() != 2) UsageError("mkrom: --chip takes two characters, as 87, or a chip code as 0x87");
    return chars;
}

uint32_t SizeArgument(const std::string& arg)
{
    std::string digits = arg;
    uint32_t unit = 1;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        digits.pop_back();
        unit = 1024;
    }
    uint32_t n = 0;
    // The limit is divided by the unit before multiplying, so n * unit can neither overflow nor
    // pass kMaxSize: 64K becomes 64 * 1024 = 65536. A lone "K" leaves no digits and is refused by
    // ParseNumber.
    if (!ParseNumber(digits, &n) || n > mkrom::kMaxSize / unit) {
        UsageError("mkrom: --size " + arg + " is no size from 0 to " + std::to_string(mkrom::kMaxSize));
    }
    return n * unit;
}

// Fills the layout from the arguments and stores the one file name in *file, which must be empty
// on entry because emptiness means that no name was seen yet.
ImageLayout ParseMkrom(const Args& args, std::string* file)
{
    ImageLayout layout;
    bool noVer = false, noPrj = false, noChip = false, ver = false, prj = false, chip = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so --ver=a=b has the value "a=b". A file name containing '='
        // stays whole because it lacks the leading dashes.
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            inlineValue = a.substr(eq + 1);
            a.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) UsageError("mkrom: " + a + " needs a value (see notebook mkrom --help)");
            // Advances the loop's own index, so the value is not read again as an option, even
            // when it starts with a dash.
            return args[++i];
        };
        auto flag = [&]() {
            if (inlineValue) UsageError("mkrom: " + a + " takes no value");
        };
        if (a == "--size") layout.size = SizeArgument(value());
        else if (a == "--ver") { layout.ver = TextBytes(a, value()); ver = true; }
        else if (a == "--prj") { layout.prj = TextBytes(a, value()); prj = true; }
        else if (a == "--chip") { layout.chip = ChipArgument(value()); chip = true; }
        else if (a == "--no-ver") { flag(); noVer = true; }
        else if (a == "--no-prj") { flag(); noPrj = true; }
        else if (a == "--no-chip") { flag(); noChip = true; }
        else if (a == "--autoload") { flag(); layout.autoload = true; }
        else if (a == "--fill") {
            std::string v = value();
            uint32_t b = 0;
            if (!ParseNumber(v, &b) || b > 0xFF) UsageError("mkrom: --fill " + v + " is no byte 0 to 255 (or 0x00 to 0xFF)");
            layout.fill = static_cast<uint8_t>(b);
        }
        else if (a.size() > 1 && a[0] == '-') UsageError("mkrom: unknown option " + a + " (see notebook mkrom --help)");
        else if (file->empty()) *file = a;
        else UsageError("mkrom: one FILE only, not also " + a);
    }
    if (file->empty()) UsageError("mkrom: give the FILE to write (see notebook mkrom --help)");
    // Checked after the loop, so --ver X --no-ver is refused in either order.
    if ((ver && noVer) || (prj && noPrj) || (chip && noChip)) {
        UsageError("mkrom: a tag cannot be given and left out at once");
    }
    if (noVer) layout.ver.reset();
    if (noPrj) layout.prj.reset();
    if (noChip) layout.chip.reset();
    // The limit keeps neighbouring tags apart: 4 bytes of prefix, 59 of text and the "$" make 64,
    // exactly the room from 0x0200 to 0x0240.
    for (const auto* text : {&layout.ver, &layout.prj}) {
        if (*text && (*text)->size() > mkrom::kMaxText) {
            UsageError("mkrom: a tag text may be up to " + std::to_string(mkrom::kMaxText) + " bytes long");
        }
    }
    return layout;
}

struct Placed {
    uint32_t offset;
    std::string bytes;
};

std::vector<Placed> Layout(const ImageLayout& layout)
{
    std::vector<Placed> out;
    // The explicit length is needed because the third byte is zero; without it the string would
    // end after two bytes.
    if (layout.autoload) out.push_back({mkrom::kMarkerOffset, std::string("\xA5\xA5\x00\x85", 4)});
    if (layout.ver) out.push_back({mkrom::kVerOffset, "VER:" + *layout.ver + "$"});
    if (layout.prj) out.push_back({mkrom::kPrjOffset, "PRJ:" + *layout.prj + "$"});
    if (layout.chip) out.push_back({mkrom::kChipOffset, "QR85" + *layout.chip});
    return out;
}

// Makes tag bytes printable for the summary line. The loop variable is unsigned, so bytes from
// 0x80 up print as two hex digits and not as a sign-extended number.
std::string Describe(const std::string& bytes)
{
    std::string s;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

}  // namespace

// Settles all usage errors before the image is built or saved, so a refused command line leaves
// the output file untouched.
int CmdMkrom(const Args& args)
{
    std::string file;
    ImageLayout layout = ParseMkrom(args, &file);
    std::vector<Placed> placed = Layout(layout);
    uint32_t needed = 0;
    // The needed length is the furthest end of a placed piece: a chip tag at 0x0280 with 6 bytes
    // needs 0x0286. With nothing placed it is 0, and even an empty image passes.
    for (const Placed& p : placed) needed = std::max<uint32_t>(needed, p.offset + static_cast<uint32_t>(p.bytes.size()));
    if (layout.size < needed) {
        UsageError("mkrom: --size " + std::to_string(layout.size) + " is too small for what the image holds (" +
                   std::to_string(needed) + " bytes); leave tags out with --no-ver, --no-prj, --no-chip");
    }

    CheckOwnOutput("mkrom", file);
    std::vector<uint8_t> image(layout.size);
    for (uint32_t k = 0; k < layout.size; k++) image[k] = layout.fill ? *layout.fill : mkrom::FillerByte(k);
    // Tags go over the filler, so this must follow the fill loop. The size check above keeps each
    // copy inside the image.
    for (const Placed& p : placed) std::memcpy(&image[p.offset], p.bytes.data(), p.bytes.size());

    // Whole or not at all: a full disk or a kill leaves the older file as it was.
    try {
        sim::SaveWhole("ROM file", file, image.data(), image.size());
    } catch (const sim::SaveError& e) {
        throw CommandError(kExitNotebookFailed, std::string("mkrom: ") + e.what());
    }

    std::printf("%s: %u bytes", file.c_str(), layout.size);
    for (const Placed& p : placed) std::printf(", %s at 0x%04X", Describe(p.bytes).c_str(), p.offset);
    std::printf("\n");
    return kExitOk;
}

}  // namespace tool
