/*
 * Tells whether a file is a trace, and reads traces back in pieces. TraceCheck walks the text one
 * state at a time and carries its state from one Feed to the next, so a piece may end anywhere in
 * a line; once bad, it stays bad. TraceReader sends plain and compressed files through the same
 * zlib stream. Read and ReadLine share buffer_ and empty it before they go back to the stream, so
 * calls to the two can be mixed without losing text.
 */
#include "sim/trace_file.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/trace.h"

namespace sim {

bool CompressedTraceName(const std::string& path)
{
    // A path that is just ".gz" does not count as compressed.
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// ---- the check --------------------------------------------------------------
//
// A line is "<decimal> <kind>" and a space or its end: kLineStart before its
// first digit, kTime among the digits, kKind in the kind's name, kRest once
// the start is known to be good.

void TraceCheck::EndKind(char next)
{
    Trace::Kind kind;
    // kind_ has no terminating zero, so its length goes along. An empty name, as after two spaces,
    // matches no kind and ends in kBad.
    bool known = Trace::KindFromName(std::string(kind_, kindLength_), &kind);
    state_ = known && (next == ' ' || next == '\n') ? (next == '\n' ? State::kLineStart : State::kRest) : State::kBad;
}

void TraceCheck::Feed(const char* data, size_t size)
{
    const char* p = data;
    const char* end = data + size;
    while (p < end && state_ != State::kBad) {
        char c = *p++;
        switch (state_) {
        case State::kLineStart:
            // An empty line fails here too, since its line end is no digit.
            state_ = c >= '0' && c <= '9' ? State::kTime : State::kBad;
            break;
        case State::kTime:
            if (c == ' ') {
                state_ = State::kKind;
                kindLength_ = 0;
            } else if (c < '0' || c > '9') {
                state_ = State::kBad;
            }
            break;
        case State::kKind:
            if (c >= 'a' && c <= 'z') {
                if (kindLength_ == sizeof kind_) state_ = State::kBad;  // longer than every kind
                else kind_[kindLength_++] = c;
            } else {
                EndKind(c);
            }
            break;
        case State::kRest: {
            // c was already taken and may itself be the line end, so the search starts one back,
            // at p - 1, over end - p + 1 bytes.
            const char* eol = static_cast<const char*>(std::memchr(p - 1, '\n', static_cast<size_t>(end - p + 1)));
            if (!eol) {
                p = end;
            } else {
                p = eol + 1;
                state_ = State::kLineStart;
            }
            break;
        }
        case State::kBad:
            break;
        }
    }
}

bool TraceCheck::Passed() const
{
    switch (state_) {
    case State::kLineStart:
    case State::kTime:
    case State::kRest:
        return true;
    case State::kKind:
        // A cut line: its name so far starts some kind's.
        for (int k = 0; k < Trace::kKinds; k++) {
            const char* name = Trace::KindName(static_cast<Trace::Kind>(k));
            // "5 cu" passes as a cut "cursor" and "5 cx" fails; with no letter yet, the first name
            // matches.
            if (std::strncmp(name, kind_, kindLength_) == 0) return true;
        }
        return false;
    case State::kBad:
        break;
    }
    return false;
}

// ---- the reader -------------------------------------------------------------

TraceReader::~TraceReader()
{
    if (gz_) gzclose(gz_);
}

bool TraceReader::Open(int fd)
{
    // zlib reads a file that is not gzip-compressed as it is.
    gz_ = gzdopen(fd, "rb");
    if (!gz_) {
        error_ = errno ? std::strerror(errno) : "out of memory";
        ::close(fd);
        return false;
    }
    gzbuffer(gz_, 128 * 1024);
    // The first read tells the form.
    char first = 0;
    // gzdirect can tell the form only once zlib has looked at the data. The byte read for that
    // goes into buffer_, so the caller still gets it.
    int n = gzread(gz_, &first, 1);
    if (n < 0) {
        int code = 0;
        error_ = gzerror(gz_, &code);
        // gz_ stays set here; the destructor closes it, and the descriptor with it.
        return false;
    }
    compressed_ = gzdirect(gz_) == 0;
    if (n == 1) buffer_.assign(1, first);
    else ended_ = true;
    return true;
}

size_t TraceReader::Read(char* data, size_t size)
{
    size_t given = 0;
    if (at_ < buffer_.size()) {
        given = std::min(size, buffer_.size() - at_);
        std::memcpy(data, buffer_.data() + at_, given);
        at_ += given;
        if (at_ == buffer_.size()) buffer_.clear(), at_ = 0;
    }
    // Goes on until size is reached, so a short count means the end or an error.
    while (given < size && !ended_ && gz_) {
        // gzread returns an int, so one call asks for 1 GB at most.
        int n = gzread(gz_, data + given, static_cast<unsigned>(std::min<size_t>(size - given, 1u << 30)));
        if (n <= 0) {
            ended_ = true;
            int code = Z_OK;
            const char* message = gzerror(gz_, &code);
            // A compressed trace cut short ends where it was cut.
            if (n < 0 && code != Z_BUF_ERROR) error_ = code == Z_ERRNO ? std::strerror(errno) : message;
            break;
        }
        given += static_cast<size_t>(n);
    }
    return given;
}

bool TraceReader::ReadLine(std::string* line)
{
    line->clear();
    for (;;) {
        size_t eol = buffer_.find('\n', at_);
        if (eol != std::string::npos) {
            line->append(buffer_, at_, eol - at_);
            at_ = eol + 1;
            return true;
        }
        line->append(buffer_, at_, std::string::npos);
        // Read hands out buffer_ first: left filled, it would give the same bytes again.
        buffer_.clear();
        at_ = 0;
        char chunk[65536];
        size_t n = Read(chunk, sizeof chunk);
        // "a\nb" gives "a", "b" and then false; "a\n" gives "a" and then false.
        if (n == 0) return !line->empty();
        buffer_.assign(chunk, n);
    }
}

}  // namespace sim
