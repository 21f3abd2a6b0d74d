// The update hooks (-k pre, -k post) end to end: the built-in tables run by
// the real updater in the simulated device. (The walk over tables of other
// hooks is tested on its own, in the updater's unit tests.)
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"

namespace e2e {
namespace {

class HookMode : public UpdateTest {};

TEST_F(HookMode, BuiltInTablesSucceedOnEveryBuild)
{
    struct Case {
        const char *build;  // nullptr: no buildnumber in the system's VERSION
        Lines args;
        bool logged;        // the build could not be read
    };
    const Case cases[] = {
        {"7000", {"-k", "pre"}, false},
        {"7000", {"-k", "post"}, false},
        {"99999999999", {"-k", "pre"}, false},
        {"x7000", {"-k", "pre"}, false},  // no digits: build 0
        {nullptr, {"-k", "pre"}, false},  // a missing key reads as no digits
        // Too long for its 16 bytes: logged, and counts as 0.
        {"1234567890123456", {"-k", "pre"}, true},
        {"1234567890123456", {"-k", "post"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.build ? c.build : "no build") + " " + testing::PrintToString(c.args));
        if (c.build)
            opts_.Set("/etc.defaults/VERSION", "buildnumber", c.build);
        else
            opts_.Unset("/etc.defaults/VERSION", "buildnumber");
        dev_.reset();
        const sim::UpdateOutcome o = Run(c.args);
        EXPECT_EQ(o.exit, 0) << Describe(o);
        EXPECT_EQ(Logged(o, "updater_hook:"), c.logged) << Describe(o);
        EXPECT_EQ(Logged(o, "Failed to get buildnum from /etc.defaults/VERSION"), c.logged) << Describe(o);
        // Not an update run: no progress, no system call, no end.
        EXPECT_TRUE(o.progress.empty()) << Describe(o);
        EXPECT_TRUE(o.syscalls.empty());
        EXPECT_EQ(o.history, Lines{kStart});
    }
}

}  // namespace
}  // namespace e2e
