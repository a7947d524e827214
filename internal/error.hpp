// Error values shared by every package: a text, an optional cause, the
// system or library code behind it when there is one, and whether the error
// is final (a run must stop at once instead of retrying). Code decides by the
// code; users read the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tarvello {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    // An error with the code it comes from; `text` is what users see
    // (usually the code's message, sometimes with context around it).
    Error(std::error_code code, std::string text) : text_(std::move(text)), code_(code) {}
    explicit Error(std::error_code code) : text_(code.message()), code_(code) {}
    // A wrapping error: `text` already contains the cause's text where the
    // message shows it; the cause stays reachable through cause().
    Error(std::string text, Error cause)
        : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // Marks `inner` as final. The text is the inner text, unchanged.
    static Error fatal(Error inner) {
        Error e;
        e.text_ = inner.text_;
        e.code_ = inner.code_;
        e.cause_ = std::make_shared<const Error>(std::move(inner));
        e.final_ = true;
        return e;
    }

    const std::string& text() const { return text_; }
    // The code of this error, or else of the nearest cause that has one.
    std::error_code code() const {
        for (const Error* e = this; e; e = e->cause())
            if (e->code_) return e->code_;
        return {};
    }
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
    std::error_code code_;
    bool final_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tarvello
