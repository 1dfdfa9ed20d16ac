// The run's trace: one event a line, "<us> <kind> <fields>", hex upper case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class Clock;

class Trace {
public:
    enum class Kind { In, Out, OutW, OutD, Delay, Key, Cursor, Run, Text, Exit, Unimp };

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

    // Events go to a file (replacing it), are kept in memory for tests, or both.
    bool OpenFile(const std::string& path);
    void KeepEvents(bool on) { keep_ = on; }
    bool On() const { return file_ != nullptr || keep_; }

    void In(uint16_t port, uint8_t value)
    {
        if (!On()) return;
        if (havePending_ && pending_.a == port && pending_.b == value) {
            pending_.count++;
            return;
        }
        Flush();
        pending_ = Event{Now(), Kind::In, port, value, 0, 1, {}};
        havePending_ = true;
    }
    void Out(Kind kind, uint16_t port, uint32_t value) { Add(Event{Now(), kind, port, value, 0, 1, {}}); }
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
    void Add(const Event& e)
    {
        if (!On()) return;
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
    bool keep_ = false;
    bool havePending_ = false;
    Event pending_;
    std::vector<Event> events_;
};

}  // namespace sim
