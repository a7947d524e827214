#include "relay/edge/request_guard.hpp"

#include "relay/metrics/metrics.hpp"

#include <http_parser.h>

#include <deque>
#include <utility>
#include <vector>

#include "internal/text.hpp"

namespace tarvello::relay {
namespace {

bool isForwardedHeader(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = internal::trimHeaderSpace(line.substr(0, colon));
    return internal::equalsLower(name, "x-forwarded-for") || internal::equalsLower(name, "x-forwarded-proto") ||
           internal::equalsLower(name, "x-forwarded-host");
}

// A request head without the client's own X-Forwarded-* lines (folded
// continuations included), and with the relay's where the empty line
// starts. The parser pauses before the empty line's last byte, so `head`
// ends with its "\r" or with nothing of it.
std::string withForwardedHeaders(std::string_view head, const std::string& client, std::string_view host, const std::string& proto) {
    const std::string_view eol = head.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    out.reserve(head.size() + 128);
    bool first = true, dropping = false;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        end = end == std::string_view::npos ? head.size() : end + 1;
        const std::string_view line = head.substr(pos, end - pos);
        if (internal::trimHeaderSpace(line).empty()) break;  // the empty line
        pos = end;
        const bool continuation = !first && (line.front() == ' ' || line.front() == '\t');
        if (!continuation) dropping = !first && isForwardedHeader(line);
        first = false;
        if (!dropping) out += line;
    }
    out.append("X-Forwarded-For: ").append(client).append(eol);
    out.append("X-Forwarded-Proto: ").append(proto).append(eol);
    out.append("X-Forwarded-Host: ").append(host).append(eol);
    out += head.substr(pos);
    return out;
}

}  // namespace

// The parser stops (pauses) at the two points where the guard must decide
// something: the end of a request's head and the end of a request.
struct RequestGuard::Parser {
    enum class Event { None, HeadersComplete, MessageComplete };

    Parser() {
        http_parser_init(&hp, HTTP_REQUEST);
        hp.data = this;
        http_parser_settings_init(&settings);
        settings.on_message_begin = [](http_parser* p) {
            auto* self = static_cast<Parser*>(p->data);
            self->headers.clear();
            self->url.clear();
            self->lastWasValue = false;
            return 0;
        };
        settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
            static_cast<Parser*>(p->data)->url.append(at, n);
            return 0;
        };
        settings.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
            auto* self = static_cast<Parser*>(p->data);
            if (self->headers.empty() || self->lastWasValue) self->headers.emplace_back();
            self->headers.back().first.append(at, n);
            self->lastWasValue = false;
            return 0;
        };
        settings.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
            auto* self = static_cast<Parser*>(p->data);
            if (self->headers.empty()) return 1;
            self->headers.back().second.append(at, n);
            self->lastWasValue = true;
            return 0;
        };
        settings.on_headers_complete = [](http_parser* p) {
            static_cast<Parser*>(p->data)->event = Event::HeadersComplete;
            http_parser_pause(p, 1);
            return 0;
        };
        settings.on_message_complete = [](http_parser* p) {
            static_cast<Parser*>(p->data)->event = Event::MessageComplete;
            http_parser_pause(p, 1);
            return 0;
        };
    }

    http_parser hp{};
    http_parser_settings settings{};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
    bool lastWasValue = false;
    Event event = Event::None;
};

// The answers, one per request let through, in order. An answer to a HEAD
// has no body whatever its head says; interim answers (1xx but 101) are
// followed by the real one.
struct RequestGuard::Answers {
    Answers() {
        http_parser_init(&hp, HTTP_RESPONSE);
        hp.data = this;
        http_parser_settings_init(&settings);
        settings.on_headers_complete = [](http_parser* p) {
            auto* self = static_cast<Answers*>(p->data);
            const bool interim = p->status_code >= 100 && p->status_code < 200 && p->status_code != 101;
            if (!interim) metrics::answered(p->status_code);
            return !interim && !self->heads.empty() && self->heads.front() ? 1 : 0;  // 1: no body
        };
        settings.on_message_complete = [](http_parser* p) {
            auto* self = static_cast<Answers*>(p->data);
            const bool interim = p->status_code >= 100 && p->status_code < 200 && p->status_code != 101;
            if (interim) return 0;
            if (self->heads.empty()) return 1;  // an answer nothing asked for
            self->heads.pop_front();
            return 0;
        };
    }
    http_parser hp{};
    http_parser_settings settings{};
    std::deque<bool> heads;  // the requests not yet answered: true for a HEAD
    bool lost = false;       // the answers stopped reading as HTTP/1
};

RequestGuard::RequestGuard(std::size_t maxHeadSize, std::optional<std::string> forwardedFor, std::string proto)
    : parser_(std::make_unique<Parser>()),
      answers_(std::make_unique<Answers>()),
      maxHeadSize_(maxHeadSize),
      forwardedFor_(std::move(forwardedFor)),
      proto_(std::move(proto)) {}

void RequestGuard::answerBytes(std::string_view data) {
    Answers& a = *answers_;
    if (a.lost || data.empty()) return;
    const std::size_t n = http_parser_execute(&a.hp, &a.settings, data.data(), data.size());
    if (a.hp.http_errno != HPE_OK || n != data.size() || a.hp.upgrade) a.lost = true;
}

bool RequestGuard::answered() const { return answers_->lost || answers_->heads.empty(); }
RequestGuard::~RequestGuard() = default;

std::string RequestGuard::normalizeHost(std::string_view host) {
    const auto first = host.find_first_not_of(" \t");
    // A host of nothing but blanks becomes empty, which feed rejects. " A.b.:80 " ends up as
    // "a.b".
    host = first == std::string_view::npos ? std::string_view{} : host.substr(first, host.find_last_not_of(" \t") + 1 - first);
    std::string_view h = internal::hostPart(host);
    if (!host.starts_with('[') && h.ends_with('.')) h.remove_suffix(1);  // "name.domain." is the same name
    return internal::asciiLower(h);
}

RequestGuard::Step RequestGuard::feed(std::string_view data) {
    Step out;
    auto reject = [&](int status, const char* reason, const char* detail) {
        rejected_ = true;
        held_.clear();
        out.status = status;
        out.reason = reason;
        out.detail = detail;
        return out;
    };
    if (rejected_) return out;
    if (upgraded_) {
        out.forward.assign(data);
        return out;
    }
    auto& hp = parser_->hp;
    std::size_t pos = 0;
    while (pos < data.size()) {
        parser_->event = Parser::Event::None;
        const std::size_t n = http_parser_execute(&hp, &parser_->settings, data.data() + pos, data.size() - pos);
        const auto err = static_cast<http_errno>(hp.http_errno);
        const std::string_view consumed = data.substr(pos, n);
        pos += n;

        if (err == HPE_PAUSED) {
            http_parser_pause(&hp, 0);
            if (parser_->event == Parser::Event::HeadersComplete) {
                held_.append(consumed);
                // The parser stops for the head before taking its last line
                // feed (it follows as the first byte after): the head is one
                // byte longer than what is held.
                if (held_.size() + 1 > maxHeadSize_) return reject(431, "Request Header Fields Too Large", "Request head too large.");
                int hosts = 0;
                bool length = false, chunked = false;
                std::string_view host;
                for (const auto& [name, value] : parser_->headers) {
                    if (internal::equalsLower(name, "host")) ++hosts, host = value;
                    if (internal::equalsLower(name, "content-length")) length = true;
                    if (internal::equalsLower(name, "transfer-encoding")) chunked = true;
                }
                if (hosts == 0) return reject(400, "Bad Request", "The request has no Host header.");
                if (hosts > 1) return reject(400, "Bad Request", "The request has more than one Host header.");
                if (length && chunked)
                    return reject(400, "Bad Request", "The request has both Content-Length and Transfer-Encoding.");
                std::string normalized = normalizeHost(host);
                if (normalized.empty()) return reject(400, "Bad Request", "The request has an empty Host header.");
                if (!host_) {
                    host_ = normalized;
                    target_ = parser_->url;
                }
                else if (*host_ != normalized)
                    return reject(421, "Misdirected Request", "This connection serves another host; open a new one.");
                if (forwardedFor_) held_ = withForwardedHeaders(held_, *forwardedFor_, internal::trimHeaderSpace(host), proto_);
                answers_->heads.push_back(static_cast<http_method>(hp.method) == HTTP_HEAD);
                out.forward += held_;
                held_.clear();
                inBody_ = true;
            } else if (parser_->event == Parser::Event::MessageComplete) {
                out.forward += consumed;
                inBody_ = false;
                if (hp.upgrade) {
                    // The rest belongs to the upgraded protocol.
                    upgraded_ = true;
                    out.forward += data.substr(pos);
                    return out;
                }
            }
            if (n == 0 && parser_->event == Parser::Event::None) break;
            continue;
        }
        if (err != HPE_OK) {
            if (err == HPE_INVALID_CONTENT_LENGTH || err == HPE_UNEXPECTED_CONTENT_LENGTH)
                return reject(400, "Bad Request", "The request has an invalid Content-Length.");
            if (err == HPE_HEADER_OVERFLOW) return reject(431, "Request Header Fields Too Large", "Request head too large.");
            return reject(400, "Bad Request", "The request is not valid HTTP/1.");
        }
        if (inBody_) {
            out.forward += consumed;
        } else {
            held_.append(consumed);
            if (held_.size() > maxHeadSize_) return reject(431, "Request Header Fields Too Large", "Request head too large.");
        }
        if (n == 0) break;
    }
    return out;
}

}  // namespace tarvello::relay
