/*
 * Checks timer lists that are kept as deltas: an entry's ticks field holds the wait after the
 * entry before it, so the sum up to an entry is its time to expiry. ListFixture owns one list and
 * six entries; tests add timeouts through it, act on the list with the GKI calls, then compare
 * walk() with the expected index and delta pairs. Several tests are tables whose rows each start
 * from a new fixture. No tick thread runs here, so time passes only through GKI_update_timer_list.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "runtime/gki/gki.h"
#include "tests/runtime/gki/gki_test_util.h"

namespace {

using GkiTimerListTest = gki_test::KernelTest;

struct ListFixture {
  tGKI_TIMER_LIST list;
  std::array<tGKI_TIMER_LIST_ENTRY, 6> e;
  ListFixture() {
    GKI_init_timer_list(&list);
    for (auto& x : e) {
      // Cleared first because GKI_init_timer_list_entry leaves fields such as param and event as
      // they were.
      x = tGKI_TIMER_LIST_ENTRY{};
      GKI_init_timer_list_entry(&x);
    }
  }
  // The timeout counts from now; adding rewrites e[i].ticks to the delta from the previous entry.
  void add(size_t i, int32_t timeout) {
    e[i].ticks = timeout;
    GKI_add_to_timer_list(&list, &e[i]);
  }
  // (entry index, delta) from head to tail; checks the back links too.
  std::vector<std::pair<int, int32_t>> walk() const {
    std::vector<std::pair<int, int32_t>> out;
    const tGKI_TIMER_LIST_ENTRY* prev = nullptr;
    for (const tGKI_TIMER_LIST_ENTRY* p = list.p_first; p != nullptr; p = p->p_next) {
      EXPECT_EQ(p->p_prev, prev);
      // The subtraction gives a valid index only for entries of this fixture's own array.
      out.emplace_back(static_cast<int>(p - e.data()), p->ticks);
      prev = p;
      // Six entries can't yield seven nodes, so a seventh ends the walk and a broken list fails
      // instead of hanging.
      if (out.size() > e.size()) break;  // a loop
    }
    EXPECT_EQ(list.p_last, prev);
    return out;
  }
};

using Walk = std::vector<std::pair<int, int32_t>>;

// Timeouts 5, 3, 8: entry 1 goes ahead of entry 0, whose delta drops to 5 - 3 = 2, and entry 2
// goes last with 8 - 5 = 3.
TEST_F(GkiTimerListTest, InsertionKeepsDeltasInExpiryOrder) {
  struct Row {
    const char* what;
    std::vector<int32_t> timeouts;  // entry i gets timeouts[i]
    Walk expected;
    // Equals the sum of all deltas, which is the timeout of the last entry.
    int32_t last_ticks;
  };
  const Row rows[] = {
      {"5, 3, 8", {5, 3, 8}, {{1, 3}, {0, 2}, {2, 3}}, 8},
      {"ascending", {1, 2, 3}, {{0, 1}, {1, 1}, {2, 1}}, 3},
      {"descending", {9, 4, 1}, {{2, 1}, {1, 3}, {0, 5}}, 9},
      {"same as the last goes after it", {4, 4}, {{0, 4}, {1, 0}}, 4},
      {"same as a middle one goes before it", {2, 6, 2}, {{2, 2}, {0, 0}, {1, 4}}, 6},
      {"zero timeout", {3, 0}, {{1, 0}, {0, 3}}, 3},
      {"negative timeout is ignored", {3, -1, 5}, {{0, 3}, {2, 2}}, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ListFixture f;
    for (size_t i = 0; i < r.timeouts.size(); i++) f.add(i, r.timeouts[i]);
    EXPECT_EQ(f.walk(), r.expected);
    EXPECT_EQ(f.list.last_ticks, r.last_ticks);
  }
}

// An update spends its ticks from the head on: 4 takes entry 1 from 3 to 0 and entry 0 from 2 to
// 1, leaving entry 2 untouched. Expired entries stay linked with delta 0, so a further update of 1
// counts entry 1 again and returns 2. Ticks beyond the last expiry are dropped.
TEST_F(GkiTimerListTest, UpdateCountsExpiredEntriesAtTheHead) {
  struct Row {
    std::vector<int32_t> updates;
    uint16_t last_count;
    Walk expected;
  };
  // Entries 5, 3, 8 -> deltas e1:3, e0:2, e2:3.
  const Row rows[] = {
      {{4}, 1, {{1, 0}, {0, 1}, {2, 3}}},
      {{2}, 0, {{1, 1}, {0, 2}, {2, 3}}},
      {{3}, 1, {{1, 0}, {0, 2}, {2, 3}}},
      {{5}, 2, {{1, 0}, {0, 0}, {2, 3}}},
      {{4, 1}, 2, {{1, 0}, {0, 0}, {2, 3}}},
      {{100}, 3, {{1, 0}, {0, 0}, {2, 0}}},
      {{0}, 0, {{1, 3}, {0, 2}, {2, 3}}},
  };
  for (const Row& r : rows) {
    ListFixture f;
    f.add(0, 5);
    f.add(1, 3);
    f.add(2, 8);
    uint16_t n = 0;
    for (int32_t u : r.updates) n = GKI_update_timer_list(&f.list, u);
    EXPECT_EQ(n, r.last_count);
    EXPECT_EQ(f.walk(), r.expected);
  }
}

// A removed entry's delta passes to its successor, so later expiries don't move: without entry 1,
// entry 2 holds 2 + 3 = 5 and is still due at 8. Removing the tail has no successor to adjust and
// lowers last_ticks instead, 8 - 3 = 5.
TEST_F(GkiTimerListTest, RemoveFixesNeighboursAndLastTicks) {
  struct Row {
    int remove;
    Walk expected;
    int32_t last_ticks;
  };
  // Deltas 3, 2, 3 for entries 0, 1, 2.
  const Row rows[] = {
      {1, {{0, 3}, {2, 5}}, 8},
      {0, {{1, 5}, {2, 3}}, 8},
      {2, {{0, 3}, {1, 2}}, 5},
  };
  for (const Row& r : rows) {
    ListFixture f;
    f.add(0, 3);
    f.add(1, 5);
    f.add(2, 8);
    GKI_remove_from_timer_list(&f.list, &f.e[r.remove]);
    EXPECT_EQ(f.walk(), r.expected);
    EXPECT_EQ(f.list.last_ticks, r.last_ticks);
    EXPECT_EQ(f.e[r.remove].in_use, 0);
    EXPECT_EQ(f.e[r.remove].ticks, GKI_UNUSED_LIST_ENTRY);
    EXPECT_EQ(f.e[r.remove].p_next, nullptr);
    // Removing it again, or an entry never added, changes nothing.
    GKI_remove_from_timer_list(&f.list, &f.e[r.remove]);
    GKI_remove_from_timer_list(&f.list, &f.e[5]);
    GKI_remove_from_timer_list(&f.list, nullptr);
    EXPECT_EQ(f.walk(), r.expected);
  }
}

TEST_F(GkiTimerListTest, RemainingTicksSumsDeltasUpToTheEntry) {
  ListFixture f;
  f.add(0, 3);
  f.add(1, 5);
  f.add(2, 8);
  EXPECT_EQ(GKI_get_remaining_ticks(&f.list, &f.e[0]), 3);
  EXPECT_EQ(GKI_get_remaining_ticks(&f.list, &f.e[1]), 5);
  EXPECT_EQ(GKI_get_remaining_ticks(&f.list, &f.e[2]), 8);
  EXPECT_EQ(GKI_get_remaining_ticks(&f.list, &f.e[3]), 0) << "not active";
  // In use, but in another list.
  ListFixture other;
  // Its in_use mark alone can't prove membership, so the result must depend on finding the entry
  // in the given list.
  other.add(0, 4);
  EXPECT_EQ(GKI_get_remaining_ticks(&f.list, &other.e[0]), 0);
}

TEST_F(GkiTimerListTest, EntryOfAnotherListIsLeftAlone) {
  ListFixture a, b;
  a.add(0, 3);
  a.add(1, 5);
  a.add(2, 8);
  b.add(0, 2);
  // The head and the tail of list a are no members of list b.
  GKI_remove_from_timer_list(&b.list, &a.e[0]);
  GKI_remove_from_timer_list(&b.list, &a.e[2]);
  EXPECT_EQ(a.walk(), (Walk{{0, 3}, {1, 2}, {2, 3}}));
  EXPECT_EQ(b.walk(), (Walk{{0, 2}}));
}

// Entry 0 is unlinked first, leaving 5 and 3; timeout 6 then lands between them as 6 - 5 = 1, and
// entry 2 shrinks to 8 - 6 = 2.
TEST_F(GkiTimerListTest, AddingAListedEntryAgainRestartsIt) {
  ListFixture f;
  f.add(0, 3);
  f.add(1, 5);
  f.add(2, 8);
  f.add(0, 6);  // restart entry 0 with a new timeout
  EXPECT_EQ(f.walk(), (Walk{{1, 5}, {0, 1}, {2, 2}}));
  EXPECT_EQ(f.list.last_ticks, 8);
}

// The queue check takes no list, so it shows that a list is registered with the kernel while it
// holds entries and dropped once emptied.
TEST_F(GkiTimerListTest, EmptiedListResetsAndQueueSlotsFollowUse) {
  EXPECT_TRUE(GKI_timer_queue_empty());
  ListFixture f;
  f.add(0, 3);
  f.add(1, 7);
  EXPECT_FALSE(GKI_timer_queue_empty());
  EXPECT_EQ(GKI_update_timer_list(&f.list, 3), 1);
  GKI_remove_from_timer_list(&f.list, &f.e[0]);
  GKI_remove_from_timer_list(&f.list, &f.e[1]);
  EXPECT_EQ(f.list.p_first, nullptr);
  EXPECT_EQ(f.list.p_last, nullptr);
  EXPECT_EQ(f.list.last_ticks, 0);
  EXPECT_TRUE(GKI_timer_queue_empty());
  // A fresh entry after emptying starts from zero.
  f.add(2, 4);
  EXPECT_EQ(f.walk(), (Walk{{2, 4}}));
}

TEST_F(GkiTimerListTest, PointerSizedParamSurvives) {
  static int target;
  tGKI_TIMER_LIST_ENTRY e{};
  e.param = reinterpret_cast<uintptr_t>(&target);
  e.event = 22;
  GKI_init_timer_list_entry(&e);
  EXPECT_EQ(reinterpret_cast<int*>(e.param), &target) << "left as it was";
  EXPECT_EQ(e.event, 22);
  static_assert(sizeof(e.param) == sizeof(void*));
}

}  // namespace
