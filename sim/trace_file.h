// A trace file read back a piece at a time, plain or gzip-compressed (a
// trace whose name ends in ".gz" is written compressed), and the check
// that a file is a trace, fed as it is read.
#pragma once

#include <cstddef>
#include <string>

struct gzFile_s;

namespace sim {

// Whether a trace written to path is gzip-compressed: its name ends in ".gz".
bool CompressedTraceName(const std::string& path);

// The check of Trace::LooksLikeTrace, fed a piece at a time: it keeps no
// more than the current line's state, so a file of any length is checked
// in constant room.
class TraceCheck {
public:
    void Feed(const char* data, size_t size);
    // Whether a line so far is no trace line: nothing fed later mends it.
    bool Failed() const { return state_ == State::kBad; }
    // Whether what was fed, ending here, is a trace (a last line without
    // its line end may be cut anywhere).
    bool Passed() const;

private:
    enum class State { kLineStart, kTime, kKind, kRest, kBad };
    void EndKind(char next);
    State state_ = State::kLineStart;
    char kind_[8] = {};
    size_t kindLength_ = 0;
};

// Reads a trace file, compressed or not (a file in neither form is read as
// it is), a piece at a time.
class TraceReader {
public:
    TraceReader() = default;
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Takes a descriptor open for reading (and closes it); false, with the
    // reason in Error(), when it cannot be read.
    bool Open(int fd);
    // Up to size bytes of the trace's text; 0 at its end or on an error
    // (Error() tells). A compressed trace cut short (a run killed mid-way)
    // gives what it holds and then ends, as a plain one cut short does.
    size_t Read(char* data, size_t size);
    // The next line without its line end; false at the end. A last line
    // without its line end is one too.
    bool ReadLine(std::string* line);
    const std::string& Error() const { return error_; }
    bool Compressed() const { return compressed_; }

private:
    gzFile_s* gz_ = nullptr;
    bool compressed_ = false;
    std::string error_;
    std::string buffer_;  // read, not yet handed out as lines
    size_t at_ = 0;
    bool ended_ = false;
};

}  // namespace sim
