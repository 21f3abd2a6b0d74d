// The patch-file listing, the directory enumeration and the line matcher, on
// real files in temporary directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/host_files.h"
#include "vlibc.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;
using varn::test::WriteAll;

// Checks, on real files in temporary directories, the patch-file listing, the directory
// enumeration into a string list and the line matcher. VLIBCSystemPatchFileGet writes the names of
// regular files into 64-byte slots and leaves out the package's own files, links, directories and
// names too long for a slot. Its result is 0, -1 for a bad argument, -5 for a missing directory or
// -7 when the slots run out. VLIBCFileEnumDir appends matching names to a List and returns the
// list's total count. Its flags choose file kinds, following links, and a matching mode that
// VLIBCFileLineMatch applies. Comment-like names never match.
Names Sorted(Names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Copies count names out of 64-byte slots and sorts them, so the checks do not depend on directory
// order.
Names Listed(char (*slots)[64], int count)
{
    Names out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(slots[i]);
    return Sorted(out);
}

// Owns one string list; addr() is what the filling functions take.
class List {
public:
    List() : list_(VLIBCListAlloc(512)) {}
    ~List() { VLIBCListFree(list_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // Pointer to the owned pointer, the form VLIBCFileEnumDir and VLIBCListAdd take; whatever
    // pointer they leave there is what the destructor frees.
    VLIBC_LIST **addr() { return &list_; }
    VLIBC_LIST *get() const { return list_; }
    Names Items() const
    {
        Names out;
        for (int i = 0; i < list_->nItem; ++i)
            out.emplace_back(VLIBCListGet(list_, i));
        return Sorted(out);
    }

private:
    VLIBC_LIST *list_;
};

class FileDirTest : public ::testing::Test {
protected:
    void SetUp() override { VLIBCErrorSet(0, nullptr, 0); }
    void Touch(const std::string &name) { WriteAll(dir_ / name, "x"); }
    varn::test::TempDir tmp_{"vlibc-dir"};
    fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(FileDirTest, PatchFilesAreTheRegularFilesBeyondThePackagesOwn)
{
    for (const char *name : {"hda1.tgz", "indexdb.txz", "varnhdpack_img.txz", "checksum.varn",
                             "RedBoot.msys", "zImage", "RedBoot Config", ".hidden"})
        Touch(name);
    fs::create_directory(dir_ / "packages");
    // The link points at a listed file yet is itself left out: the patch listing does not follow
    // links.
    fs::create_symlink("zImage", dir_ / "link-to-file");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);

    // 32 slots of 64 bytes, 2048 bytes in all.
    char slots[32][64];
    int count = -1;
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, sizeof slots, &count), 0);
    EXPECT_EQ(Listed(slots, count), (Names{".hidden", "RedBoot Config", "zImage"}));
}

TEST_F(FileDirTest, PatchFileListingStopsWhenTheArrayIsFull)
{
    for (int i = 0; i < 33; ++i)
        Touch("patch" + std::to_string(i));
    char slots[33][64];
    int count = -1;
    // 2048 bytes make 32 slots; the 33rd file finds none, so the result is -7 with all 32 slots
    // filled.
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, 2048, &count), -7);
    EXPECT_EQ(count, 32);

    // Only whole slots count: 191 bytes hold two names.
    count = -1;
    // 191 is 2 × 64 + 63, and the 63 bytes left over are no slot.
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, 191, &count), -7);
    EXPECT_EQ(count, 2);

    fs::remove(dir_ / "patch32");
    count = -1;
    // Exactly as many files as slots is still success: -7 comes only when a file is left without a
    // slot.
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, 2048, &count), 0);
    EXPECT_EQ(count, 32);
}

TEST_F(FileDirTest, PatchFileNameThatCannotFitASlotIsLeftOut)
{
    // 63 characters and the NUL fill a slot; one more would be cut to
    // another file's name.
    const std::string fits(63, 'a');
    const std::string tooLong = fits + "b";
    Touch(fits);
    Touch(tooLong);
    char slots[4][64];
    int count = -1;
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, sizeof slots, &count), 0);
    EXPECT_EQ(Listed(slots, count), (Names{fits}));
}

TEST_F(FileDirTest, PatchFileListingRefusesBadArgumentsAndMissingDirectory)
{
    char slots[2][64];
    int count = 7;
    EXPECT_EQ(VLIBCSystemPatchFileGet(nullptr, slots, sizeof slots, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), nullptr, sizeof slots, &count), -1);
    // A size of 0 or below is refused like a null pointer, before the directory is opened.
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, 0, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, -64, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), slots, sizeof slots, nullptr), -1);
    // A missing directory gives -5, not the -1 of a bad argument.
    EXPECT_EQ(VLIBCSystemPatchFileGet((dir_ / "missing").c_str(), slots, sizeof slots, &count), -5);
    EXPECT_EQ(count, 7);  // untouched before the directory is open
    EXPECT_EQ(VLIBCErrorGetCode(), 0);  // reported by result and log only
}

TEST_F(FileDirTest, EnumerationTakesTheKindsThatFlagsChooseFollowingLinks)
{
    Touch("file");
    fs::create_directory(dir_ / "sub");
    fs::create_symlink("file", dir_ / "to-file");
    fs::create_symlink("sub", dir_ / "to-sub");
    fs::create_symlink("nowhere", dir_ / "dangling");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);

    struct Case {
        int flags;
        Names names;
    };
    // Links count as the kind of their target, while the dangling link and the fifo fit neither
    // kind and are never listed; flags 0 takes both kinds.
    const Case cases[] = {
        {VLIBC_ENUM_REG, {"file", "to-file"}},
        {VLIBC_ENUM_DIR, {"sub", "to-sub"}},
        {0, {"file", "sub", "to-file", "to-sub"}},
        {VLIBC_ENUM_DIR | VLIBC_ENUM_REG, {"file", "sub", "to-file", "to-sub"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        List list;
        EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, list.addr(), c.flags),
                  static_cast<int>(c.names.size()));
        EXPECT_EQ(list.Items(), c.names);
    }
}

TEST_F(FileDirTest, EnumerationAppendsToWhatTheListHolds)
{
    Touch("one");
    Touch("two");
    List list;
    for (const char *item : {"a", "b", "c"})
        ASSERT_GE(VLIBCListAdd(list.addr(), item), 0);
    // Three items already held plus the two files make 5: the result is the list's total, not the
    // number added.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, list.addr(), VLIBC_ENUM_REG), 5);
    EXPECT_EQ(list.Items(), (Names{"a", "b", "c", "one", "two"}));
}

TEST_F(FileDirTest, EnumerationFiltersNamesByPattern)
{
    for (const char *name : {"smb.cfg", "nfs.CFG", "#old.cfg", ";x.cfg", "cfg.txt", "readme"})
        Touch(name);
    List suffix;
    // The case-sensitive suffix misses nfs.CFG, and "#old.cfg" and ";x.cfg" are left out as
    // comment-like.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), ".cfg", suffix.addr(), VLIBC_ENUM_REG | VLIBC_MATCH_SUFFIX), 1);
    EXPECT_EQ(suffix.Items(), (Names{"smb.cfg"}));

    List nocase;
    // No kind bit is given here, so both kinds are taken, and the caseless suffix now matches
    // nfs.CFG.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), ".cfg", nocase.addr(),
                               VLIBC_MATCH_SUFFIX | VLIBC_MATCH_NOCASE),
              2);
    EXPECT_EQ(nocase.Items(), (Names{"nfs.CFG", "smb.cfg"}));

    // An empty pattern takes every name but the comment-like ones.
    List all;
    // Six files less the two that start with '#' or ';' leave 4.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), "", all.addr(), 0), 4);
}

TEST_F(FileDirTest, EnumerationFailures)
{
    List list;
    // Unlike the patch listing, a missing directory here records VLIBC_ERR_OPEN along with the -1.
    EXPECT_EQ(VLIBCFileEnumDir((dir_ / "missing").c_str(), nullptr, list.addr(), 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_STREQ(VLIBCErrorGetFile(), "file_enum_dir");

    VLIBC_LIST *none = nullptr;
    // A null directory, a null list address, an address holding a null list and negative flags are
    // each refused with a bad-parameter code.
    for (auto [dir, lst, flags] : {std::tuple<const char *, VLIBC_LIST **, int>{nullptr, list.addr(), 0},
                                   {dir_.c_str(), nullptr, 0},
                                   {dir_.c_str(), &none, 0},
                                   {dir_.c_str(), list.addr(), -1}}) {
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileEnumDir(dir, nullptr, lst, flags), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

TEST(FileLineMatch, Modes)
{
    constexpr int P = VLIBC_MATCH_PREFIX, S = VLIBC_MATCH_SUFFIX, N = VLIBC_MATCH_NOCASE;
    struct Case {
        const char *text, *pattern;
        int flags, result;
    };
    const Case cases[] = {
        {"service.cfg", "serv", P, 1},
        {"my service", "serv", P, 0},
        {"service.cfg", ".cfg", S, 1},
        {"service.cfg\n", ".cfg", S, 1},        // the line's own newline does not count
        {"a.cfg\nb.txt", ".cfg", S, 1},         // after the last newline: left out
        {"a.txt\nb.cfg", ".cfg", S, 0},
        {"cfg", ".cfg", S, 0},                   // shorter than the pattern
        {"a.cfg.bak", ".cfg", 0, 1},            // anywhere
        {"a.cfg.bak", ".cfg", S, 0},
        {"abc.cfg", "abc", P | S, 1},           // the prefix bit wins
        {"abc", "abc", P | VLIBC_ENUM_REG, 1},  // other bits are ignored
        {"#comment", "#", P, 0},                // comments never match
        {";comment", "", 0, 0},
        {"", "", 0, 1},                          // an empty pattern matches every non-comment
        {"x", "", P, 1},
        {"x\n", "", S, 1},
        {"ABC.Cfg", "abc.cfg", N, 1},
        {"ABC.Cfg", "abc.cfg", 0, 0},
        {"stra\xC3\x9F" "e", "STRASSE", N | P, 1},  // sharp s upper-cases to SS
        {"stra\xC3\x9F" "e", "strasse", S | N, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " / " + std::to_string(c.flags));
        EXPECT_EQ(VLIBCFileLineMatch(c.text, c.pattern, c.flags), c.result);
    }
}

TEST(FileLineMatch, UpperCasedFormsLongerThanTheOriginalsStillCompare)
{
    // U+0390 is two bytes and upper-cases to six: a buffer of the original's
    // size would come back empty, and an empty pattern matches everything.
    const char *iota = "\xCE\x90";
    const char *upperIota = "\xCE\x99\xCC\x88\xCC\x81";
    EXPECT_EQ(VLIBCFileLineMatch("abc", iota, VLIBC_MATCH_NOCASE), 0);
    EXPECT_EQ(VLIBCFileLineMatch("abc", iota, VLIBC_MATCH_NOCASE | VLIBC_MATCH_PREFIX), 0);
    EXPECT_EQ(VLIBCFileLineMatch("abc", iota, VLIBC_MATCH_NOCASE | VLIBC_MATCH_SUFFIX), 0);
    // The pattern occurs inside "x" followed by iota, so an anywhere match gives 1.
    EXPECT_EQ(VLIBCFileLineMatch((std::string("x") + iota).c_str(), iota, VLIBC_MATCH_NOCASE), 1);
    // Iota matches its own upper-case form as a prefix, since both sides are upper-cased before
    // the comparison.
    EXPECT_EQ(VLIBCFileLineMatch(iota, upperIota, VLIBC_MATCH_NOCASE | VLIBC_MATCH_PREFIX), 1);
    EXPECT_EQ(VLIBCFileLineMatch(iota, "X", VLIBC_MATCH_NOCASE), 0);
}

TEST(FileLineMatch, FailuresReadAsMismatch)
{
    VLIBCErrorSet(0, nullptr, 0);
    // A bad argument gives 0, the same as a mismatch, and is told apart only by the recorded code.
    EXPECT_EQ(VLIBCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileLineMatch("a", nullptr, 0), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    // Negative flags are refused like a null pointer and record the function's name.
    EXPECT_EQ(VLIBCFileLineMatch("a", "a", -1), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "file_line_match");
    // Text that is not UTF-8 cannot be upper-cased: no match.
    EXPECT_EQ(VLIBCFileLineMatch("\xFF\xFE", "", VLIBC_MATCH_NOCASE), 0);
}
