/*
 * Runs the operator's HTTP listener: health checks, metrics, a JSON overview, and actions that end
 * tunnels, remove accounts or invite addresses, together with an HTML page that drives those JSON
 * routes. start reads the token, installs the routes, binds, and then serves on a thread of its
 * own; stop ends the serving and joins that thread. Handlers run on the front door's workers and
 * reach the live server, store and certificates through AdminParts, so whatever it refers to must
 * stay alive until stop has returned. The page and the health checks are open; the other routes go
 * through allowed, and actions through deliberate as well.
 */
#include "relay/app/admin.hpp"

#include <openssl/crypto.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/address.hpp"
#include "internal/files.hpp"
#include "internal/http_front_door.hpp"
#include "internal/text.hpp"
#include "relay/api/routes.hpp"
#include "relay/edge/certificates.hpp"
#include "relay/log.hpp"
#include "relay/metrics/metrics.hpp"
#include "relay/net/admission.hpp"
#include "relay/net/descriptors.hpp"
#include "relay/server.hpp"
#include "relay/store/store.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {
namespace {

// Declared here so that install can name it; the definition follows after the code.
extern const char* const kAdminPage;

// Milliseconds since the Unix epoch, with any finer part cut off. The JSON sends them as they are,
// while metrics divides by 1000 where seconds are expected.
std::int64_t msOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A label value as the exposition format quotes it.
std::string labelValue(std::string_view v) {
    // Handles each character once, so a backslash added here is not escaped again: a"b comes out
    // as a\"b. Other bytes pass unchanged.
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Has to be called before the samples of the same name are appended, because the format wants
// these lines ahead of them. help goes in unescaped and must hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The replace handler matters: by default dump throws on invalid UTF-8, and one bad name would
// then cost the whole answer. Here the bad bytes become replacement characters. no-store keeps
// account data and invitation codes out of caches.
void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

bool loopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    std::error_code ec;
    const auto a = asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

// Holds all that the handlers use. start sets token before the serving thread exists and nothing
// changes it later, so the workers read it without a lock. thread must be joined before this is
// destroyed, since destroying a joinable std::thread terminates the program.
struct AdminListener::Impl {
    explicit Impl(AdminParts p)
        : parts(std::move(p)),
          door({.workers = 4, .connections = 64, .perAddress = 0, .requestTime = std::chrono::seconds(30),
                .log = [](const std::string& line) { logLine("admin: " + line); }}) {}

    // Up to four workers may use these at the same time.
    AdminParts parts;
    std::string token;  // empty: none asked for (loopback only)
    internal::HttpFrontDoor door;
    std::thread thread;

    // With a token: the request carries it. Without: the request names this
    // machine's loopback, so a web page the operator visits cannot reach
    // the listener through a name of its own (DNS rebinding).
    bool allowed(const httplib::Request& req) const {
        if (token.empty()) return loopbackHost(internal::asciiLower(std::string(internal::hostPart(req.get_header_value("Host")))));
        const std::string given = req.get_header_value("Authorization");
        const std::string want = "Bearer " + token;
        // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both
        // sides. Its running time does not depend on the contents, so a wrong token does not
        // reveal how many of its leading characters were right.
        return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
    }
    // Actions also carry a header no cross-site form can send.
    static bool deliberate(const httplib::Request& req) { return req.get_header_value("X-Tarvello-Admin") == "1"; }

    // Returns the first reason that applies, in this order: the node's own state, the store, the
    // heartbeat. The store is therefore not asked while the node already declares itself not
    // ready.
    const char* notReady() const {
        if (const char* why = parts.notReady()) return why;
        if (!parts.store.ping()) return "the store does not answer";
        // Half the dead time leaves a margin: with nodeDeadAfter at 30 seconds, the node reports
        // itself not ready once its last beat is more than 15 seconds old, well before it counts
        // as dead.
        if (parts.sinceBeat() > parts.options.nodeDeadAfter / 2) return "no recent heartbeat";
        return nullptr;
    }

    // Builds the whole text anew on every call. The figures are read one after another with no
    // common lock, so families may differ slightly while traffic flows. In the format strings a
    // doubled brace stands for a single one in the output.
    std::string metrics() const {
        std::string out;
        // Taken once and used for several families below, so that the figures drawn from totals
        // agree with each other.
        const auto totals = parts.server.tunnels().totals();
        const auto held = parts.server.gate().held();
        family(out, "tarvello_relay_sessions", "gauge", "Client sessions: live (serving a tunnel here) and unproven (before their handshake).");
        out += fmt::format("tarvello_relay_sessions{{state=\"live\"}} {}\ntarvello_relay_sessions{{state=\"unproven\"}} {}\n",
                           totals.tunnels(), held.unproven);
        family(out, "tarvello_relay_tunnels", "gauge", "Tunnels served here, by type.");
        // A new tunnel type has to be added to this list, or its tunnels go unreported. The enum's
        // value is the index into byType.
        for (auto type : {TunnelType::http, TunnelType::tcp, TunnelType::tls})
            out += fmt::format("tarvello_relay_tunnels{{type=\"{}\"}} {}\n", nameOf(type), totals.byType[static_cast<std::size_t>(type)]);

        // The loops' blocks, summed.
        std::uint64_t connections[3] = {0, 0, 0}, in = 0, outBytes = 0, requests[5] = {0, 0, 0, 0, 0};
        // One slot for each reason; count is used as the number of reasons, so it has to stay last
        // in the enum.
        std::vector<std::uint64_t> refusals(static_cast<std::size_t>(metrics::Refusal::count), 0);
        // Adds up the same counter across all blocks. Relaxed loads are enough because no other
        // data depends on these numbers; a sum may miss an increment made at that moment, and the
        // next call will show it.
        for (const auto* b : metrics::blocks()) {
            for (std::size_t i = 0; i < 3; ++i) connections[i] += b->publicConnections[i].load(std::memory_order_relaxed);
            in += b->bytesIn.load(std::memory_order_relaxed);
            outBytes += b->bytesOut.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < 5; ++i) requests[i] += b->requests[i].load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < refusals.size(); ++i) refusals[i] += b->refusals[i].load(std::memory_order_relaxed);
        }
        family(out, "tarvello_relay_public_connections_total", "counter", "Public connections accepted, by entry.");
        for (std::size_t i = 0; i < 3; ++i)
            out += fmt::format("tarvello_relay_public_connections_total{{entry=\"{}\"}} {}\n", metrics::kEntries[i], connections[i]);
        family(out, "tarvello_relay_public_connections", "gauge", "Public connections open now: admitted, and spliced to a tunnel.");
        out += fmt::format("tarvello_relay_public_connections{{state=\"admitted\"}} {}\n", held.publics);
        out += fmt::format("tarvello_relay_public_connections{{state=\"spliced\"}} {}\n", totals.spliced);
        family(out, "tarvello_relay_bytes_total", "counter", "Bytes of public connections: in from visitors, out to them.");
        out += fmt::format("tarvello_relay_bytes_total{{direction=\"in\"}} {}\ntarvello_relay_bytes_total{{direction=\"out\"}} {}\n", in,
                           outBytes);
        family(out, "tarvello_relay_requests_total", "counter", "HTTP answers visitors got (the tunnels' and the relay's own), by status class.");
        // Index 0 is class 1xx and index 4 is 5xx, hence i + 1.
        for (std::size_t i = 0; i < 5; ++i) out += fmt::format("tarvello_relay_requests_total{{class=\"{}xx\"}} {}\n", i + 1, requests[i]);
        family(out, "tarvello_relay_refusals_total", "counter", "Public connections, requests, assignments and handshakes turned away, by reason.");
        // Reasons that have not occurred are written as 0 too, so each series exists from the
        // first scrape and a first refusal shows up as an increase.
        for (std::size_t i = 0; i < refusals.size(); ++i)
            out += fmt::format("tarvello_relay_refusals_total{{reason=\"{}\"}} {}\n", metrics::nameOf(static_cast<metrics::Refusal>(i)),
                               refusals[i]);

        family(out, "tarvello_relay_handshake_seconds", "histogram", "From a session's handshake line to its answer.");
        // The name passed here must equal the one given to family just before, or the samples
        // would not belong to their header. The same holds for the two histograms after it.
        out += metrics::handshakes().exposition("tarvello_relay_handshake_seconds");
        family(out, "tarvello_relay_assignment_seconds", "histogram", "Assignments (POST /tunnels/assign) in the store.");
        out += metrics::assignments().exposition("tarvello_relay_assignment_seconds");
        family(out, "tarvello_relay_store_seconds", "histogram", "Every statement and transaction of the store.");
        out += metrics::storeCalls().exposition("tarvello_relay_store_seconds");
        family(out, "tarvello_relay_store_errors_total", "counter", "Store calls that failed because the database did.");
        out += fmt::format("tarvello_relay_store_errors_total {}\n", metrics::storeErrors().load(std::memory_order_relaxed));

        family(out, "tarvello_relay_certificate_expiry_timestamp_seconds", "gauge", "When each public certificate in use expires.");
        // One sample per certificate slot. The slot is not a fixed word of this code, so it goes
        // through labelValue.
        for (const auto& c : parts.certificates.all())
            out += fmt::format("tarvello_relay_certificate_expiry_timestamp_seconds{{slot=\"{}\"}} {}\n", labelValue(c.slot),
                               msOf(c.notAfter) / 1000);
        family(out, "tarvello_relay_node_heartbeat_age_seconds", "gauge", "Seconds since each node of the cluster last beat.");
        // When the store fails, this family keeps its header but has no samples, and the rest of
        // the metrics still go out. Ages are cut off at 0, since another node's clock may run
        // ahead: a beat 200 ms in the future gives 0, one 1500 ms old gives 1.5.
        if (auto beats = parts.store.nodeBeats()) {
            const auto now = msOf(std::chrono::system_clock::now());
            for (const auto& b : *beats)
                out += fmt::format("tarvello_relay_node_heartbeat_age_seconds{{node=\"{}\"}} {}\n", labelValue(b.node),
                                   static_cast<double>(std::max<std::int64_t>(0, now - b.heartbeatAt)) / 1000.0);
        }
        family(out, "tarvello_relay_descriptors", "gauge", "Descriptors: open now, the limit, and the reserve kept for the API and sessions.");
        out += fmt::format("tarvello_relay_descriptors{{kind=\"open\"}} {}\ntarvello_relay_descriptors{{kind=\"limit\"}} {}\n"
                           "tarvello_relay_descriptors{{kind=\"reserve\"}} {}\n",
                           openDescriptors(), parts.descriptorLimit, parts.descriptorReserve);
        family(out, "tarvello_relay_log_lines_dropped_total", "counter", "Log lines dropped because stderr was not read fast enough.");
        out += fmt::format("tarvello_relay_log_lines_dropped_total {}\n", droppedLogLines());
        return out;
    }

    // Gathers the page's data from two places: the tunnels from this node's memory, the rest from
    // the store. A list the store cannot deliver stays an empty array, so the live tunnels remain
    // visible while the database is down.
    nlohmann::json overview() const {
        nlohmann::json tunnels = nlohmann::json::array();
        std::map<std::string, std::optional<std::string>> accountOf;  // by token digest, once per page
        for (const auto& t : parts.server.tunnels().list()) {
            // fresh is true only the first time a digest is seen, so ten tunnels under one token
            // cost one query. A digest without an account is remembered as well and not asked for
            // again.
            auto [it, fresh] = accountOf.try_emplace(t.tokenHash);
            if (fresh) it->second = parts.store.accountOfTokenHash(t.tokenHash);
            // The node is this one for every row, because the list holds only the tunnels served
            // here. The counters are live and may move between two rows.
            tunnels.push_back({{"subdomain", t.subdomain},
                               {"account", it->second.value_or("")},
                               {"type", nameOf(t.type)},
                               {"node", parts.options.node},
                               {"since_ms", msOf(t.since)},
                               {"bytes_in", t.publics->bytesIn.load(std::memory_order_relaxed)},
                               {"bytes_out", t.publics->bytesOut.load(std::memory_order_relaxed)},
                               {"public_connections", t.publics->open.load(std::memory_order_relaxed)}});
        }
        nlohmann::json nodes = nlohmann::json::array();
        if (auto beats = parts.store.nodeBeats())
            for (const auto& b : *beats) nodes.push_back({{"node", b.node}, {"heartbeat_ms", b.heartbeatAt}, {"self", b.node == parts.options.node}});
        nlohmann::json accounts = nlohmann::json::array();
        // Asks for at most 1000 accounts, which bounds the size of an answer the page fetches
        // every two seconds.
        if (auto list = parts.store.accounts(1000))
            for (const auto& a : *list) accounts.push_back({{"email", a.email}, {"created_ms", a.createdAt}, {"invited", a.invited}});
        nlohmann::json invitations = nlohmann::json::array();
        if (auto list = parts.store.invites())
            for (const auto& e : *list) invitations.push_back(e);
        return {{"tunnels", tunnels}, {"nodes", nodes}, {"accounts", accounts}, {"invitations", invitations}};
    }

    // Called once, by start, before the door is bound. The handlers keep this; that holds because
    // Impl lives behind a unique_ptr and does not move when the listener's pointer does.
    void install() {
        auto& s = door.routes();
        // The invitation request, with its single address, is the only body read here, so 16 KiB
        // is ample.
        s.set_payload_max_length(16 * 1024);
        // Installed without the token check, so a balancer can ask without knowing the token.
        installHealth(s, [this] { return notReady(); });
        // Open without a token, because the page holds no data itself; its script fetches that
        // from the routes below and asks for the token when one answers 401.
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            // Script and styles are written inside the page and need unsafe-inline. Everything
            // else, the script's fetch calls included, is limited to the listener's own origin.
            res.set_header("Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
            res.set_content(kAdminPage, "text/html; charset=utf-8");
        });
        // Returns a new handler that holds a copy of the given one, so the result outlives this
        // function's locals.
        auto guarded = [this](auto handler) {
            return [this, handler](const httplib::Request& req, httplib::Response& res) {
                // Also the answer when no token is set and the Host header does not name the
                // loopback. The page reacts to this status by showing its token field.
                if (!allowed(req)) return sendJson(res, 401, {{"error", "give the admin token (Authorization: Bearer TOKEN)"}});
                handler(req, res);
            };
        };
        s.Get("/metrics", guarded([this](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
        }));
        s.Get("/api/overview", guarded([this](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, overview()); }));
        // Wraps in two steps, with guarded outermost: a request without the right token gets 401
        // and learns nothing about the header that actions need.
        auto action = [this, guarded](auto handler) {
            return guarded([handler](const httplib::Request& req, httplib::Response& res) {
                // An HTML form cannot set a header of its own, and a script from another origin
                // may send one only after a preflight request, which no route here grants.
                if (!deliberate(req)) return sendJson(res, 403, {{"error", "actions carry X-Tarvello-Admin: 1"}});
                handler(req, res);
            });
        };
        // The pattern must match the whole path, and matches[1] is the part in parentheses. It
        // admits lower-case letters, digits and hyphens only, so the name can go into the log and
        // the answer as it is.
        s.Delete(R"(/api/tunnels/([a-z0-9-]+))", action([this](const httplib::Request& req, httplib::Response& res) {
            const std::string sub = req.matches[1];
            // False means that this node serves no such tunnel. A tunnel on another node gives 404
            // here as well and has to be ended there.
            if (!parts.server.tunnels().end(sub)) return sendJson(res, 404, {{"error", "no tunnel " + sub + " is served by this node"}});
            logLine("admin: ended tunnel " + sub);
            sendJson(res, 200, {{"ended", sub}});
        }));
        s.Delete(R"(/api/accounts/([^/]+))", action([this](const httplib::Request& req, httplib::Response& res) {
            const std::string email = req.matches[1];
            // The account's live tunnels here end with it.
            std::vector<std::string> ending;
            // The tunnels are collected before the removal, while the store can still lead from a
            // token digest to its account. A digest without an account yields an empty optional,
            // which equals no address.
            for (const auto& t : parts.server.tunnels().list())
                if (parts.store.accountOfTokenHash(t.tokenHash) == email) ending.push_back(t.subdomain);
            // Three outcomes: a store error gives 503, false means there was no such account and
            // gives 404, and true goes on. In the first two, no tunnel is touched.
            auto removed = parts.store.removeAccount(email);
            if (!removed) return sendJson(res, 503, {{"error", removed.error().text()}});
            if (!*removed) return sendJson(res, 404, {{"error", "no account " + email}});
            // Comes last, so a removal that failed leaves the account's tunnels running. Only
            // tunnels on this node are ended.
            for (const auto& sub : ending) parts.server.tunnels().end(sub);
            logLine("admin: removed account " + email);
            sendJson(res, 200, {{"removed", email}, {"tunnels_ended", ending.size()}});
        }));
        s.Post("/api/invitations", action([this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions off, a body that is not JSON parses to a discarded value, for which
            // is_object is false. Bad JSON, a missing email and one that is not a string thus all
            // become an empty address, which is left to invite to judge.
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            const std::string email = body.is_object() && body.contains("email") && body["email"].is_string() ? body["email"].get<std::string>() : "";
            auto invitation = parts.store.invite(email);
            // 503 tells the operator to try again; 400 means the address itself was refused.
            if (!invitation) return sendJson(res, storeUnavailable(invitation.error()) ? 503 : 400, {{"error", invitation.error().text()}});
            // The log names the address only; the code goes to the caller alone.
            logLine("admin: invited " + email);
            sendJson(res, 200, {{"email", email}, {"code", invitation->code}, {"expires_ms", invitation->expiresAt}});
        }));
    }
};

AdminListener::AdminListener(AdminParts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}
// Without this, a listener destroyed while serving would end the program, as its thread would
// still be joinable.
AdminListener::~AdminListener() { stop(); }

// The order matters: the token and routes are in place before the port is bound, and the thread
// starts last. If any step fails no thread exists, and stop has nothing to do.
Result<void> AdminListener::start() {
    const Options& opt = impl_->parts.options;
    if (!opt.adminTokenFile.empty()) {
        auto text = internal::readFile(opt.adminTokenFile);
        if (!text) return Fail("--admin-token-file: " + text.error().text());
        // Trimmed because editors usually end a file with a line break, which no Authorization
        // header would carry.
        impl_->token = std::string(internal::trimSpace(*text));
        // Refuses an empty file too. An empty token would make allowed fall back to the loopback
        // rule instead of asking for a token.
        if (impl_->token.size() < 16) return Fail("--admin-token-file " + opt.adminTokenFile + ": the token is shorter than 16 characters");
    }
    impl_->install();
    if (auto r = impl_->door.bind(opt.adminListen, opt.adminPort); !r) return Fail("--admin-port: " + r.error().text());
    // Captures a pointer to the door, whose address stays the same for as long as Impl lives.
    impl_->thread = std::thread([d = &impl_->door] { d->serve(); });
    return {};
}

// May be called without a start, or again from the destructor after an explicit call: the thread
// is then not joinable and nothing happens. The door has to be stopped before the join, which
// would otherwise wait for a serve that does not end.
void AdminListener::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->door.Stop();
    impl_->thread.join();
}

// Asks the door rather than the options, which may hold 0 to let the system choose.
int AdminListener::port() const { return impl_->door.port(); }
std::string AdminListener::metrics() const { return impl_->metrics(); }

namespace {

// The page reloads the overview every two seconds and after each action. Its script builds the
// tables through innerHTML, so every string from the server must pass esc first, and a new text
// column has to do the same. The token is kept in sessionStorage, which ends with the browser tab,
// and each call sends the header that actions need. The raw string ends only at the closing
// parenthesis followed by html and a quote, so the script may use quotes and parentheses freely.
const char* const kAdminPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>tarvello-relay admin</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; } th, td { text-align: left; padding: .3em .7em; border-bottom: 1px solid #ddd; }
button { font: inherit; } .note { color: #777; } #error { color: #b00; }
</style></head><body>
<h1>tarvello-relay</h1>
<p id="error"></p>
<p id="auth" hidden>Admin token: <input id="token" type="password" size="40"> <button id="use">Use</button></p>
<h2>Live tunnels</h2>
<table><thead><tr><th>Tunnel</th><th>Account</th><th>Type</th><th>Node</th><th>Since</th><th>Bytes in</th><th>Bytes out</th><th>Public connections</th><th></th></tr></thead>
<tbody id="tunnels"></tbody></table>
<h2>Nodes</h2>
<table><thead><tr><th>Node</th><th>Last heartbeat</th></tr></thead><tbody id="nodes"></tbody></table>
<h2>Accounts</h2>
<table><thead><tr><th>Account</th><th>Since</th><th>Invited</th><th></th></tr></thead><tbody id="accounts"></tbody></table>
<h2>Invitations</h2>
<ul id="invitations"></ul>
<p><input id="invite-email" type="email" placeholder="name@example.com" size="30"> <button id="invite">Invite</button> <span id="invited" class="note"></span></p>
<script>
"use strict";
let token = sessionStorage.getItem("tarvello-admin-token") || "";
function esc(s) { return String(s).replace(/[&<>"']/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})[c]); }
function when(ms) { return new Date(ms).toLocaleString(); }
async function call(method, path, body) {
  const headers = {"X-Tarvello-Admin": "1"};
  if (token) headers["Authorization"] = "Bearer " + token;
  if (body) headers["Content-Type"] = "application/json";
  const res = await fetch(path, {method, headers, body: body ? JSON.stringify(body) : undefined});
  if (res.status === 401) { document.getElementById("auth").hidden = false; throw new Error("the admin token is needed"); }
  const data = await res.json();
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}
function row(cells) { return "<tr>" + cells.map(c => "<td>" + c + "</td>").join("") + "</tr>"; }
async function load() {
  try {
    const o = await call("GET", "/api/overview");
    document.getElementById("error").textContent = "";
    document.getElementById("tunnels").innerHTML = o.tunnels.map(t => row([esc(t.subdomain), esc(t.account), esc(t.type), esc(t.node),
      when(t.since_ms), t.bytes_in, t.bytes_out, t.public_connections,
      '<button data-end="' + esc(t.subdomain) + '">End</button>'])).join("") || row(['<span class="note">none</span>']);
    document.getElementById("nodes").innerHTML = o.nodes.map(n => row([esc(n.node) + (n.self ? " (this one)" : ""), when(n.heartbeat_ms)])).join("");
    document.getElementById("accounts").innerHTML = o.accounts.map(a => row([esc(a.email), when(a.created_ms), a.invited ? "yes" : "",
      '<button data-remove="' + esc(a.email) + '">Remove</button>'])).join("") || row(['<span class="note">none</span>']);
    document.getElementById("invitations").innerHTML = o.invitations.map(e => "<li>" + esc(e) + "</li>").join("");
  } catch (e) { document.getElementById("error").textContent = e.message; }
}
document.addEventListener("click", async ev => {
  const t = ev.target;
  try {
    if (t.dataset.end) { await call("DELETE", "/api/tunnels/" + encodeURIComponent(t.dataset.end)); }
    else if (t.dataset.remove) { if (!confirm("Remove " + t.dataset.remove + " and end its tokens?")) return; await call("DELETE", "/api/accounts/" + encodeURIComponent(t.dataset.remove)); }
    else if (t.id === "invite") { const r = await call("POST", "/api/invitations", {email: document.getElementById("invite-email").value}); document.getElementById("invited").textContent = "invitation code for " + r.email + ": " + r.code; }
    else if (t.id === "use") { token = document.getElementById("token").value; sessionStorage.setItem("tarvello-admin-token", token); document.getElementById("auth").hidden = true; }
    else return;
    await load();
  } catch (e) { document.getElementById("error").textContent = e.message; }
});
load();
setInterval(load, 2000);
</script></body></html>
)html";

}  // namespace
}  // namespace tarvello::relay
