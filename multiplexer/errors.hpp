// Errors of the session protocol, as std::error_code values whose messages
// are the texts users see ("session shutdown", "keepalive timeout", ...).
#pragma once

#include <system_error>

namespace multiplexer {

enum class errc {
    session_shutdown = 1,
    keepalive_timeout,
    connection_write_timeout,
    invalid_protocol_version,
    invalid_msg_type,
    duplicate_stream,
    unexpected_flag,
    recv_window_exceeded,
    remote_goaway,
    streams_exhausted,
    stream_closed,
    connection_reset,
    unexpected_goaway,
    goaway_protocol_error,
    goaway_internal_error,
    eof,  // the peer closed the connection
    control_backlog,  // the peer keeps asking for replies it does not read
};

const std::error_category& category();
std::error_code make_error_code(errc e);

}  // namespace multiplexer

template <>
struct std::is_error_code_enum<multiplexer::errc> : std::true_type {};
