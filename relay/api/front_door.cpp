/*
 * Accepts TCP connections itself and hands them to cpp-httplib's request handling, so that
 * workers, queue length, connections per address and time per request are bounded here. The thread
 * in ApiServer::serve accepts, admit counts and queues, and a pool of workers takes each
 * connection through an optional TLS handshake and its keep-alive requests. One mutex guards the
 * queue, the counts and the set of open sockets. Call useTLS and bind before serve, since workers
 * read the TLS context without a lock. Stop only wakes the accept loop, which then cuts the
 * sockets and joins the workers.
 */
#include "relay/api/front_door.hpp"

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
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "relay/log.hpp"

// The bridge to the HTTP library below (Router and Connection) reaches the
// library's protected members and implements its Stream interface. Both are
// internals that change between releases: it is written against 0.11 and
// known to fit up to 0.17; anything else must fail here, not somewhere in
// the library's templates (or not at all, with a virtual that no longer
// overrides anything).
namespace httplib_bridge {
// Gives major * 1000 + minor and ignores the patch level: "0.11" is 11, "0.17.3" is 17 and "1.2"
// is 1002. It is constexpr so that the check below runs at compile time.
constexpr int versionNumber(const char* v) {
    int major = 0, minor = 0;
    for (; *v >= '0' && *v <= '9'; ++v) major = major * 10 + (*v - '0');
    if (*v == '.') ++v;
    for (; *v >= '0' && *v <= '9'; ++v) minor = minor * 10 + (*v - '0');
    return major * 1000 + minor;
}
static_assert(versionNumber(CPPHTTPLIB_VERSION) >= versionNumber("0.11") && versionNumber(CPPHTTPLIB_VERSION) <= versionNumber("0.17"),
              "relay/api/front_door.cpp bridges cpp-httplib 0.11 to 0.17 (Router, Connection); check both against this version's "
              "httplib::Server and httplib::Stream before widening the range");
}  // namespace httplib_bridge

namespace tarvello::relay {
namespace {

using Clock = std::chrono::steady_clock;

// Asks for numeric output, so no DNS lookup can stall the accept loop. On failure the text is
// empty and *port keeps its old value; such connections then share one count in perAddress.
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
    // This and the getters below read protected fields, so values set through the library's own
    // setters on routes() apply here too.
    int keepAliveCount() const { return static_cast<int>(keep_alive_max_count_); }
    std::chrono::milliseconds keepAliveTimeout() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
    std::chrono::milliseconds readTimeout() const {
        // Joins the library's two fields into milliseconds, dropping any rest: 5 s and 250500 us
        // give 5250 ms.
        return std::chrono::seconds(read_timeout_sec_) + std::chrono::milliseconds(read_timeout_usec_ / 1000);
    }
    std::chrono::milliseconds writeTimeout() const {
        return std::chrono::seconds(write_timeout_sec_) + std::chrono::milliseconds(write_timeout_usec_ / 1000);
    }
};

// One accepted connection as the library's stream: a non-blocking socket,
// TLS on it when the API is HTTPS, reads buffered (the library reads a
// request head a byte at a time), and every wait bounded both by the
// per-read timeout and by the current request's deadline.
class Connection final : public httplib::Stream {
public:
    // Takes ownership of neither fd nor ssl: Impl::serve frees the TLS object and Impl::release
    // closes the socket. ssl is null for plain HTTP.
    Connection(int fd, SSL* ssl, std::string remote, int remotePort, std::chrono::milliseconds readTimeout,
               std::chrono::milliseconds writeTimeout)
        : fd_(fd), ssl_(ssl), remote_(std::move(remote)), remotePort_(remotePort), readTimeout_(readTimeout),
          writeTimeout_(writeTimeout) {}

    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    // Bytes already here: buffered, or decrypted and waiting in TLS.
    bool hasPending() const { return begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0); }

    bool handshake() {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue. A worker serves many
            // connections in turn, so an entry left by an earlier one could make a mere "try
            // again" look fatal.
            ERR_clear_error();
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!tlsRetry(r)) return false;
        }
    }

    // Pending bytes must be checked first: a second request that came with the previous one may
    // already sit in the buffer, and poll on the socket would wait for it in vain.
    bool waitReadable(std::chrono::milliseconds timeout) const { return hasPending() || wait(POLLIN, timeout); }

    bool is_readable() const override { return waitReadable(readTimeout_); }
    bool is_writable() const override { return wait(POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        // Refills only an empty buffer, so a read may return less than asked: with 100 bytes left
        // and a size of 4096 it returns 100. Zero means the peer closed, -1 an error or a timeout.
        if (begin_ == end_) {
            ssize_t n = fill();
            if (n <= 0) return n;
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (ssl_) {
                ERR_clear_error();
                // SSL_write takes an int, hence the cap at 1 GiB; the count returned tells the
                // caller how much went out. A retry must repeat the same pointer and length, which
                // this loop does.
                int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (r > 0) return r;
                if (!tlsRetry(r)) return -1;
                continue;
            }
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
            // that would end the process.
            ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait(POLLOUT, writeTimeout_)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remote_;
        port = remotePort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) ip = addressText(sa, &port);
    }
    socket_t socket() const override { return fd_; }

private:
    ssize_t fill() {
        // Resetting both ends first leaves the buffer empty if the read fails, so no old bytes are
        // handed out again.
        begin_ = end_ = 0;
        for (;;) {
            if (ssl_) {
                ERR_clear_error();
                int r = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
                if (r > 0) {
                    end_ = static_cast<size_t>(r);
                    return r;
                }
                // The peer ended the TLS session in order. It is reported as 0, the same as the
                // end of a plain socket.
                if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
                if (!tlsRetry(r)) return -1;
                continue;
            }
            ssize_t r = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (r >= 0) {
                end_ = static_cast<size_t>(r);
                return r;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait(POLLIN, readTimeout_)) return -1;
        }
    }

    // After a TLS call returned `r`: waits for what TLS needs (to read or to
    // write) and says whether to call again.
    bool tlsRetry(int r) const {
        // The direction can differ from the call made: a TLS read may need to write first, and a
        // write may need to read. Waiting for the wrong event would hang until the timeout.
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ: return wait(POLLIN, readTimeout_);
            case SSL_ERROR_WANT_WRITE: return wait(POLLOUT, writeTimeout_);
            default: return false;
        }
    }

    // False when neither the timeout nor the request's deadline leaves time.
    bool wait(short events, std::chrono::milliseconds timeout) const {
        // The end is fixed once, before the loop, so interrupted polls cannot stretch it. With a 5
        // s timeout and 2 s left to the deadline, the wait lasts 2 s.
        const auto until = std::min(Clock::now() + timeout, deadline_);
        for (;;) {
            // Rounds up, so that 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and
            // end the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // Errors and hang-ups count as ready too; the read or write that follows then reports
            // them.
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_;
    SSL* ssl_;
    std::string remote_;
    int remotePort_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    // No deadline until setDeadline is called; max() leaves the per-call timeout as the only limit
    // in wait.
    Clock::time_point deadline_ = Clock::time_point::max();
    std::array<char, 16 * 1024> buffer_{};
    size_t begin_ = 0, end_ = 0;
};

// A plain record with no destructor, so the descriptor has to be closed by hand: by release once
// admitted, by the accept loop when admit refuses it.
struct Accepted {
    int fd;
    std::string address;
    int port;
};

}  // namespace

struct ApiServer::Impl {
    explicit Impl(Limits l) : limits(l) {}

    Limits limits;
    Router router;
    SSL_CTX* tls = nullptr;
    int listenFd = -1;
    int wakeFd = -1;  // an eventfd that Stop writes to end the accept loop

    // Guards everything below it. The members above are set up before serve starts and are read
    // without it.
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Accepted> queue;
    std::map<std::string, int> perAddress;
    std::set<int> open;  // accepted sockets not yet closed; Stop cuts them
    bool stopping = false;

    // Counts the connection for its address; false when over the cap or
    // when the queue is full.
    bool admit(const Accepted& c) {
        std::lock_guard lock(mu);
        if (stopping) return false;
        // Counts only connections no worker has taken yet. A limit of 0 refuses every connection,
        // unlike perAddress, where 0 means no cap.
        if (static_cast<int>(queue.size()) >= limits.queued) {
            logLine("API: every worker is busy and the queue is full; a connection was refused");
            return false;
        }
        // Creates a zero entry for a new address. A refusal below leaves no stray entry behind,
        // since it needs n to be at least a positive cap. With a cap of 2, n is 0 and 1 for the
        // first two connections, and the third finds 2 and is refused.
        int& n = perAddress[c.address];
        if (limits.perAddress > 0 && n >= limits.perAddress) {
            logLine(fmt::format("API: {} holds {} connections already; one more was refused", c.address, n));
            return false;
        }
        ++n;
        // Recorded at once, while still queued, so that stopping cuts waiting connections as well
        // as those being served.
        open.insert(c.fd);
        queue.push_back(c);
        ready.notify_one();
        return true;
    }

    void release(const Accepted& c) {
        std::lock_guard lock(mu);
        // Erasing and closing happen under one lock. Otherwise the kernel could reuse the number
        // for a new socket while it still stood in the set, and stopping could shut down the wrong
        // connection.
        open.erase(c.fd);
        ::close(c.fd);
        if (auto it = perAddress.find(c.address); it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
    }

    // Runs one connection from handshake to last request and returns on any failure without
    // closing the socket; worker calls release afterwards in every case.
    void serve(const Accepted& c) {
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls);
            if (!ssl || SSL_set_fd(ssl, c.fd) != 1) {
                if (ssl) SSL_free(ssl);
                return;
            }
        }
        Connection conn(c.fd, ssl, c.address, c.port, router.readTimeout(), router.writeTimeout());
        // Covers the handshake, so a client that sends its TLS bytes very slowly cannot hold a
        // worker beyond requestTime.
        conn.setDeadline(Clock::now() + limits.requestTime);
        if (!ssl || conn.handshake()) {
            // One request after another while the client keeps the
            // connection, each whole within its own deadline.
            int left = std::max(1, router.keepAliveCount());
            bool first = true;
            while (left > 0) {
                // The previous request's deadline must not cut the idle wait, which the keep-alive
                // timeout alone limits.
                conn.setDeadline(Clock::time_point::max());
                // Only later requests get the idle wait. The first is read directly, under the
                // read timeout and its own deadline.
                if (!first && !conn.waitReadable(router.keepAliveTimeout())) break;
                first = false;
                // Starts once the request's first bytes are there, so idle time is not charged to
                // it. Reading, handling and answering all share this one limit.
                conn.setDeadline(Clock::now() + limits.requestTime);
                bool closed = false;
                bool stop;
                {
                    std::lock_guard lock(mu);
                    stop = stopping;
                }
                // The second argument asks the library to announce that the connection closes.
                // With a keep-alive count of 5, left runs 5, 4, 3, 2, 1 and the fifth answer
                // carries it, as does an answer begun after stopping was set.
                if (!router.process_request(conn, left == 1 || stop, closed, nullptr) || closed || stop) break;
                --left;
            }
            if (ssl) {
                // The closing notice is sent once, without waiting for the client's own, which
                // might never come.
                ERR_clear_error();
                (void)SSL_shutdown(ssl);
            }
        }
        // Frees only the TLS state: SSL_set_fd leaves the descriptor to its caller, so the close
        // in release remains the only one.
        if (ssl) SSL_free(ssl);
    }

    void worker() {
        for (;;) {
            Accepted c;
            {
                std::unique_lock lock(mu);
                ready.wait(lock, [&] { return stopping || !queue.empty(); });
                // An empty queue here means stopping. Entries still queued at that point are taken
                // first; their sockets are already shut down, so serving them ends quickly, and
                // release closes them.
                if (queue.empty()) return;
                c = std::move(queue.front());
                queue.pop_front();
            }
            serve(c);
            release(c);
        }
    }
};

ApiServer::ApiServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

// serve must have returned before this runs, because its workers use the Impl until they are
// joined.
ApiServer::~ApiServer() {
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

httplib::Server& ApiServer::routes() { return impl_->router; }

Result<void> ApiServer::useTLS(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Fail("cannot set up TLS for the API");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The chain file holds the server's certificate first, then any intermediates. The last check
    // makes sure that the key belongs to the certificate.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return Fail(fmt::format("cannot load the API certificate {}", certFile));
    }
    // The old context goes only after the new one has loaded completely, so a failed call leaves
    // the former setup in place.
    if (impl_->tls) SSL_CTX_free(impl_->tls);
    impl_->tls = ctx;
    return {};
}

// Listens on the first resolved address that accepts both bind and listen, and on that one only.
// With port 0 the system picks a free port, which port() then reports.
Result<void> ApiServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return Fail(fmt::format("cannot listen on {}:{} for the API: the address is not valid", host, port));
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // SO_REUSEADDR only: SO_REUSEPORT would let a second relay listen on
        // the same port unnoticed.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        return Fail(fmt::format("cannot listen on {}:{} for the API: the port is in use or not available", host, port));
    impl_->listenFd = fd;
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return {};
}

// Asks the socket rather than remembering the number given to bind, and returns 0 while nothing is
// bound.
int ApiServer::port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (impl_->listenFd < 0 || ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    int port = 0;
    (void)addressText(sa, &port);
    return port;
}

// Blocks until Stop is called or poll fails, and returns only after all workers have ended.
void ApiServer::serve() {
    Impl& s = *impl_;
    std::vector<std::thread> workers;
    // At least one worker is started even when the limit is 0 or negative, as queued connections
    // would otherwise never be served.
    for (int i = 0; i < std::max(1, s.limits.workers); ++i) workers.emplace_back([&s] { s.worker(); });

    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        // Looked at before the listener, so a steady stream of new connections cannot delay the
        // stop. Nothing reads the eventfd, so it stays readable: a Stop made after bind but before
        // serve ends the loop at its first poll.
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        // A client may vanish between poll and accept. The listener is non-blocking, so the call
        // then fails and the loop goes on, where a blocking accept would miss Stop.
        int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection stays in the
                // backlog; try again shortly rather than spin on it.
                logLine("API: out of file descriptors; accepting paused for 100 ms");
                // Pauses by polling the wake descriptor instead of sleeping, so Stop takes effect
                // during the pause too.
                pollfd wake{s.wakeFd, POLLIN, 0};
                if (::poll(&wake, 1, 100) > 0) break;
            }
            continue;
        }
        int yes = 1;
        // An answer's head and body go out in separate writes; without this
        // the body waits for the client's delayed ACK (about 40 ms).
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Accepted c{fd, {}, 0};
        c.address = addressText(sa, &c.port);
        // A refused connection never entered the open set or the counts, so closing it here is all
        // that is needed.
        if (!s.admit(c)) ::close(fd);
    }

    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        // Shutting down wakes workers blocked in poll but keeps the descriptors valid, since those
        // threads still use them; release closes them later.
        for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
    }
    s.ready.notify_all();
    // The mutex must be free by now: workers need it to see stopping and to release their
    // connections.
    for (auto& t : workers) t.join();
    // Connections accepted but never served.
    for (const Accepted& c : s.queue) ::close(c.fd);
    s.queue.clear();
}

// Only signals, and may return before serve has finished; the end of serve marks the real end.
// Before bind there is no eventfd, and the call has no effect.
void ApiServer::Stop() {
    if (impl_->wakeFd < 0) return;
    std::uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
}

}  // namespace tarvello::relay
