// The relay's parsers of outside input: the ClientHello that routes a public
// TLS connection, and the handshake line.
#include <gtest/gtest.h>

#include "relay/edge/parsers.hpp"

using tarvello::relay::HelloScan;
using tarvello::relay::scanClientHello;

namespace {

std::string u16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u24(std::size_t v) { return static_cast<char>(v >> 16) + u16(v & 0xffff); }

// A ClientHello handshake message with these host names in its server_name
// extension (`extensions` copies of it).
std::string helloMessage(const std::vector<std::string>& names, int extensions = 1) {
    std::string list;
    for (const auto& n : names) list += '\0' + u16(n.size()) + n;
    std::string ext;
    for (int i = 0; i < extensions; ++i) ext += u16(0) + u16(list.size() + 2) + u16(list.size()) + list;
    ext += u16(0x002b) + u16(3) + "\x02\x03\x04";  // supported_versions, for company
    std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + u16(2) + "\x13\x01" + "\x01" +
                       std::string(1, '\0') + u16(ext.size()) + ext;
    return "\x01" + u24(body.size()) + body;
}

// The message in TLS records of at most `recordSize` bytes of payload.
std::string records(const std::string& message, std::size_t recordSize) {
    std::string out;
    for (std::size_t i = 0; i < message.size(); i += recordSize) {
        std::string part = message.substr(i, recordSize);
        out += "\x16\x03\x01" + u16(part.size()) + part;
    }
    return out;
}

TEST(ClientHello, ScanCases) {
    const std::string one = records(helloMessage({"app.localhost"}), 16384);
    struct Case {
        const char* name;
        std::string bytes;
        HelloScan::State state;
        std::string serverName;
    } cases[] = {
        {"one record", one, HelloScan::State::Complete, "app.localhost"},
        {"split over records", records(helloMessage({"app.localhost"}), 7), HelloScan::State::Complete, "app.localhost"},
        {"truncated", one.substr(0, 40), HelloScan::State::NeedMore, ""},
        {"only the record header", one.substr(0, 5), HelloScan::State::NeedMore, ""},
        {"no server name", records(helloMessage({}), 16384), HelloScan::State::Complete, ""},
        {"two host names", records(helloMessage({"a.localhost", "b.localhost"}), 16384), HelloScan::State::Invalid, ""},
        {"two server_name extensions", records(helloMessage({"a.localhost"}, 2), 16384), HelloScan::State::Invalid, ""},
        {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", HelloScan::State::Invalid, ""},
        {"one byte of something else", "G", HelloScan::State::Invalid, ""},
        {"not a ClientHello", records("\x02" + u24(4) + "abcd", 100), HelloScan::State::Invalid, ""},
        {"larger than the bound", records(helloMessage({std::string(3000, 'x')}), 1000), HelloScan::State::Invalid, ""},
        {"empty record", std::string("\x16\x03\x01\x00\x00", 5), HelloScan::State::Invalid, ""},
    };
    for (const auto& c : cases) {
        auto scan = scanClientHello(c.bytes, 2048);
        EXPECT_EQ(scan.state, c.state) << c.name;
        EXPECT_EQ(scan.serverName, c.serverName) << c.name;
    }
    EXPECT_EQ(tarvello::relay::parseSNI(one), "app.localhost");
}

TEST(HandshakeLine, Fields) {
    auto f = tarvello::relay::parseHandshakeLine("token=t subdomain=web-1234 type=http local_port=3000 public_port=0");
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(f["subdomain"], "web-1234");
    EXPECT_EQ(tarvello::relay::parseHandshakeLine("a=b=c  x")["a"], "b=c");
    EXPECT_TRUE(tarvello::relay::parseHandshakeLine("").empty());
}

}  // namespace
