/*
 * Follows the HTTP/1 traffic of a connection in both directions while passing it on, so that heads
 * can be rewritten, checked and recorded. The visitor's bytes enter by fromPublic, which holds a
 * head back until it is whole, and the service's answers enter by fromLocal. The two are tied by
 * the waiting_ queue: requestHead adds at the back and responseComplete takes from the front, so
 * answers are matched to requests by order alone. A direction that fails to parse or changes
 * protocol turns to pass-through for good. After a refusal, nothing further is taken from the
 * visitor.
 */
#include "pkg/traffic/http_stream.hpp"

#include <http_parser.h>

#include "internal/text.hpp"

namespace tarvello::traffic {
namespace {

std::string_view lineName(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return internal::trimSpace(line.substr(0, colon));
}

}  // namespace

// Puts `host` in place of the first Host header and drops further ones, along with their folded
// lines.
std::string rewriteHost(std::string_view head, std::string_view host) {
    const std::string_view eol = head.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    // The 8 is the length of "Host: " and a CRLF.
    out.reserve(head.size() + host.size() + 8);
    bool first = true, replaced = false, inHost = false;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        if (end == std::string_view::npos) break;  // the empty line's start
        const std::string_view line = head.substr(pos, end + 1 - pos);
        pos = end + 1;
        if (first) {
            first = false;
            out += line;
            continue;
        }
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        // A folded line leaves inHost as it was, so the continuation of a replaced Host line goes
        // with it.
        if (!continuation) inHost = internal::asciiLower(lineName(line)) == "host";
        if (!inHost) {
            out += line;
            continue;
        }
        if (!continuation && !replaced) {
            out.append("Host: ").append(host).append(eol);
            replaced = true;
        }
    }
    if (!replaced) {
        // No Host (HTTP/1.0): one goes right after the request line.
        const auto lineEnd = out.find('\n');
        const std::string line = "Host: " + std::string(host) + std::string(eol);
        if (lineEnd == std::string::npos) out += line;
        else out.insert(lineEnd + 1, line);
    }
    out += head.substr(pos);
    return out;
}

// One direction's parser. It pauses at the end of every head and of every
// message, so that each run of bytes it consumes is head, or body, alone.
struct StreamTap::Side {
    // Both events pause the parser, so a step reports one of them at most; None means that the
    // data ran out or that parsing failed.
    enum class Event { None, HeadersComplete, MessageComplete };

    // The headers are not taken apart here: the record keeps each head as
    // it came.
    Side(http_parser_type type, StreamTap* tap) : tap(tap), answers(type == HTTP_RESPONSE) {
        http_parser_init(&hp, type);
        hp.data = this;
        http_parser_settings_init(&settings);
        settings.on_message_begin = [](http_parser* p) {
            auto* s = self(p);
            // The tap moves url and reason out once a head is done, and the parser may deliver
            // them in several pieces, so they start empty here and are appended to.
            s->url.clear();
            s->reason.clear();
            return 0;
        };
        settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
            self(p)->url.append(at, n);
            return 0;
        };
        settings.on_status = [](http_parser* p, const char* at, std::size_t n) {
            self(p)->reason.append(at, n);
            return 0;
        };
        settings.on_headers_complete = [](http_parser* p) {
            auto* s = self(p);
            s->event = Event::HeadersComplete;
            // The parser stops before the "\n" that ends the empty line, so with CRLF line ends
            // the head consumed ends in "\r". The next step consumes that "\n" first.
            http_parser_pause(p, 1);
            // An answer to HEAD has a head only.
            return s->answers && s->tap->answersHead() ? 1 : 0;
        };
        settings.on_body = [](http_parser* p, const char* at, std::size_t n) {
            auto* s = self(p);
            // The recorder gets the body without chunk framing; the bytes passed on are the
            // consumed run, which keeps it.
            s->tap->bodyArrived(s->answers, std::string_view(at, n));
            return 0;
        };
        settings.on_message_complete = [](http_parser* p) {
            self(p)->event = Event::MessageComplete;
            http_parser_pause(p, 1);
            return 0;
        };
    }
    static Side* self(http_parser* p) { return static_cast<Side*>(p->data); }

    // Parses from `data`; returns what it consumed and the event it paused at.
    std::pair<std::size_t, Event> step(std::string_view data, bool& failed) {
        event = Event::None;
        const std::size_t n = http_parser_execute(&hp, &settings, data.data(), data.size());
        const auto err = static_cast<http_errno>(hp.http_errno);
        // Lifting the pause lets the next step go on from the same place. Other errors stay in the
        // parser, so fromPublic and fromLocal stop using it after a failure.
        if (err == HPE_PAUSED) http_parser_pause(&hp, 0);
        else if (err != HPE_OK) failed = true;
        return {n, event};
    }

    http_parser hp{};
    http_parser_settings settings{};
    StreamTap* tap;
    bool answers;  // this side reads the local service's answers
    std::string url, reason;
    Event event = Event::None;
};

StreamTap::StreamTap(TapOptions options) : options_(std::move(options)) {
    requests_ = std::make_unique<Side>(HTTP_REQUEST, this);
    responses_ = std::make_unique<Side>(HTTP_RESPONSE, this);
    // Without a recorder or rules nobody looks at the answers.
    responsesPassThrough_ = !options_.recorder && !options_.rules;
}

StreamTap::~StreamTap() {
    if (!options_.recorder) return;
    // Whatever is still in the queue did not get a complete answer.
    for (auto& w : waiting_)
        if (w.exchange) options_.recorder->update(w.exchange, [](Exchange& x) {
            if (x.state == Exchange::State::Pending) x.state = Exchange::State::Aborted;
            x.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - x.started);
        });
}

void StreamTap::fromPublic(std::string_view in, std::string& out) {
    if (refused_) return;
    std::size_t pos = 0;
    while (pos < in.size() && !requestsPassThrough_) {
        bool failed = false;
        auto [n, event] = requests_->step(in.substr(pos), failed);
        const std::string_view consumed = in.substr(pos, n);
        pos += n;
        if (failed) {
            // Not HTTP/1 (or not any more): everything from here as it came.
            if (inHead_) out += held_;
            held_.clear();
            out += consumed;
            requestsPassThrough_ = responsesPassThrough_ = true;
            break;
        }
        if (event == Side::Event::HeadersComplete) {
            // A head that came in one piece goes out from where it lies.
            std::string_view head = consumed;
            // A head split over several calls is joined in held_, the part that completes it
            // included, before it is rewritten.
            if (!held_.empty()) {
                held_ += consumed;
                head = held_;
            }
            const auto& hp = requests_->hp;
            const auto method = static_cast<http_method>(hp.method);
            if (method == HTTP_CONNECT) {
                // A tunnel inside the tunnel: not ours to read. (HTTP/2
                // spoken without asking fails to parse at its first line.)
                out += head;
                held_.clear();
                requestsPassThrough_ = responsesPassThrough_ = true;
                break;
            }
            // From here on bytes go straight to `out`. The "\n" of the empty line is still unread
            // and follows the rewritten head with the next step.
            inHead_ = false;
            // The record shows the head the local service got.
            std::string sent = options_.hostHeader ? rewriteHost(head, *options_.hostHeader) : std::string(head);
            held_.clear();
            if (options_.rules)
                if (auto refusal = options_.rules->check(sent)) {
                    refuse(std::move(*refusal), sent);
                    return;
                }
            out += sent;
            // `sent` has been copied to `out` before it is moved here. A refused request does not
            // get this far, so it takes no place in waiting_.
            requestHead(options_.recorder ? std::move(sent) : std::string());
            continue;
        }
        if (event == Side::Event::MessageComplete) {
            out += consumed;
            inHead_ = true;
            // Body data reaches current_ from inside step(), so it can be let go once the step
            // that ends the message is over.
            current_.reset();
            if (requests_->hp.upgrade) {
                requestsPassThrough_ = true;
                break;
            }
            continue;
        }
        if (inHead_) {
            held_ += consumed;
            if (held_.size() > options_.maxHeadSize) {
                out += held_;
                held_.clear();
                requestsPassThrough_ = responsesPassThrough_ = true;
                break;
            }
        } else {
            out += consumed;
        }
        // Tested after the events, because a head can be complete with nothing consumed: when one
        // call ends in "\r\n\r" and the next begins with "\n", the step returns 0 and
        // HeadersComplete.
        if (n == 0) break;
    }
    if (requestsPassThrough_) out += in.substr(pos);
}

void StreamTap::publicEnded(std::string& out) {
    if (refused_) return;
    out += held_;
    held_.clear();
}

void StreamTap::requestHead(std::string head) {
    // With rules but no recorder the requests are counted (a refusal waits
    // for their answers), not recorded.
    if (!options_.recorder && !options_.rules) return;
    const auto& hp = requests_->hp;
    const auto method = static_cast<http_method>(hp.method);
    current_ = options_.recorder
                   ? options_.recorder->begin(http_method_str(method), std::move(requests_->url), hp.http_minor, std::move(head),
                                              options_.origin)
                   : nullptr;
    // The HEAD mark must be in the queue before the answer's head is parsed: answersHead reads it
    // to tell the parser that no body follows.
    waiting_.push_back({current_, method == HTTP_HEAD});
}

void StreamTap::refuse(AccessRules::Refusal refusal, const std::string& head) {
    refused_ = true;
    // Only the answer is moved out; status and reason are still read below.
    refusal_ = std::move(refusal.answer);
    if (!options_.recorder) return;
    // Shown with the answer the visitor got; the local service saw nothing of it.
    const auto& hp = requests_->hp;
    auto exchange = options_.recorder->begin(http_method_str(static_cast<http_method>(hp.method)), std::move(requests_->url),
                                             hp.http_minor, head, options_.origin);
    const auto split = refusal_.find("\r\n\r\n");
    options_.recorder->update(exchange, [&](Exchange& e) {
        e.status = refusal.status;
        e.reason = refusal.reason;
        // The + 2 keeps the last header line's CRLF and leaves out the empty line; the body starts
        // at + 4. With split at 150, the head is bytes 0 to 151 and the body starts at 154.
        e.responseHead = refusal_.substr(0, split + 2);
        e.state = Exchange::State::Complete;
        e.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - e.started);
    });
    options_.recorder->appendBody(exchange, true, std::string_view(refusal_).substr(split + 4));
}

std::optional<std::string> StreamTap::takeRefusal() {
    // Requests sent before the refused one are answered first: with two still in waiting_, the
    // refusal is held until both are done. It is handed out once.
    if (!refused_ || refusalTaken_ || !waiting_.empty()) return std::nullopt;
    refusalTaken_ = true;
    return refusal_;
}

// The front entry is the request being answered now. Interim answers do not remove it, so a HEAD
// request is still known as one after a 100.
bool StreamTap::answersHead() const { return !waiting_.empty() && waiting_.front().head; }

// Runs inside step(), before the caller resets current_ or takes the front entry off, so the data
// goes to the exchange it belongs to.
void StreamTap::bodyArrived(bool answer, std::string_view data) {
    if (!options_.recorder) return;
    if (!answer && current_) options_.recorder->appendBody(current_, false, data);
    if (answer && !waiting_.empty() && waiting_.front().exchange) options_.recorder->appendBody(waiting_.front().exchange, true, data);
}

// With `out`, parsed answers are written there with their heads edited, and options_.rules must be
// set. A null `out` means that the bytes are read for the record alone.
void StreamTap::fromLocal(std::string_view in, std::string* out) {
    std::size_t pos = 0;
    while (pos < in.size() && !responsesPassThrough_) {
        bool failed = false;
        auto [n, event] = responses_->step(in.substr(pos), failed);
        const std::string_view consumed = in.substr(pos, n);
        pos += n;
        if (failed) {
            // Not HTTP/1 answers (any more): the rest goes back as it came.
            responsesPassThrough_ = true;
            if (out && answerInHead_) *out += answerHeadBytes_;
            answerHeadBytes_.clear();
            break;
        }
        // The head is kept back until it is whole, as editAnswer needs its lines complete; body
        // bytes go on at once.
        if (answerInHead_) answerHeadBytes_ += consumed;
        else if (out) *out += consumed;
        const int status = responses_->hp.status_code;
        if (event == Side::Event::HeadersComplete) {
            answerInHead_ = false;
            std::string head = std::move(answerHeadBytes_);
            answerHeadBytes_.clear();
            if (out) {
                options_.rules->editAnswer(head);
                *out += head;
            }
            // The head is recorded after the edit, so the record shows what was written to `out`.
            responseHead(status, std::move(responses_->reason), std::move(head));
        } else if (event == Side::Event::MessageComplete) {
            answerInHead_ = true;
            responseComplete(status);
        } else if (n == 0) {
            // Without an event or progress the loop would not end. Events are looked at first
            // because they can come with nothing consumed.
            break;
        }
    }
    if (out && pos < in.size()) *out += in.substr(pos);
    // The rest of this answer comes later: its head is shown meanwhile.
    flushAnswerHead();
}

void StreamTap::localEnded(std::string* out) {
    if (responsesPassThrough_) return;
    // An answer without a length ends with the connection.
    bool failed = false;
    // http_parser takes empty input as the end of the stream, and so completes a body that runs
    // until the connection closes.
    auto [n, event] = responses_->step({}, failed);
    if (event == Side::Event::MessageComplete) responseComplete(responses_->hp.status_code);
    // A head cut short goes back as it came.
    if (out && answerInHead_) *out += answerHeadBytes_;
    flushAnswerHead();
}

void StreamTap::localUnreachable() {
    if (!options_.recorder) return;
    for (const auto& w : waiting_)
        if (w.exchange) options_.recorder->update(w.exchange, [](Exchange& e) {
            // The 502 goes into the record; this method sends nothing itself.
            e.status = 502;
            e.reason = "Bad Gateway";
            e.state = Exchange::State::Complete;
            e.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - e.started);
        });
    // Left in the queue, these exchanges would have their duration set again by the destructor.
    waiting_.clear();
}

void StreamTap::responseHead(int status, std::string reason, std::string head) {
    // A 101 is the final answer to its request, so its head is kept, while that of a 100 or 103 is
    // dropped.
    if (waiting_.empty() || (status >= 100 && status < 200 && status != 101)) return;  // interim answers are not shown
    // Kept here rather than recorded at once: if the answer ends in the same chunk,
    // responseComplete records head and end in one update.
    answerHead_ = AnswerHead{status, std::move(reason), std::move(head)};
}

void StreamTap::flushAnswerHead() {
    if (!answerHead_ || waiting_.empty()) return;
    // No exchange means that this request is not recorded. Dropping the head keeps it from being
    // attached to a later one.
    if (!waiting_.front().exchange) {
        answerHead_.reset();
        return;
    }
    options_.recorder->update(waiting_.front().exchange, [&](Exchange& e) { takeAnswerHead(e); });
}

// Called from flushAnswerHead and responseComplete. Whichever comes first uses the head up, and
// the other then leaves the exchange's head as it is.
void StreamTap::takeAnswerHead(Exchange& e) {
    if (!answerHead_) return;
    e.status = answerHead_->status;
    e.reason = std::move(answerHead_->reason);
    e.responseHead = std::move(answerHead_->head);
    answerHead_.reset();
}

void StreamTap::responseComplete(int status) {
    // An interim answer leaves its request waiting for the final one: a 100 and then a 200 take
    // one entry off the queue, not two.
    if (status >= 100 && status < 200 && status != 101) return;
    if (!waiting_.empty()) {
        if (waiting_.front().exchange) options_.recorder->update(waiting_.front().exchange, [&](Exchange& e) {
            takeAnswerHead(e);
            e.state = Exchange::State::Complete;
            e.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - e.started);
        });
        waiting_.pop_front();
    }
    // After a 101 the bytes belong to another protocol. fromLocal's loop stops on this flag, so
    // the rest of the chunk is not parsed.
    if (responses_->hp.upgrade) responsesPassThrough_ = true;
}

}  // namespace tarvello::traffic
