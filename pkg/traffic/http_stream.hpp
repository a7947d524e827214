// One forwarded stream of an http tunnel, read as HTTP/1: each request's Host
// may be rewritten for the local service, and requests and answers are shown
// to the recorder. Anything that is not HTTP/1 (a WebSocket after its
// upgrade, HTTP/2, a head that does not parse) passes through untouched and
// is not recorded.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/traffic/access_rules.hpp"
#include "pkg/traffic/recorder.hpp"

namespace tarvello::traffic {

struct TapOptions {
    std::optional<std::string> hostHeader;  // every request's Host becomes this
    std::shared_ptr<Recorder> recorder;     // may be null
    std::shared_ptr<const AccessRules> rules;  // may be null
    std::shared_ptr<const Origin> origin{};  // the tunnel's name in a recorder shared by several; may be null
    std::size_t maxHeadSize = 64 * 1024;    // a longer head is passed through unread
    bool active() const { return hostHeader || recorder || rules; }
};

class StreamTap {
public:
    explicit StreamTap(TapOptions options);
    ~StreamTap();
    StreamTap(const StreamTap&) = delete;
    StreamTap& operator=(const StreamTap&) = delete;

    // Bytes from the public client; what the local service gets is appended
    // to `out` (a request's head leaves once it is whole). A request the
    // rules refuse leaves nothing, and nothing after it does either.
    void fromPublic(std::string_view in, std::string& out);
    // The public side ended: an unfinished head goes out as it came.
    void publicEnded(std::string& out);
    // Bytes from the local service. They go back unchanged, unless the
    // rules edit answers (editsAnswers()): then what goes back is appended
    // to `out` (an answer's head once it is whole).
    void fromLocal(std::string_view in, std::string* out = nullptr);
    bool editsAnswers() const { return options_.rules && options_.rules->editsAnswers(); }
    // The local side ended (an answer that runs to the close ends here).
    void localEnded(std::string* out = nullptr);
    // The answer to a refused request, once the answers to the requests
    // before it have gone back (once only); the connection ends after it.
    std::optional<std::string> takeRefusal();
    // Nothing listens on the local port: every request read so far is shown
    // with the answer the relay gives its visitor then (502).
    void localUnreachable();
    // A request's head has been read and awaits its answer.
    bool awaitingAnswer() const { return !waiting_.empty(); }
    std::size_t maxHeadSize() const { return options_.maxHeadSize; }

    struct Side;

private:
    TapOptions options_;
    std::unique_ptr<Side> requests_, responses_;
    // Requests whose answers have not ended, oldest first. Whether one was a
    // HEAD is kept here: the answer's parser asks at every answer, and the
    // exchange itself has usually left the cache by then.
    struct Waiting {
        std::shared_ptr<Exchange> exchange;
        bool head = false;
    };
    std::deque<Waiting> waiting_;
    // An answer's head, held until its end arrives in the same read: most
    // answers come whole, and one update then records both.
    struct AnswerHead {
        int status = 0;
        std::string reason;
        std::string head;
    };
    std::optional<AnswerHead> answerHead_;
    std::string answerHeadBytes_;  // the head of the answer being read, so far
    bool answerInHead_ = true;
    std::shared_ptr<Exchange> current_;  // the request whose body is arriving
    std::string held_;  // an unfinished request head
    bool inHead_ = true;
    bool requestsPassThrough_ = false, responsesPassThrough_ = false;
    bool refused_ = false, refusalTaken_ = false;
    std::string refusal_;

    friend struct Side;
    void requestHead(std::string head);
    void refuse(AccessRules::Refusal refusal, const std::string& head);
    bool answersHead() const;  // the answer being read is to a HEAD
    void bodyArrived(bool answer, std::string_view data);
    void responseHead(int status, std::string reason, std::string head);
    void responseComplete(int status);
    void flushAnswerHead();
    void takeAnswerHead(Exchange& e);  // under the recorder's lock
};

// The head with its Host replaced by (or, when it has none, given) `host`;
// every other byte as it was. `head` ends where the parser stopped: before
// the empty line's last byte.
std::string rewriteHost(std::string_view head, std::string_view host);

}  // namespace tarvello::traffic
