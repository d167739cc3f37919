/*
 * Drives spinners by hand, without an event loop: a test runs the command it was given, takes the
 * tick out of the message and passes it back to Update. Running a command from Update really
 * sleeps, so the intervals are kept to a few milliseconds.
 */
#include "internal/platform/tui/spinner.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vek::platform::tui {
namespace {

TickMsg TickOf(const Cmd& cmd) {
  EXPECT_TRUE(cmd);
  if (!cmd) return {};
  const Msg msg = cmd();
  const auto* tick = As<TickMsg>(msg);
  EXPECT_NE(tick, nullptr);
  return tick != nullptr ? *tick : TickMsg{};
}

TEST(SpinnerTest, StepsThroughItsFramesOnItsOwnTicks) {
  SetColorProfile(ColorProfile::kNoColor);
  Spinner s({"a", "b", "c"}, 1 * kMillisecond);
  EXPECT_EQ(s.View(), "a");
  TickMsg tick = TickOf(s.Tick());
  EXPECT_EQ(tick.id, s.id());
  // Four ticks over three frames take the index through 1, 2, 0 and 1, which covers the wrap to
  // the first frame.
  const char* want[] = {"b", "c", "a", "b"};
  for (const char* frame : want) {
    tick = TickOf(s.Update(tick));
    EXPECT_EQ(s.View(), frame);
  }
}

TEST(SpinnerTest, IgnoresOtherSpinnersAndStaleTicks) {
  Spinner a({"1", "2"}, 1 * kMillisecond);
  Spinner b({"x", "y"}, 1 * kMillisecond);
  ASSERT_NE(a.id(), b.id());
  const TickMsg a_first = TickOf(a.Tick());
  EXPECT_FALSE(b.Update(a_first));
  EXPECT_EQ(b.frame(), 0u);
  EXPECT_FALSE(a.Update(Msg(KeyMsg{"q"})));
  // Tick started twice: the second chain is stale once the first moves on.
  const TickMsg again = TickOf(a.Tick());
  // Accepting a_first raises the tag from 0 to 1; again still carries 0, so it is refused below.
  EXPECT_TRUE(a.Update(a_first));
  EXPECT_EQ(a.frame(), 1u);
  EXPECT_FALSE(a.Update(again));
  EXPECT_EQ(a.frame(), 1u);
}

TEST(SpinnerTest, NextTickComesAfterTheInterval) {
  Spinner s({"-", "+"}, 30 * kMillisecond);
  Cmd next = s.Update(TickOf(s.Tick()));
  ASSERT_TRUE(next);
  const auto start = std::chrono::steady_clock::now();
  const TickMsg tick = TickOf(next);
  // sleep_for may last longer than asked but not shorter, so only the lower bound is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_TRUE(s.Update(tick));
}

TEST(SpinnerTest, RendersTheFrameInItsStyle) {
  SetColorProfile(ColorProfile::kANSI256);
  Spinner s = Spinner::Dots(Style().Foreground("205"));
  EXPECT_EQ(s.View(), "\x1b[38;5;205m⣾\x1b[0m");
  EXPECT_EQ(StringWidth(s.View()), 1);
}

}  // namespace
}  // namespace vek::platform::tui
