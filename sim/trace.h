// The run's trace: one event a line, "<us> <kind> <fields>", hex upper case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct gzFile_s;

namespace sim {

class Clock;

class Trace {
public:
    enum class Kind { In, Out, OutW, OutD, Delay, Key, Cursor, Run, Text, Exit, Unimp, Signal };
    static constexpr int kKinds = 12;

    struct Event {
        uint64_t us = 0;
        Kind kind = Kind::In;
        uint32_t a = 0;      // port, ms, scan code, cursor start, column, status
        uint32_t b = 0;      // value, cursor end, row
        uint32_t c = 0;      // attribute of a text event
        uint32_t count = 1;  // folded repeats of an in event
        std::string text;    // raw bytes of a text or run event
    };

    explicit Trace(const Clock& clock) : clock_(clock) {}
    ~Trace();

    // Events go to a file (replacing it; gzip-compressed when its name ends
    // in ".gz"), are kept in memory for tests, or both.
    // The file must be a regular one (a FIFO or a device is refused, never
    // waited for); false, with the reason in Error(), when it cannot be opened.
    bool OpenFile(const std::string& path);
    void KeepEvents(bool on) { keep_ = on; }
    bool On() const { return file_ != nullptr || gz_ != nullptr || keep_; }
    // Only the kinds whose bit (1 << Kind) is set are kept; all by default.
    void KeepKinds(uint32_t mask) { kinds_ = mask; }
    // The first failure to open or write the file, "" while there is none;
    // after it nothing more goes to the file.
    const std::string& Error() const { return error_; }

    // The name of a kind in the file ("in", "outw"), and back.
    static const char* KindName(Kind kind);
    static bool KindFromName(const std::string& name, Kind* kind);
    // The KeepKinds mask of the kinds named; a name of no kind adds nothing.
    static uint32_t KindMask(const std::vector<std::string>& names);
    // Whether a file's text is a trace, which a run may replace: empty, or
    // every line starting "<decimal> <kind>" (the kind followed by a space or
    // the line's end); a last line without its line end may be cut anywhere.
    static bool LooksLikeTrace(const std::string& text);

    // Called on every port read: with the trace off, or a read like the last
    // one, nothing is called and no event is made.
    void In(uint16_t port, uint8_t value)
    {
        if (!On() || !Kept(Kind::In)) return;
        if (havePending_ && pending_.a == port && pending_.b == value) {
            pending_.count++;
            return;
        }
        NewIn(port, value);
    }
    // count reads of the same answer at once, as count calls of In would
    // trace them (all at the time of the first).
    void In(uint16_t port, uint8_t value, uint32_t count)
    {
        if (!On() || count == 0) return;
        In(port, value);
        pending_.count += count - 1;
    }
    void Out(Kind kind, uint16_t port, uint32_t value)
    {
        if (On()) AddOut(kind, port, value);
    }
    void Delay(uint16_t ms) { Add(Event{Now(), Kind::Delay, ms, 0, 0, 1, {}}); }
    void Key(uint8_t scan) { Add(Event{Now(), Kind::Key, scan, 0, 0, 1, {}}); }
    void Cursor(uint8_t start, uint8_t end) { Add(Event{Now(), Kind::Cursor, start, end, 0, 1, {}}); }
    void Run(const std::string& command) { Add(Event{Now(), Kind::Run, 0, 0, 0, 1, command}); }
    void Text(int col, int row, uint8_t attr, const char* pb, size_t n)
    {
        if (On()) Add(Event{Now(), Kind::Text, static_cast<uint32_t>(col), static_cast<uint32_t>(row), attr, 1, std::string(pb, n)});
    }
    // A device met a byte or command it does not model.
    void Unimp(const char* device, uint8_t value) { Add(Event{Now(), Kind::Unimp, value, 0, 0, 1, device}); }
    void Exit(int status) { Add(Event{Now(), Kind::Exit, static_cast<uint32_t>(status), 0, 0, 1, {}}); }
    // The run was ended from outside by a signal (its name: "SIGINT").
    void Signal(const char* name) { Add(Event{Now(), Kind::Signal, 0, 0, 0, 1, name}); }

    // Writes what is pending and closes the file.
    void Close();

    const std::vector<Event>& Events()
    {
        Flush();
        return events_;
    }
    void ClearEvents()
    {
        Flush();
        events_.clear();
    }

    static std::string Format(const Event& e);

private:
    uint64_t Now() const;
    // The slow halves of In and Out, out of line.
    void NewIn(uint16_t port, uint8_t value);
    void AddOut(Kind kind, uint16_t port, uint32_t value);
    bool Kept(Kind kind) const { return (kinds_ >> static_cast<int>(kind) & 1) != 0; }
    void Add(const Event& e)
    {
        if (!On() || !Kept(e.kind)) return;
        Flush();
        Emit(e);
    }
    void Flush()
    {
        if (havePending_) {
            havePending_ = false;
            Emit(pending_);
        }
    }
    void Emit(const Event& e);

    const Clock& clock_;
    std::FILE* file_ = nullptr;
    gzFile_s* gz_ = nullptr;
    bool keep_ = false;
    uint32_t kinds_ = ~0u;
    std::string error_;
    std::string path_;
    bool havePending_ = false;
    Event pending_;
    std::vector<Event> events_;
};

}  // namespace sim
