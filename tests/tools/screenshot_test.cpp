// notebook screenshot: every cell of the picture is exactly its attribute's
// two colours in the shape of the console font's glyph, for the last screen
// and for the screen at a time of the trace.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "sim/screen.h"
#include "tests/support/scratch_dir.h"

namespace {

using json = nlohmann::ordered_json;

// Runs the notebook and flasher programs through the shell in a scratch folder and compares the
// PNGs they write with the pixels worked out here from a screen, the 16 colours and the console
// font. A test first writes notebook.json, lets the flasher run where a trace is needed, then
// calls the screenshot command and reads the picture back. The flasher's run has to come before a
// screenshot that uses its trace, as that run writes the trace and puts the last screen into
// notebook.json.
constexpr int kCellW = 9, kCellH = 16;
// Colours as 0xRRGGBB, indexed by the attribute's nibbles: the layout At returns, so the two
// compare directly.
const uint32_t kVga[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                           0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // Pixels lie row by row, three bytes each, and x and y count from 0 without a range check, so
    // the size has to be known first. In a picture 720 wide, pixel (1, 2) starts at byte (2 * 720
    // + 1) * 3 = 4323.
    uint32_t At(int x, int y) const
    {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return static_cast<uint32_t>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2];
    }
};

// A file that cannot be opened as a PNG fails the test and gives a picture of 0 x 0 with no
// pixels.
Png ReadPng(const std::string& path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Png p;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "not a PNG: " << path;
        return p;
    }
    // The format is set before PNG_IMAGE_SIZE, which works out the buffer from it, and makes
    // libpng convert whatever the file holds to three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr));
    return p;
}

// The font's 256 glyphs of 16 rows, in code page 437 order as the console's
// default8x16 keeps them.
std::vector<uint8_t> FontGlyphs()
{
    gzFile f = gzopen(CONSOLE_FONT, "rb");
    // The 4 header bytes and 256 * 16 glyph bytes make 4100; whatever follows the glyphs is not
    // read. A missing or short font leaves zeros here and fails the count below.
    std::vector<uint8_t> d(4 + 256 * 16);
    int n = f ? gzread(f, d.data(), static_cast<unsigned>(d.size())) : 0;
    if (f) gzclose(f);
    EXPECT_EQ(n, static_cast<int>(d.size()));
    EXPECT_EQ(d[0], 0x36);  // PSF 1, 16 rows
    EXPECT_EQ(d[3], 16);
    return std::vector<uint8_t>(d.begin() + 4, d.end());
}

class Screenshot : public ::testing::Test {
protected:
    int Run(const std::string& args, std::string* err = nullptr)
    {
        // The variable is set for the first command in args only. The redirections come after the
        // cd, so err.txt lands in the scratch folder, and each run overwrites it.
        std::string cmd = "cd '" + dir_.Path() + "' && NOTEBOOK=notebook.json " + args + " 2>err.txt </dev/null >/dev/null";
        int rc = std::system(cmd.c_str());
        if (err) *err = dir_.ReadText("err.txt");
        // -1 stands for a shell that did not exit normally, so it equals no status a test expects.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    int Notebook(const std::string& args, std::string* err = nullptr)
    {
        return Run(std::string("'") + NOTEBOOK_BIN + "' " + args, err);
    }

    // Every cell: only its foreground and background, the foreground where
    // the glyph has its pixels (the ninth column as the VGA draws it).
    void ExpectCells(const Png& png, const sim::Screen& screen)
    {
        // Read once for the whole test process, at the first call.
        static const std::vector<uint8_t> glyphs = FontGlyphs();
        // These stop the helper before At could read outside a picture of another size; the
        // calling test still goes on.
        ASSERT_EQ(png.width, 80 * kCellW);
        ASSERT_EQ(png.height, 25 * kCellH);
        int wrong = 0;
        for (int r = 1; r <= 25; r++) {
            for (int c = 1; c <= 80; c++) {
                const sim::Screen::Cell& cell = screen.At(c, r);
                // The low nibble is the foreground, bits 4 to 6 the background; bit 7 plays no
                // part. Attribute 0xE3 gives colour 3 on colour 6.
                uint32_t fg = kVga[cell.attr & 15], bg = kVga[(cell.attr >> 4) & 7];
                for (int y = 0; y < kCellH; y++) {
                    uint8_t bits = glyphs[cell.ch * 16 + y];
                    for (int x = 0; x < kCellW; x++) {
                        // Bit 7 is the leftmost pixel. The ninth column repeats the eighth for the
                        // bytes 0xC0 to 0xDF, so that line drawing joins up, and is background for
                        // the others.
                        bool on = x < 8 ? (bits >> (7 - x)) & 1 : cell.ch >= 0xC0 && cell.ch <= 0xDF && (bits & 1);
                        uint32_t got = png.At((c - 1) * kCellW + x, (r - 1) * kCellH + y);
                        // The count goes up on a mismatch only; the first five are reported one by
                        // one, the rest just counted.
                        if (got != (on ? fg : bg) && wrong++ < 5) {
                            ADD_FAILURE() << "cell " << c << "," << r << " (byte " << int(cell.ch) << ", attribute "
                                          << int(cell.attr) << ") pixel " << x << "," << y << " is " << std::hex << got;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    testing_support::ScratchDir dir_;
};

TEST_F(Screenshot, EveryCellIsItsAttributesTwoColoursInTheFontsGlyph)
{
    // Every byte and every attribute, each byte under several attributes.
    sim::Screen screen;
    for (int i = 0; i < 2000; i++) {
        // Bytes and attributes wrap at 256. Byte 0 at i = 0 has attribute 3; at i = 256, column 17
        // of row 4, it has 256 * 7 / 8 + 3 = 227, or 0xE3: the same foreground on another
        // background.
        screen.SetCell(i % 80 + 1, i / 80 + 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7 / 8 + 3));
    }
    sim::Machine m;
    m.screen = screen.Image();
    dir_.WriteText("notebook.json", sim::MachineToJson(m).dump());
    ASSERT_EQ(Notebook("screenshot shot.png"), 0);
    Png png = ReadPng(dir_.PathOf("shot.png"));
    ExpectCells(png, screen);

    // The font is a real one: a full block is all foreground, a letter is not.
    sim::Screen blocks;
    // 0x1E is yellow on blue. 0xDB lies in the range whose ninth column is repeated, so all 9 x 16
    // pixels must be yellow.
    blocks.SetCell(1, 1, 0xDB, 0x1E);
    blocks.SetCell(2, 1, 'A', 0x1E);
    m.screen = blocks.Image();
    dir_.WriteText("notebook.json", sim::MachineToJson(m).dump());
    ASSERT_EQ(Notebook("screenshot blocks.png"), 0);
    Png b = ReadPng(dir_.PathOf("blocks.png"));
    int yellowA = 0;
    for (int y = 0; y < kCellH; y++) {
        for (int x = 0; x < kCellW; x++) {
            EXPECT_EQ(b.At(x, y), 0xFFFF55u);
            yellowA += b.At(kCellW + x, y) == 0xFFFF55u;
        }
    }
    // Of the cell's 144 pixels, a blank glyph would give 0 and a solid one 144; both fall outside
    // these bounds.
    EXPECT_GT(yellowA, 10);
    EXPECT_LT(yellowA, 60);
}

TEST_F(Screenshot, AtATimeOfTheTraceTheScreenAsItStoodThen)
{
    ASSERT_EQ(Run(std::string("cp '") + SOURCE_DIR + "/samples/sample.rom' rom.bin"), 0);
    dir_.WriteText("notebook.json", R"({"trace": "run.trace"})");
    ASSERT_EQ(Run(std::string("'") + ZORNAVEX_BIN + "' rom.bin /p"), 0);
    std::string trace = dir_.ReadText("run.trace");
    size_t program = trace.find(" text 4 13 1C Program....");
    ASSERT_NE(program, std::string::npos);
    // The time is the first field of the event's line. On the very first line rfind gives npos,
    // and adding 1 wraps to 0, the start of the trace.
    uint64_t programAt = std::stoull(trace.substr(trace.rfind('\n', program) + 1));

    json j = json::parse(dir_.ReadText("notebook.json"));
    sim::Machine m = sim::MachineFromJson(j);
    sim::Screen last;
    // The expected screen comes from the machine file the flasher left, not from the trace.
    last.Restore(*m.screen);
    ASSERT_EQ(Notebook("screenshot last.png"), 0);
    ExpectCells(ReadPng(dir_.PathOf("last.png")), last);

    // At the end of the run the trace gives the last screen again.
    ASSERT_EQ(Notebook("screenshot end.png --at 999999999999"), 0);
    EXPECT_EQ(dir_.Read("end.png"), dir_.Read("last.png"));

    // While it programs: the status in light red on blue, the flash bytes not counted yet.
    ASSERT_EQ(Notebook("screenshot mid.png --at " + std::to_string(programAt)), 0);
    Png mid = ReadPng(dir_.PathOf("mid.png"));
    ASSERT_EQ(mid.width, 720);
    bool red = false;
    // Column 4 of row 13, where the event puts its text, is x 27 to 35 and y 192 to 207. Attribute
    // 1C has foreground 12, 0xFF5555.
    for (int y = 12 * kCellH; y < 13 * kCellH; y++) {
        for (int x = 3 * kCellW; x < 4 * kCellW; x++) red = red || mid.At(x, y) == 0xFF5555u;
    }
    EXPECT_TRUE(red) << "the P of Program....";
    EXPECT_NE(dir_.Read("mid.png"), dir_.Read("last.png"));

    // Before the first text event: a blank screen.
    ASSERT_EQ(trace.substr(0, 2), "0 ");
    ASSERT_EQ(Notebook("screenshot blank.png --at 0"), 0);
    Png blank = ReadPng(dir_.PathOf("blank.png"));
    bool black = true;
    for (int y = 0; y < blank.height; y++) {
        for (int x = 0; x < blank.width; x++) black = black && blank.At(x, y) == 0;
    }
    EXPECT_TRUE(black) << "at 0 us the run has only cleared the screen";
}

// A trace named *.gz is written compressed and drawn from as the plain one.
TEST_F(Screenshot, AGzipCompressedTraceGivesTheSamePictures)
{
    ASSERT_EQ(Run(std::string("cp '") + SOURCE_DIR + "/samples/sample.rom' rom.bin"), 0);
    std::vector<std::vector<uint8_t>> pictures[2];
    const char* names[2] = {"run.trace", "run.trace.gz"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        // Written anew for each pass, so the second run starts without the first one's screen.
        dir_.WriteText("notebook.json", json{{"trace", names[i]}}.dump());
        ASSERT_EQ(Run(std::string("'") + ZORNAVEX_BIN + "' rom.bin /p"), 0);
        for (const char* at : {"0", "2500000", "999999999999"}) {
            ASSERT_EQ(Notebook(std::string("screenshot at.png --at ") + at), 0) << at;
            pictures[i].push_back(dir_.Read("at.png"));
        }
    }
    // The first byte of a gzip file; without this check two plain traces would pass as well.
    EXPECT_EQ(dir_.Read("run.trace.gz")[0], 0x1F);
    EXPECT_EQ(pictures[0], pictures[1]);
    // The pictures at 0 and at 2500000 have to differ, or a command that ignored the time would
    // pass.
    EXPECT_NE(pictures[1][0], pictures[1][1]);
}

// Status 1 goes with a missing screen or unusable trace, 2 with a wrong command line, 78 with a
// machine file that does not parse.
TEST_F(Screenshot, WithoutAScreenOrATraceItSaysWhatIsMissing)
{
    struct Case {
        const char* machine;
        const char* args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "screenshot s.png", 1, "no program has run"},
        {"{}", "screenshot s.png --at 5", 1, "names none (field \"trace\")"},
        {R"({"trace": "none.trace"})", "screenshot s.png --at 5", 1, "cannot read the trace"},
        {R"({"trace": "empty.trace"})", "screenshot s.png --at 5", 1, "holds no text events"},
        {"{}", "screenshot", 2, "give the PNG file"},
        {"{}", "screenshot s.png --at soon", 2, "--at takes the notebook time"},
        {"{", "screenshot s.png", 78, "machine file notebook.json"},
    };
    // A readable trace with an event that is not text, to tell this case from the unreadable file.
    dir_.WriteText("empty.trace", "0 in 0066 00\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        dir_.WriteText("notebook.json", c.machine);
        std::string err;
        EXPECT_EQ(Notebook(c.args, &err), c.status);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // The cases share one folder and one picture name, so a picture written by one would fail
        // the later ones too.
        EXPECT_NE(Run("test -e s.png"), 0) << "no picture written";
    }
}

}  // namespace
