/*
 * Turns the session's errc values into std::error_code: make_error_code pairs the number with the
 * single Category object, and message() later maps the number back to its text. Together with the
 * is_error_code_enum specialization in the header, this lets code return or compare an errc
 * directly.
 */
#include "multiplexer/errors.hpp"

#include <string>

namespace multiplexer {
namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "multiplexer"; }
    std::string message(int code) const override {
        // There is no default label, so compilers that warn about unhandled enumerators can point
        // out a new errc without a text. A number outside the enum, such as 0, drops to the return
        // below.
        switch (static_cast<errc>(code)) {
            case errc::session_shutdown: return "session shutdown";
            case errc::keepalive_timeout: return "keepalive timeout";
            case errc::connection_write_timeout: return "connection write timeout";
            case errc::invalid_protocol_version: return "invalid protocol version";
            case errc::invalid_msg_type: return "invalid msg type";
            case errc::duplicate_stream: return "duplicate stream initiated";
            case errc::unexpected_flag: return "unexpected flag";
            case errc::recv_window_exceeded: return "recv window exceeded";
            case errc::remote_goaway: return "remote end is not accepting connections";
            case errc::streams_exhausted: return "streams exhausted";
            case errc::stream_closed: return "stream closed";
            case errc::connection_reset: return "connection reset";
            case errc::unexpected_goaway: return "unexpected go away received";
            case errc::goaway_protocol_error: return "remote end reported a protocol error";
            case errc::goaway_internal_error: return "remote end reported an internal error";
            case errc::eof: return "EOF";
            case errc::control_backlog: return "peer does not read its control replies";
        }
        return "unknown multiplexer error";
    }
};

}  // namespace

const std::error_category& category() {
    // Error codes compare equal only if their categories are the same object, so there must be
    // just this one.
    static const Category instance;
    return instance;
}

std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

}  // namespace multiplexer
