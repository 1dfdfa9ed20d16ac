/*
 * Runs on the clock alone: a device's answer is queued in output_ with the time it falls due, and
 * reads compare that time with now. A written byte goes to the controller or to a device, and one
 * controller command sends the next data byte to the mouse.
 */
#include "sim/kbc.h"

namespace sim {

uint8_t Kbc::Read(uint16_t offset)
{
    uint64_t now = clock_.NowUs();
    bool full = !output_.empty() && output_.front().at <= now;
    if (offset == kStatusOffset) {
        uint8_t status = 0;
        if (full) status |= kStatusObf;
        if (faults_.stuck || now < busyUntil_) status |= kStatusIbf;
        return status;
    }
    // With nothing due, the read repeats the last byte taken.
    if (full) {
        data_ = output_.front().value;
        output_.pop_front();
    }
    return data_;
}

void Kbc::Write(uint16_t offset, uint8_t value)
{
    if (faults_.stuck) return;
    busyUntil_ = clock_.NowUs() + kTakeByteUs;
    if (offset == kStatusOffset) {
        toMouse_ = false;
        switch (value) {
        case kCmdDisableKeyboard: state_.keyboardInterface = false; break;
        case kCmdEnableKeyboard: state_.keyboardInterface = true; break;
        case kCmdWriteMouse: toMouse_ = true; break;
        default: Unmodelled(value); break;
        }
        return;
    }
    bool mouse = toMouse_;
    // The redirection lasts one byte: after 0xD4, a first 0xF4 reaches the mouse, a second the
    // keyboard.
    toMouse_ = false;
    DeviceCommand(mouse, value);
}

void Kbc::DeviceCommand(bool mouse, uint8_t value)
{
    if (mouse ? faults_.mouseSilent : faults_.keyboardSilent) return;
    bool& reporting = mouse ? state_.mouseReporting : state_.keyboardScanning;
    uint8_t answer = kDevAck;
    switch (value) {
    case kDevEnable: reporting = true; break;
    case kDevDisable: reporting = false; break;
    default:
        answer = kDevResend;  // as a real device answers a command it does not know
        Unmodelled(value);
        break;
    }
    uint64_t at = clock_.NowUs() + kDeviceReplyUs;
    // Due times must not decrease along the queue, because readers test only its front.
    if (!output_.empty() && output_.back().at > at) at = output_.back().at;
    output_.push_back({at, answer, mouse});
}

int Kbc::TakeKeyboardByte()
{
    // A mouse byte in front holds back keyboard bytes behind it until Read takes it.
    if (output_.empty() || output_.front().at > clock_.NowUs() || output_.front().mouse) return -1;
    data_ = output_.front().value;
    output_.pop_front();
    return data_;
}

}  // namespace sim
