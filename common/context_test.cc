/*
 * These tests run contexts against the real clock and the shared timer thread, pairing deadlines
 * of a few milliseconds with waits of up to two seconds so that a busy machine does not fail them.
 * Together they check how an end spreads down the tree, that the first end is final, and how
 * callbacks behave when registered late, removed early or run while a context is being destroyed.
 * The one-hour deadlines are there to lose to an earlier end.
 */
#include "context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using vel::Context;

TEST(Context, EndsAtDeadlineAndRunsCallbacksOnce) {
  auto ctx = Context::with_timeout(Context::background(), 30ms);
  std::atomic<int> calls{0};
  ctx->on_done([&] { calls++; });
  EXPECT_FALSE(ctx->done());
  EXPECT_TRUE(ctx->wait_for(2s));
  EXPECT_EQ(ctx->end(), Context::End::deadline);
  ctx->cancel();  // a second end changes nothing
  EXPECT_EQ(ctx->end(), Context::End::deadline);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto root = Context::background();
  auto parent = Context::with_cancel(root);
  auto child = Context::with_timeout(parent, 1h);
  auto grandchild = Context::with_cancel(child);
  std::atomic<bool> woke{false};
  grandchild->on_done([&] { woke = true; });
  // The cancel passes through the nested callbacks on this thread, so the grandchild has ended and
  // woke is set before the call returns.
  parent->cancel();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(grandchild->end(), Context::End::cancelled);
  EXPECT_FALSE(root->done());
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto parent = Context::with_timeout(Context::background(), 20ms);
  auto child = Context::with_timeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_LE(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->wait_for(2s));
  EXPECT_EQ(child->end(), Context::End::deadline);
}

TEST(Context, ChildOfEndedParentIsEndedAndLateCallbackRunsAtOnce) {
  auto parent = Context::with_cancel(Context::background());
  parent->cancel();
  auto child = Context::with_timeout(parent, 1h);
  EXPECT_TRUE(child->done());
  bool ran = false;
  EXPECT_EQ(child->on_done([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = Context::with_cancel(Context::background());
  bool ran = false;
  auto id = ctx->on_done([&] { ran = true; });
  ctx->remove_on_done(id);
  ctx->cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DroppingAChildInsideItsParentsCallbackDoesNotDeadlock) {
  auto parent = Context::with_cancel(Context::background());
  auto child = Context::with_cancel(parent);
  // Resetting the child runs its destructor, which calls remove_on_done on the parent that is
  // firing. Waiting there would hang, since only this same thread can clear firing_; the thread id
  // comparison lets it return.
  parent->on_done([&] { child.reset(); });
  parent->cancel();
  EXPECT_EQ(child, nullptr);
}

TEST(Context, ManyShortLivedDeadlinesAreFreedAndFire) {
  // Shared so that a dropped context the timer is firing right now cannot touch a dead frame.
  auto fired = std::make_shared<std::atomic<int>>(0);
  std::vector<vel::ContextPtr> kept;
  for (int i = 0; i < 200; i++) {
    // The timeouts cycle from 1 to 7 ms (i = 6 gives 7, i = 7 gives 1 again), so many entries
    // crowd the timer at nearly equal times.
    auto c = Context::with_timeout(Context::background(), std::chrono::milliseconds(1 + i % 7));
    c->on_done([fired] { (*fired)++; });
    if (i % 2 == 0) kept.push_back(c);  // the other half is dropped before its deadline
  }
  for (auto& c : kept) EXPECT_TRUE(c->wait_for(2s));
  // Waiters wake as soon as a context ends; its callbacks run right after on the ending thread.
  for (int i = 0; i < 200 && fired->load() < 100; i++) std::this_thread::sleep_for(10ms);
  // The 100 kept contexts must each fire once. A dropped one may also fire if its deadline passes
  // before it is freed, hence a lower bound.
  EXPECT_GE(fired->load(), 100);
}
