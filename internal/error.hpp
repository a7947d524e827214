// Error values shared by every package: a text, an optional cause, and whether
// the error is final (a run must stop at once instead of retrying).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarvello {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    // A wrapping error: `text` already contains the cause's text where the
    // message shows it; the cause stays reachable through cause().
    Error(std::string text, Error cause)
        : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // Marks `inner` as final. The text is the inner text, unchanged.
    static Error Fatal(Error inner) {
        Error e;
        e.text_ = inner.text_;
        e.cause_ = std::make_shared<const Error>(std::move(inner));
        e.final_ = true;
        return e;
    }

    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }
    // Final errors are recognised on the error itself, never inside wrappers.
    bool isFinal() const { return final_; }
    // For a final error: the error it marks; otherwise the error itself.
    const Error& unwrapFinal() const { return final_ && cause_ ? *cause_ : *this; }

    // True when this error or one of its causes has exactly this text.
    bool is(std::string_view text) const {
        for (const Error* e = this; e; e = e->cause())
            if (e->text_ == text) return true;
        return false;
    }

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    bool final_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tarvello
