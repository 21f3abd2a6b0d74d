// The re-division of the flash when an image outgrows its partition: which
// entry gives erase blocks, and how starts and sizes move.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/device_test.h"
#include "support/updater_globals.h"
#include "updater.h"

namespace {

// The erase block is 64 KiB; rows and expectations are written in these blocks and scaled by it.
constexpr uint32_t kEb = 64 * 1024;

struct Row {
    int32_t balance;
    uint32_t start_blocks;
    uint32_t size_blocks;
};

// The flash table in flash order with the given balances, starts and sizes
// (in erase blocks); a zero entry behind it ends the table.
std::vector<UPDT_PATCH_INFO> Table(const std::vector<Row> &rows)
{
    // The table is zeroed to its full capacity, so the entry after the last row has a null part
    // and ends the table. Each row copies the template's names before its numbers are overridden.
    std::vector<UPDT_PATCH_INFO> t(UPDT_PATCH_INFO_MAX);
    std::memset(t.data(), 0, t.size() * sizeof t[0]);
    for (size_t i = 0; i < rows.size(); ++i) {
        t[i] = UPDT_MTD_PATCH_TEMPLATE[i];
        t[i].balance = rows[i].balance;
        t[i].start = rows[i].start_blocks * kEb;
        t[i].size = rows[i].size_blocks * kEb;
    }
    return t;
}

struct Want {
    int32_t adjust;
    uint32_t start_blocks;
    uint32_t size_blocks;
    int32_t fneedupdate;
};

struct Case {
    const char *what;
    std::vector<Row> rows;  // RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory
    int result;
    std::vector<Want> want;
};

TEST(MtdPlanDivide, MovesBlocksFromTheMovableEntryWithTheMostToSpare)
{
    const varn::test::KeepGlobal<int> eraseBlockSize(gEraseBlockSize);
    // vendor, RedBoot Config and FIS Directory are fixed. vendor's 4 spare blocks are never taken,
    // and all three entries must come out unchanged.
    const std::vector<Row> fixed = {{4, 235, 10}, {0, 245, 10}, {0, 255, 1}};
    auto rows = [&](Row a, Row b, Row c) {
        std::vector<Row> r = {a, b, c};
        r.insert(r.end(), fixed.begin(), fixed.end());
        return r;
    };
    const std::vector<Want> fixedWant = {{0, 235, 10, 0}, {0, 245, 10, 0}, {0, 255, 1, 0}};
    auto want = [&](Want a, Want b, Want c) {
        std::vector<Want> w = {a, b, c};
        w.insert(w.end(), fixedWant.begin(), fixedWant.end());
        return w;
    };
    // First row traced: zImage is short 2 blocks and rd.gz has 3 to spare, so rd.gz gives 2.
    // zImage grows from 48 to 50, rd.gz starts at 54 and shrinks to 181, and both are marked for
    // update. Third row: RedBoot needs one while zImage and rd.gz tie at 2. zImage gives, so its
    // start moves to block 5, and rd.gz keeps its place.
    const Case cases[] = {
        {"rd.gz gives two blocks to zImage",
         rows({1, 0, 4}, {-2, 4, 48}, {3, 52, 183}), 0,
         want({0, 0, 4, 0}, {2, 4, 50, 1}, {-2, 54, 181, 1})},
        {"the boot loader never gives: rd.gz does, though the boot loader has as many to spare",
         rows({2, 0, 4}, {-1, 4, 48}, {2, 52, 183}), 0,
         want({0, 0, 4, 0}, {1, 4, 49, 1}, {-1, 53, 182, 1})},
        {"a tie goes to the earlier entry; what comes behind the moved blocks stays",
         rows({-1, 0, 4}, {2, 4, 48}, {2, 52, 183}), 0,
         want({1, 0, 5, 1}, {-1, 5, 47, 1}, {0, 52, 183, 0})},
        {"the balance of the donor is taken again after each block",
         rows({0, 0, 4}, {-3, 4, 48}, {5, 52, 183}), 0,
         want({0, 0, 4, 0}, {3, 4, 51, 1}, {-3, 55, 180, 1})},
        {"nothing to move",
         rows({0, 0, 4}, {0, 4, 48}, {0, 52, 183}), 0,
         want({0, 0, 4, 0}, {0, 4, 48, 0}, {0, 52, 183, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UPDT_PATCH_INFO> t = Table(c.rows);
        gEraseBlockSize = static_cast<int>(kEb);
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(t.data(), 6), c.result);
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(t[i].part);
            EXPECT_EQ(t[i].adjust, c.want[i].adjust);
            EXPECT_EQ(t[i].start, c.want[i].start_blocks * kEb);
            EXPECT_EQ(t[i].size, c.want[i].size_blocks * kEb);
            EXPECT_EQ(t[i].fneedupdate, c.want[i].fneedupdate);
        }
        // Blocks only move between entries, so the adjustments across all six entries must cancel.
        int sum = 0;
        for (size_t i = 0; i < 6; ++i)
            sum += t[i].adjust;
        EXPECT_EQ(sum, 0);
    }
}

TEST(MtdPlanDivide, FixedPartitionsAreTestedWithoutRegardToCase)
{
    for (const char *name : {"vendor", "VENDOR", "RedBoot Config", "redboot config", "FIS Directory", "fis directory"})
        EXPECT_EQ(UPDTIsFixedPartition(name), 1) << name;
    // Matching ignores case but not extra characters, so "vendor " with a trailing space counts as
    // movable, as do empty and null names.
    for (const char *name : {"RedBoot", "zImage", "rd.gz", "vendor ", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(UPDTIsFixedPartition(name), 0) << (name ? name : "(null)");
}

class MtdPlanDivideLogged : public sim::test::DeviceTest {};

TEST_F(MtdPlanDivideLogged, NoMovableEntryWithASpareBlock)
{
    sim::Device dev;
    const sim::RunResult r = dev.RunFunction([] {
        // Trace: zImage needs 3 and rd.gz gives its 2, leaving it with none. RedBoot never gives
        // and vendor is fixed, so the third block has no donor and the call fails.
        gEraseBlockSize = static_cast<int>(kEb);
        // Only the boot loader and a fixed partition have blocks to spare.
        std::vector<UPDT_PATCH_INFO> t =
            Table({{5, 0, 9}, {-3, 9, 43}, {2, 52, 183}, {9, 235, 10}, {0, 245, 10}, {0, 255, 1}});
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(t.data(), 6), -1);
        // The moves made before stay in the table.
        EXPECT_EQ(t[1].adjust, 2);
        EXPECT_EQ(t[2].adjust, -2);
        EXPECT_EQ(t[0].adjust, 0);
        EXPECT_EQ(t[3].adjust, 0);
        // A null table is refused with -1.
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 6), -1);
    });
    EXPECT_TRUE(r.ok()) << sim::test::Dump(r);
    // The failure is logged under the function name with a note about a negative balance.
    EXPECT_TRUE(r.SyslogContains("ErrUPDTAdjustPartitionSize(")) << sim::test::Dump(r);
    EXPECT_TRUE(r.SyslogContains("): negative balance")) << sim::test::Dump(r);
}

}  // namespace
