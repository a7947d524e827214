// Waiting until a drained socket has bytes again, without a system call.
//
// asio's async_wait(wait_read) re-registers the descriptor with the epoll
// reactor (an epoll_ctl) every time, so that a socket that is readable
// already says so again. Our readers only wait after a read came up short or
// would block: the socket was drained, and the next byte to arrive raises a
// fresh edge. For them that re-registration is wasted, and on a busy tunnel
// it is one system call in three per request in each process.
//
// waitToRead() waits in the same reactor queue as asio's own reads, and
// uses the reactor's own record of edges: a wait that starts after an edge
// came (since the last wait ended) ends at once; otherwise it ends at the
// next edge. Closing the socket or cancelling the wait (a cancellation slot,
// as awaitable operators use) ends it with operation_aborted, as for
// async_wait.
//
// Call it only when the last read came up short or would block; after a full
// read, read again at once (ArrivalReader::mustWait() tells which).
//
// This leans on the reactor's internals, so it is built for the asio and the
// reactor it was written against; anywhere else it is plain async_wait.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include <asio.hpp>

#if ASIO_VERSION >= 102200 && ASIO_VERSION < 102300 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define MULTIPLEXER_WAIT_TO_READ_IN_REACTOR 1
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#endif

namespace multiplexer {

#ifdef MULTIPLEXER_WAIT_TO_READ_IN_REACTOR
namespace wait_to_read_detail {

using asio::detail::reactor;

// A read operation that reads nothing: the reactor runs it when it believes
// the socket readable, and its "done, socket drained" answer marks the edge
// as used, so the next wait queues rather than ending at once.
template <typename Handler, typename IoExecutor>
class Op : public asio::detail::reactor_op {
public:
    ASIO_DEFINE_HANDLER_PTR(Op);

    Op(Handler& handler, const IoExecutor& ex)
        : reactor_op(asio::error_code(), &Op::perform, &Op::complete), handler_(std::move(handler)), work_(handler_, ex) {}

    static status perform(reactor_op*) { return done_and_exhausted; }

    // As asio's own wait: the handler leaves the operation's memory before
    // it runs, and runs on its executor.
    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
        auto* o = static_cast<Op*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
        asio::detail::binder1<Handler, asio::error_code> handler(o->handler_, o->ec_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
};

struct Cancellation {
    Cancellation(reactor* r, reactor::per_descriptor_data* d, int fd) : owner(r), data(d), descriptor(fd) {}
    reactor* owner;
    reactor::per_descriptor_data* data;
    int descriptor;
    void operator()(asio::cancellation_type_t type) {
        using asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
            owner->cancel_ops_by_key(descriptor, *data, reactor::read_op, this);
    }
};

// The socket's reactor registration, which basic_socket keeps to itself.
template <typename Socket>
struct Internals : Socket {
    static auto& of(Socket& socket) { return (socket.*&Internals::impl_).get_implementation(); }
};

}  // namespace wait_to_read_detail
#endif

// Whether this build waits in asio's reactor (true) or falls back to plain
// async_wait; the build says which (a CMake message) and a test states it.
#ifdef MULTIPLEXER_WAIT_TO_READ_IN_REACTOR
inline constexpr bool kWaitToReadInReactor = true;
#else
inline constexpr bool kWaitToReadInReactor = false;
#endif

template <typename Protocol, typename Executor, typename Token>
auto waitToRead(asio::basic_stream_socket<Protocol, Executor>& socket, Token&& token) {
#ifdef MULTIPLEXER_WAIT_TO_READ_IN_REACTOR
    using Socket = asio::basic_stream_socket<Protocol, Executor>;
    return asio::async_initiate<Token, void(std::error_code)>(
        [&socket](auto handler) {
            using namespace wait_to_read_detail;
            using Handler = std::decay_t<decltype(handler)>;
            using Wait = Op<Handler, Executor>;
            auto& impl = Internals<Socket>::of(socket);
            auto& owner = asio::use_service<reactor>(asio::query(socket.get_executor(), asio::execution::context));
            const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            typename Wait::ptr p = {std::addressof(handler), Wait::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Wait(handler, socket.get_executor());
            if (slot.is_connected())
                p.p->cancellation_key_ =
                    &slot.template emplace<Cancellation>(&owner, &impl.reactor_data_, impl.socket_);
            owner.start_op(reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
            p.v = p.p = nullptr;
        },
        token);
#else
    return socket.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace multiplexer
