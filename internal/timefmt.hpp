// Wall-clock times in the forms our files and console lines use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello::internal {

// A point in time with the UTC offset it is shown in. The default value is
// the zero time, 0001-01-01T00:00:00Z.
struct WallTime {
    std::int64_t sec = -62135596800;  // seconds since the Unix epoch
    std::int32_t nsec = 0;
    std::int32_t offset = 0;  // seconds east of UTC

    static WallTime Now();  // local time zone
    // Nanoseconds from `earlier` to this time (may be negative).
    __int128 NanosSince(const WallTime& earlier) const;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
// offset as +hh:mm / -hh:mm or Z.
std::string FormatRFC3339Nano(const WallTime& t);
std::optional<WallTime> ParseRFC3339(std::string_view text);

// "15:04:05.000" in local time, for console records.
std::string ClockStamp();
// "2006/01/02 15:04:05 " in local time, for fatal lines.
std::string DateTimeStamp();

}  // namespace tarvello::internal
