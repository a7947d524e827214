// The routing registry without a process: which tunnel a name reaches, the
// one-handshake-at-a-time slots, stream places counted against the session
// that took them, and retiring only the session asked for.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "relay/tunnels/registry.hpp"

namespace {

using tarvello::relay::Assignment;
using tarvello::relay::Tunnel;
using tarvello::relay::TunnelType;
using tarvello::relay::TunnelRegistry;

Tunnel tunnel(asio::io_context& loop, std::uint64_t id, TunnelType type) {
    Tunnel t;
    t.id = id;
    t.loop = loop.get_executor();
    t.assignment.type = type;
    t.holder = "node:run:" + std::to_string(id);
    return t;
}

TEST(TunnelRegistry, EachNameReachesItsTunnelOnlyForItsType) {
    asio::io_context loop;
    TunnelRegistry registry;
    registry.add("web", tunnel(loop, 1, TunnelType::http));
    registry.add("db", tunnel(loop, 2, TunnelType::tcp));
    const struct {
        const char* name;
        std::optional<TunnelType> type;  // nothing: any
        bool found;
    } cases[] = {
        {"web", {}, true},  {"web", TunnelType::http, true},  {"web", TunnelType::tls, false}, {"db", TunnelType::tcp, true},
        {"db", TunnelType::http, false}, {"db", {}, true}, {"none", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry.loopOf(c.name, c.type).has_value(), c.found)
            << c.name << " as " << (c.type ? nameOf(*c.type) : "any");
}

TEST(TunnelRegistry, OneHandshakePerSlotUntilItEnds) {
    TunnelRegistry registry;
    auto first = registry.beginHandshake("web\ndigest-a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(registry.beginHandshake("web\ndigest-a")) << "the same name and token wait their turn";
    EXPECT_TRUE(registry.beginHandshake("web\ndigest-b")) << "another token never waits for this one";
    first->release();
    first->release();
    auto again = registry.beginHandshake("web\ndigest-a");
    EXPECT_TRUE(again) << "a released slot is free";
    {
        auto moved = std::move(*again);
        again.reset();
        EXPECT_FALSE(registry.beginHandshake("web\ndigest-a")) << "a moved slot is still held";
    }
    EXPECT_TRUE(registry.beginHandshake("web\ndigest-a")) << "and given back once, when the holder goes";
}

TEST(TunnelRegistry, StreamPlacesAreCountedAgainstTheSessionThatTookThem) {
    asio::io_context loop;
    TunnelRegistry registry;
    registry.add("web", tunnel(loop, 1, TunnelType::http));
    auto a = registry.takeStreamPlace("web", 2);
    auto b = registry.takeStreamPlace("web", 2);
    ASSERT_TRUE(a.slot && b.slot);
    EXPECT_TRUE(a.http);
    auto full = registry.takeStreamPlace("web", 2);
    EXPECT_TRUE(full.found && full.full && !full.slot);
    a.slot.reset();
    auto c = registry.takeStreamPlace("web", 2);
    EXPECT_TRUE(c.slot) << "a place given back is free again";

    // A newer session of the name starts with its own count: the older
    // session's places going later do not free places of the newer one.
    ASSERT_TRUE(registry.retire("web", 1));
    registry.add("web", tunnel(loop, 2, TunnelType::http));
    auto d = registry.takeStreamPlace("web", 2);
    auto e = registry.takeStreamPlace("web", 2);
    ASSERT_TRUE(d.slot && e.slot);
    b.slot.reset();
    c.slot.reset();
    EXPECT_TRUE(registry.takeStreamPlace("web", 2).full);
    EXPECT_FALSE(registry.takeStreamPlace("none", 2).found);
}

TEST(TunnelRegistry, RetiresOnlyTheSessionAskedFor) {
    asio::io_context loop;
    TunnelRegistry registry;
    registry.add("web", tunnel(loop, 1, TunnelType::http));
    EXPECT_TRUE(registry.holds("node:run:1"));
    EXPECT_FALSE(registry.retire("web", 7)) << "a session that no longer serves the name retires nothing";
    EXPECT_TRUE(registry.loopOf("web"));
    auto retired = registry.retire("web", 1);
    ASSERT_TRUE(retired);
    EXPECT_EQ(retired->holder, "node:run:1") << "its lease goes back to the caller to release";
    EXPECT_FALSE(registry.holds("node:run:1"));
    EXPECT_FALSE(registry.loopOf("web"));
    EXPECT_FALSE(registry.retire("web", 1)) << "retired once";
    EXPECT_NE(registry.nextId(), registry.nextId());
}

}  // namespace
