#include "internal/timefmt.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace tarvello::internal {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::tm localNow(std::int32_t* millis = nullptr, std::int32_t* nanos = nullptr, std::int64_t* secs = nullptr) {
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::time_t s = static_cast<std::time_t>(floorDiv(ns, 1'000'000'000));
    std::tm tm{};
    localtime_r(&s, &tm);
    auto frac = static_cast<std::int32_t>(ns - static_cast<std::int64_t>(s) * 1'000'000'000);
    if (millis) *millis = frac / 1'000'000;
    if (nanos) *nanos = frac;
    if (secs) *secs = s;
    return tm;
}

}  // namespace

WallTime WallTime::Now() {
    WallTime t;
    std::tm tm = localNow(nullptr, &t.nsec, &t.sec);
    t.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    return t;
}

__int128 WallTime::NanosSince(const WallTime& earlier) const {
    return (static_cast<__int128>(sec) - earlier.sec) * 1'000'000'000 + (nsec - earlier.nsec);
}

std::string FormatRFC3339Nano(const WallTime& t) {
    std::int64_t local = t.sec + t.offset;
    std::int64_t days = floorDiv(local, 86400);
    std::int64_t rem = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    if (t.nsec != 0) {
        std::string frac = fmt::format("{:09}", t.nsec);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        int off = t.offset < 0 ? -t.offset : t.offset;
        out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    }
    return out;
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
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
    if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
        !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hh) || s[13] != ':' ||
        !digits(14, 2, mm) || s[16] != ':' || !digits(17, 2, ss))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon < 1 || mon > 12 || day < 1 || day > monthDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 ||
        mm > 59 || ss > 59)
        return std::nullopt;
    size_t pos = 19;
    WallTime t;
    t.nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (size_t n = pos - start; n < 9; ++n) frac *= 10;
        t.nsec = static_cast<std::int32_t>(frac);
    }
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
    t.sec = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 +
            ss - t.offset;
    return t;
}

std::string ClockStamp() {
    std::int32_t ms = 0;
    std::tm tm = localNow(&ms);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string DateTimeStamp() {
    std::tm tm = localNow();
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace tarvello::internal
