/*
 * Turns HTTP requests into calls on State and turns the results into status codes, JSON or small
 * HTML pages. Handlers that read request parameters are wrapped by guarded, which checks the input
 * and, where a limiter is given, charges the caller's address before the handler runs. A device
 * sign-in crosses several routes: the device registers a code, a person opens the link page with
 * that code, the submitted form links it directly or through a mailed token, and the device polls
 * until it receives its API token. Handlers keep references to State and its Options, so both must
 * outlive the serving.
 */
#include "relay/api/routes.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environments/presets.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "relay/log.hpp"
#include "relay/metrics/metrics.hpp"
#include "relay/api/mailer.hpp"

namespace tarvello::relay {
namespace {

// dump() with its default settings throws on a string that is not valid UTF-8, so text taken from
// a request must have passed guarded before it is echoed here.
void json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Upper-case A to F fails too. Pages rely on this check to insert a device code without escaping
// it.
bool isHex(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Works in one pass over the input, so the & of an entity just written is not escaped again: the
// two characters <& become nine. Both kinds of quotes are covered, so the result also fits inside
// a quoted attribute.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Requests per minute and address for one kind of request, as a token
// bucket; idle addresses are forgotten once the table grows.
class RateLimiter {
public:
    explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}
    // 0 when allowed; otherwise the seconds to wait.
    int check(const std::string& address) {
        // Zero or less turns the limit off, and it keeps the divisions by perMinute_ below away
        // from zero.
        if (perMinute_ <= 0) return 0;
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        // A bucket idle for over a minute has refilled completely, because it holds one minute's
        // worth of tokens. Forgetting it therefore changes nothing: the address would start again
        // with a full bucket.
        if (buckets_.size() > 10000) std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::minutes(1); });
        // A new address starts full and may send perMinute_ requests at once; for a known one
        // try_emplace leaves the bucket as it is.
        auto [it, fresh] = buckets_.try_emplace(address, Bucket{static_cast<double>(perMinute_), now});
        Bucket& b = it->second;
        // Tokens come back at perMinute_ / 60 a second, up to the full bucket. At 30 per minute,
        // four quiet seconds add 2 tokens.
        b.tokens = std::min<double>(perMinute_, b.tokens + std::chrono::duration<double>(now - b.last).count() * perMinute_ / 60.0);
        b.last = now;
        // A request costs one whole token. A refused one costs nothing, so retrying too early does
        // not lengthen the wait.
        if (b.tokens >= 1) {
            b.tokens -= 1;
            return 0;
        }
        // The time until the bucket holds one token, rounded up. At 30 per minute with 0.25 tokens
        // left, 0.75 * 60 / 30 is 1.5, so the caller waits 2 seconds. The result must not be 0,
        // which means allowed.
        return std::max(1, static_cast<int>(std::ceil((1 - b.tokens) * 60.0 / perMinute_)));
    }

private:
    // tokens is fractional and stays at or below perMinute_; last is the time of the latest check,
    // whether that was allowed or refused.
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
    };
    int perMinute_;
    // Guards buckets_, since requests are served by several workers at once. perMinute_ is set
    // once and read without it.
    std::mutex mu_;
    std::map<std::string, Bucket> buckets_;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Every route's input is checked at the edge: text that is not UTF-8 is
// refused before anything stores or echoes it, and the kinds of requests
// that hand out tokens or sign in are rate limited per address.
Handler guarded(Handler inner, std::shared_ptr<RateLimiter> limiter = nullptr) {
    // Either answers the request itself or passes it to inner, not both. The limiter is shared, so
    // routes given the same one draw on the same buckets, and it lives as long as the last handler
    // holding it.
    return [inner = std::move(inner), limiter](const httplib::Request& req, httplib::Response& res) {
        // Only the path and the parsed parameters are checked. A handler that reads req.body or a
        // header has to deal with bad text there itself.
        if (!internal::validUtf8(req.path)) return json(res, 400, {{"error", "the request is not valid UTF-8"}});
        for (const auto& [key, value] : req.params) {
            if (!internal::validUtf8(key) || !internal::validUtf8(value)) return json(res, 400, {{"error", "the request is not valid UTF-8"}});
            // A database may cut text at a NUL ("alice@example.com\0evil"
            // would be alice's address there): no field holds one.
            if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
                return json(res, 400, {{"error", "the request holds a NUL character"}});
        }
        // Comes after the input checks, so a malformed request uses up no token.
        if (limiter)
            if (int wait = limiter->check(req.remote_addr)) {
                res.set_header("Retry-After", std::to_string(wait));
                return json(res, 429, {{"error", "too many requests; try again later"}});
            }
        inner(req, res);
    };
}

// When the store fails rather than refuses, the caller is asked to come
// back shortly: the failure passes, and a client that retries keeps its
// tunnel. The database's own text stays in the relay's log.
constexpr int kRetryAfterSeconds = 2;

// For failures of the database only; refusals get their own 4xx answers from the callers. page
// selects HTML for routes a person opens in a browser, and plain text for those the client calls.
// route serves the log line alone.
void storeFailed(httplib::Response& res, const Error& e, std::string_view route, bool page = false) {
    logLine(fmt::format("API {}: the database failed: {}", route, e.text()));
    res.status = 503;
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
    if (page)
        res.set_content("<p>The relay cannot reach its database right now. Try again in a moment.</p>", "text/html; charset=utf-8");
    else
        res.set_content("The relay cannot reach its database right now; try again in a moment.\n", "text/plain; charset=utf-8");
}

// The status of a refused assignment: the token is not known (401), or the
// request cannot be granted as it stands (409).
int assignRefusalStatus(const Error& e) { return e.code() == StoreErrc::invalid_token ? 401 : 409; }

// Passed to fmt::format as an argument, not written into the format strings, where the braces of
// the CSS would be read as replacement fields.
const char* kPageStyle = "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;line-height:1.5}"
                         "input{font-size:1em;padding:.3em}</style>";

// --signin=email: the device is linked only when the mailed link is opened,
// so only the owner of the address can link it.
void mailSignInLink(State& state, const Options& opt, const httplib::Request& req, httplib::Response& res,
                    const std::string& code, const std::string& email) {
    // Nothing is linked yet: the token only ties the code to the address until /auth/confirm
    // receives it. An unavailable store may recover and gives 503, while any other error means the
    // code can no longer be used and gives 410.
    auto token = state.createEmailLink(code, email);
    if (!token && storeUnavailable(token.error())) return storeFailed(res, token.error(), req.path, true);
    if (!token) {
        res.status = 410;
        return res.set_content("<p>This sign-in link has expired. Run <code>tarvello login</code> again.</p>",
                               "text/html; charset=utf-8");
    }
    // The path begins with a slash, so publicAPIURL should end without one. The token is appended
    // unescaped and must keep to characters that a query string carries as they are.
    const std::string link = opt.publicAPIURL + "/auth/confirm?token=" + *token;
    // sendMail needs an address already checked for line breaks and brackets; linkFromPage runs
    // plausibleEmail before it comes here. The page is answered only after the mail server has
    // taken or refused the mail.
    auto sent = sendMail(MailServer{opt.smtpURL, opt.smtpFrom, opt.smtpCA}, email, "Sign in to Tarvello",
                         "Open this link to sign in to Tarvello on the device that asked:\n\n" + link +
                             "\n\nIf you did not ask, ignore this mail; nothing happens.\n");
    // The visitor learns only that sending failed; the details go to the log.
    if (!sent) {
        logLine(sent.error().text());
        res.status = 502;
        return res.set_content("<p>The relay could not send the mail. Try again later.</p>", "text/html; charset=utf-8");
    }
    return res.set_content(fmt::format("<!doctype html><title>Check your mail</title>{}<h1>Check your mail</h1>"
                                       "<p>We sent a sign-in link to {}. Open it to link this device.</p>",
                                       kPageStyle, htmlEscape(email)),
                           "text/html; charset=utf-8");
}

// POST /auth/link: the address typed on the sign-in page links the device
// (open), links it if invited (invite), or gets a mailed link (email).
void linkFromPage(State& state, const Options& opt, const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("device_code");
    const std::string email = req.get_param_value("email");
    // A missing parameter reads as an empty string, so a form without a device code fails the
    // length check here.
    if (!isHex(code, 32) || !plausibleEmail(email)) {
        res.status = 400;
        return res.set_content("<p>Please go back and enter a valid e-mail address.</p>", "text/html; charset=utf-8");
    }
    // In this mode the request ends with a mail, and the device stays unlinked until the link is
    // opened.
    if (opt.signin == SignInMode::email) return mailSignInLink(state, opt, req, res, code, email);
    bool linked = false;
    if (opt.signin == SignInMode::invite) {
        // The address alone proves nothing: the invitation's code, which only
        // the invited person was given, does.
        auto invited = state.linkInvitedDevice(code, email, req.get_param_value("invitation"));
        // Two layers of result: an error is the database failing, while the value inside tells how
        // the invitation fared.
        if (!invited) return storeFailed(res, invited.error(), req.path, true);
        // Kept apart from the expired device code below, because the remedy differs: a new
        // invitation from the operator here, a new login there.
        if (*invited == State::InvitedLink::badInvitation) {
            res.status = 403;
            return res.set_content("<p>This relay signs in invited addresses only, with the invitation code its operator "
                                   "gave you. The code works once and expires; ask the operator for a new one.</p>",
                                   "text/html; charset=utf-8");
        }
        linked = *invited == State::InvitedLink::linked;
    } else {
        // No proof of the address is asked for in this mode. False means the device code could not
        // be linked and leads to the 410 below.
        auto open = state.linkDevice(code, email);
        if (!open) return storeFailed(res, open.error(), req.path, true);
        linked = *open;
    }
    if (!linked) {
        res.status = 410;
        return res.set_content("<p>This sign-in link has expired. Run <code>tarvello login</code> again.</p>",
                               "text/html; charset=utf-8");
    }
    // No status is set on success; the library then answers 200.
    res.set_content(fmt::format("<!doctype html><title>Signed in</title>{}<h1>Signed in</h1>"
                                "<p>This device is now linked to {}. You can return to the terminal.</p>",
                                kPageStyle, htmlEscape(email)),
                    "text/html; charset=utf-8");
}

// The tunnel routes: assignments.
void installTunnelRoutes(httplib::Server& server, State& state, const std::string& relayAddr) {
    // The handlers use opt after this function has returned, so it must refer to an object that
    // State holds, not to a temporary. relayAddr is copied into the handler for the same reason.
    const Options& opt = state.options();
    server.Post("/tunnels/assign", guarded([&state, &opt, relayAddr](const httplib::Request& req, httplib::Response& res) {
        const std::string version = req.get_param_value("version");
        // The check needs both versions: a client that sends none is let through, as is every
        // client when no minimum is set. With a minimum of 1.4.0, a client sending 1.3.0 gets 426.
        if (!opt.minVersion.empty() && !version.empty() && versionLess(version, opt.minVersion))
            return json(res, 426, {{"error", "client outdated"}, {"min_version", opt.minVersion}});
        // Timed around the store call alone, and observed before the result is looked at, so
        // failed and refused assignments count too. Outdated clients do not.
        const auto began = std::chrono::steady_clock::now();
        auto a = state.assign(req.get_param_value("token"), req.get_param_value("name"), req.get_param_value("type"), req.remote_addr);
        metrics::assignments().observe(std::chrono::steady_clock::now() - began);
        if (!a) {
            // Must come before countRefusal, so that a database failure is not counted as a
            // refusal and does not send its text to the client.
            if (storeUnavailable(a.error())) return storeFailed(res, a.error(), req.path);
            countRefusal(a.error());
            return json(res, assignRefusalStatus(a.error()), {{"error", a.error().text()}});
        }
        // An assignment that names no server address means this relay, so the address given at
        // installation stands in.
        json(res, 200,
             {{"server_addr", a->serverAddr.empty() ? relayAddr : a->serverAddr}, {"subdomain", a->subdomain}, {"public_port", a->publicPort},
              {"public_url", a->publicURL}, {"message", "tunnel assigned"}});
    }));
}

// Guest tokens and the device-code sign-in, each kind of request with its
// own rate per address.
void installSignInRoutes(httplib::Server& server, State& state) {
    const Options& opt = state.options();
    // The routes share these; they live as long as the routes do.
    auto issue = std::make_shared<RateLimiter>(opt.rateLimit);
    auto signin = std::make_shared<RateLimiter>(opt.rateLimit);
    // Kept separate because a waiting device asks again and again; on a shared limiter its polls
    // would use up the allowance of the person signing in from the same address.
    auto polls = std::make_shared<RateLimiter>(opt.rateLimit);

    server.Post("/auth/guest", guarded([&state, &opt](const httplib::Request& req, httplib::Response& res) {
        if (!opt.guests) return json(res, 403, {{"error", "guest tokens are turned off on this relay; sign in with: tarvello login"}});
        auto issued = state.issueGuest(req.get_param_value("fingerprint"));
        if (!issued) {
            if (storeUnavailable(issued.error())) return storeFailed(res, issued.error(), req.path);
            return json(res, 400, {{"error", issued.error().text()}});
        }
        json(res, 201, {{"api_token", issued->token}, {"email", issued->email}});
    }, issue));

    server.Post("/auth/device_code", guarded([&state](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("device_code");
        // The code comes from the caller rather than from the relay; 32 hex digits carry 128 bits.
        if (!isHex(code, 32)) return json(res, 400, {{"error", "device_code must be 32 lower-case hex digits"}});
        // This call has no refusal of its own: whatever error it returns is answered as a database
        // failure.
        if (auto r = state.registerDevice(code); !r) return storeFailed(res, r.error(), req.path);
        json(res, 201, {{"status", "registered"}});
    }, issue));

    server.Get("/auth/link", guarded([&opt](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("device_code");
        // The page below writes the code into an unquoted attribute without escaping. That works
        // only because nothing but 0-9 and a-f gets past this line.
        if (!isHex(code, 32)) {
            res.status = 400;
            return res.set_content("<p>This sign-in link is not valid.</p>", "text/html; charset=utf-8");
        }
        // The form posts to the same path with the code in a hidden field. The invitation field
        // appears in invite mode only, the one mode in which linkFromPage reads it.
        res.set_content(fmt::format("<!doctype html><title>Sign in to Tarvello</title>{}"
                                    "<h1>Sign in to Tarvello</h1><p>Enter your e-mail address to link this device.</p>"
                                    "<form method=post action=/auth/link><input type=hidden name=device_code value={}>"
                                    "<input type=email name=email required autofocus placeholder=you@example.com> {}"
                                    "<button>Link device</button></form>",
                                    kPageStyle, code,
                                    opt.signin == SignInMode::invite
                                        ? "<input name=invitation required placeholder=\"invitation code\" autocomplete=off> "
                                        : ""),
                        "text/html; charset=utf-8");
    }));

    server.Post("/auth/link", guarded([&state, &opt](const httplib::Request& req, httplib::Response& res) {
        linkFromPage(state, opt, req, res);
    }, signin));

    server.Get("/auth/confirm", guarded([&state](const httplib::Request& req, httplib::Response& res) {
        // An error is the database failing; an empty value is a token that is unknown, expired or
        // used.
        auto confirmed = state.confirmEmailLink(req.get_param_value("token"));
        if (!confirmed) return storeFailed(res, confirmed.error(), req.path, true);
        const auto& email = *confirmed;
        if (!email) {
            res.status = 410;
            return res.set_content("<p>This sign-in link has expired or was used already. Run <code>tarvello login</code> "
                                   "again.</p>",
                                   "text/html; charset=utf-8");
        }
        res.set_content(fmt::format("<!doctype html><title>Signed in</title>{}<h1>Signed in</h1>"
                                    "<p>This device is now linked to {}. You can return to the terminal.</p>",
                                    kPageStyle, htmlEscape(*email)),
                        "text/html; charset=utf-8");
    }, signin));

    server.Post("/auth/device_token", guarded([&state](const httplib::Request& req, httplib::Response& res) {
        // Filled in by pollDevice and read only in the Linked case.
        State::Issued issued;
        auto status = state.pollDevice(req.get_param_value("device_code"), issued);
        if (!status) return storeFailed(res, status.error(), req.path);
        // Every case returns. A new status needs a case of its own here, or the request would be
        // answered without a body. 202 tells the device to keep polling.
        switch (*status) {
            case State::DeviceStatus::Unknown: return json(res, 404, {{"error", "unknown device code"}});
            case State::DeviceStatus::Expired: return json(res, 410, {{"error", "device code expired"}});
            case State::DeviceStatus::Pending: return json(res, 202, {{"status", "pending"}});
            case State::DeviceStatus::Linked: return json(res, 200, {{"api_token", issued.token}, {"email", issued.email}});
        }
    }, polls));
}

// The diagnostics sink and the dashboard.
void installMiscRoutes(httplib::Server& server, const Options& opt) {
    server.Post("/log", guarded([&opt](const httplib::Request& req, httplib::Response& res) {
        if (opt.verbose) {
            // The record's own token is never printed.
            auto doc = internal::parseWhole(req.body);
            // The comma operator erases the token first and then yields the dump; erasing a
            // missing key does nothing. Input that is not a JSON object is replaced by a fixed
            // note, so its raw text stays out of the log.
            std::string text = doc && doc->is_object() ? (doc->erase("token"), doc->dump()) : "(not a JSON record)";
            logText("client log: " + text);
        }
        // The same answer whether or not the record was logged, so a client need not care about
        // the relay's verbosity.
        res.status = 204;
    }));

    // Not wrapped by guarded, since it reads nothing from the request.
    server.Get("/dashboard", [&opt](const httplib::Request&, httplib::Response& res) {
        res.set_content(fmt::format("<!doctype html><title>Tarvello relay</title>{}<h1>Tarvello relay</h1>"
                                    "<p>Relay version: {}</p><p>Lowest client version accepted: {}</p>"
                                    "<p>Get the client: build <code>tarvello</code> from the project's sources "
                                    "(<code>scripts/setup</code>, then <code>cmake --build</code>).</p>",
                                    kPageStyle, TARVELLO_VERSION,
                                    opt.minVersion.empty() ? "any" : htmlEscape(opt.minVersion)),
                        "text/html; charset=utf-8");
    });
}

}  // namespace

void installAPI(httplib::Server& server, State& state, const std::string& relayAddr) {
    // Bounded work per connection: small bodies and reads that give up. The
    // workers and the caps per address are the front door's (internal/http_front_door.hpp).
    server.set_payload_max_length(64 * 1024);
    // Five seconds for a single read, not for the whole request; a slow sender that keeps bytes
    // coming is bounded by the front door's request time.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    // After 100 requests, or five idle seconds, the connection closes and its worker is free for
    // another.
    server.set_keep_alive_max_count(100);

    installTunnelRoutes(server, state, relayAddr);
    installSignInRoutes(server, state);
    installMiscRoutes(server, state.options());
}

// notReady is called afresh for each request, on whichever worker serves it, so it must bear
// concurrent calls.
void installHealth(httplib::Server& server, std::function<const char*()> notReady) {
    server.Get("/readyz", [notReady = std::move(notReady)](const httplib::Request&, httplib::Response& res) {
        // The text must stay valid until it has been copied into the response below; string
        // literals do.
        const char* why = notReady();
        res.status = why ? 503 : 200;
        // Keeps a cache on the way from repeating an old state to the balancer.
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(why ? why : "ready") + "\n", "text/plain");
    });
    // Looks at nothing, so a draining node still answers 200 here while /readyz says 503.
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content("up\n", "text/plain");
    });
}

}  // namespace tarvello::relay
