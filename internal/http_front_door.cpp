#include "internal/http_front_door.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// The bridge to the HTTP library below (Router and Connection) reaches the
// library's protected members and implements its Stream interface. Both are
// internals that change between releases: it is written against 0.11 and
// known to fit up to 0.17; anything else must fail here, not somewhere in
// the library's templates (or not at all, with a virtual that no longer
// overrides anything).
namespace httplib_bridge {
constexpr int versionNumber(const char* v) {
    int major = 0, minor = 0;
    for (; *v >= '0' && *v <= '9'; ++v) major = major * 10 + (*v - '0');
    if (*v == '.') ++v;
    for (; *v >= '0' && *v <= '9'; ++v) minor = minor * 10 + (*v - '0');
    return major * 1000 + minor;
}
static_assert(versionNumber(CPPHTTPLIB_VERSION) >= versionNumber("0.11") && versionNumber(CPPHTTPLIB_VERSION) <= versionNumber("0.17"),
              "internal/http_front_door.cpp bridges cpp-httplib 0.11 to 0.17 (Router, Connection); check both against this "
              "version's httplib::Server and httplib::Stream before widening the range");
}  // namespace httplib_bridge

namespace tarvello::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A head longer than this goes to a worker unfinished; the library refuses it.
constexpr std::size_t kHeadLimit = 16 * 1024;

std::string addressText(const sockaddr_storage& sa, int* port) {
    char host[INET6_ADDRSTRLEN] = {};
    char serv[16] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    if (port) *port = std::atoi(serv);
    return host;
}

// The library's request handling, driven on connections accepted here.
class Router : public httplib::Server {
public:
    using Server::process_request;
    // The library ends an answer written in chunks (a live feed) once its
    // listening socket is gone, and it never listens itself here: it must
    // see ours, and see it go when serving stops.
    void listening(int fd) { svr_sock_ = fd; }
    int keepAliveCount() const { return static_cast<int>(keep_alive_max_count_); }
    std::chrono::milliseconds keepAliveTimeout() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
    std::chrono::milliseconds readTimeout() const {
        return std::chrono::seconds(read_timeout_sec_) + std::chrono::milliseconds(read_timeout_usec_ / 1000);
    }
    std::chrono::milliseconds writeTimeout() const {
        return std::chrono::seconds(write_timeout_sec_) + std::chrono::milliseconds(write_timeout_usec_ / 1000);
    }
};

// One accepted connection, owned by whoever waits on it: the poll set, the
// queue for a worker, or the worker answering it.
struct Conn {
    Conn(int f, std::string a, int p) : fd(f), address(std::move(a)), port(p) {}
    ~Conn() {
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd;
    std::string address;
    int port;
    SSL* ssl = nullptr;
    bool handshaken = true;    // false while a TLS handshake is under way
    bool wantsWrite = false;   // the handshake waits to write, not to read
    bool started = false;      // a byte of the next request has arrived
    Clock::time_point due;     // the wait ends here: the request's deadline, or the keep-alive's end
    int requestsLeft = 1;      // on this connection, as the library's keep-alive count allows

    // Bytes read and not yet taken by the library.
    std::vector<char> buffer = std::vector<char>(kHeadLimit);
    std::size_t begin = 0, end = 0;

    std::size_t buffered() const { return end - begin; }
    // A whole head is here (or as much as any head may be).
    bool headHere() const {
        const std::string_view in(buffer.data() + begin, end - begin);
        return in.find("\r\n\r\n") != std::string_view::npos || in.find("\n\n") != std::string_view::npos ||
               in.size() >= kHeadLimit;
    }
    // Room at the end for the next read; false when the buffer is full.
    bool makeRoom() {
        if (begin == end) begin = end = 0;
        if (end < buffer.size()) return true;
        if (begin == 0) return false;
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        return true;
    }
};

enum class Read { some, none, closed };

// Reads what has arrived without waiting: `some` when bytes were added,
// `none` when there was nothing (or no room), `closed` at the end or an error.
Read readArrived(Conn& c) {
    bool any = false;
    while (c.makeRoom()) {
        char* at = c.buffer.data() + c.end;
        const std::size_t room = c.buffer.size() - c.end;
        if (c.ssl) {
            ERR_clear_error();
            const int r = SSL_read(c.ssl, at, static_cast<int>(room));
            if (r > 0) {
                c.end += static_cast<std::size_t>(r);
                any = true;
                continue;
            }
            const int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            return Read::closed;
        }
        const ssize_t r = ::recv(c.fd, at, room, 0);
        if (r > 0) {
            c.end += static_cast<std::size_t>(r);
            any = true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return Read::closed;
    }
    return any ? Read::some : Read::none;
}

// A connection as the library's stream while a worker answers it. Every
// wait is bounded by the per-operation timeout; reading also by the
// request's deadline.
class Connection final : public httplib::Stream {
public:
    Connection(Conn& c, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
        : c_(c), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    bool is_readable() const override { return c_.buffered() > 0 || (c_.ssl && SSL_pending(c_.ssl) > 0) || wait(POLLIN, readTimeout_); }
    bool is_writable() const override { return wait(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        while (c_.buffered() == 0) {
            switch (readArrived(c_)) {
                case Read::some: break;
                case Read::closed:
                    if (c_.buffered() == 0) return 0;
                    break;
                case Read::none:
                    if (!wait(POLLIN, readTimeout_)) return -1;
                    break;
            }
        }
        const size_t n = std::min(size, c_.buffered());
        std::memcpy(ptr, c_.buffer.data() + c_.begin, n);
        c_.begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (c_.ssl) {
                ERR_clear_error();
                const int r = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (r > 0) return r;
                const int e = SSL_get_error(c_.ssl, r);
                if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT, writeTimeout_)) continue;
                if (e == SSL_ERROR_WANT_READ && wait(POLLIN, writeTimeout_)) continue;
                return -1;
            }
            const ssize_t r = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait(POLLOUT, writeTimeout_)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) ip = addressText(sa, &port);
    }
    socket_t socket() const override { return c_.fd; }

private:
    // False when the timeout (and, for reading, the request's deadline)
    // leaves no time. Writing an answer is bounded per write only: a live
    // feed may run for as long as its reader stays.
    bool wait(short events, std::chrono::milliseconds timeout) const {
        auto until = Clock::now() + timeout;
        if (events == POLLIN) until = std::min(until, c_.due);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{c_.fd, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    Conn& c_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
};

using ConnPtr = std::unique_ptr<Conn>;

// Set by a handler on the worker's own thread, read once its answer is out.
thread_local bool closeRequested = false;

}  // namespace

struct HttpFrontDoor::Impl {
    explicit Impl(Limits l) : limits(std::move(l)) {}

    Limits limits;
    Router router;
    SSL_CTX* tls = nullptr;
    CertificateChoice choose;  // with tls: picks the certificate by server name
    int listenFd = -1;
    int wakeFd = -1;  // an eventfd: Stop, and a worker handing a connection back, wake the poller

    std::mutex mu;
    std::condition_variable ready;
    std::deque<ConnPtr> requests;  // a whole head is here: for the next worker
    std::deque<ConnPtr> returned;  // answered and kept alive: back to the poll set
    std::map<std::string, int> perAddress;
    int openCount = 0;
    std::set<int> answering;  // sockets a worker holds; Stop cuts them
    bool stopping = false;

    void log(const std::string& line) const {
        if (limits.log) limits.log(line);
    }

    void wakePoller() const {
        std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // Counts the connection for its address; false over a cap.
    bool admit(const std::string& address) {
        std::lock_guard lock(mu);
        if (stopping) return false;
        if (openCount >= limits.connections) {
            log(fmt::format("{} connections are open already; one more was refused", openCount));
            return false;
        }
        int& n = perAddress[address];
        if (limits.perAddress > 0 && n >= limits.perAddress) {
            log(fmt::format("{} holds {} connections already; one more was refused", address, n));
            return false;
        }
        ++n;
        ++openCount;
        return true;
    }

    void release(ConnPtr c) {
        if (c->ssl && c->handshaken) {
            ERR_clear_error();
            (void)SSL_shutdown(c->ssl);
        }
        std::lock_guard lock(mu);
        --openCount;
        if (auto it = perAddress.find(c->address); it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
        c.reset();
    }

    // Moves a waiting connection on as far as what has arrived allows.
    // Returns the connection when it still waits, null once it went to a
    // worker or was closed.
    ConnPtr progress(ConnPtr c) {
        if (!c->handshaken) {
            ERR_clear_error();
            const int r = SSL_accept(c->ssl);
            if (r != 1) {
                const int e = SSL_get_error(c->ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    release(std::move(c));
                    return nullptr;
                }
                c->wantsWrite = e == SSL_ERROR_WANT_WRITE;
                return c;
            }
            c->handshaken = true;
            c->wantsWrite = false;
        }
        // A request followed at once by the client's end is still answered.
        if (readArrived(*c) == Read::closed && !(c->buffered() > 0 && c->headHere())) {
            release(std::move(c));
            return nullptr;
        }
        if (c->buffered() > 0 && !c->started) {
            c->started = true;
            c->due = Clock::now() + limits.requestTime;
        }
        if (!c->headHere()) return c;
        std::lock_guard lock(mu);
        requests.push_back(std::move(c));
        ready.notify_one();
        return nullptr;
    }

    // Answers requests while whole heads are here; true when the connection
    // stays open for the next one.
    bool answer(Conn& c) {
        Connection stream(c, router.readTimeout(), router.writeTimeout());
        for (;;) {
            bool stop;
            {
                std::lock_guard lock(mu);
                stop = stopping;
            }
            bool closed = false;
            closeRequested = false;
            const bool ok = router.process_request(stream, c.requestsLeft <= 1 || stop, closed, nullptr);
            --c.requestsLeft;
            if (!ok || closed || stop || closeRequested || c.requestsLeft <= 0) return false;
            c.started = c.buffered() > 0;
            if (!c.started) {
                c.due = Clock::now() + router.keepAliveTimeout();
                return true;
            }
            // Pipelined: the next request is here already, whole or in part.
            c.due = Clock::now() + limits.requestTime;
            if (!c.headHere()) return true;
        }
    }

    void worker() {
        for (;;) {
            ConnPtr c;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] { return stopping || !requests.empty(); });
                if (stopping) return;
                c = std::move(requests.front());
                requests.pop_front();
                answering.insert(c->fd);
            }
            const bool keep = answer(*c);
            {
                std::lock_guard lock(mu);
                answering.erase(c->fd);
                if (keep && !stopping) {
                    returned.push_back(std::move(c));
                    wakePoller();
                    continue;
                }
            }
            release(std::move(c));
        }
    }

    // A new connection from the listening socket, into the poll set.
    ConnPtr accepted(int fd, const sockaddr_storage& sa) {
        int yes = 1;
        // An answer's head and body go out in separate writes; without this
        // the body waits for the client's delayed ACK (about 40 ms).
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        int port = 0;
        std::string address = addressText(sa, &port);
        if (!admit(address)) {
            ::close(fd);
            return nullptr;
        }
        auto c = std::make_unique<Conn>(fd, std::move(address), port);
        c->due = Clock::now() + limits.requestTime;
        c->requestsLeft = std::max(1, router.keepAliveCount());
        if (tls) {
            c->ssl = SSL_new(tls);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                release(std::move(c));
                return nullptr;
            }
            c->handshaken = false;
        }
        return c;
    }

    // Accepts what is waiting; false when out of descriptors (accepting
    // pauses, so the pending connections stay in the backlog).
    bool acceptAll(std::vector<ConnPtr>& waiting) {
        for (;;) {
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    log("out of file descriptors; accepting paused for 100 ms");
                    return false;
                }
                return true;
            }
            if (auto c = accepted(fd, sa)) {
                if (auto still = progress(std::move(c))) waiting.push_back(std::move(still));
            }
        }
    }

    void poll() {
        std::vector<ConnPtr> waiting;
        std::vector<pollfd> fds;
        auto acceptAgainAt = Clock::time_point::min();
        for (;;) {
            const auto now = Clock::now();
            // Cut what has waited too long.
            for (auto& c : waiting)
                if (c->due <= now) release(std::move(c));
            std::erase(waiting, nullptr);

            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({now >= acceptAgainAt ? listenFd : -1, POLLIN, 0});
            auto next = now + std::chrono::hours(1);
            if (now < acceptAgainAt) next = std::min(next, acceptAgainAt);
            for (const auto& c : waiting) {
                fds.push_back({c->fd, static_cast<short>(c->wantsWrite ? POLLOUT : POLLIN), 0});
                next = std::min(next, c->due);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left.count()))) < 0 && errno != EINTR) break;

            if (fds[0].revents) {
                std::uint64_t count;
                (void)!::read(wakeFd, &count, sizeof count);
                std::deque<ConnPtr> back;
                {
                    std::lock_guard lock(mu);
                    if (stopping) break;
                    back.swap(returned);
                }
                for (auto& c : back)
                    if (auto still = progress(std::move(c))) waiting.push_back(std::move(still));
            }
            // The sockets polled this round are the first ones of `waiting`;
            // connections taken back or accepted below come after them.
            const std::size_t polled = fds.size() - 2;
            for (std::size_t i = 0; i < polled; ++i)
                if (fds[i + 2].revents) waiting[i] = progress(std::move(waiting[i]));
            std::erase(waiting, nullptr);
            if (fds[1].revents & POLLIN) {
                if (!acceptAll(waiting)) acceptAgainAt = Clock::now() + std::chrono::milliseconds(100);
            }
        }
        router.listening(INVALID_SOCKET);
        {
            std::lock_guard lock(mu);
            stopping = true;
            for (int fd : answering) ::shutdown(fd, SHUT_RDWR);
        }
        ready.notify_all();
        for (auto& c : waiting) release(std::move(c));
    }
};

HttpFrontDoor::HttpFrontDoor(Limits limits) : impl_(std::make_unique<Impl>(std::move(limits))) {}

HttpFrontDoor::~HttpFrontDoor() {
    impl_->router.listening(INVALID_SOCKET);
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

httplib::Server& HttpFrontDoor::routes() { return impl_->router; }

Result<void> HttpFrontDoor::useTLS(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Fail("cannot set up TLS");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return Fail(fmt::format("cannot load the API certificate {}", certFile));
    }
    if (impl_->tls) SSL_CTX_free(impl_->tls);
    impl_->tls = ctx;
    return {};
}

Result<void> HttpFrontDoor::useTLS(CertificateChoice choose) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Fail("cannot set up TLS");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    impl_->choose = std::move(choose);
    // Every ClientHello, with a server name or without one (an address).
    SSL_CTX_set_client_hello_cb(ctx, +[](SSL* ssl, int* alert, void* arg) -> int {
        std::string name;
        const unsigned char* p = nullptr;
        std::size_t len = 0;
        // server_name: a list's length, then a host_name entry (0), its length and the name.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5 && p[2] == TLSEXT_NAMETYPE_host_name) {
            const std::size_t n = (std::size_t(p[3]) << 8) | p[4];
            if (5 + n <= len) name.assign(reinterpret_cast<const char*>(p + 5), n);
        }
        auto chosen = (*static_cast<CertificateChoice*>(arg))(name);
        if (!chosen) {
            *alert = SSL_AD_UNRECOGNIZED_NAME;
            return SSL_CLIENT_HELLO_ERROR;
        }
        SSL_set_SSL_CTX(ssl, chosen.get());
        return SSL_CLIENT_HELLO_SUCCESS;
    }, &impl_->choose);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
    impl_->tls = ctx;
    return {};
}

Result<void> HttpFrontDoor::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return Fail(fmt::format("cannot listen on {}:{}: the address is not valid", host, port));
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // SO_REUSEADDR only: SO_REUSEPORT would let a second server listen
        // on the same port unnoticed.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return Fail(fmt::format("cannot listen on {}:{}: the port is in use or not available", host, port));
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    impl_->listenFd = fd;
    impl_->router.listening(fd);
    if (impl_->wakeFd < 0) impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return {};
}

int HttpFrontDoor::port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (impl_->listenFd < 0 || ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    int port = 0;
    (void)addressText(sa, &port);
    return port;
}

void HttpFrontDoor::serve() {
    Impl& s = *impl_;
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, s.limits.workers); ++i) workers.emplace_back([&s] { s.worker(); });
    s.poll();
    for (auto& t : workers) t.join();
    // Connections whose heads arrived but that no worker took, and those
    // handed back as the poller stopped.
    std::deque<ConnPtr> left;
    {
        std::lock_guard lock(s.mu);
        left.swap(s.requests);
        for (auto& c : s.returned) left.push_back(std::move(c));
        s.returned.clear();
    }
    for (auto& c : left) s.release(std::move(c));
}

void HttpFrontDoor::closeAfterAnswer() { closeRequested = true; }

void HttpFrontDoor::Stop() {
    if (impl_->wakeFd < 0) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wakePoller();
}

}  // namespace tarvello::internal
