// The handshake line: what the relay takes to the store, and every shape it
// refuses as malformed before anything reaches it.
#include <gtest/gtest.h>

#include "relay/sessions/handshake.hpp"

namespace {

using tarvello::relay::readHandshake;

TEST(Handshake, FieldsOfAWholeLine) {
    // The text after the line feed is not part of the handshake: public_port must still read as 0,
    // not as "0\nleft over".
    auto h = readHandshake("token=t1 subdomain=web-1a2b type=http local_port=3000 public_port=0\nleft over");
    // Ends the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->token, "t1");
    EXPECT_EQ(h->subdomain, "web-1a2b");
    EXPECT_EQ(h->type, "http");
    EXPECT_EQ(h->publicPort, 0);
    auto tcp = readHandshake("token=t subdomain=db type=tcp local_port=5432 public_port=20001\n");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->publicPort, 20001);
}

TEST(Handshake, RefusesWhatIsNotAWholeWellFormedLine) {
    using namespace std::string_literals;
    // Each row breaks an otherwise good line in one way only, so a refusal can be pinned on that
    // fault.
    const struct {
        const char* why;
        // Holds a std::string because the NUL row needs its length: as a C string it would end at
        // "subdomain=s" and be refused for lacking a line feed instead.
        std::string line;
    } cases[] = {
        {"no line feed yet", "token=t subdomain=s type=http local_port=1 public_port=0"},
        {"a field missing", "token=t subdomain=s type=http public_port=0\n"},
        {"public_port not a number", "token=t subdomain=s type=http local_port=1 public_port=80x\n"},
        {"public_port empty", "token=t subdomain=s type=http local_port=1 public_port=\n"},
        {"a NUL in a field", "token=t subdomain=s\0x type=http local_port=1 public_port=0\n"s},
        {"bytes that are not UTF-8", "token=t\xff subdomain=s type=http local_port=1 public_port=0\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(readHandshake(c.line)) << c.why;
}

}  // namespace
