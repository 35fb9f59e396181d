/*
 * Checks BlockingMsgQueue, a queue that hands owned JsonObject messages between threads. push
 * returns 0 when a message is taken, -1 for null and -2 when a bounded queue is full, and
 * dropped() counts each refusal. pop blocks until a message or stop arrives, and popFor gives up
 * after its timeout. Once stop is called, every pop and popFor returns null even with messages
 * queued, and clear deletes what is left. Messages are told apart by a "msgId" head string, or by
 * "p" and "i" head ints for the producer tests.
 */
#include "core/messages/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zvmg::BlockingMsgQueue;
using zvmg::JsonObject;

std::unique_ptr<JsonObject> message(const std::string& id) {
    auto m = std::make_unique<JsonObject>();
    m->setHeadString("msgId", id);
    return m;
}

TEST(BlockingMsgQueueTest, PopBlocksUntilPushAndKeepsOrder) {
    BlockingMsgQueue q;
    // The consumer runs on its own thread; a timed-out wait_for shows it is still blocked inside
    // pop.
    auto first = std::async(std::launch::async, [&] { return q.pop(); });
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    // A null push changes nothing: the consumer keeps waiting.
    EXPECT_EQ(q.push(nullptr), -1);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(q.push(message("1")), 0);
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(first.get()->getHeadString("msgId"), "1");

    for (int i = 2; i <= 5; ++i) ASSERT_EQ(q.push(message(std::to_string(i))), 0);
    EXPECT_EQ(q.size(), 4u);
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(q.pop()->getHeadString("msgId"), std::to_string(i));
    EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingMsgQueueTest, StopWakesAWaitingPopAndLaterPopsReturnNull) {
    BlockingMsgQueue q;
    auto waiting = std::async(std::launch::async, [&] { return q.pop(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    q.stop();
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);

    // After stop: null at once, also with messages queued; clear deletes them.
    ASSERT_EQ(q.push(message("a")), 0);
    ASSERT_EQ(q.push(message("b")), 0);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.popFor(1h), nullptr);
    EXPECT_EQ(q.size(), 2u);
    q.clear();
    EXPECT_EQ(q.size(), 0u);
}

// The stop must not be lost when it lands just before the consumer starts waiting.
TEST(BlockingMsgQueueTest, StopRacingAConsumerEnteringPopIsNeverLost) {
    // Two hundred rounds, with every odd round yielding first, so stop lands sometimes before and
    // sometimes after the consumer enters pop.
    for (int round = 0; round < 200; ++round) {
        BlockingMsgQueue q;
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::thread consumer([&] {
            // The consumer spins until released, so it starts as close to the stop call as
            // possible.
            while (!go.load()) {
            }
            while (q.pop()) {
            }
            done = true;
        });
        go = true;
        if (round % 2) std::this_thread::yield();
        q.stop();
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(done.load()) << "consumer still blocked in round " << round;
        consumer.join();
    }
}

TEST(BlockingMsgQueueTest, ProducersKeepTheirOrderAndAFullQueueRefuses) {
    // With a capacity of 8, the ninth push is refused and counted, and message "0" is still the
    // first to come out.
    BlockingMsgQueue q(8);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(q.push(message(std::to_string(i))), 0);
    EXPECT_EQ(q.push(message("over")), -2);
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.pop()->getHeadString("msgId"), "0");  // the oldest stays first
    q.clear();

    BlockingMsgQueue big;
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                auto m = std::make_unique<JsonObject>();
                m->setHeadInt("p", p);
                m->setHeadInt("i", i);
                // m was handed to push with std::move, so each retry after a -2 builds the same
                // message again instead of reusing m.
                while (big.push(std::move(m)) == -2) {
                    std::this_thread::yield();
                    m = std::make_unique<JsonObject>();
                    m->setHeadInt("p", p);
                    m->setHeadInt("i", i);
                }
            }
        });
    }
    // next[p] is the i expected next from producer p. Producers may interleave freely, but each
    // one's messages must come out in the order pushed, across all 2000 pops.
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto m = big.pop();
        ASSERT_NE(m, nullptr);
        int p = m->getHeadInt("p");
        ASSERT_EQ(m->getHeadInt("i"), next[p]) << "producer " << p;
        ++next[p];
    }
    for (auto& t : producers) t.join();
    big.stop();
}

TEST(BlockingMsgQueueTest, PopForGivesUpAfterItsTimeout) {
    BlockingMsgQueue q;
    auto start = std::chrono::steady_clock::now();
    // On an empty queue popFor returns null, and no sooner than its 30 ms timeout.
    EXPECT_EQ(q.popFor(30ms), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    q.push(message("x"));
    EXPECT_EQ(q.popFor(1s)->getHeadString("msgId"), "x");
}

}  // namespace
