// A fresh directory under /tmp for one test, removed with everything in it
// when the test is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class ScratchDir {
public:
    // kEnter also makes it the current directory until it is removed, for
    // code that writes files by bare name (the read-back's ECRom.bin).
    enum Mode { kStay, kEnter };
    explicit ScratchDir(Mode mode = kStay);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return dir_; }
    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    // Names are taken relative to the directory unless they are absolute.
    void WriteText(const std::string& name, const std::string& text) const;
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    std::string ReadText(const std::string& name) const;
    std::vector<uint8_t> Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string Full(const std::string& name) const { return !name.empty() && name[0] == '/' ? name : PathOf(name); }
    std::string dir_;
    std::string previous_;  // the directory to go back to, with kEnter
};

}  // namespace testing_support
