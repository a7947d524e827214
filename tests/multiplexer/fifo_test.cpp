// The session's queues: whatever mix of pushes, pops, removals and clears,
// they give back what a std::deque would, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "multiplexer/fifo.hpp"

namespace {

TEST(Fifo, KeepsTheOrderOfADeque) {
    // Bursts of pushes and pops of different lengths, so that the queue
    // empties, stays long, and closes its gap both ways.
    std::mt19937 random(7);
    multiplexer::Fifo<std::shared_ptr<int>> fifo;
    std::deque<int> want;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(random() % 100);
        if (op < 50) {
            fifo.push_back(std::make_shared<int>(next));
            want.push_back(next++);
        } else if (op < 92) {
            if (want.empty()) continue;
            ASSERT_EQ(*fifo.front(), want.front()) << "step " << step;
            fifo.pop_front();
            want.pop_front();
        } else if (op < 98) {
            if (want.empty()) continue;
            const auto at = static_cast<std::ptrdiff_t>(random() % want.size());
            fifo.erase(fifo.begin() + at);
            want.erase(want.begin() + at);
        } else {
            fifo.clear();
            want.clear();
        }
        ASSERT_EQ(fifo.size(), want.size()) << "step " << step;
        ASSERT_EQ(fifo.empty(), want.empty());
        std::vector<int> held;
        for (const auto& p : fifo) held.push_back(*p);
        ASSERT_TRUE(std::equal(held.begin(), held.end(), want.begin(), want.end())) << "step " << step;
    }
}

// What was popped is let go at once, not when the slot is next used.
TEST(Fifo, LetsPoppedItemsGo) {
    multiplexer::Fifo<std::shared_ptr<int>> fifo;
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> watch = first;
    fifo.push_back(std::move(first));
    fifo.push_back(std::make_shared<int>(2));
    fifo.pop_front();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(*fifo.front(), 2);
}

}  // namespace
