#include "internal/http.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "internal/text.hpp"

namespace tarvello::internal {
namespace {

struct Transfer {
    const HttpRequest* request;
    HttpResponse response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // curl reports the short count as CURLE_WRITE_ERROR, which outcome() accepts for a head-only
    // request.
    if (t->request->headOnly) return 0;  // aborts; the head is all we wanted
    // The inner min keeps the subtraction from wrapping below zero. With maxBody 100 and 90 bytes
    // held, room is 10, so a 30-byte piece adds 10.
    size_t room = t->request->maxBody - std::min(t->request->maxBody, t->response.body.size());
    t->response.body.append(data, std::min(n, room));
    // Reports the whole piece as consumed even when it was cut; a smaller count would make curl
    // fail the transfer.
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line: an interim answer's headers are not the final one's.
    if (line.starts_with("HTTP/")) t->response.headers.clear();
    else if (const auto colon = line.find(':'); colon != std::string_view::npos)
        t->response.headers.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                                         std::string(trimHeaderSpace(line.substr(colon + 1))));
    return n;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A request's handle with every option set; `transfer` and `errbuf` must
// outlive the transfer.
struct Handle {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
};

Result<Handle> prepare(const HttpRequest& request, Transfer& t, char* errbuf) {
    globalInit();
    Handle h;
    h.easy.reset(curl_easy_init());
    if (!h.easy) return Fail("cannot create HTTP handle");
    CURL* curl = h.easy.get();
    curl_slist* headers = nullptr;
    if (!request.contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    h.headers.reset(headers);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
    if (request.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // The authorities OpenSSL's own variables name, as for the relay
    // session: a team with its own authority sets them once for every
    // connection the client makes.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return h;
}

Result<HttpResponse> outcome(CURL* curl, CURLcode rc, const HttpRequest& request, Transfer& t, const char* errbuf) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    // A status above zero shows that a head arrived before onBody stopped the transfer, so this
    // write error counts as success.
    bool stoppedAfterHead = request.headOnly && rc == CURLE_WRITE_ERROR && t.response.status > 0;
    if (rc != CURLE_OK && !stoppedAfterHead) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Fail(text);
    }
    // Moves the response out, so this can deliver a transfer's result only once.
    return std::move(t.response);
}

// One request driven by the calling coroutine's event loop through libcurl's
// multi interface: curl says which sockets to watch and when to wake it, the
// loop tells curl what became ready. Lives in a shared_ptr; the loop's
// handlers hold it weakly, so an abandoned transfer is simply gone.
class LoopTransfer : public std::enable_shared_from_this<LoopTransfer> {
public:
    // done_ is a signal rather than a clock: its expiry is out of reach, and act() cancels it to
    // wake finished().
    LoopTransfer(const asio::any_io_executor& ex, HttpRequest request)
        : ex_(ex), request_(std::move(request)), wake_(ex), done_(ex, asio::steady_timer::time_point::max()) {
        t_.request = &request_;
    }
    ~LoopTransfer() { abandon(); }

    Result<void> start() {
        auto h = prepare(request_, t_, errbuf_);
        if (!h) return Fail(h.error());
        handle_ = std::move(*h);
        multi_ = curl_multi_init();
        if (!multi_) return Fail("cannot create HTTP handle");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // The callbacks must be in place first: adding the handle makes curl ask for a timer, and
        // its expiry drives the first step. The weak_from_this calls also need the object to be in
        // a shared_ptr by now.
        if (curl_multi_add_handle(multi_, handle_.easy.get()) != CURLM_OK) return Fail("cannot start HTTP request");
        added_ = true;
        return {};
    }

    // Completes once the transfer is over, or when the awaiting operation is
    // cancelled (then the result says "request cancelled").
    asio::awaitable<Result<HttpResponse>> finished() {
        // The flag, not the wake-up, decides: a transfer that ended before the wait began skips
        // the loop and misses nothing.
        while (!finished_) {
            // Cancellation is the normal way this wait ends, so as_tuple returns the error as a
            // value instead of throwing.
            co_await done_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            // (g++ 12 mishandles co_await inside a condition: one statement each.)
            auto state = co_await asio::this_coro::cancellation_state;
            if (!finished_ && state.cancelled() != asio::cancellation_type::none)
                co_return Fail(Error(std::make_error_code(std::errc::operation_canceled), "request cancelled"));
        }
        co_return outcome(handle_.easy.get(), rc_, request_, t_, errbuf_);
    }

    // Stops watching every socket (before curl closes them), then lets curl
    // release the transfer. Idempotent.
    void abandon() {
        for (auto& [fd, w] : watches_) {
            std::error_code ignored;
            w->descriptor.cancel(ignored);
            (void)w->descriptor.release();
        }
        // Drops the owning pointers, so handlers already queued find their weak pointer expired
        // and return.
        watches_.clear();
        wake_.cancel();
        if (multi_) {
            // The easy handle leaves the multi handle before either is freed; handle_ itself is
            // released later, with the object.
            if (added_) curl_multi_remove_handle(multi_, handle_.easy.get());
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

private:
    // One socket of curl's. `wanted` holds the directions curl last asked for; the two flags tell
    // which waits are outstanding.
    struct Watch {
        Watch(const asio::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;
        bool reading = false, writing = false;
    };

    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<LoopTransfer*>(self)->watch(fd, what);
        return 0;
    }
    static int onTimer(CURLM*, long ms, void* self) {
        static_cast<LoopTransfer*>(self)->schedule(ms);
        return 0;
    }

    void watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto it = watches_.find(fd); it != watches_.end()) {
                std::error_code ignored;
                it->second->descriptor.cancel(ignored);
                (void)it->second->descriptor.release();  // curl closes its own socket
                watches_.erase(it);
            }
            return;
        }
        // The lookup creates an empty entry for a new socket, which the next line fills. Later
        // calls only change the wanted directions.
        auto& w = watches_[fd];
        if (!w) w = std::make_shared<Watch>(ex_, fd);
        w->wanted = what;
        arm(fd, w);
    }

    // Starts at most one wait per direction. If curl goes from reading to reading and writing
    // while a read wait is pending, only the write wait is added.
    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            // Waits for readiness only; curl does the reading and writing itself.
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [self = weak_from_this(), weak = std::weak_ptr(w), fd](std::error_code ec) {
                                         ready(self, weak, fd, ec, CURL_CSELECT_IN);
                                     });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                     [self = weak_from_this(), weak = std::weak_ptr(w), fd](std::error_code ec) {
                                         ready(self, weak, fd, ec, CURL_CSELECT_OUT);
                                     });
        }
    }

    static void ready(const std::weak_ptr<LoopTransfer>& self, const std::weak_ptr<Watch>& weak, curl_socket_t fd,
                      std::error_code ec, int direction) {
        // The strong pointers keep the transfer and the watch alive through act(), even if curl
        // drops the socket meanwhile.
        auto t = self.lock();
        auto w = weak.lock();
        if (!t || !w) return;
        (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        if (ec) return;
        // curl may remove this watch during the call, or open another socket with the same number;
        // the comparison with w below keeps the old watch from being armed again.
        t->act(fd, direction);
        // Still watched for this direction: wait again.
        if (auto it = t->watches_.find(fd); it != t->watches_.end() && it->second == w) t->arm(fd, w);
    }

    void schedule(long ms) {
        if (ms < 0) {
            wake_.cancel();
            return;
        }
        // Setting a new expiry cancels the previous wait. Even for 0 ms, act() runs from the loop,
        // never inside curl's own callback.
        wake_.expires_after(std::chrono::milliseconds(ms));
        wake_.async_wait([self = weak_from_this()](std::error_code ec) {
            if (auto t = self.lock(); t && !ec) t->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        // Late socket or timer events after the end are ignored.
        if (!multi_ || finished_) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        int queued = 0;
        // The multi handle holds a single transfer, so a DONE message can only be about this one.
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            rc_ = m->data.result;
            // Set before the cancel, so the woken coroutine sees a finished transfer and not a
            // cancelled wait.
            finished_ = true;
            done_.cancel();
        }
    }

    asio::any_io_executor ex_;
    HttpRequest request_;
    Transfer t_{};
    char errbuf_[CURL_ERROR_SIZE] = {};
    Handle handle_;
    CURLM* multi_ = nullptr;
    bool added_ = false;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    asio::steady_timer wake_;
    asio::steady_timer done_;
    bool finished_ = false;
    CURLcode rc_ = CURLE_OK;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    const std::string lower = asciiLower(name);
    for (const auto& [n, v] : headers)
        if (equalsLower(n, lower)) return v;
    return {};
}

// Blocks the calling thread until the transfer ends, so the locals that curl points to stay valid
// throughout.
Result<HttpResponse> httpDo(const HttpRequest& request) {
    Transfer t{&request, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    auto h = prepare(request, t, errbuf);
    if (!h) return Fail(h.error());
    CURLcode rc = curl_easy_perform(h->easy.get());
    return outcome(h->easy.get(), rc, request, t, errbuf);
}

// Takes the request by value because the coroutine may outlast the caller's copy. If the coroutine
// is destroyed while waiting, the LoopTransfer destructor does the cleanup.
asio::awaitable<Result<HttpResponse>> awaitHttp(HttpRequest request) {
    auto transfer = std::make_shared<LoopTransfer>(co_await asio::this_coro::executor, std::move(request));
    if (auto started = transfer->start(); !started) co_return Fail(started.error());
    auto result = co_await transfer->finished();
    transfer->abandon();
    co_return result;
}

// The body must already be form-encoded; it is passed on unchanged.
HttpRequest formPost(std::string url, std::string encodedBody) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.contentType = "application/x-www-form-urlencoded";
    req.body = std::move(encodedBody);
    return req;
}

}  // namespace tarvello::internal
