/*
 * Pins down how ids are built and vetted and how the clocks behave. Base-36 text is checked
 * against fixed strings, then ids are split at their underscores and decoded back, so that the
 * time part can be held against clock readings taken around the call. The counter is checked
 * across two prefixes and across threads, and the clock tests compare readings taken in a fixed
 * order.
 */
#include "common/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace {

TEST(Base36, DigitsAndWidths) {
  // Width is a minimum, never a cut: 36 at width 1 still gives both digits, "10", and zero at
  // width 0 gives no digits at all.
  struct Case { uint64_t n; size_t width; const char* want; } cases[] = {
      {0, 0, ""},           {0, 4, "0000"},      {35, 4, "000z"},       {36, 1, "10"},
      {1679616, 4, "10000"}, {1700000000000, 9, "0loyw3v28"}, {UINT64_MAX, 0, "3w5e11264sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::ids::to_base36(c.n, c.width), c.want) << c.n << " width " << c.width;
}

// Reads back the base-36 parts of an id, so the test checks values rather than the shape alone.
uint64_t ids_test_from_base36(const std::string& s) {
  uint64_t n = 0;
  // Digits sort below lower-case letters in ASCII, so one comparison picks the branch: 'z' becomes
  // 35, and "10" becomes 1 * 36 + 0 = 36.
  for (char c : s) n = n * 36 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return n;
}

TEST(NewId, PrefixTimeAndCounter) {
  uint64_t before = oxv::clock::now_ms();
  // Nothing may create an id between these two calls, because the last check expects their
  // counters to differ by exactly one.
  std::string first = oxv::ids::new_id("ses");
  std::string second = oxv::ids::new_id("task");
  uint64_t after = oxv::clock::now_ms();

  ASSERT_TRUE(first.starts_with("ses_")) << first;
  ASSERT_TRUE(second.starts_with("task_")) << second;
  // The 4 skips "ses_"; the last underscore ends the time part.
  std::string time_part = first.substr(4, first.rfind('_') - 4);
  std::string count_part = first.substr(first.rfind('_') + 1);
  EXPECT_GE(time_part.size(), 9u);
  EXPECT_GE(count_part.size(), 4u);
  EXPECT_TRUE(oxv::ids::is_safe_id(first)) << first;
  uint64_t t = ids_test_from_base36(time_part);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // One counter for every prefix.
  EXPECT_EQ(ids_test_from_base36(second.substr(second.rfind('_') + 1)), ids_test_from_base36(count_part) + 1);
}

TEST(NewId, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized up front, so each thread appends to its own inner vector without a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&made, i] {
      for (int k = 0; k < kEach; ++k) made[i].push_back(oxv::ids::new_id("msg"));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SafeId, AcceptsAndRefuses) {
  // std::string keeps the embedded NUL of one case, which a C string would end at.
  struct Case { std::string id; bool ok; } cases[] = {
      {"ses_0loyw3v28_0000", true}, {"A-z_9", true}, {std::string(128, 'a'), true}, {"", false},
      {std::string(129, 'a'), false}, {"../x", false}, {"a.b", false}, {"a b", false}, {"a/b", false},
      {std::string("a\0b", 3), false}, {"caf\xc3\xa9", false}, {"!invalid-session-id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::ids::is_safe_id(c.id), c.ok) << c.id;
}

TEST(Clock, WallUnitsAgreeAndMonotonicNeverGoesBack) {
  uint64_t ns = oxv::clock::now_ns();
  uint64_t ms = oxv::clock::now_ms();
  EXPECT_GT(ms, 1700000000000u);  // a real wall clock, in milliseconds
  // Nanoseconds were read first, so milliseconds cannot be behind unless the wall clock is set
  // back; the unsigned subtraction below would wrap if they were.
  EXPECT_GE(ms, ns / 1'000'000);
  EXPECT_LE(ms - ns / 1'000'000, 60'000u);

  uint64_t last = oxv::clock::monotonic_ns();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = oxv::clock::monotonic_ns();
    // Equal readings are allowed, since two calls can fall within one clock tick.
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_LE(oxv::clock::monotonic_ms(), oxv::clock::monotonic_ns() / 1'000'000);
}

}  // namespace
