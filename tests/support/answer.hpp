// An HTTP answer as a test helper hands it out. A request that got no
// answer (refused, reset, timed out) fails the test where it is read and
// reads as status -1 with an empty body, instead of dereferencing nothing.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <utility>

namespace testsupport {

class Answer {
public:
    Answer(httplib::Result result, std::string what) : result_(std::move(result)), what_(std::move(what)) {}

    // Whether an answer came.
    explicit operator bool() const { return static_cast<bool>(result_); }
    const httplib::Response* operator->() const { return &response(); }
    const httplib::Response& operator*() const { return response(); }
    httplib::Error error() const { return result_.error(); }

private:
    const httplib::Response& response() const {
        if (result_) return *result_;
        if (!reported_) {
            ADD_FAILURE() << what_ << ": no answer (" << httplib::to_string(result_.error()) << ")";
            reported_ = true;
        }
        static const httplib::Response none = [] {
            httplib::Response r;
            r.status = -1;
            return r;
        }();
        return none;
    }

    httplib::Result result_;
    std::string what_;
    mutable bool reported_ = false;
};

}  // namespace testsupport
