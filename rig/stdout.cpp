// The program's standard output on the host's: CR LF made LF, a lost write
// remembered.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "rig/rig.h"

namespace rig {

void HostStdout::Put(const char* pb, size_t length)
{
    if (std::fwrite(pb, 1, length, stdout) != length && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
}

void HostStdout::Write(const char* pb, size_t length)
{
    // The mirror of DOS's text mode: a program's CR LF is a Linux line end.
    std::string text;
    text.reserve(length + 1);
    if (heldCr_ && !(length > 0 && pb[0] == '\n')) text += '\r';
    heldCr_ = false;
    for (size_t i = 0; i < length; i++) {
        if (pb[i] == '\r' && i + 1 == length) {
            heldCr_ = true;
        } else if (!(pb[i] == '\r' && pb[i + 1] == '\n')) {
            text += pb[i];
        }
    }
    Put(text.data(), text.size());
}

std::string HostStdout::Flush()
{
    if (heldCr_) Put("\r", 1);
    heldCr_ = false;
    if (std::fflush(stdout) != 0 && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    std::string lost = errno_ != 0 ? std::strerror(errno_) : "";
    errno_ = 0;
    std::clearerr(stdout);
    return lost;
}

}  // namespace rig
