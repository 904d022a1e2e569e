// gtest main for every test binary: the virtual clock, the verifier stopping
// the test on a violation, and a pool leak check after each test.
#include <gtest/gtest.h>

#include "yk/clock.hpp"
#include "yk/threads.hpp"
#include "yk/verifier.hpp"

namespace {

class LeakCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &info) override
    {
        if (info.result()->Failed() || info.result()->Skipped()) {
            return;
        }
        yk::platform::CheckPoolLeaks("the end of the test");
    }
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    yk::platform::SetClockMode(yk::platform::ClockMode::Virtual);
    yk::platform::SetVerifierMode(yk::platform::VerifierMode::Abort);
    yk::platform::AttachCurrentThread();
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return RUN_ALL_TESTS();
}
