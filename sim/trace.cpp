/*
 * Turns a run's events into text lines and sends them to a plain file or a gzip stream, to memory,
 * or to both. Repeated port reads wait in pending_ so that equal ones fold into one count, and
 * they are flushed before another event goes out, which keeps the lines in order of time. Emit is
 * the single way out: when it cannot write, it closes the file and leaves the reason in error_, so
 * later events pass the file by.
 */
#include "sim/trace.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "sim/clock.h"
#include "sim/cp437.h"
#include "sim/device.h"
#include "sim/files.h"
#include "sim/trace_file.h"

namespace sim {

Trace::~Trace()
{
    Close();
}

namespace {

// Indexed by the value of Trace::Kind, so the order must follow the enum. Format spells the same
// words on its own: a kind renamed in one place only would make TraceCheck refuse the run's own
// traces.
constexpr const char* kKindNames[Trace::kKinds] = {"in",   "out", "outw", "outd", "delay", "key",
                                                   "cursor", "run", "text", "exit", "unimp", "signal"};

}  // namespace

const char* Trace::KindName(Kind kind)
{
    return kKindNames[static_cast<int>(kind)];
}

bool Trace::KindFromName(const std::string& name, Kind* kind)
{
    for (int k = 0; k < kKinds; k++) {
        if (name == kKindNames[k]) {
            *kind = static_cast<Kind>(k);
            return true;
        }
    }
    return false;
}

uint32_t Trace::KindMask(const std::vector<std::string>& names)
{
    uint32_t mask = 0;
    for (const std::string& name : names) {
        Kind kind;
        // "in" and "key" give 1 << 0 | 1 << 5 = 0x21. A list with no known name gives 0, a mask
        // that keeps nothing.
        if (KindFromName(name, &kind)) mask |= 1u << static_cast<int>(kind);
    }
    return mask;
}

bool Trace::LooksLikeTrace(const std::string& text)
{
    TraceCheck check;
    check.Feed(text.data(), text.size());
    return check.Passed();
}

bool Trace::OpenFile(const std::string& path)
{
    // Closing first sends a pending read to the old file; error_ is cleared only afterwards, so
    // the old file's failure is not taken for the new one's.
    Close();
    path_ = path;
    error_.clear();
    std::string why;
    int fd = OpenRegularForWriting(path, &why);
    // A name ending in .gz: gzip-compressed, at zlib's default level: a
    // failed flash's trace to a sixth (level 1 leaves a fifth more, for a
    // third of the time: 0.2 s against 0.5 s for 16 MB here).
    if (fd >= 0 && CompressedTraceName(path)) {
        gz_ = gzdopen(fd, "wb6");
        // zlib takes a new buffer size only before the first write.
        if (gz_) gzbuffer(gz_, 128 * 1024);
    } else if (fd >= 0) {
        file_ = fdopen(fd, "w");
    }
    // No stream took the descriptor over, so it must be closed here; otherwise fclose or gzclose
    // closes it.
    if (fd >= 0 && !file_ && !gz_) {
        why = errno ? std::strerror(errno) : "out of memory";
        ::close(fd);
    }
    if (!file_ && !gz_) error_ = why;
    return file_ != nullptr || gz_ != nullptr;
}

void Trace::Close()
{
    // The flush may fail and close the file itself, so both pointers are tested only after it.
    Flush();
    if (file_) {
        // Buffered lines may reach the disk only now, so a full disk can first show here. An
        // earlier error is kept.
        if (std::fclose(file_) != 0 && error_.empty()) error_ = std::strerror(errno);
        file_ = nullptr;
    }
    if (gz_) {
        int result = gzclose(gz_);
        if (result != Z_OK && error_.empty()) error_ = result == Z_ERRNO ? std::strerror(errno) : "cannot compress the trace";
        gz_ = nullptr;
    }
}

void Device::Unmodelled(uint8_t value) const
{
    if (trace_) trace_->Unimp(name_, value);
}

uint64_t Trace::Now() const
{
    return clock_.NowUs();
}

void Trace::NewIn(uint16_t port, uint8_t value)
{
    // The read held so far differs from this one and must go out first. The new event keeps the
    // time of its first read, however many are folded in.
    Flush();
    pending_ = Event{Now(), Kind::In, port, value, 0, 1, {}};
    havePending_ = true;
}

void Trace::AddOut(Kind kind, uint16_t port, uint32_t value)
{
    Add(Event{Now(), kind, port, value, 0, 1, {}});
}

void Trace::Emit(const Event& e)
{
    if (keep_) events_.push_back(e);
    if (gz_) {
        std::string line = Format(e);
        line += '\n';
        if (gzwrite(gz_, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
            int code = Z_OK;
            const char* message = gzerror(gz_, &code);
            // The message belongs to the stream, so it is copied into error_ before gzclose frees
            // it.
            error_ = code == Z_ERRNO ? std::strerror(errno) : message;
            gzclose(gz_);
            gz_ = nullptr;
        }
    }
    if (file_) {
        std::string line = Format(e);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
            // A full disk: the rest would only be lost too, and a file half written is said to be so.
            error_ = std::strerror(errno);
            std::fclose(file_);
            file_ = nullptr;
        }
    }
}

std::string Trace::Format(const Event& e)
{
    char buf[64];
    std::string s = std::to_string(e.us);
    switch (e.kind) {
    case Kind::In:
        std::snprintf(buf, sizeof buf, " in %04X %02X", e.a, e.b);
        s += buf;
        // Three reads of FA from port 60h, the first at 1200 us, become "1200 in 0060 FA *3"; a
        // single read has no count.
        if (e.count > 1) s += " *" + std::to_string(e.count);
        break;
    case Kind::Out:
        std::snprintf(buf, sizeof buf, " out %04X %02X", e.a, e.b);
        s += buf;
        break;
    case Kind::OutW:
        std::snprintf(buf, sizeof buf, " outw %04X %04X", e.a, e.b);
        s += buf;
        break;
    case Kind::OutD:
        std::snprintf(buf, sizeof buf, " outd %04X %08X", e.a, e.b);
        s += buf;
        break;
    case Kind::Delay:
        s += " delay " + std::to_string(e.a);
        break;
    case Kind::Key:
        std::snprintf(buf, sizeof buf, " key %02X", e.a);
        s += buf;
        break;
    case Kind::Cursor:
        std::snprintf(buf, sizeof buf, " cursor %02X %02X", e.a, e.b);
        s += buf;
        break;
    case Kind::Run:
        s += " run ";
        // A line end in the command would start a line that is no event.
        for (char c : e.text) s += c == '\n' || c == '\r' ? Cp437ToUtf8(std::string(1, c)) : std::string(1, c);
        break;
    case Kind::Text:
        std::snprintf(buf, sizeof buf, " text %u %u %02X ", e.a, e.b, e.c);
        s += buf;
        s += Cp437ToUtf8(e.text);
        break;
    case Kind::Exit:
        // The status is stored unsigned; the cast back prints -1 rather than 4294967295.
        s += " exit " + std::to_string(static_cast<int32_t>(e.a));
        break;
    case Kind::Unimp:
        std::snprintf(buf, sizeof buf, " %02X", e.a);
        s += " unimp " + e.text + buf;
        break;
    case Kind::Signal:
        s += " signal " + e.text;
        break;
    }
    return s;
}

}  // namespace sim
