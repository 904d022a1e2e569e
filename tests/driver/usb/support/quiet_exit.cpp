// When the last test is over the main thread leaves while the USB bus thread
// may still be going back to sleep; the main thread is marked as waiting
// outside the kernel from then on, so that the bus thread alone asleep is not
// taken for every thread being blocked. Linked into every test program that
// uses the simulated bus.
#include <gtest/gtest.h>

#include <new>

#include "yk/threads.hpp"

namespace {

// Static storage, never destroyed: the mark stays until the process ends.
alignas(yk::platform::OutsideWait) unsigned char gLeaving[sizeof(yk::platform::OutsideWait)];

class QuietExit : public ::testing::Environment {
    void TearDown() override { new (gLeaving) yk::platform::OutsideWait(); }
};

[[maybe_unused]] ::testing::Environment *const kQuietExit = ::testing::AddGlobalTestEnvironment(new QuietExit);

}  // namespace
