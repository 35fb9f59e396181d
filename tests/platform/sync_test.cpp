// The concurrency kit: queue policies and stop, callback guards' "nothing runs after removal", the
// log throttle and the threads' crash stack.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync/callback.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"
#include "platform/sync/trampoline.h"

using namespace std::chrono_literals;
using platform::BoundedQueue;
using platform::DropPolicy;
using platform::PushResult;

namespace {

// Empties the queue through takeAll and copies what it took into a vector, so a case can compare
// the whole remainder with a braced list; the queue is left empty.
std::vector<int> contents(BoundedQueue<int>& q) {
    auto d = q.takeAll();
    return {d.begin(), d.end()};
}

}  // namespace

// Capacity 2 and pushes of 1 to 4: RefuseNew keeps 1 and 2 and refuses 3 and 4, while DropOldest
// lets 3 evict 1 and 4 evict 2, leaving 3 and 4.
TEST(BoundedQueue, FullQueueFollowsItsPolicyAndCountsDrops) {
    struct Case {
        DropPolicy policy;
        std::vector<PushResult> results;
        std::vector<int> left;
    };
    const Case cases[] = {
        {DropPolicy::RefuseNew,
         {PushResult::Queued, PushResult::Queued, PushResult::Refused, PushResult::Refused},
         {1, 2}},
        {DropPolicy::DropOldest,
         {PushResult::Queued, PushResult::Queued, PushResult::QueuedDroppedOldest,
          PushResult::QueuedDroppedOldest},
         {3, 4}},
    };
    for (const auto& c : cases) {
        BoundedQueue<int> q({.capacity = 2, .policy = c.policy, .name = "test queue"});
        std::vector<PushResult> got;
        for (int i = 1; i <= 4; ++i) got.push_back(q.push(i));
        EXPECT_EQ(got, c.results);
        // dropped() counts refused pushes and evicted items alike, so both policies report 2.
        EXPECT_EQ(q.dropped(), 2u);
        EXPECT_EQ(contents(q), c.left);
    }
}

TEST(BoundedQueue, CarriesMoveOnlyItems) {
    // Only the capacity is set, so this runs on the default policy, which the second push shows
    // refuses the new item.
    BoundedQueue<std::unique_ptr<int>> q({.capacity = 1});
    EXPECT_EQ(q.push(std::make_unique<int>(1)), PushResult::Queued);
    EXPECT_EQ(q.push(std::make_unique<int>(2)), PushResult::Refused);
    // With a zero wait popFor returns at once; the result is an optional holding a unique_ptr, so
    // both the optional and the pointer are checked before the value is read.
    auto item = q.popFor(0ms);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, 1);
}

// Six waiters block on each blocking read: three pop, one popFor, one drainFor and one drain.
// After stop every one must return within 5 s with no item or false.
TEST(BoundedQueue, StopWakesEveryWaiterAndRefusesWork) {
    BoundedQueue<int> q;
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return q.pop().has_value(); }));
    waiters.push_back(std::async(std::launch::async, [&] { return q.popFor(1h).has_value(); }));
    waiters.push_back(std::async(std::launch::async, [&] {
        std::deque<int> out;
        return q.drainFor(out, 1h);
    }));
    waiters.push_back(std::async(std::launch::async, [&] {
        std::deque<int> out;
        return q.drain(out);
    }));
    // The pause lets the waiters block before stop, so the test checks that stop wakes them and
    // not only that later reads are refused.
    std::this_thread::sleep_for(50ms);
    q.stop();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(w.get());
    }
    // Once stopped, push answers Stopped until restart reopens the queue.
    EXPECT_EQ(q.push(1), PushResult::Stopped);
    q.restart();
    EXPECT_EQ(q.push(1), PushResult::Queued);

    // queueAfterStop: work still lands (bounded) but no consumer gets it until a restart.
    BoundedQueue<int> kept({.capacity = 2, .queueAfterStop = true});
    // With queueAfterStop, pushes after stop are still held up to capacity (the third of 2 is
    // refused), yet pop and popFor give nothing although size is 2; after restart the first item,
    // 1, comes out.
    kept.stop();
    EXPECT_EQ(kept.push(1), PushResult::Queued);
    EXPECT_EQ(kept.push(2), PushResult::Queued);
    EXPECT_EQ(kept.push(3), PushResult::Refused);
    EXPECT_EQ(kept.pop(), std::nullopt);
    EXPECT_EQ(kept.popFor(0ms), std::nullopt);
    EXPECT_EQ(kept.size(), 2u);
    kept.restart();
    EXPECT_EQ(kept.pop(), 1);
}

TEST(BoundedQueue, DrainKeepsEachProducersOrderAndLosesNothing) {
    constexpr int kProducers = 4, kEach = 5000;
    // Capacity covers all 20000 pairs, so no push may be refused and every item must arrive.
    BoundedQueue<std::pair<int, int>> q({.capacity = kProducers * kEach});
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // An ASSERT inside the lambda returns only from that thread's function, which then
            // stops pushing; the consumer's 5 s drainFor wait catches the shortfall.
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(q.push({p, i}), PushResult::Queued);
        });
    // next[p] starts at 0 through the map's default, so the first pair from each producer must
    // carry index 0 and each later one the previous index plus 1.
    std::map<int, int> next;
    int total = 0;
    std::deque<std::pair<int, int>> batch;
    while (total < kProducers * kEach) {
        // While the queue runs, drainFor must return true with a non-empty batch within 5 s; a
        // false or empty batch fails the test.
        ASSERT_TRUE(q.drainFor(batch, 5s));
        ASSERT_FALSE(batch.empty());
        for (auto [p, i] : batch) {
            ASSERT_EQ(next[p], i);
            next[p] = i + 1;
            ++total;
        }
        batch.clear();
    }
    for (auto& t : producers) t.join();
    // After all 20000 items have been counted, a short popFor must find nothing, proving no item
    // came twice.
    EXPECT_EQ(q.popFor(10ms), std::nullopt);
}

namespace {

// Counts calls and flags one in progress; with block set, the first call parks inside until
// release is ready, after signalling entered.
struct Receiver {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::promise<void> entered;
    std::shared_future<void> release;
    bool block = false;
    void onCall() {
        inside = true;
        ++calls;
        if (block) {
            // block is cleared before set_value so a later call does not set the same promise a
            // second time, which would throw.
            block = false;
            entered.set_value();
            release.wait();
        }
        inside = false;
    }
};

}  // namespace

// remove() (SubscriberList) and set() (CallbackSlot) return only after a call running on another thread
// has ended; afterwards no call reaches the old receiver.
TEST(CallbackGuards, RemovalWaitsForTheRunningCallAndNothingFollowsIt) {
    // The same scenario runs for both guard types; each round builds a fresh list, slot and
    // receiver and uses only the one its kind names.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "SubscriberList" : "CallbackSlot");
        platform::SubscriberList<Receiver> list;
        platform::CallbackSlot<Receiver> slot;
        Receiver r;
        std::promise<void> go;
        r.release = go.get_future().share();
        r.block = true;
        auto entered = r.entered.get_future();
        kind == 0 ? (void)list.add(&r) : slot.set(&r);
        auto call = [&] {
            if (kind == 0)
                list.forEach([](Receiver& x) { x.onCall(); });
            else
                slot.call([](Receiver& x) { x.onCall(); });
        };
        std::thread caller(call);
        entered.wait();
        auto removed = std::async(std::launch::async, [&] {
            if (kind == 0)
                list.remove(&r);
            else
                slot.set(nullptr);
        });
        // The caller is parked inside onCall, so the removal must still be pending after 100 ms.
        EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout);
        go.set_value();
        ASSERT_EQ(removed.wait_for(5s), std::future_status::ready);
        // inside is false once removal returns, so the removal ended only after onCall did.
        EXPECT_FALSE(r.inside);
        caller.join();
        const int before = r.calls;
        call();
        // A call after removal reaches no receiver, so the count stays the same.
        EXPECT_EQ(r.calls, before);
    }
}

TEST(CallbackGuards, ReceiverMayRemoveItselfFromInsideItsCall) {
    platform::SubscriberList<int> list;
    int a = 1, b = 2, c = 3;
    list.add(&a);
    list.add(&b);
    list.add(&c);
    // Adding a pointer already listed returns false.
    EXPECT_FALSE(list.add(&b));
    std::vector<int> seen;
    list.forEach([&](int& x) {
        seen.push_back(x);
        if (x == 2) {
            EXPECT_TRUE(list.remove(&x));
        }
    });
    // c is still visited after b removes itself mid-pass; the next pass shows only 1 and 3, and a
    // second remove of b returns false.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    seen.clear();
    list.forEach([&](int& x) { seen.push_back(x); });
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_FALSE(list.remove(&b));
}

TEST(CallGate, CloseWaitsForTheCallInsideAndRefusesLaterOnes) {
    platform::CallGate gate;
    ASSERT_EQ(gate.enter(), platform::CallGate::Entry::Ok);
    // A second enter without a leave reports Reentry instead of blocking; one leave after the Ok
    // entry is enough for close to finish.
    EXPECT_EQ(gate.enter(), platform::CallGate::Entry::Reentry);
    auto closing = std::async(std::launch::async, [&] { gate.close(); });
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    gate.leave();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(gate.enter(), platform::CallGate::Entry::Closed);
}

TEST(LogThrottle, OneLinePerIntervalCountingTheRest) {
    // With a 200 ms interval, the first allow passes and sets held to 0; four allow(held) calls
    // and one count-less call are held back, so after 250 ms the next pass reports held as 5.
    platform::LogThrottle t(std::chrono::milliseconds(200));
    std::uint64_t held = 99;
    EXPECT_TRUE(t.allow(held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.allow(held));
    EXPECT_FALSE(t.allow());  // the count-less form is held back and counted the same way
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(t.allow(held));
    EXPECT_EQ(held, 5u);
}

TEST(Thread, EveryThreadGetsItsOwnCrashStack) {
    stack_t mainStack{};
    // sigaltstack with a null new stack only reads the calling thread's alternate signal stack.
    sigaltstack(nullptr, &mainStack);
    stack_t seen{};
    {
        platform::Thread t([&] { sigaltstack(nullptr, &seen); });
    }
    EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
    EXPECT_NE(seen.ss_sp, nullptr);
    EXPECT_NE(seen.ss_sp, mainStack.ss_sp);
}

namespace {

// An object with two bases: the base addresses differ from the object's, so a registration through
// one type and a cast back to another would reach the wrong bytes.
struct Left {
    virtual ~Left() = default;
    int left = 1;
};
struct Right {
    virtual ~Right() = default;
    int onEvent(const char* what, int n) {
        seen += std::string(what) + ":" + std::to_string(n) + ";";
        return n * 2;
    }
    void onStop() { ++stops; }
    std::string seen;
    int stops = 0;
};
// Left, with its vtable pointer and int, comes first, so the Right subobject sits at a nonzero
// offset inside Both.
struct Both : Left, Right {};

using EventFn = int (*)(const char*, void*, int);  // user value in the middle
using StopFn = void (*)(int, short, void*);        // the member takes none of the other values

}  // namespace

// user must be the Right subobject's address; fn then calls onEvent on it (21 gives 42), and a
// null user returns 0 without a call. trampolineFn ignores the 3 and 1 and uses only the pointer
// userOf gives, and left staying 1 shows Left's bytes were never touched.
TEST(Trampoline, CastsBackToTheMembersOwnClass) {
    Both both;
    auto event = platform::trampoline<&Right::onEvent, EventFn>(&both);
    EXPECT_EQ(event.user, static_cast<void*>(static_cast<Right*>(&both)));
    EXPECT_NE(event.user, static_cast<void*>(&both));
    EXPECT_EQ(event.fn("a", event.user, 21), 42);
    EXPECT_EQ(both.seen, "a:21;");
    EXPECT_EQ(event.fn("b", nullptr, 5), 0);  // no object: nothing called
    EXPECT_EQ(both.seen, "a:21;");

    StopFn stop = platform::trampolineFn<&Right::onStop, StopFn>();
    stop(3, 1, platform::userOf<&Right::onStop>(&both));
    EXPECT_EQ(both.stops, 1);
    EXPECT_EQ(both.left, 1);
}
