/*
 * Reads the system clock and converts times to and from text. localNow takes one clock reading and
 * breaks it into local calendar fields; WallTime::now keeps its seconds, nanoseconds and offset,
 * while the two stamp functions format the fields directly. WallTime counts its seconds in UTC, so
 * formatRFC3339Nano adds the offset to get the displayed time and parseRFC3339 subtracts it again.
 */
#include "internal/timefmt.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarvello::internal {
namespace {

using namespace std::chrono;

// The output pointers may be null. All results come from a single clock reading, so the fraction
// belongs to the same second as the calendar fields.
std::tm localNow(std::int32_t* millis = nullptr, std::int32_t* nanos = nullptr, std::int64_t* secs = nullptr) {
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    // Rounding down, not towards zero, keeps the fraction between 0 and 999,999,999 even for times
    // before 1970.
    const auto whole = floor<seconds>(now);
    std::time_t s = system_clock::to_time_t(whole);
    std::tm tm{};
    localtime_r(&s, &tm);
    auto frac = static_cast<std::int32_t>((now - whole).count());
    if (millis) *millis = frac / 1'000'000;
    if (nanos) *nanos = frac;
    if (secs) *secs = s;
    return tm;
}

}  // namespace

WallTime WallTime::now() {
    WallTime t;
    std::tm tm = localNow(nullptr, &t.nsec, &t.sec);
    t.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    return t;
}

__int128 WallTime::nanosSince(const WallTime& earlier) const {
    // The 128-bit type is needed because the span from the default zero time to 1970 alone is
    // about 6.2e19 ns, beyond 64 bits. From 1.9 s to 2.1 s the result is 1,000,000,000 -
    // 800,000,000 = 200,000,000.
    return (static_cast<__int128>(sec) - earlier.sec) * 1'000'000'000 + (nsec - earlier.nsec);
}

std::string formatRFC3339Nano(const WallTime& t) {
    const sys_seconds local{seconds(t.sec + t.offset)};
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss clock{local - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (t.nsec != 0) {
        // Padding to nine digits first keeps the leading zeros: 42,000,000 ns becomes "042000000",
        // then "042". The stripping loop ends because nsec is not zero here.
        std::string frac = fmt::format("{:09}", t.nsec);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        // The sign is written separately so that offsets under an hour keep it: -1800 gives
        // -00:30.
        int off = t.offset < 0 ? -t.offset : t.offset;
        out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    }
    return out;
}

std::optional<WallTime> parseRFC3339(std::string_view s) {
    // Reads exactly `n` decimal digits at `pos`; false when the text is too short or holds
    // anything else.
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int year, mon, day, hh, mm, ss;
    // The length test must come before the separators are indexed; digits() checks its own bounds.
    if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
        !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hh) || s[13] != ':' ||
        !digits(14, 2, mm) || s[16] != ':' || !digits(17, 2, ss))
        return std::nullopt;
    const year_month_day date{std::chrono::year(year), month(static_cast<unsigned>(mon)), std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects days that do not exist, such as 30 February. Second 60 is refused as well, so
    // leap seconds do not parse.
    if (!date.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    size_t pos = 19;
    WallTime t;
    t.nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond the ninth are read but dropped, and the loop below scales shorter
            // fractions up: ".5" becomes 500,000,000.
            if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (size_t n = pos - start; n < 9; ++n) frac *= 10;
        t.nsec = static_cast<std::int32_t>(frac);
    }
    // The zone is required; a time that ends after its seconds or fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        t.offset = 0;
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        t.offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0.
    t.sec = sys_seconds(sys_days(date)).time_since_epoch().count() + hh * 3600 + mm * 60 + ss - t.offset;
    return t;
}

std::string clockStamp() {
    std::int32_t ms = 0;
    std::tm tm = localNow(&ms);
    return fmt::format("{:%H:%M:%S}.{:03}", tm, ms);
}

std::string dateTimeStamp() {
    return fmt::format("{:%Y/%m/%d %H:%M:%S} ", localNow());
}

}  // namespace tarvello::internal
