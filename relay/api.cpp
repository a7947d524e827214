/*
 * Registers the relay's endpoints on a server it is given and answers them from the shared State,
 * as JSON for clients and as small HTML pages for browsers. Signing in spans four routes: a client
 * registers a device code, the browser opens the link page with that code, the page's form posts
 * the code back with an e-mail address, and the client polls with the code until it receives a
 * token. The handlers run long after InstallAPI has returned and hold a reference to the State, so
 * it must outlive the server.
 */
#include "relay/api.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environments/presets.hpp"
#include "internal/json.hpp"

namespace tarvello::relay {
namespace {

void json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Length and alphabet must both match: with n at 32, an empty string, upper-case digits or a
// trailing newline all fail.
bool isHex(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Works one character at a time, so the ampersands it writes are not escaped again: R&D becomes
// R&amp;D, and stays so. Chained replacements would depend on their order.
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

// A rough filter only: something must stand on both sides of the first @, so a@b passes while @b
// and a@ fail. Names starting with guest_ are refused whatever follows.
bool plausibleEmail(const std::string& e) {
    auto at = e.find('@');
    return at != std::string::npos && at > 0 && at + 1 < e.size() && e.size() <= 254 &&
           e.find_first_of(" \t\r\n<>\"'") == std::string::npos && !e.starts_with("guest_");
}

// Pass this to fmt::format as an argument, never as part of the format string, where its braces
// would be read as placeholders.
const char* kPageStyle = "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;line-height:1.5}"
                         "input{font-size:1em;padding:.3em}</style>";

}  // namespace

void InstallAPI(httplib::Server& server, State& state, const std::string& relayAddr) {
    const Options& opt = state.options();

    // relayAddr is captured by value because the parameter is a reference that may be gone by the
    // time a request arrives.
    server.Post("/tunnels/assign", [&state, &opt, relayAddr](const httplib::Request& req, httplib::Response& res) {
        const std::string version = req.get_param_value("version");
        // A missing parameter reads as an empty string. A client that sends no version is let
        // through, and so is every client when no minimum is set.
        if (!opt.minVersion.empty() && !version.empty() && VersionLess(version, opt.minVersion))
            return json(res, 426, {{"error", "client outdated"}, {"min_version", opt.minVersion}});
        auto a = state.Assign(req.get_param_value("token"), req.get_param_value("name"), req.get_param_value("type"));
        // The status hangs on the exact error text: "invalid token" gives 401 and everything else
        // 409. Rewording that text in State would silently turn 401 into 409.
        if (!a) return json(res, a.error().text() == "invalid token" ? 401 : 409, {{"error", a.error().text()}});
        json(res, 200,
             {{"server_addr", relayAddr}, {"subdomain", a->subdomain}, {"public_port", a->publicPort},
              {"public_url", a->publicURL}, {"message", "tunnel assigned"}});
    });

    server.Post("/auth/guest", [&state](const httplib::Request& req, httplib::Response& res) {
        auto issued = state.IssueGuest(req.get_param_value("fingerprint"));
        if (!issued) return json(res, 400, {{"error", issued.error().text()}});
        json(res, 201, {{"api_token", issued->token}, {"email", issued->email}});
    });

    server.Post("/auth/device_code", [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("device_code");
        if (!isHex(code, 32)) return json(res, 400, {{"error", "device_code must be 32 lower-case hex digits"}});
        state.RegisterDevice(code);
        json(res, 201, {{"status", "registered"}});
    });

    // Checks only the form of the code, not whether it was registered or has expired; that comes
    // out when the form is posted.
    server.Get("/auth/link", [](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("device_code");
        if (!isHex(code, 32)) {
            res.status = 400;
            return res.set_content("<p>This sign-in link is not valid.</p>", "text/html; charset=utf-8");
        }
        // The code goes unescaped into an unquoted attribute, which works because isHex has left
        // nothing but digits and a to f. The hidden field carries it on to the POST.
        res.set_content(fmt::format("<!doctype html><title>Sign in to Tarvello</title>{}"
                                    "<h1>Sign in to Tarvello</h1><p>Enter your e-mail address to link this device.</p>"
                                    "<form method=post action=/auth/link><input type=hidden name=device_code value={}>"
                                    "<input type=email name=email required autofocus placeholder=you@example.com> "
                                    "<button>Link device</button></form>",
                                    kPageStyle, code),
                        "text/html; charset=utf-8");
    });

    server.Post("/auth/link", [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("device_code");
        const std::string email = req.get_param_value("email");
        // The code is checked again because the form's fields arrive as a new request, which need
        // not come from the page above.
        if (!isHex(code, 32) || !plausibleEmail(email)) {
            res.status = 400;
            return res.set_content("<p>Please go back and enter a valid e-mail address.</p>", "text/html; charset=utf-8");
        }
        if (!state.LinkDevice(code, email)) {
            res.status = 410;
            return res.set_content("<p>This sign-in link has expired. Run <code>tarvello login</code> again.</p>",
                                   "text/html; charset=utf-8");
        }
        // Escaping is still needed after plausibleEmail, which bars angle brackets and quotes but
        // lets an ampersand through.
        res.set_content(fmt::format("<!doctype html><title>Signed in</title>{}<h1>Signed in</h1>"
                                    "<p>This device is now linked to {}. You can return to the terminal.</p>",
                                    kPageStyle, htmlEscape(email)),
                        "text/html; charset=utf-8");
    });

    server.Post("/auth/device_token", [&state](const httplib::Request& req, httplib::Response& res) {
        State::Issued issued;
        // 202 tells the client to keep polling, while 404 and 410 end the attempt. The issued
        // token is read in the Linked case alone. With no default case, a compiler can warn about
        // a status added later.
        switch (state.PollDevice(req.get_param_value("device_code"), issued)) {
            case State::DeviceStatus::Unknown: return json(res, 404, {{"error", "unknown device code"}});
            case State::DeviceStatus::Expired: return json(res, 410, {{"error", "device code expired"}});
            case State::DeviceStatus::Pending: return json(res, 202, {{"status", "pending"}});
            case State::DeviceStatus::Linked: return json(res, 200, {{"api_token", issued.token}, {"email", issued.email}});
        }
    });

    server.Post("/log", [&opt](const httplib::Request& req, httplib::Response& res) {
        if (opt.verbose) {
            // The record's own token is never printed.
            auto doc = internal::ParseWhole(req.body);
            // The comma expression erases the top-level token first and dumps what is left;
            // erasing an absent key does nothing. The dump escapes line breaks, so one record
            // stays on one log line.
            std::string text = doc && doc->is_object() ? (doc->erase("token"), doc->dump()) : "(not a JSON record)";
            std::fprintf(stderr, "client log: %s\n", text.c_str());
        }
        res.status = 204;
    });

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

}  // namespace tarvello::relay
