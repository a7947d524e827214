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

    static WallTime now();  // local time zone
    // Nanoseconds from `earlier` to this time (may be negative).
    __int128 nanosSince(const WallTime& earlier) const;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the
// offset as +hh:mm / -hh:mm or Z.
std::string formatRFC3339Nano(const WallTime& t);
std::optional<WallTime> parseRFC3339(std::string_view text);

// Local time as %H:%M:%S and milliseconds ("09:05:03.042"), for console records.
std::string clockStamp();
// Local time as "%Y/%m/%d %H:%M:%S " (with the trailing blank), for fatal lines.
std::string dateTimeStamp();

}  // namespace tarvello::internal
