// A PC model in QEMU (SeaBIOS, an i8042 keyboard controller, two 8259
// interrupt controllers, nothing at the ECs' ports) booted from a floppy
// image (or a USB stick) and driven from outside: keys and memory through QMP, what the guest
// writes to the first serial port from a file, the keyboard controller's
// traffic from QEMU's trace events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qemu_test {

struct QemuError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class QemuPc {
public:
    // How the image is attached: as the floppy drive, or as a USB stick
    // (EHCI, usb-storage) that the BIOS starts as a hard disk.
    enum class Drive { kFloppy, kUsbStick };

    // Boots image (written in place) with its files in dir: serial.log,
    // kbc.log, qemu.log, qmp.sock. TCG, or the accelerator
    // ECFLASH_QEMU_ACCEL names (kvm). QemuError when QEMU does not start.
    QemuPc(const std::string& qemu, const std::string& dir, const std::string& image, Drive drive = Drive::kFloppy);
    ~QemuPc();
    QemuPc(const QemuPc&) = delete;
    QemuPc& operator=(const QemuPc&) = delete;

    const std::string& Accel() const { return accel_; }

    // What the guest wrote to COM1 so far.
    std::string Serial() const;
    // Waits until the serial output from position from on holds text;
    // returns the position just past it, or std::string::npos after seconds.
    size_t WaitSerial(const std::string& text, double seconds, size_t from = 0) const;

    // Presses and releases each key at once (letters, digits, space, '.', '\r').
    void Type(const std::string& keys);
    // Presses or releases one key alone.
    void Key(char key, bool down);
    // Guest physical memory.
    std::vector<uint8_t> Memory(uint32_t address, uint32_t size);
    // The colour text screen: 4000 bytes of character and attribute, then
    // the BIOS cursor (column, row, counted from 1), as SCRDUMP writes it.
    std::string Screen();
    // The interrupt controllers' mask registers (master, slave).
    std::pair<uint8_t, uint8_t> PicMasks();
    // Bytes of the keyboard controller's trace so far, and the writes logged
    // between two such sizes, as "command AD" (port 0x64) or "data F4" (0x60).
    size_t KbcLogSize() const;
    std::vector<std::string> KbcWrites(size_t from, size_t to) const;

    // Presses the machine's reset button.
    void Reset();
    // Ends QEMU; true when it went when asked.
    bool Quit();

private:
    nlohmann::json Execute(const std::string& command, const nlohmann::json& arguments = nullptr);
    std::string ReadLine(double seconds);

    std::string dir_;
    std::string accel_;
    pid_t pid_ = -1;
    int qmp_ = -1;
    std::string pending_;  // QMP bytes read past the last line
};

// The screen text of a SCRDUMP-style dump, one line per row, for messages.
std::string ScreenText(const std::string& dump);

}  // namespace qemu_test
