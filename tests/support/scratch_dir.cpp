/*
 * Makes a uniquely named directory, reads and writes files in it as raw bytes, and removes it on
 * destruction. Failing to make the directory throws, but the file helpers report no errors.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

ScratchDir::ScratchDir(Mode mode)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/ecflash-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    dir_ = tmpl;
    if (mode == kEnter) {
        previous_ = std::filesystem::current_path().string();
        std::filesystem::current_path(dir_);
    }
}

ScratchDir::~ScratchDir()
{
    // With an error code these calls do not throw on file system errors, which in a destructor
    // would end the program. The old directory is restored before this one is removed.
    std::error_code ec;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
}

void ScratchDir::WriteText(const std::string& name, const std::string& text) const
{
    std::ofstream(Full(name), std::ios::binary) << text;
}

void ScratchDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    std::ofstream out(Full(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string; Exists tells the two apart.
std::string ScratchDir::ReadText(const std::string& name) const
{
    std::ifstream in(Full(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> ScratchDir::Read(const std::string& name) const
{
    std::string text = ReadText(name);
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool ScratchDir::Exists(const std::string& name) const
{
    return std::filesystem::exists(Full(name));
}

}  // namespace testing_support
