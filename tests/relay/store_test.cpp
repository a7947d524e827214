// The relay's state on both database backends: accounts and tokens, leases
// and their grace period, limits, the handshake's claim, the import of an old
// state file, migrations, and concurrent assignment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/files.hpp"
#include "relay/store/rows.hpp"
#include "relay/store/sql/database.hpp"
#include "relay/relay.hpp"
#include "tests/relay/faulty_database.hpp"
#include "tests/support/process.hpp"

using namespace std::chrono_literals;
using tarvello::relay::Assignment;
using tarvello::relay::Database;
using tarvello::relay::Options;
using tarvello::relay::State;
using tarvello::relay::StoreErrc;
using testing::HasSubstr;

namespace {

// The PostgreSQL server the test fixture started, if any.
std::string postgresURL() {
    const char* file = std::getenv("TARVELLO_TEST_POSTGRES_FILE");
    if (!file) return "";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("url=")) return line.substr(4);
    return "";
}

class Store : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvello-store-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        if (GetParam() == "postgres") {
            url_ = postgresURL();
            if (url_.empty()) GTEST_SKIP() << "no test PostgreSQL (run through ctest)";
            auto db = Database::open(url_, 1);
            ASSERT_TRUE(db) << db.error().text();
            ASSERT_TRUE((*db)->query("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"));
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Options options() const {
        Options o;
        o.stateDir = dir_.string();
        o.database = url_;
        o.tcpPortMin = 30000;
        o.tcpPortMax = 30002;
        o.maxTunnelsPerToken = 3;
        return o;
    }
    std::unique_ptr<State> open(Options o) const {
        auto s = std::make_unique<State>(std::move(o));
        auto r = s->Load();
        EXPECT_TRUE(r) << r.error().text();
        return s;
    }
    std::unique_ptr<State> open() const { return open(options()); }
    // The same store over a database that fails when `faults` says so.
    std::unique_ptr<State> open(relaytest::Faults& faults) const {
        auto s = std::make_unique<State>(options(), faults.opener());
        auto r = s->Load();
        EXPECT_TRUE(r) << r.error().text();
        return s;
    }

    std::filesystem::path dir_;
    std::string url_;
    static inline int counter_ = 0;
};

std::string errorOf(const tarvello::Result<Assignment>& r) { return r ? "" : r.error().text(); }

TEST_P(Store, TokensBelongToTheirAccount) {
    auto s = open();
    auto guest = s->issueGuest(std::string(64, 'a'));
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->email, "guest_aaaaaaaaaaaaaaaa@guest.localhost");
    auto second = s->issueGuest(std::string(64, 'a'));
    ASSERT_TRUE(second);
    EXPECT_NE(second->token, guest->token);
    EXPECT_EQ(s->accountOf(guest->token), guest->email);
    EXPECT_EQ(s->accountOf(second->token), guest->email);
    EXPECT_FALSE(s->accountOf("nope"));
    EXPECT_FALSE(s->issueGuest("not hex"));

    // Tokens survive a reopening; only their digests are stored.
    s.reset();
    auto again = open();
    EXPECT_EQ(again->accountOf(guest->token), guest->email);
    auto rows = again->database().query("SELECT digest FROM tokens");
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_NE(*row[0], guest->token);
}

TEST_P(Store, AssignmentRules) {
    auto s = open();
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    const std::string b = s->issueGuest(std::string(64, 'b'))->token;

    auto web = s->assign(a, "web", "http");
    ASSERT_TRUE(web) << web.error().text();
    EXPECT_THAT(web->subdomain, testing::MatchesRegex("web-[0-9a-f]{4}"));
    EXPECT_EQ(web->publicURL, "http://" + web->subdomain + ".localhost:8000");
    EXPECT_EQ(s->assign(a, "web", "http")->subdomain, web->subdomain);
    EXPECT_EQ(s->assign(a, web->subdomain, "http")->subdomain, web->subdomain);  // a client asking again
    EXPECT_EQ(errorOf(s->assign(b, "web", "http")), "subdomain web is already in use");

    struct Case {
        std::string token, name, type, error;
    } cases[] = {
        {"nope", "free", "http", "invalid token"},
        {a, "free", "udp", "unknown tunnel type \"udp\""},
        {a, "My-App", "http", "invalid name \"My-App\": use 1-63 of a-z, 0-9 and -"},
        {a, std::string(64, 'x'), "http", "invalid name \"" + std::string(64, 'x') + "\": use 1-63 of a-z, 0-9 and -"},
        {a, std::string(59, 'x'), "http",
         "name \"" + std::string(59, 'x') + "\" is too long: a new name has at most 58 characters (its public name adds five)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(s->assign(c.token, c.name, c.type)), c.error) << c.name;

    auto db = s->assign(a, "db", "tcp");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->publicPort, 30000);
    EXPECT_EQ(db->publicURL, "tcp://localhost:30000");
    auto sec = s->assign(b, "sec", "tls");
    ASSERT_TRUE(sec);
    EXPECT_EQ(sec->publicURL, "tls://" + sec->subdomain + ".localhost:8443");
}

// --exact-names: a name is its own public name, for the account that holds
// it; two accounts asking for one name at once get one lease between them,
// and a name made with another token's suffix is never taken over.
TEST_P(Store, ExactNamesBelongToOneAccount) {
    Options o = options();
    o.exactNames = true;
    o.maxTunnelsPerToken = 100;
    auto s = open(o);
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    const std::string b = s->issueGuest(std::string(64, 'b'))->token;
    auto mine = s->assign(a, "myapp", "http");
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_EQ(mine->subdomain, "myapp");
    EXPECT_EQ(mine->publicURL, "http://myapp.localhost:8000");
    struct Case {
        std::string token, name, want;
    } cases[] = {
        {a, "myapp", "myapp"},                                             // asked again
        {b, "myapp", "subdomain myapp is already in use"},                 // another account's
        {a, std::string(63, 'x'), std::string(63, 'x')},                   // a whole DNS label
        {a, std::string(64, 'x'), "invalid name \"" + std::string(64, 'x') + "\": use 1-63 of a-z, 0-9 and -"},
    };
    for (const auto& c : cases) {
        auto got = s->assign(c.token, c.name, "http");
        EXPECT_EQ(got ? got->subdomain : got.error().text(), c.want) << c.name;
    }

    // Two accounts racing for each of many names: one lease each.
    std::vector<std::string> tokens;
    for (char c = '0'; c < '8'; ++c) tokens.push_back(s->issueGuest(std::string(64, c))->token);
    for (int n = 0; n < 10; ++n) {
        const std::string name = "race" + std::to_string(n);
        std::atomic<int> won = 0, refused = 0;
        std::vector<std::thread> racers;
        for (const auto& t : tokens)
            racers.emplace_back([&, t] {
                auto got = s->assign(t, name, "http");
                if (got) ++won;
                else if (got.error().text() == "subdomain " + name + " is already in use") ++refused;
                else ADD_FAILURE() << got.error().text();
            });
        for (auto& r : racers) r.join();
        EXPECT_EQ(won.load(), 1) << name;
        EXPECT_EQ(refused.load(), static_cast<int>(tokens.size()) - 1) << name;
    }
}

// A port no lease holds may still be another program's: the node that will
// listen passes over the ports it cannot take.
TEST_P(Store, TcpAssignmentsPassOverPortsThisNodeCannotTake) {
    struct Case {
        const char* what;
        std::set<std::int64_t> taken;  // by other programs
        std::string want;
    } cases[] = {
        {"all free", {}, "30000"},
        {"the first taken", {30000}, "30001"},
        {"all but the last taken", {30000, 30001}, "30002"},
        {"all taken", {30000, 30001, 30002}, "no public TCP port left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = open();
        s->setPortCheck([&c](std::int64_t port) { return !c.taken.contains(port); });
        const std::string token = s->issueGuest(std::string(64, 'a'))->token;
        auto got = s->assign(token, "db", "tcp");
        EXPECT_EQ(got ? std::to_string(got->publicPort) : got.error().text(), c.want);
        if (got) (void)s->database().query("DELETE FROM leases");
    }
}

// A custom domain serves its account's tunnel of that name, whichever token
// runs it and whatever suffix its subdomain got; the name becomes the
// account's, and one another account holds is refused.
TEST_P(Store, CustomDomainsFindTheirAccountsTunnel) {
    Options o = options();
    o.maxTunnelsPerToken = 100;
    auto s = open(o);
    const std::string mine = s->issueAccount("dev@example.com")->token;
    const std::string theirs = s->issueAccount("eve@example.com")->token;
    ASSERT_TRUE(s->addDomain("app.example.com", "dev@example.com", "web"));
    auto none = s->domainTunnel("app.example.com");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->mapped);
    EXPECT_EQ(none->subdomain, "");
    EXPECT_FALSE(s->domainTunnel("other.example.com")->mapped);

    // The name is the account's now: another account cannot take it.
    auto eve = s->assign(theirs, "web", "http");
    ASSERT_FALSE(eve);
    EXPECT_EQ(eve.error().text(), "subdomain web is already in use");
    // A name another account holds is refused.
    ASSERT_TRUE(s->assign(theirs, "shop", "http"));
    auto refused = s->addDomain("b.example.com", "dev@example.com", "shop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "subdomain shop belongs to another account");
    // Every token of the account serves it, under its own suffix.
    const std::string second = s->issueAccount("dev@example.com")->token;
    auto web = s->assign(second, "web", "http");
    ASSERT_TRUE(web) << web.error().text();
    EXPECT_EQ(s->domainTunnel("app.example.com")->subdomain, web->subdomain);
    auto mineTunnel = s->assign(mine, "site", "http");
    ASSERT_TRUE(mineTunnel);
    ASSERT_TRUE(s->addDomain("site.example.com", "dev@example.com", "site"));
    EXPECT_EQ(s->domainTunnel("site.example.com")->subdomain, mineTunnel->subdomain);
    auto list = s->domains();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].host, "site.example.com");
    EXPECT_TRUE(*s->removeDomain("site.example.com"));
    EXPECT_FALSE(*s->removeDomain("site.example.com"));
    EXPECT_FALSE(s->domainTunnel("site.example.com")->mapped);
}

// Pending and live leases count against the limit; released ones do not,
// and a released lease's port comes back after the grace period.
TEST_P(Store, LimitsAndGracePeriod) {
    // Pending leases live for the default grace period here, so none runs
    // out while a slow machine works through the checks.
    Options o = options();
    o.tcpPortMax = 30003;
    auto s = open(o);
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    std::vector<Assignment> held;
    for (const char* name : {"one", "two", "three"}) held.push_back(*s->assign(a, name, "tcp"));
    EXPECT_EQ(errorOf(s->assign(a, "four", "tcp")), "too many tunnels for this token (limit 3)");

    ASSERT_TRUE(s->takeUp(held[0].subdomain, "n:r:1"));
    ASSERT_TRUE(s->takeUp(held[1].subdomain, "n:r:2"));
    s->release(held[1].subdomain, "n:r:2");
    s->release(held[0].subdomain, "n:r:other");  // not its holder: no effect
    auto four = s->assign(a, "four", "tcp");
    ASSERT_TRUE(four) << four.error().text();
    EXPECT_EQ(four->publicPort, 30003);

    // No port is left until the released lease's grace period is over.
    const std::string c = s->issueGuest(std::string(64, 'c'))->token;
    EXPECT_EQ(errorOf(s->assign(c, "late", "tcp")), "no public TCP port left");
    // The same lease released by a relay with a short grace period.
    Options brief = o;
    brief.leaseGrace = 300ms;
    State r(brief);
    ASSERT_TRUE(r.Load());
    ASSERT_TRUE(r.takeUp(held[1].subdomain, "n:r:2"));
    r.release(held[1].subdomain, "n:r:2");
    std::this_thread::sleep_for(400ms);
    auto late = s->assign(c, "late", "tcp");
    ASSERT_TRUE(late) << late.error().text();
    EXPECT_EQ(late->publicPort, held[1].publicPort);
    // The name stays its account's after the lease is gone.
    const std::string other = s->issueGuest(std::string(64, 'd'))->token;
    EXPECT_EQ(errorOf(s->assign(other, "two", "http")), "subdomain two is already in use");
}

template <typename T>
std::error_code codeOf(const tarvello::Result<T>& r) {
    return r ? std::error_code() : r.error().code();
}

// Leases nobody takes up go back within a minute, and one address can hold
// only so many of them, whatever tokens it uses: free tokens cannot take
// every port without opening a session.
TEST_P(Store, PendingLeasesExpireSoonAndCountPerAddress) {
    Options o = options();
    o.maxPendingPerAddress = 2;
    o.maxTunnelsPerToken = 10;
    auto s = open(o);
    const std::string a = s->issueGuest(std::string(64, 'a'))->token, b = s->issueGuest(std::string(64, 'b'))->token;
    auto one = s->assign(a, "one", "tcp", "192.0.2.1");
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_TRUE(s->assign(b, "two", "http", "192.0.2.1"));
    EXPECT_EQ(errorOf(s->assign(b, "three", "http", "192.0.2.1")),
              "too many tunnels waiting for their sessions from this address (limit 2); try again in a minute");
    EXPECT_EQ(codeOf(s->assign(b, "three", "http", "192.0.2.1")), StoreErrc::too_many_tunnels);
    EXPECT_TRUE(s->assign(b, "three", "http", "192.0.2.9")) << "another address";
    EXPECT_TRUE(s->assign(a, "one", "tcp", "192.0.2.1")) << "asked again, a lease is not counted against itself";

    auto expiry = s->database().query("SELECT expires_at FROM leases WHERE subdomain = ?", {one->subdomain});
    ASSERT_TRUE(expiry && expiry->size() == 1);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(std::stoll(*expiry->front()[0]), (now + State::kPendingLifetime + 5s).count()) << "a minute, not the grace period";

    // Taken up, a lease no longer waits; gone, it no longer counts.
    ASSERT_TRUE(s->takeUp(one->subdomain, "n:r:1"));
    EXPECT_TRUE(s->assign(b, "four", "http", "192.0.2.1"));
    ASSERT_TRUE(s->database().query("UPDATE leases SET expires_at = 1 WHERE state = 'pending'"));
    EXPECT_TRUE(s->assign(b, "five", "http", "192.0.2.1"));
}

// A name held by a running session is not handed to anyone else, not even
// to the same token; once that session is gone it is.
TEST_P(Store, NoStealingFromALiveSession) {
    auto s = open();
    std::set<std::string> alive;
    std::mutex mu;
    s->setHolderCheck([&](const std::string& h) {
        std::lock_guard lock(mu);
        return alive.contains(h);
    });
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    auto web = *s->assign(a, "web", "http");
    ASSERT_TRUE(s->takeUp(web.subdomain, "n:r:1"));
    alive.insert("n:r:1");
    EXPECT_EQ(errorOf(s->assign(a, "web", "http")), "subdomain " + web.subdomain + " is already in use");
    EXPECT_EQ(errorOf(s->assign(a, web.subdomain, "http")), "subdomain " + web.subdomain + " is already in use");
    EXPECT_EQ(errorOf(s->assign(a, "web", "tcp")), "subdomain " + web.subdomain + " is already in use");

    // The handshake's claim names the holder, so the relay can ask it.
    auto claim = s->check(a, web.subdomain, "http", 0);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->holder, "n:r:1");

    alive.clear();  // the relay noticed the session is gone
    EXPECT_EQ(s->assign(a, "web", "http")->subdomain, web.subdomain);
}

TEST_P(Store, HandshakeClaims) {
    // The table runs with the default grace period: a short one could run out
    // on a slow machine before the last case, and turn its error into another.
    Options o = options();
    auto s = open(o);
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    const std::string b = s->issueGuest(std::string(64, 'b'))->token;
    auto web = *s->assign(a, "web", "http");
    auto db = *s->assign(a, "db", "tcp");

    struct Case {
        std::string token, subdomain, type, error;
    } cases[] = {
        {b, web.subdomain, "http", "token does not match this tunnel"},
        {a, web.subdomain, "tcp", "tunnel " + web.subdomain + " was assigned for http"},
        {a, "web-zzzz", "http", "unknown subdomain web-zzzz"},
        {"nope", "x-0000", "http", "unknown subdomain x-0000"},
    };
    for (const auto& c : cases) {
        auto r = s->check(c.token, c.subdomain, c.type, 0);
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.subdomain;
    }

    // Taking a lease up counts live leases only.
    Options tight = o;
    tight.maxTunnelsPerToken = 1;
    State one(tight);
    ASSERT_TRUE(one.Load());
    ASSERT_TRUE(one.takeUp(web.subdomain, "n:r:1"));
    auto second = one.takeUp(db.subdomain, "n:r:2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "too many tunnels for this token (limit 1)");
    EXPECT_TRUE(one.takeUp(web.subdomain, "n:r:3")) << "the same lease again replaces its holder";

    // After the grace period a client coming back with its own subdomain
    // gets the same address, and for tcp the same port. The leases are taken
    // up and released by a relay with a short grace period, so they run out
    // exactly when this part of the test wants them to.
    Options brief = o;
    brief.leaseGrace = 200ms;
    State r(brief);
    ASSERT_TRUE(r.Load());
    ASSERT_TRUE(r.takeUp(web.subdomain, "n:r:1"));
    ASSERT_TRUE(r.takeUp(db.subdomain, "n:r:2"));
    ASSERT_TRUE(r.releaseAll("n:"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(r.sweep());
    auto webAgain = r.check(a, web.subdomain, "http", 0);
    ASSERT_TRUE(webAgain) << webAgain.error().text();
    EXPECT_EQ(webAgain->assignment.publicURL, web.publicURL);
    auto dbAgain = r.check(a, db.subdomain, "tcp", db.publicPort);
    ASSERT_TRUE(dbAgain) << dbAgain.error().text();
    EXPECT_EQ(dbAgain->assignment.publicPort, db.publicPort);
    EXPECT_FALSE(r.check(b, db.subdomain, "tcp", db.publicPort));
}

// A relay that stopped (or was killed) leaves live leases behind; the next
// run releases them into their grace period so their clients can return.
TEST_P(Store, ReleaseAllAtStart) {
    auto s = open();
    const std::string a = s->issueGuest(std::string(64, 'a'))->token;
    auto web = *s->assign(a, "web", "http");
    auto db = *s->assign(a, "db", "tcp");
    ASSERT_TRUE(s->takeUp(web.subdomain, "node1:aa:1"));
    ASSERT_TRUE(s->takeUp(db.subdomain, "node2:bb:1"));
    ASSERT_TRUE(s->releaseAll("node1:"));
    EXPECT_EQ(s->check(a, web.subdomain, "http", 0)->holder, "");
    EXPECT_EQ(s->check(a, db.subdomain, "tcp", db.publicPort)->holder, "node2:bb:1");
}

TEST_P(Store, DeviceCodes) {
    auto s = open();
    const std::string code(32, 'e');
    State::Issued out;
    EXPECT_EQ(s->pollDevice(code, out), State::DeviceStatus::Unknown);
    EXPECT_EQ(s->linkDevice(code, "me@example.com"), false);
    s->registerDevice(code);
    EXPECT_EQ(s->pollDevice(code, out), State::DeviceStatus::Pending);
    EXPECT_EQ(s->linkDevice(code, "me@example.com"), true);
    ASSERT_EQ(s->pollDevice(code, out), State::DeviceStatus::Linked);
    EXPECT_EQ(out.email, "me@example.com");
    EXPECT_EQ(s->accountOf(out.token), "me@example.com");
    EXPECT_EQ(s->pollDevice(code, out), State::DeviceStatus::Unknown) << "a code is used once";

    ASSERT_TRUE(s->database().query("INSERT INTO devices (code, email, expires_at) VALUES ('old', NULL, 1)"));
    EXPECT_EQ(s->pollDevice("old", out), State::DeviceStatus::Expired);
    EXPECT_EQ(s->linkDevice("old", "me@example.com"), false);
}

// An invitation's code links one waiting device to its own address, typed
// in any case and with or without dashes, until it expires; a device code
// that is not waiting spends nothing. Both backends.
TEST_P(Store, InvitationsWorkOnceForTheirAddressUntilTheyExpire) {
    auto s = open();
    using Link = State::InvitedLink;
    EXPECT_FALSE(s->invite("not-an-email"));
    EXPECT_FALSE(s->invite(std::string("me@example.com\0evil", 20)));
    auto invitation = s->invite("me@example.com");
    ASSERT_TRUE(invitation);
    std::string typed;
    for (char c : invitation->code)
        if (c != '-') typed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string device(32, 'a'), other(32, 'b');
    EXPECT_EQ(s->linkInvitedDevice(device, "me@example.com", typed), Link::unknownDevice) << "no device waits yet";
    ASSERT_TRUE(s->registerDevice(device));
    EXPECT_EQ(s->linkInvitedDevice(device, "you@example.com", typed), Link::badInvitation) << "not that address's";
    EXPECT_EQ(s->linkInvitedDevice(device, "me@example.com", ""), Link::badInvitation);
    EXPECT_EQ(s->linkInvitedDevice(device, "me@example.com", typed), Link::linked) << "the code waited for its device";
    ASSERT_TRUE(s->registerDevice(other));
    EXPECT_EQ(s->linkInvitedDevice(other, "me@example.com", typed), Link::badInvitation) << "spent";

    auto again = s->invite("me@example.com");
    ASSERT_TRUE(again);
    ASSERT_TRUE(s->database().query("UPDATE invites SET code_expires_at = 1 WHERE email = 'me@example.com'"));
    EXPECT_EQ(s->linkInvitedDevice(other, "me@example.com", again->code), Link::badInvitation) << "expired";
}

// The embedded database holds addresses and live device codes: only its
// owner may read it, the write-ahead log included.
TEST_P(Store, TheEmbeddedDatabaseIsTheOwnersAlone) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "a file of the relay's own only with SQLite";
    const mode_t saved = ::umask(022);
    auto s = open();
    ::umask(saved);
    ASSERT_TRUE(s->issueGuest(std::string(64, 'a')));
    for (const char* name : {"relay.db", "relay.db-wal"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// The database failing is never a refusal: whatever the call, it says
// `unavailable` (so the API and the handshake let the client retry), and a
// refusal keeps its own code.
TEST_P(Store, ADatabaseFailureIsUnavailableNeverARefusal) {
    relaytest::Faults faults;
    auto s = open(faults);
    const std::string token = s->issueGuest(std::string(64, 'a'))->token;
    const std::string other = s->issueGuest(std::string(64, 'b'))->token;
    auto web = *s->assign(token, "web", "http");
    const std::string code(32, 'c');
    ASSERT_TRUE(s->registerDevice(code));
    State::Issued issued;

    struct Case {
        const char* what;
        std::function<std::error_code()> call;
        const char* statement = "";  // the one that fails: the first, or the first that starts so
    };
    const Case failing[] = {
        {"assign", [&] { return codeOf(s->assign(token, "web", "http")); }},
        {"a handshake's check", [&] { return codeOf(s->check(token, web.subdomain, "http", 0)); }},
        {"taking a lease up", [&] { return codeOf(s->takeUp(web.subdomain, "local:run:1")); }},
        {"a guest token", [&] { return codeOf(s->issueGuest(std::string(64, 'd'))); }},
        {"registering a device", [&] { return codeOf(s->registerDevice(code)); }, "INSERT INTO devices"},
        {"linking a device", [&] { return codeOf(s->linkDevice(code, "me@example.com")); }},
        {"polling a device", [&] { return codeOf(s->pollDevice(code, issued)); }},
        {"an invitation", [&] { return codeOf(s->linkInvitedDevice(code, "me@example.com", "00000-00000-00000-00000")); }},
        {"a mailed link", [&] { return codeOf(s->confirmEmailLink("token")); }},
    };
    for (const auto& c : failing) {
        faults.failNext(c.statement);
        EXPECT_EQ(c.call(), StoreErrc::unavailable) << c.what;
        EXPECT_FALSE(faults.armed()) << c.what << " met no database";
    }

    const Case refused[] = {
        {"an unknown token", [&] { return codeOf(s->assign("nope", "web", "http")); }},
        {"a bad name", [&] { return codeOf(s->assign(token, "Web!", "http")); }},
        {"another token's lease", [&] { return codeOf(s->check(other, web.subdomain, "http", 0)); }},
        {"another type", [&] { return codeOf(s->check(token, web.subdomain, "tcp", 0)); }},
        {"an unknown subdomain", [&] { return codeOf(s->check(token, "nothing-0000", "http", 0)); }},
    };
    const StoreErrc want[] = {StoreErrc::invalid_token, StoreErrc::invalid_request, StoreErrc::token_mismatch,
                              StoreErrc::wrong_type, StoreErrc::unknown_subdomain};
    for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(refused[i].call(), want[i]) << refused[i].what;
}

// A device code is used up in the transaction that issues its token: when
// the database fails in between, the next poll still signs the device in.
TEST_P(Store, ASignInSurvivesAFailureWhileItsTokenIsIssued) {
    relaytest::Faults faults;
    auto s = open(faults);
    const std::string code(32, 'f');
    ASSERT_TRUE(s->registerDevice(code));
    ASSERT_EQ(s->linkDevice(code, "me@example.com"), true);
    State::Issued out;
    faults.failNext("INSERT INTO tokens");
    EXPECT_EQ(codeOf(s->pollDevice(code, out)), StoreErrc::unavailable);
    EXPECT_EQ(faults.fired(), 1);
    ASSERT_EQ(s->pollDevice(code, out), State::DeviceStatus::Linked);
    EXPECT_EQ(s->accountOf(out.token), "me@example.com");
}

// Accounts and names of the old state file are taken over once; the file
// stays, and a later start does not import it again.
TEST_P(Store, ImportsStateFileOnce) {
    const std::string digest = State::hashToken("old-token");
    std::ofstream(dir_ / "state.json") << R"({"accounts": {"me@example.com": [")" << digest
                                       << R"("]}, "names": {"kept": "me@example.com"}})";
    auto s = open();
    EXPECT_EQ(s->accountOf("old-token"), "me@example.com");
    const std::string other = s->issueGuest(std::string(64, 'b'))->token;
    EXPECT_EQ(errorOf(s->assign(other, "kept", "http")), "subdomain kept is already in use");
    EXPECT_TRUE(s->assign("old-token", "kept", "http"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "state.json"));

    // Dropped from the database after the import, the account stays gone.
    ASSERT_TRUE(s->database().query("DELETE FROM leases"));
    ASSERT_TRUE(s->database().query("DELETE FROM tokens"));
    s.reset();
    auto again = open();
    EXPECT_FALSE(again->accountOf("old-token"));
}

TEST_P(Store, SchemaIsVersioned) {
    auto s = open();
    auto version = s->database().query("SELECT value FROM meta WHERE key = 'schema_version'");
    ASSERT_TRUE(version);
    ASSERT_EQ(version->size(), 1u);
    EXPECT_EQ(*version->front()[0], "7");
    ASSERT_TRUE(s->database().query("UPDATE meta SET value = '99' WHERE key = 'schema_version'"));
    s.reset();
    State newer(options());
    auto r = newer.Load();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("schema version 99"));
}

// What ACME ordering shares between nodes: one orderer at a time (a claim
// runs out), HTTP-01 answers any node can give until they expire, and the
// certificates, a newer one replacing the older under its name.
TEST_P(Store, AcmeOrderingIsSharedThroughTheStore) {
    auto s = open();
    const std::int64_t now = tarvello::relay::detail::nowMs();
    struct Step {
        const char* holder;
        std::int64_t until;
        bool granted;
    };
    const Step steps[] = {
        {"a", now + 60000, true},   // nobody held it
        {"b", now + 60000, false},  // a's claim is current
        {"a", now + 90000, true},   // a renews its own
    };
    for (const auto& step : steps) {
        auto got = s->claimOrdering(step.holder, step.until);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, step.granted) << step.holder;
    }
    ASSERT_TRUE(s->releaseOrdering("b"));  // not b's: a keeps it
    EXPECT_FALSE(*s->claimOrdering("b", now + 60000));
    ASSERT_TRUE(s->releaseOrdering("a"));
    EXPECT_TRUE(*s->claimOrdering("b", now - 1));  // a claim that has run out
    EXPECT_TRUE(*s->claimOrdering("a", now + 60000));

    ASSERT_TRUE(s->putChallenge("tok", "tok.thumb", now + 60000));
    ASSERT_TRUE(s->putChallenge("old", "old.thumb", now - 1));
    EXPECT_EQ(s->challenge("tok")->value_or(""), "tok.thumb");
    EXPECT_FALSE(*s->challenge("old"));
    EXPECT_FALSE(*s->challenge("none"));
    ASSERT_TRUE(s->clearChallenge("tok"));
    EXPECT_FALSE(*s->challenge("tok"));

    ASSERT_TRUE(s->saveCertificate({"*.example.test", "chain1", "v1:key1", now + 1000, now}));
    ASSERT_TRUE(s->saveCertificate({"api.example.test", "chain2", "v1:key2", now + 1000, now}));
    ASSERT_TRUE(s->saveCertificate({"*.example.test", "chain3", "v1:key3", now + 2000, now + 1}));
    auto all = s->certificates();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "*.example.test");
    EXPECT_EQ((*all)[0].chainPem, "chain3");
    EXPECT_EQ((*all)[0].sealedKey, "v1:key3");
    EXPECT_EQ((*all)[0].notAfter, now + 2000);

    ASSERT_TRUE(s->saveAcmeAccountKey("https://ca/dir", "v1:first"));
    ASSERT_TRUE(s->saveAcmeAccountKey("https://ca/dir", "v1:second"));  // the first one stays
    EXPECT_EQ(s->acmeAccountKey("https://ca/dir")->value_or(""), "v1:first");
    EXPECT_FALSE(*s->acmeAccountKey("https://other/dir"));
}

// Nodes over one database: a new lease goes to the node with the fewest, a
// lease asked for again stays with its live node, another node neither
// claims nor hands out a live node's lease but routes to it; a dead node's
// leases move (a tcp tunnel to its new node's host) and the survivors'
// heartbeat releases them.
TEST_P(Store, NodesPlaceLeasesAndTakeOverFromTheDead) {
    auto nodeOptions = [&](const std::string& name, std::chrono::milliseconds deadAfter) {
        auto o = options();
        o.node = name;
        o.tcpHost = name + ".example";
        o.maxTunnelsPerToken = 10;
        o.nodeDeadAfter = deadAfter;
        return o;
    };
    auto a = open(nodeOptions("a", std::chrono::hours(1))), b = open(nodeOptions("b", std::chrono::hours(1)));
    ASSERT_TRUE(a->joinCluster({.run = "ra", .sessionAddr = "a:7000", .linkAddr = "a:7001"}));
    ASSERT_TRUE(b->joinCluster({.run = "rb", .sessionAddr = "b:7000", .linkAddr = "b:7001"}));
    a->setHolderCheck([](const std::string& h) { return h.starts_with("a:ra:"); });
    b->setHolderCheck([](const std::string& h) { return h.starts_with("b:rb:"); });
    auto guest = a->issueGuest(std::string(64, 'a'));
    ASSERT_TRUE(guest);
    const std::string token = guest->token;

    auto web = a->assign(token, "web", "http");
    auto db = a->assign(token, "db", "tcp");
    ASSERT_TRUE(web && db);
    EXPECT_EQ(web->node, "a");  // both empty: the first by name
    EXPECT_EQ(web->serverAddr, "a:7000");
    EXPECT_EQ(db->node, "b");
    EXPECT_EQ(db->serverAddr, "b:7000");
    EXPECT_EQ(db->publicURL, "tcp://b.example:30000");
    auto again = b->assign(token, web->subdomain, "http");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->node, "a");

    ASSERT_TRUE(a->takeUp(web->subdomain, "a:ra:1"));
    ASSERT_TRUE(b->takeUp(db->subdomain, "b:rb:1"));
    auto route = b->route(web->subdomain);
    ASSERT_TRUE(route && *route);
    EXPECT_EQ((*route)->node, "a");
    EXPECT_EQ((*route)->linkAddr, "a:7001");
    EXPECT_FALSE(*a->route(web->subdomain));  // a node is never routed to itself
    auto claim = b->check(token, web->subdomain, "http", 0);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->heldElsewhere);
    EXPECT_THAT(errorOf(b->assign(token, web->subdomain, "http")), HasSubstr("already in use"));

    // b's process is gone: its tcp tunnel moves to a, same port, a's host.
    ASSERT_TRUE(a->markDead({.node = "b", .run = "rb", .linkAddr = "b:7001"}));
    EXPECT_FALSE(*a->route(db->subdomain));
    auto moved = a->assign(token, db->subdomain, "tcp");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->node, "a");
    EXPECT_EQ(moved->serverAddr, "a:7000");
    EXPECT_EQ(moved->publicURL, "tcp://a.example:30000");
    auto taken = a->check(token, db->subdomain, "tcp", 30000);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->heldElsewhere);
    EXPECT_EQ(taken->assignment.publicURL, "tcp://a.example:30000");

    // A node that judges by a short silence releases a's live lease on its
    // next beat: a has not beaten since it joined.
    auto c = open(nodeOptions("c", std::chrono::milliseconds(1)));
    ASSERT_TRUE(c->joinCluster({.run = "rc", .sessionAddr = "c:7000", .linkAddr = "c:7001"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c->heartbeat());
    auto released = c->check(token, web->subdomain, "http", 0);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->holder, "");
}

// Many API threads asking for one name at once: exactly one account gets it,
// and tcp ports are never handed out twice.
TEST_P(Store, ConcurrentAssignments) {
    auto s = open();
    std::vector<std::string> tokens;
    for (char c : std::string("abcdef01")) tokens.push_back(s->issueGuest(std::string(64, c))->token);
    Options o = options();
    o.tcpPortMax = 30100;
    o.maxTunnelsPerToken = 10;
    std::vector<std::unique_ptr<State>> states;  // a connection pool each, like several relays
    for (int i = 0; i < 2; ++i) states.push_back(open(o));

    std::mutex mu;
    int winners = 0;
    std::set<std::int64_t> ports;
    int portCount = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back([&, i] {
            State& st = *states[i % states.size()];
            auto r = st.assign(tokens[i], "contested", "http");
            std::vector<std::int64_t> mine;
            for (int k = 0; k < 3; ++k)
                if (auto t = st.assign(tokens[i], "p" + std::to_string(i) + "-" + std::to_string(k), "tcp")) mine.push_back(t->publicPort);
            std::lock_guard lock(mu);
            if (r) ++winners;
            else EXPECT_EQ(r.error().text(), "subdomain contested is already in use");
            for (auto p : mine) ports.insert(p), ++portCount;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(portCount, 24);
    EXPECT_EQ(ports.size(), 24u);
}

// Several relays started at the same moment on an empty database (the
// schema made and migrated by whichever comes first): every one starts, and
// the schema is made once.
TEST_P(Store, StartsTogetherOnAnEmptyDatabase) {
    if (GetParam() == "sqlite") GTEST_SKIP() << "one relay per state directory: its lock file keeps a second one out";
    constexpr int kNodes = 6;
    for (int round = 0; round < 3; ++round) {
        auto db = Database::open(url_, 1);
        ASSERT_TRUE(db && (*db)->query("DROP SCHEMA public CASCADE; CREATE SCHEMA public;"));
        std::vector<std::unique_ptr<State>> states;
        for (int i = 0; i < kNodes; ++i) states.push_back(std::make_unique<State>(options()));
        std::vector<std::string> failures(kNodes);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kNodes; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kNodes) std::this_thread::yield();  // all at once
                if (auto r = states[i]->Load(); !r) failures[i] = r.error().text();
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kNodes; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", node " << i;
    }
}

// A PostgreSQL server that went away and came back closed every connection
// lying idle in the pool: the next statement on each runs on a new one, not
// into the closed one's error.
TEST(PostgresPool, ConnectionsTheServerClosedWhileIdleAreOpenedAgain) {
    const char* script = std::getenv("TARVELLO_TEST_POSTGRES_SCRIPT");
    if (!script) GTEST_SKIP() << "no PostgreSQL script (run through ctest)";
    const std::string state =
        (std::filesystem::temp_directory_path() / ("tarvello-pool-pg-" + std::to_string(getpid()))).string();
    auto postgres = [&](const std::string& what) { return testsupport::Process({script, what, state}).wait(60s) == 0; };
    ASSERT_TRUE(postgres("start"));
    // The server goes however the test ends.
    struct Stop {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } stop{[&] {
        postgres("stop");
        std::filesystem::remove(state);
    }};
    std::string url;
    {
        std::ifstream in(state);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("url=")) url = line.substr(4);
    }
    auto db = Database::open(url, 1);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->query("CREATE TABLE marks (n INTEGER)"));
    ASSERT_TRUE(postgres("halt"));
    ASSERT_TRUE(postgres("resume"));
    struct Case {
        const char* what;
        std::function<tarvello::Result<void>()> call;
    };
    const Case cases[] = {
        {"one statement", [&]() -> tarvello::Result<void> {
             auto r = (*db)->query("INSERT INTO marks VALUES (1)");
             if (!r) return tarvello::Fail(r.error());
             return {};
         }},
        {"a transaction", [&] {
             return (*db)->transaction([](tarvello::relay::SqlConnection& c) -> tarvello::Result<void> {
                 auto r = c.query("INSERT INTO marks VALUES (2)");
                 if (!r) return tarvello::Fail(r.error());
                 return {};
             });
         }},
    };
    for (const auto& c : cases) {
        auto r = c.call();
        EXPECT_TRUE(r) << c.what << ": " << r.error().text();
        ASSERT_TRUE(postgres("halt"));
        ASSERT_TRUE(postgres("resume"));
    }
    auto marks = (*db)->query("SELECT n FROM marks ORDER BY n");
    ASSERT_TRUE(marks) << marks.error().text();
    EXPECT_EQ(marks->size(), 2u) << "each statement ran once";
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
