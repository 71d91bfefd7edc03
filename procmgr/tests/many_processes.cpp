// More processes than the list holds. It starts 130 processes, so it runs alone: the children
// of tests running beside it would otherwise be pushed out of the newest 128.
#include "processes_fixture.h"

namespace {

using namespace procmgr_test;

TEST_F(Processes, Lists128ProcessesTheNewestFirst) {
    // More processes of our own than the list holds: the first of them is the oldest.
    for (int i = 0; i < 130; ++i) Start("1");
    ASSERT_TRUE(WaitListed(children.back()->Pid(), 1));
    ASSERT_EQ(Count(), 128);
    CVariant r;
    EXPECT_EQ(list->Process(128, &r), E_INVALIDARG);
    EXPECT_TRUE(At(127));
    EXPECT_FALSE(Find(children.front()->Pid()));
    EXPECT_TRUE(Find(children.back()->Pid()));
}

}  // namespace
