// The relay's store: accounts, token digests, reserved names, leases, device
// codes and the nodes of a cluster, kept in a SQL database (SQLite in the
// state directory, or a shared PostgreSQL). Everything SQL is in this room;
// it includes no networking. Its refusals and failures carry StoreErrc codes
// (store/errors.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/error.hpp"
#include "relay/options.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/kinds.hpp"

namespace tarvello::relay {

// One granted tunnel: a lease on (account, subdomain, type, tcp port).
struct Assignment {
    std::string tokenHash;
    std::string subdomain;
    TunnelType type = TunnelType::http;
    std::int64_t publicPort = 0;
    std::string publicURL;
    std::string node;        // the relay node the client is sent to
    std::string serverAddr;  // that node's session address; empty when the relay is not a node
};

class Database;
class SqlConnection;
namespace detail {
struct LeaseRow;
}

// Accounts, token digests, reserved names, leases and device codes, all kept
// in the database (SQLite in the state directory, or PostgreSQL). Safe from
// any thread; every call is a short transaction of its own.
//
// A lease is pending from its assignment until a session takes it up, live
// while a session holds it, and released when that session ends; pending
// and released leases are deleted after the grace period, which frees their
// port. The name stays reserved for its account.
class State {
public:
    explicit State(Options options);
    ~State();
    // Opens the database, migrates its schema, and imports an old state.json
    // once.
    Result<void> Load();

    struct Issued {
        std::string token;
        std::string email;
    };
    // A new token for the guest account of this fingerprint.
    Result<Issued> issueGuest(const std::string& fingerprint);
    // A new token for the account of `email`, created when new.
    Result<Issued> issueAccount(const std::string& email);
    // The e-mail of the account a token belongs to.
    std::optional<std::string> accountOf(const std::string& token) const;

    // Tells whether the session named by a lease's holder is still being
    // served; set by the server before the API starts.
    using HolderCheck = std::function<bool(const std::string& holder)>;
    void setHolderCheck(HolderCheck check);
    // Tells whether this node can listen on a public TCP port now; set by
    // the server before the API starts. A new tcp lease placed here skips
    // the ports it cannot (another program holds them).
    using PortCheck = std::function<bool(std::int64_t port)>;
    void setPortCheck(PortCheck check);

    // Grants (or grants again) a tunnel. A refusal's text goes to the
    // client; its code (StoreErrc) says which refusal, or that the database
    // failed (unavailable), whose text does not.
    // `requester` is the address that asked: the leases no session has
    // taken up yet count per address too.
    Result<Assignment> assign(const std::string& token, const std::string& name, const std::string& typeName,
                              const std::string& requester = {});
    // How long a lease waits for its session after an assignment: the grace
    // period, but a minute at most, so that ports nobody serves go back soon.
    static constexpr std::chrono::seconds kPendingLifetime{60};

    // A handshake's claim on a lease, with the session that holds it now
    // (empty when none). A lease that has already expired is made again
    // when its name is still this account's.
    // A node of the cluster and where the others reach it.
    struct Route {
        std::string node;
        std::string linkAddr;
        TunnelType kind = TunnelType::http;  // of the tunnel routed to
    };
    struct Claim {
        Assignment assignment;
        std::string holder;
        bool heldElsewhere = false;  // by a live session of another node
        Route holderNode;            // that node, when heldElsewhere
    };
    Result<Claim> check(const std::string& token, const std::string& subdomain, const std::string& type,
                        std::int64_t publicPort);
    // The lease goes live for `holder`, replacing whichever session held it.
    Result<void> takeUp(const std::string& subdomain, const std::string& holder);
    // The session `holder` ended: its lease is kept for the grace period.
    void release(const std::string& subdomain, const std::string& holder);
    // Every live lease whose holder starts with `prefix` is released (at
    // start, for the sessions of a previous run, and at shutdown).
    Result<void> releaseAll(const std::string& prefix);
    // Deletes leases whose grace period is over; returns how many.
    Result<int> sweep();

    // Invitations, for sign-in by invitation. invite() makes one (or makes
    // it anew) with a code only the invited person is given: it signs in one
    // device to that address, once, until it expires. Removing an invitation
    // also ends its account's tokens.
    struct Invitation {
        std::string code;        // "xxxxx-xxxxx-xxxxx-xxxxx"
        std::int64_t expiresAt;  // ms since the epoch
    };
    static constexpr std::chrono::hours kInvitationLifetime{24 * 7};
    Result<Invitation> invite(const std::string& email);
    Result<bool> uninvite(const std::string& email);
    Result<std::vector<std::string>> invites();
    // Links a waiting device to `email` with its invitation's code, and
    // spends the code, in one transaction.
    enum class InvitedLink { linked, badInvitation, unknownDevice };
    Result<InvitedLink> linkInvitedDevice(const std::string& code, const std::string& email, const std::string& invitationCode);

    // Sign-in by mail: a one-time link for (device code, address); opening
    // it links the device to that address. Returns the address it linked.
    Result<std::string> createEmailLink(const std::string& code, const std::string& email);
    Result<std::optional<std::string>> confirmEmailLink(const std::string& token);

    // Device codes of the browser sign-in.
    Result<void> registerDevice(const std::string& code);
    // Whether the code was waiting (known and not expired).
    Result<bool> linkDevice(const std::string& code, const std::string& email);
    enum class DeviceStatus { Unknown, Pending, Expired, Linked };
    // A linked code is used up and its token issued in one transaction;
    // `out` gets the token then.
    Result<DeviceStatus> pollDevice(const std::string& code, Issued& out);

    // This relay as a node of the relays sharing the database: where clients
    // and other nodes reach it. Until it joins, assignments name no node.
    struct NodeInfo {
        std::string run;          // this process's part of its holder names
        std::string sessionAddr;  // HOST:PORT clients dial for sessions
        std::string linkAddr;     // HOST:PORT other nodes dial for public traffic; empty: none
    };
    Result<void> joinCluster(const NodeInfo& self);
    // Tells the other nodes this one is alive; releases the leases of nodes
    // that are not and deletes expired ones. False when another process has
    // since joined under this node's name.
    Result<bool> heartbeat();
    // The other live node whose session holds `subdomain`, if any.
    Result<std::optional<Route>> route(const std::string& subdomain);
    // The other live nodes that take links.
    struct Peer {
        std::string node, run, linkAddr;
    };
    Result<std::vector<Peer>> peers();
    // A peer's run is gone (its process no longer listens): it is dead now,
    // not after its heartbeat goes stale, and its leases are released.
    Result<void> markDead(const Peer& peer);

    // The public certificates ACME issued, and what ordering them takes: an
    // account key per directory, the answers to HTTP-01 challenges any node
    // may be asked for, and the claim of the one node ordering. Keys arrive
    // sealed (the certificate keeper seals them); the store keeps them as text.
    struct StoredCertificate {
        std::string name;  // "*.DOMAIN" or an exact name
        std::string chainPem, sealedKey;
        std::int64_t notAfter = 0, issuedAt = 0;  // ms since the epoch
    };
    Result<std::vector<StoredCertificate>> certificates();
    Result<void> saveCertificate(const StoredCertificate& c);
    Result<std::optional<std::string>> acmeAccountKey(const std::string& directory);
    Result<void> saveAcmeAccountKey(const std::string& directory, const std::string& sealedKey);
    Result<void> putChallenge(const std::string& token, const std::string& keyAuthorization, std::int64_t expiresAt);
    Result<void> clearChallenge(const std::string& token);
    Result<std::optional<std::string>> challenge(const std::string& token);
    // True when `holder` may order until `until` (ms): nobody else's claim
    // is current. release gives an own claim up.
    Result<bool> claimOrdering(const std::string& holder, std::int64_t until);
    Result<void> releaseOrdering(const std::string& holder);

    // Custom domains: HOST (the user's own name, a CNAME to the relay)
    // serves the tunnel of `name` of the account of `email`, whichever of its
    // tokens runs it. A host is added once; a name another account holds is
    // refused.
    struct Domain {
        std::string host, email, name;
    };
    Result<void> addDomain(const std::string& host, const std::string& email, const std::string& name);
    Result<bool> removeDomain(const std::string& host);
    Result<std::vector<Domain>> domains();
    // What a custom host serves now: whether it is one, and the subdomain of
    // its tunnel (its lease, live first; empty when there is none yet).
    struct DomainTunnel {
        bool mapped = false;
        std::string subdomain;
    };
    Result<DomainTunnel> domainTunnel(const std::string& host);

    // For the operators: the accounts, the nodes' last heartbeats, the
    // account behind a token's digest, and removing an account (its tokens
    // and its invitation go; its names stay reserved).
    struct AccountRow {
        std::string email;
        std::int64_t createdAt = 0;  // ms since the epoch
        bool invited = false;
    };
    Result<std::vector<AccountRow>> accounts(int limit);
    Result<bool> removeAccount(const std::string& email);
    struct NodeBeat {
        std::string node;
        std::int64_t heartbeatAt = 0;  // ms since the epoch
    };
    Result<std::vector<NodeBeat>> nodeBeats();
    std::optional<std::string> accountOfTokenHash(const std::string& digest) const;
    // A statement that only asks whether the database answers.
    Result<void> ping();

    const Options& options() const { return options_; }
    Database& database() { return *db_; }
    static std::string hashToken(const std::string& token);

    // Options, the database and the way it is opened, for tests that make the
    // database fail on cue.
    using DatabaseOpener = std::function<Result<std::unique_ptr<Database>>(const std::string& where)>;
    State(Options options, DatabaseOpener opener);

private:
    Result<void> issueIn(SqlConnection& c, const std::string& email, const std::string& digest);
    // assign()'s steps, inside its transaction.
    Result<Assignment> assignIn(SqlConnection& c, const std::string& digest, const std::string& name, const std::string& typeName,
                                const std::string& requester);
    Result<Assignment> renew(SqlConnection& c, const detail::LeaseRow& lease, std::int64_t expires, const std::string& requester) const;
    // Refuses when `requester` has as many leases waiting for sessions as it may.
    Result<void> checkPendingFrom(SqlConnection& c, const std::string& requester, const std::string& except) const;
    Result<std::string> leaseNameFor(SqlConnection& c, const std::string& digest, const std::string& email,
                                     const std::string& name) const;
    // `here`: the lease goes to this node, whose port check is asked.
    Result<std::int64_t> portFor(SqlConnection& c, TunnelType type, bool here) const;
    std::string newToken() const;
    std::string publicURL(const std::string& subdomain, TunnelType type, std::int64_t port,
                          const std::string& tcpHost) const;
    struct Placement {
        std::string node, serverAddr, tcpHost;
    };
    // The node a lease goes to: `preferred` while it is alive, else the live
    // node with the fewest leases. A node's leases are counted at each of its
    // heartbeats (under the writers' lock), and each lease placed on it since
    // adds one (countPlaced, the last statement of an assignment: the node's
    // row stays locked until commit): placement reads one row per node
    // however many leases there are.
    Result<Placement> place(SqlConnection& c, const std::string& preferred) const;
    Result<void> countPlaced(SqlConnection& c, const std::string& node) const;
    // Whether a lease in `state` held by `holder` is served by a running
    // session: this node's sessions are asked, another node's count while that
    // node's run is alive.
    Result<bool> heldByLiveSession(SqlConnection& c, LeaseState state, const std::string& holder) const;
    // A node that beat at or after this time (ms since the epoch) is alive.
    std::int64_t aliveSince() const;
    std::string tcpHost() const { return options_.tcpHost.empty() ? options_.domain : options_.tcpHost; }

    Options options_;
    DatabaseOpener opener_;
    std::unique_ptr<Database> db_;
    HolderCheck holderAlive_;
    PortCheck portFree_;
    std::optional<NodeInfo> self_;  // set once, before the API and the heartbeat start
};

bool validName(const std::string& name);
// A DNS name of two labels or more, in lower case.
bool validHostName(const std::string& host);
// The longest name a new lease takes: its subdomain is the name and five
// characters more ("-" and four hex digits), and a DNS label holds 63.
inline constexpr std::size_t kMaxNewNameLength = 58;
// Something that can be an e-mail address (one '@' with text on both sides,
// no spaces, quotes or angle brackets, at most 254 bytes); never a guest's.
bool plausibleEmail(const std::string& email);
// "v1.2.3" < "v1.10.0"; unparsable versions compare as lowest.
bool versionLess(const std::string& a, const std::string& b);

}  // namespace tarvello::relay
