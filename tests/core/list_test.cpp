#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "vlibc.h"

namespace {

// The header and slot sizes are the platform's: measured, never assumed.
constexpr int kHdr = static_cast<int>(sizeof(VLIBC_LIST));
constexpr int kSlot = static_cast<int>(sizeof(char *));

int Cost(const std::string &text) { return static_cast<int>(text.size()) + 1 + kSlot; }

// Owns one list; addr() is what the inserting functions take.
class List {
public:
    explicit List(int size) : list_(VLIBCListAlloc(size)) {}
    ~List() { VLIBCListFree(list_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    VLIBC_LIST *operator->() const { return list_; }
    VLIBC_LIST *get() const { return list_; }
    VLIBC_LIST **addr() { return &list_; }
    char *base() const { return reinterpret_cast<char *>(list_); }
    char *end() const { return base() + list_->nSize; }
    std::vector<std::string> Items() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < list_->nItem; ++i)
            out.emplace_back(VLIBCListGet(list_, i));
        return out;
    }

private:
    VLIBC_LIST *list_;
};

using Strings = std::vector<std::string>;

// A call that must be refused; true when it gave its failure value.
struct Refusal {
    const char *what;
    std::function<bool()> refused;
};

// Each call with the record cleared before it: a code left by the call
// before would pass for one that recorded nothing.
void ExpectEachRefused(std::initializer_list<Refusal> calls)
{
    for (const Refusal &c : calls) {
        SCOPED_TRACE(c.what);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace

TEST(ListLayout, HeaderFieldsInOrderThenItemPointers)
{
    EXPECT_EQ(offsetof(VLIBC_LIST, nSize), 0u);
    EXPECT_EQ(offsetof(VLIBC_LIST, nItem), sizeof(int));
    EXPECT_EQ(offsetof(VLIBC_LIST, nFree), 2 * sizeof(int));
    EXPECT_EQ(offsetof(VLIBC_LIST, nSortType), 3 * sizeof(int));
    EXPECT_LT(offsetof(VLIBC_LIST, nSortType), offsetof(VLIBC_LIST, pchTop));
    EXPECT_EQ(offsetof(VLIBC_LIST, szEmpty), offsetof(VLIBC_LIST, pchTop) + sizeof(char *));
    EXPECT_EQ(offsetof(VLIBC_LIST, rgszItem), sizeof(VLIBC_LIST));
    EXPECT_EQ(offsetof(VLIBC_LIST, rgszItem), offsetof(VLIBC_LIST, szEmpty) + sizeof(char *));
}

TEST(ListAlloc, SizeIsAtLeast512AndListIsEmpty)
{
    const struct {
        int asked, got;
    } cases[] = {{INT_MIN, 512}, {-1, 512}, {0, 512}, {1, 512}, {511, 512},
                 {512, 512},     {513, 513}, {1024, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        List l(c.asked);
        ASSERT_NE(l.get(), nullptr);
        EXPECT_EQ(l->nSize, c.got);
        EXPECT_EQ(l->nItem, 0);
        EXPECT_EQ(l->nFree, c.got - kHdr);
        EXPECT_EQ(l->nSortType, VLIBC_LIST_SORT_NONE);
        EXPECT_EQ(l->pchTop, l.end());
        EXPECT_EQ(l->szEmpty, l.end() - 1);
        EXPECT_EQ(*l->szEmpty, '\0');
    }
    VLIBCListFree(nullptr);  // allowed, does nothing
}

TEST(ListInsert, TextsPackDownwardFromTheBlockEnd)
{
    List l(512);
    ASSERT_EQ(VLIBCListAdd(l.addr(), "abc"), 0);
    // The first text ends on the block's last byte, the shared empty item.
    EXPECT_EQ(l->rgszItem[0], l.end() - 4);
    EXPECT_EQ(l->rgszItem[0] + 3, l->szEmpty);
    EXPECT_EQ(l->pchTop, l->rgszItem[0]);
    EXPECT_EQ(l->nFree, 512 - kHdr - Cost("abc"));

    ASSERT_EQ(VLIBCListAdd(l.addr(), "de"), 1);
    EXPECT_EQ(l->rgszItem[1], l->rgszItem[0] - 3);  // directly below
    EXPECT_EQ(l->pchTop, l->rgszItem[1]);
    EXPECT_EQ(reinterpret_cast<char *>(&l->rgszItem[0]), l.base() + kHdr);

    // In the middle: pointers move up, the text still goes below pchTop.
    ASSERT_EQ(VLIBCListAddHead(l.addr(), "z"), 0);
    ASSERT_EQ(VLIBCListInsert(l.addr(), 2, ""), 2);
    EXPECT_EQ(l.Items(), (Strings{"z", "abc", "", "de"}));
    EXPECT_EQ(l->nItem, 4);
    EXPECT_EQ(l->nFree, 512 - kHdr - Cost("abc") - Cost("de") - Cost("z") - Cost(""));
    EXPECT_EQ(l->pchTop, l->rgszItem[2]);
    EXPECT_NE(l->rgszItem[2], l->szEmpty);  // a real empty text has its own byte
    EXPECT_EQ(VLIBCListFind(l.get(), ""), 2);
    EXPECT_EQ(VLIBCListFind(l.get(), "de"), 3);
    EXPECT_EQ(VLIBCListFind(l.get(), "d"), -1);
}

TEST(ListInsert, BeyondTheEndCreatesPlaceholders)
{
    List l(512);
    ASSERT_EQ(VLIBCListInsert(l.addr(), 3, "x"), 3);
    EXPECT_EQ(l->nItem, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l->rgszItem[i], l->szEmpty);
        EXPECT_STREQ(VLIBCListGet(l.get(), i), "");
    }
    // Placeholders cost a pointer slot each and no text bytes.
    EXPECT_EQ(l->nFree, 512 - kHdr - 2 - 4 * kSlot);
    EXPECT_EQ(l->pchTop, l.end() - 2);
    EXPECT_EQ(VLIBCListFind(l.get(), ""), -1);

    char buf[16];
    EXPECT_EQ(VLIBCListDump2Str(l.get(), ",", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, ",,,x");

    // Placeholders survive growth pointing at the new block's empty item.
    ASSERT_EQ(VLIBCListAdd(l.addr(), std::string(600, 'y').c_str()), 4);
    EXPECT_EQ(l->nSize, 1024);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(l->rgszItem[i], l->szEmpty);
    EXPECT_EQ(l->rgszItem[3] + 1, l->szEmpty);  // "x" repacked first, at the end
    EXPECT_EQ(l->nFree, 1024 - kHdr - 2 - 600 - 1 - 5 * kSlot);
}

TEST(ListInsert, BadArgumentsAreRefused)
{
    List l(512);
    VLIBC_LIST *none = nullptr;
    ExpectEachRefused({
        {"insert, no list pointer", [] { return VLIBCListInsert(nullptr, 0, "a") == -1; }},
        {"insert, no list", [&] { return VLIBCListInsert(&none, 0, "a") == -1; }},
        {"insert, negative index", [&] { return VLIBCListInsert(l.addr(), -1, "a") == -1; }},
        {"insert, no text", [&] { return VLIBCListInsert(l.addr(), 0, nullptr) == -1; }},
        {"add, no text", [&] { return VLIBCListAdd(l.addr(), nullptr) == -1; }},
        {"add, no list", [&] { return VLIBCListAdd(&none, "a") == -1; }},
        {"add at the head, no list pointer", [] { return VLIBCListAddHead(nullptr, "a") == -1; }},
    });
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->nFree, 512 - kHdr);
}

TEST(ListGrowth, DoublesMovesAndRepacks)
{
    List l(512);
    // Fill the block exactly: no growth while the cost equals the room.
    const std::string first(static_cast<std::size_t>(512 - kHdr - 1 - kSlot), 'a');
    VLIBC_LIST *const before = l.get();
    ASSERT_EQ(VLIBCListAdd(l.addr(), first.c_str()), 0);
    EXPECT_EQ(l.get(), before);
    EXPECT_EQ(l->nFree, 0);
    EXPECT_EQ(l->pchTop, l.base() + kHdr + kSlot);

    // One byte more than the room: the block doubles and moves.
    ASSERT_EQ(VLIBCListAdd(l.addr(), "b"), 1);
    EXPECT_EQ(l->nSize, 1024);
    EXPECT_EQ(l->szEmpty, l.end() - 1);
    EXPECT_EQ(l->rgszItem[0] + first.size(), l->szEmpty);  // item 0 highest
    EXPECT_EQ(l->rgszItem[1], l->rgszItem[0] - 2);
    EXPECT_EQ(l->nFree, 1024 - kHdr - Cost(first) - Cost("b"));
    EXPECT_EQ(l.Items(), (Strings{first, "b"}));
}

TEST(ListGrowth, OneInsertDoublesAsOftenAsNeeded)
{
    // 512 -> 1024 -> 2048 in one insert. Where the block lands is the
    // allocator's business (it may hand back the first address again); the
    // caller's pointer must lead to the grown block with a whole header.
    List l(0);
    const std::string big(2000, 'q');
    ASSERT_EQ(VLIBCListAdd(l.addr(), big.c_str()), 0);
    EXPECT_EQ(l->nSize, 2048);
    EXPECT_EQ(l->nItem, 1);
    EXPECT_EQ(l->nSortType, VLIBC_LIST_SORT_NONE);
    EXPECT_EQ(l->nFree, 2048 - kHdr - Cost(big));
    EXPECT_EQ(l->szEmpty, l.end() - 1);
    EXPECT_EQ(*l->szEmpty, '\0');
    EXPECT_EQ(l->pchTop, l->rgszItem[0]);
    EXPECT_EQ(l->rgszItem[0] + 2000, l->szEmpty);
    EXPECT_EQ(VLIBCListGet(l.get(), 0), big);
}

TEST(ListGrowth, ExpandByItselfKeepsItemsAndSortType)
{
    VLIBC_LIST *l = VLIBCListAlloc(512);
    ASSERT_EQ(VLIBCListAdd(&l, "one"), 0);
    ASSERT_EQ(VLIBCListInsert(&l, 2, "three"), 2);
    l->nSortType = VLIBC_LIST_SORT_STRCMP;
    VLIBC_LIST *g = VLIBCListExpand(l);  // frees l
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->nSize, 1024);
    EXPECT_EQ(g->nItem, 3);
    EXPECT_EQ(g->nSortType, VLIBC_LIST_SORT_STRCMP);
    EXPECT_STREQ(g->rgszItem[0], "one");
    EXPECT_EQ(g->rgszItem[1], g->szEmpty);
    EXPECT_STREQ(g->rgszItem[2], "three");
    EXPECT_EQ(g->nFree, 1024 - kHdr - Cost("one") - kSlot - Cost("three"));
    VLIBCListFree(g);

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListExpand(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ListRemove, GivesBackOnlyThePointerSlot)
{
    List l(512);
    for (const char *t : {"aaaa", "bbbb", "cccc"})
        ASSERT_GE(VLIBCListAdd(l.addr(), t), 0);
    const int free_before = l->nFree;
    char *const top_before = l->pchTop;

    char *removed = VLIBCListRemove(l.get(), 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "bbbb");
    EXPECT_EQ(l->nFree, free_before + kSlot);
    EXPECT_EQ(l->pchTop, top_before);
    EXPECT_EQ(l.Items(), (Strings{"aaaa", "cccc"}));

    // Its bytes are not reused by later inserts.
    ASSERT_EQ(VLIBCListAdd(l.addr(), "dd"), 2);
    EXPECT_EQ(l->rgszItem[2], top_before - 3);
    EXPECT_STREQ(removed, "bbbb");

    // Growth repacks the live texts only: the removed bytes come back.
    ASSERT_GE(VLIBCListAdd(l.addr(), std::string(500, 'e').c_str()), 0);
    EXPECT_EQ(l->nSize, 1024);
    EXPECT_EQ(l->nFree, 1024 - kHdr - Cost("aaaa") - Cost("cccc") - Cost("dd") - Cost(std::string(500, 'e')));
    EXPECT_EQ(l->rgszItem[1], l->rgszItem[0] - 5);  // "cccc" right below "aaaa"

    EXPECT_STREQ(VLIBCListRemoveHead(l.get()), "aaaa");
    const char *tail = l->rgszItem[l->nItem - 1];
    EXPECT_EQ(VLIBCListRemoveTail(l.get()), tail);
    EXPECT_EQ(std::string(tail), std::string(500, 'e'));
    EXPECT_EQ(l.Items(), (Strings{"cccc", "dd"}));
}

TEST(ListRemove, OutOfRangeAndNullAreRefused)
{
    List l(512);
    ExpectEachRefused({
        {"remove from an empty list", [&] { return VLIBCListRemove(l.get(), 0) == nullptr; }},
        {"tail of an empty list", [&] { return VLIBCListRemoveTail(l.get()) == nullptr; }},
        {"head of an empty list", [&] { return VLIBCListRemoveHead(l.get()) == nullptr; }},
        {"head, no list", [] { return VLIBCListRemoveHead(nullptr) == nullptr; }},
        {"tail, no list", [] { return VLIBCListRemoveTail(nullptr) == nullptr; }},
    });
    ASSERT_EQ(VLIBCListAdd(l.addr(), "a"), 0);
    ExpectEachRefused({
        {"remove index nItem", [&] { return VLIBCListRemove(l.get(), 1) == nullptr; }},
        {"remove index -1", [&] { return VLIBCListRemove(l.get(), -1) == nullptr; }},
        {"remove, no list", [] { return VLIBCListRemove(nullptr, 0) == nullptr; }},
        {"get index nItem", [&] { return VLIBCListGet(l.get(), 1) == nullptr; }},
        {"get index -1", [&] { return VLIBCListGet(l.get(), -1) == nullptr; }},
        {"get, no list", [] { return VLIBCListGet(nullptr, 0) == nullptr; }},
        {"find, no list", [] { return VLIBCListFind(nullptr, "a") == -1; }},
        {"find, no text", [&] { return VLIBCListFind(l.get(), nullptr) == -1; }},
    });
    EXPECT_EQ(l->nItem, 1);
}

TEST(ListClear, EmptiesInPlaceAndKeepsAGrownSize)
{
    List l(512);
    ASSERT_GE(VLIBCListAdd(l.addr(), std::string(700, 'x').c_str()), 0);
    l->nSortType = VLIBC_LIST_SORT_STRCMP;
    char *const empty = l->szEmpty;
    VLIBC_LIST *const before = l.get();
    EXPECT_EQ(VLIBCListClear(l.get()), before);
    EXPECT_EQ(l->nSize, 1024);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->nFree, 1024 - kHdr);
    EXPECT_EQ(l->pchTop, l.end());
    EXPECT_EQ(l->szEmpty, empty);
    EXPECT_EQ(l->nSortType, VLIBC_LIST_SORT_STRCMP);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListClear(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorGetCode(), 0);  // records nothing
}

// An item read back from the list and inserted into the same list must be
// copied before a growth frees the block it lies in.
TEST(ListInsert, TextFromTheSameListSurvivesGrowth)
{
    List l(512);
    const std::string seed = "item-0123456789";
    ASSERT_EQ(VLIBCListAdd(l.addr(), seed.c_str()), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(VLIBCListAdd(l.addr(), VLIBCListGet(l.get(), i)), i + 1);
    EXPECT_GE(l->nSize, 8192);
    for (int i = 0; i <= 300; ++i)
        ASSERT_EQ(VLIBCListGet(l.get(), i), seed) << i;

    // In a sorted list the place is searched first; the copy still holds.
    List s(512);
    s->nSortType = VLIBC_LIST_SORT_STRCMP;
    ASSERT_GE(VLIBCListAdd(s.addr(), std::string(400, 'm').c_str()), 0);
    ASSERT_EQ(VLIBCListInsert(s.addr(), 0, VLIBCListGet(s.get(), 0)), 0);
    EXPECT_EQ(s->nSize, 1024);
    EXPECT_EQ(s.Items(), (Strings{std::string(400, 'm'), std::string(400, 'm')}));

    // A removed text lies in the block too.
    List r(512);
    ASSERT_GE(VLIBCListAdd(r.addr(), std::string(300, 'r').c_str()), 0);
    const char *removed = VLIBCListRemove(r.get(), 0);
    ASSERT_EQ(VLIBCListAdd(r.addr(), removed), 0);
    EXPECT_EQ(r->nSize, 1024);
    EXPECT_EQ(VLIBCListGet(r.get(), 0), std::string(300, 'r'));
}

TEST(ListInsert, SizesBeyondIntAreOutOfMemory)
{
    List l(512);
    ASSERT_EQ(VLIBCListAdd(l.addr(), "keep"), 0);
    VLIBC_LIST *const before = l.get();
    for (int index : {INT_MAX, INT_MAX / kSlot + 1, 400000000}) {
        SCOPED_TRACE(index);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListInsert(l.addr(), index, "x"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NO_MEMORY);
        EXPECT_EQ(l.get(), before);
        EXPECT_EQ(l->nItem, 1);
        EXPECT_EQ(l->nSize, 512);
    }

    // A block that cannot double within an int is not grown.
    VLIBC_LIST huge{};
    huge.nSize = INT_MAX / 2 + 1;
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListExpand(&huge), nullptr);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_NO_MEMORY);
}

TEST(ListSorted, ByteOrderKeepsItemsAscending)
{
    List l(512);
    l->nSortType = VLIBC_LIST_SORT_STRCMP;
    const struct {
        int index;
        const char *text;
        int at;
    } steps[] = {{100, "m", 0}, {0, "x", 1}, {0, "c", 0}, {7, "a", 0}, {1, "zz", 4}, {3, "b", 1}};
    for (const auto &s : steps)
        EXPECT_EQ(VLIBCListInsert(l.addr(), s.index, s.text), s.at) << s.text;
    EXPECT_EQ(l.Items(), (Strings{"a", "b", "c", "m", "x", "zz"}));  // no placeholders

    // An equal text goes before its equal.
    const char *old_m = VLIBCListGet(l.get(), 3);
    EXPECT_EQ(VLIBCListAdd(l.addr(), "m"), 3);
    EXPECT_NE(VLIBCListGet(l.get(), 3), old_m);
    EXPECT_EQ(VLIBCListGet(l.get(), 4), old_m);
    EXPECT_EQ(VLIBCListInsert(l.addr(), -1, "k"), -1);  // the index is still checked

    EXPECT_EQ(VLIBCListFind(l.get(), "x"), 5);
    EXPECT_EQ(VLIBCListFind(l.get(), "d"), -1);
}

TEST(ListSorted, FindInByteOrderIsABinarySearch)
{
    List l(512);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(VLIBCListAdd(l.addr(), "same"), i);
    EXPECT_EQ(VLIBCListFind(l.get(), "same"), 0);  // a scan meets the first
    l->nSortType = VLIBC_LIST_SORT_STRCMP;
    EXPECT_EQ(VLIBCListFind(l.get(), "same"), 2);  // the search meets the middle
}

TEST(ListSorted, UnicodeOrderIgnoresCaseAndFollowsCollation)
{
    List l(512);
    l->nSortType = VLIBC_LIST_SORT_UNICODE_NOCASE;
    for (const char *t : {"banana", "Apple", "cherry", "\xC3\x84pfel" /* Äpfel */, "apple", "Zebra"})
        ASSERT_GE(VLIBCListAdd(l.addr(), t), 0) << t;
    // By bytes "Zebra" < "apple" < "Äpfel"; by collation A-umlaut sorts
    // with A, and the newer of two equal texts goes first.
    EXPECT_EQ(l.Items(), (Strings{"\xC3\x84pfel", "apple", "Apple", "banana", "cherry", "Zebra"}));

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(l.get(), "apple"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);

    // A comparison that fails stops the search where it stands.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListAdd(l.addr(), "\xFF"), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_UNICODE);
    EXPECT_STREQ(VLIBCListGet(l.get(), 0), "\xFF");
}

TEST(ListBSearch, ReturnsIndexOrComplementOfThePlace)
{
    List l(512);
    for (const char *t : {"b", "d", "f"})
        ASSERT_GE(VLIBCListAdd(l.addr(), t), 0);
    const struct {
        const char *key;
        int want;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const auto &c : cases)
        EXPECT_EQ(VLIBCListBSearch(l.get(), 2, 0, c.key, 0), c.want) << c.key;
    EXPECT_EQ(VLIBCListBSearch(l.get(), -1, 0, "b", 0), -1);  // empty range
    EXPECT_EQ(VLIBCListBSearch(l.get(), 1, 1, "f", 0), ~2);    // sub-range

    // Bounds outside the items would read past the pointers.
    ExpectEachRefused({
        {"hi past the items", [&] { return VLIBCListBSearch(l.get(), 3, 0, "b", 0) == -1; }},
        {"lo below 0", [&] { return VLIBCListBSearch(l.get(), 2, -1, "b", 0) == -1; }},
        {"no key", [&] { return VLIBCListBSearch(l.get(), 2, 0, nullptr, 0) == -1; }},
        {"no list", [] { return VLIBCListBSearch(nullptr, 2, 0, "b", 0) == -1; }},
    });
}

TEST(ListDump2Str, JoinsWithinTheBuffer)
{
    List l(512);
    char buf[64];

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(VLIBCListDump2Str(l.get(), ",", buf, sizeof buf), 0);  // empty list
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));

    for (const char *t : {"ab", "cd", "ef"})
        ASSERT_GE(VLIBCListAdd(l.addr(), t), 0);
    const struct {
        const char *sep;
        int buflen;
        int result;
        const char *text;
    } cases[] = {
        {", ", 32, 10, "ab, cd, ef"},
        {"", 32, 6, "abcdef"},
        {", ", 11, 10, "ab, cd, ef"},  // exactly buflen - 1 characters
        {", ", 10, -1, "ab, cd"},      // buflen characters: too long, joined so far
        {", ", 5, -1, "ab"},           // the second item is too much
        {", ", 4, -1, "ab"},           // its separator alone is too much
        {", ", 3, -1, "ab"},
        {", ", 2, -1, ""},             // the first item alone is too long
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sep) + "/" + std::to_string(c.buflen));
        std::memset(buf, 'x', sizeof buf);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListDump2Str(l.get(), c.sep, buf, c.buflen), c.result);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(c.buflen)).find('x'), std::string::npos);
        EXPECT_EQ(buf[c.buflen], 'x');  // never past buflen
        EXPECT_EQ(VLIBCErrorGetCode(), c.result < 0 ? VLIBC_ERR_TOO_LONG : 0);
    }
}

TEST(ListDump2Str, BadArgumentsAreRefused)
{
    List l(512);
    char buf[8];
    ExpectEachRefused({
        {"no list", [&] { return VLIBCListDump2Str(nullptr, ",", buf, sizeof buf) == -1; }},
        {"no separator", [&] { return VLIBCListDump2Str(l.get(), nullptr, buf, sizeof buf) == -1; }},
        {"no buffer", [&] { return VLIBCListDump2Str(l.get(), ",", nullptr, sizeof buf) == -1; }},
        {"length 0", [&] { return VLIBCListDump2Str(l.get(), ",", buf, 0) == -1; }},
        {"length -1", [&] { return VLIBCListDump2Str(l.get(), ",", buf, -1) == -1; }},
    });
    EXPECT_STREQ(VLIBCErrorGetFile(), "list_dump_2_str");  // of the last one
}
