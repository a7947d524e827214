// The exact text forms other programs read: form bodies, JSON strings,
// quoted values, RFC 3339 times.
#include <gtest/gtest.h>

#include "internal/json.hpp"
#include "internal/text.hpp"
#include "internal/timefmt.hpp"

using namespace tarvello::internal;

// An empty value keeps its "name=". A space becomes + and a real plus becomes %2B, so the two stay
// distinct.
TEST(FormEncoding, KeysSortedAndValuesEscaped) {
    EXPECT_EQ(formEncode({{"token", "a b&c=d+e"}, {"name", ""}, {"version", "v0.3.7"}, {"type", "http"}}),
              "name=&token=a+b%26c%3Dd%2Be&type=http&version=v0.3.7");
    // ü is two bytes in UTF-8 and gives two escapes.
    EXPECT_EQ(formEscape("ü-_.~/"), "%C3%BC-_.~%2F");
}

TEST(JsonString, EscapesLikeTheServiceExpects) {
    struct Case { std::string in, out; };
    // Valid non-ASCII text such as é passes through, except the two line separators. A byte that
    // is not valid UTF-8 becomes the escaped replacement character.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
        {"\u2028\u2029", "\"\\u2028\\u2029\""},
        {"é", "\"é\""},
        {"\xff", "\"\\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(JsonReading, FirstValueOnlyAndCaseFallback) {
    auto v = parseFirstValue("{\"Token\":\"x\"} trailing garbage");
    ASSERT_TRUE(v);
    std::string token;
    EXPECT_TRUE(decodeString(*v, "token", token));
    EXPECT_EQ(token, "x");
    EXPECT_FALSE(parseFirstValue(""));
    EXPECT_FALSE(parseFirstValue("nope"));
    // Starts at 5 to show that none of the three reads touches it. Fraction and string are
    // refused; null is accepted and still leaves the old value.
    std::int64_t port = 5;
    EXPECT_FALSE(decodeInt64(*parseWhole("{\"p\":1.5}"), "p", port));
    EXPECT_FALSE(decodeInt64(*parseWhole("{\"p\":\"1\"}"), "p", port));
    EXPECT_TRUE(decodeInt64(*parseWhole("{\"p\":null}"), "p", port));
    EXPECT_EQ(port, 5);
}

TEST(Quote, BackslashEscapes) {
    EXPECT_EQ(quote("my app"), "\"my app\"");
    EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
    EXPECT_EQ(quote("Production "), "\"Production \"");
    EXPECT_EQ(quote("é"), "\"é\"");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t\r\n url \n"), "url");
    // A no-break space and an em space, each several bytes long in UTF-8.
    EXPECT_EQ(trimSpace("\u00a0x\u2003"), "x");
    EXPECT_EQ(trimSpace("   "), "");
}

TEST(RFC3339, FormatAndParse) {
    WallTime t;
    t.sec = 1700000000;
    t.nsec = 120000000;
    t.offset = 0;
    EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
    // Minus 19800 seconds, or five and a half hours: the same instant then reads 16:43:20 instead
    // of 22:13:20. Trailing zeros of the fraction are dropped, and a zero fraction vanishes with
    // its point.
    t.offset = -5 * 3600 - 1800;
    t.nsec = 0;
    EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T16:43:20-05:30");
    auto p = parseRFC3339("2023-11-14T16:43:20.000000001-05:30");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sec, 1700000000);
    EXPECT_EQ(p->nsec, 1);
    EXPECT_EQ(formatRFC3339Nano(WallTime{}), "0001-01-01T00:00:00Z");
    // In turn: nothing, no time, month 13, no zone, plain words, and an offset without its colon.
    for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T16:43:20", "yesterday",
                            "2023-11-14T16:43:20+0530"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}
