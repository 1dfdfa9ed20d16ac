#include "sim/trace.h"

#include "sim/clock.h"
#include "sim/cp437.h"
#include "sim/device.h"

namespace sim {

Trace::~Trace()
{
    Close();
}

bool Trace::OpenFile(const std::string& path)
{
    Close();
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Trace::Close()
{
    Flush();
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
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

void Trace::Emit(const Event& e)
{
    if (keep_) events_.push_back(e);
    if (file_) {
        std::string line = Format(e);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file_);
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
        s += " run " + e.text;
        break;
    case Kind::Text:
        std::snprintf(buf, sizeof buf, " text %u %u %02X ", e.a, e.b, e.c);
        s += buf;
        s += Cp437ToUtf8(e.text);
        break;
    case Kind::Exit:
        s += " exit " + std::to_string(static_cast<int32_t>(e.a));
        break;
    case Kind::Unimp:
        std::snprintf(buf, sizeof buf, " %02X", e.a);
        s += " unimp " + e.text + buf;
        break;
    }
    return s;
}

}  // namespace sim
