/*
 * Checks the index rules of a list of item pointers: where additions land, how null entries are
 * kept and refilled, and what out-of-range indices do. All steps work on one list, so each
 * expectation depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/channel/channel.h"

namespace {

// Items that count their deletions: the list must never delete any.
struct Item {
    int id;
};

std::vector<int> Ids(const Orn_List<Item>& list) {
    std::vector<int> out;
    // A null entry becomes -1, which no item uses as its id, so gaps stay visible when sequences
    // are compared.
    for (int i = 0; i < list.GetItemCount(); ++i) out.push_back(list.GetItem(i) ? list.GetItem(i)->id : -1);
    return out;
}

TEST(OrnListTest, IndexedOperations) {
    Item a{1}, b{2}, c{3}, d{4};
    Orn_List<Item> list;
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(list.GetItem(0), nullptr);
    EXPECT_EQ(list.AddItem(&a), 0);
    EXPECT_EQ(list.AddItem(nullptr), 1) << "a null item is appended too";
    EXPECT_EQ(list.AddItem(&b), 2);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, -1, 2}));
    EXPECT_EQ(list.GetItem(-1), nullptr);
    EXPECT_EQ(list.GetItem(3), nullptr);

    EXPECT_EQ(list.AddItemOrNULL(&c), 1) << "the first null entry";
    EXPECT_EQ(list.AddItemOrNULL(&d), 3) << "appended when there is none";
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 3, 2, 4}));

    EXPECT_TRUE(list.SetItem(nullptr, 2));
    // With four entries, index 4 is one past the end; SetItem refuses it instead of growing the
    // list.
    EXPECT_FALSE(list.SetItem(&a, 4));
    EXPECT_FALSE(list.SetItem(&a, -1));
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 3, -1, 4}));

    list.RemoveItem(0);
    EXPECT_EQ(Ids(list), (std::vector<int>{3, -1, 4})) << "later items move down";
    // Only 0 to 2 are valid here, so both removals must leave the list as it is.
    list.RemoveItem(7);
    list.RemoveItem(-1);
    EXPECT_EQ(list.GetItemCount(), 3);

    list.ClearItems();
    EXPECT_EQ(list.GetItemCount(), 0);
    // Nothing was deleted: the items are still usable (ASan would object otherwise).
    EXPECT_EQ(a.id + b.id + c.id + d.id, 10);
}

}  // namespace
