// A reference to an object of another event loop, held from this one: it is
// given back on the object's own loop, where the object (and perhaps its
// session, with its timers and socket) may end. Nothing of a loop is ever
// destroyed from another.
#pragma once

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace tarvello::relay {

template <typename T>
struct Foreign {
    std::shared_ptr<T> object;
    asio::any_io_executor loop;  // where `object` lives

    Foreign(std::shared_ptr<T> o, asio::any_io_executor l) : object(std::move(o)), loop(std::move(l)) {}
    Foreign(Foreign&&) noexcept = default;
    Foreign& operator=(Foreign&&) = delete;
    ~Foreign() {
        if (object) asio::post(loop, [o = std::move(object)] {});
    }
};

}  // namespace tarvello::relay
