// The BIOS key buffer: keys typed ahead (keys_ahead) wait in it from boot;
// `keys` are typed only as the program waits for a key.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"

namespace {

using testing_support::Event;
using testing_support::Kind;

class BiosKeys : public testing_support::NotebookTest {};

TEST_F(BiosKeys, KeysAheadWaitInTheBufferAndKeysComeOnlyWhenAwaited)
{
    sim::Machine m;
    m.keysAhead = "y\x01n";  // 0x01 types no key: not in the buffer
    m.keys = "\r";
    Boot(m);
    EXPECT_EQ(BiosKeyWaiting(), 1);
    EXPECT_EQ(Nb().PeekKey(), 0x15);
    EXPECT_EQ(Nb().PeekKey(), 0x15) << "a look leaves the key where it is";
    EXPECT_EQ(BiosReadKey(), 0x15);
    EXPECT_EQ(BiosReadKey(), 0x31);
    EXPECT_EQ(BiosKeyWaiting(), 0) << "keys are not typed before the program waits";
    EXPECT_EQ(Nb().Snapshot().keys, "\r");
    EXPECT_EQ(BiosReadKey(), 0x1C);
    std::vector<uint32_t> read;
    for (const Event& e : Events()) {
        if (e.kind == Kind::Key) read.push_back(e.a);
    }
    EXPECT_EQ(read, (std::vector<uint32_t>{0x15, 0x31, 0x1C}));
}

TEST_F(BiosKeys, AKeyInTheBufferComesWhateverTheMasksAndIsSavedUntilRead)
{
    sim::Machine m;
    m.keysAhead = "Yn";
    m.picMaster.mask = 0xBA;  // IRQ1 masked
    m.kbc.keyboardScanning = false;
    Boot(m);
    EXPECT_EQ(BiosReadKey(), 0x15);
    sim::Machine after = Nb().Snapshot();
    EXPECT_EQ(after.keysAhead, "n");
    EXPECT_EQ(BiosReadKey(), 0x31);
    EXPECT_THROW(BiosReadKey(), sim::Hang) << "empty, and IRQ1 masked";
    EXPECT_EQ(Nb().Snapshot().keysAhead, "");
}

}  // namespace
