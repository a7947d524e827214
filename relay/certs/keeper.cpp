/*
 * Keeps the relay's public certificates installed and current, from a pair of files the operator
 * names, from an ACME authority, or from both. After start() has read the files and prepared the
 * ACME state, one background thread wakes every few seconds, or at once on refresh(), and rereads
 * the files, installs what the store holds and orders what is due. Nodes share work through the
 * store: private keys and the account key lie there sealed under a common secret, a claim lets one
 * node order at a time, and HTTP-01 answers are put there so that another node can give them. A
 * failed order is logged and tried again later, while the certificate in use stays.
 */
#include "relay/certs/keeper.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/files.hpp"
#include "relay/certs/acme.hpp"
#include "relay/log.hpp"
#include "relay/net/offload.hpp"
#include "relay/store/rows.hpp"

// POSIX leaves the declaration to the program; runHook passes it on, so the hook sees the relay's
// own environment.
extern char** environ;

namespace tarvello::relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto kFilesEvery = std::chrono::seconds(2);   // a given certificate's files are looked at
constexpr auto kStoreEvery = std::chrono::seconds(2);   // what other nodes ordered is looked for
// It also sets how long a stored HTTP-01 answer lasts and how long the ordering claim is held, so
// a change here moves both.
constexpr auto kOrderLimit = std::chrono::minutes(5);   // one order, challenges and all
constexpr auto kHookLimit = std::chrono::minutes(5);    // one run of the DNS hook
constexpr auto kFirstRetry = std::chrono::seconds(5);   // after a failed order; doubles
constexpr auto kLastRetry = std::chrono::hours(1);

// The store takes its times as milliseconds since the Unix epoch; steady_clock times would mean
// nothing to another node or after a restart.
std::int64_t msOf(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The loop variable is unsigned so that a byte such as 0xff prints as "ff" and isn't sign-extended
// first; {:02x} keeps the leading zero, two digits per byte, which unhex relies on.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Reverses hex() and takes capitals as well. Trailing white space is dropped first, because a
// secret file ends in a newline; an odd count of digits or any other character gives nullopt,
// while empty text gives an empty string.
std::optional<std::string> unhex(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : text.substr(i, 2)) {
            // The first digit moves up to make room for the second: for "4f", v is 4, then 0x40,
            // then 0x4f.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return std::nullopt;
        }
        out += static_cast<char>(v);
    }
    return out;
}

// AES-256-GCM under the store secret: "v1:" and the hex of nonce, text, tag.
std::string seal(const std::string& secret, const std::string& plain) {
    // GCM must not meet the same nonce twice under one key, so each call draws a new one; sealing
    // the same text twice gives different results. Twelve bytes is OpenSSL's default length for
    // GCM, so no length has to be set.
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    // GCM is a stream mode: the sealed text is as long as the plain text, with no padding to make
    // room for.
    std::string out(plain.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // AES-256 reads 32 bytes from the secret whatever the string's size; start() turns away a
    // secret of another length.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()), nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    // The tag exists only once EncryptFinal has run, so these two calls can't change places.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    EVP_CIPHER_CTX_free(ctx);
    return "v1:" + hex(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)) + hex(out) +
           hex(std::string_view(reinterpret_cast<char*>(tag), sizeof tag));
}

// Opens what seal() made. A wrong prefix, bad hex or a changed byte ends in an error, not in
// damaged text.
Result<std::string> unseal(const std::string& secret, const std::string& sealed) {
    auto bytes = sealed.starts_with("v1:") ? unhex(std::string_view(sealed).substr(3)) : std::nullopt;
    // 28 is the 12 bytes of nonce and 16 of tag. An empty plain text seals to exactly 28, so that
    // size is still accepted; the check also keeps the subtractions below from wrapping around.
    if (!bytes || bytes->size() < 28) return Fail("not a sealed key");
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
    // With 128 bytes in all, the nonce is bytes 0 to 11, the text the 100 bytes from 12, and the
    // tag the last 16.
    const std::string body = bytes->substr(12, bytes->size() - 28);
    std::string tag = bytes->substr(bytes->size() - 16);
    std::string out(body.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()), nonce);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(body.data()),
                      static_cast<int>(body.size()));
    // The tag has to be set before DecryptFinal, which compares it. Until that succeeds the text
    // in `out` is unverified, and it is dropped on failure.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Fail("the store secret does not open it (another --store-secret-file?)");
    return out;
}

// The operator's hook, as CMD set|clear NAME VALUE: run without a shell, so
// that nothing of the name or value is read as a command; waited for.
Result<void> runHook(const std::string& hook, const std::string& verb, const std::string& name, const std::string& value) {
    std::vector<std::string> args{hook, verb, name, value};
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must not change or go away before the
    // spawn; the null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes the hook as a path and doesn't search PATH. It returns the error number
    // itself, hence strerror(e) and not errno.
    if (const int e = posix_spawn(&pid, hook.c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
        return Fail(fmt::format("cannot run {}: {}", hook, std::strerror(e)));
    const auto until = Clock::now() + kHookLimit;
    int status = 0;
    for (;;) {
        // Polled with WNOHANG, since a blocking waitpid has no time limit.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() >= until) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, or it would remain as a zombie.
            waitpid(pid, &status, 0);
            return Fail(fmt::format("{} {} did not finish within {} s", hook, verb,
                                    std::chrono::duration_cast<std::chrono::seconds>(kHookLimit).count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Fail(fmt::format("{} {} exited with status {}", hook, verb, WEXITSTATUS(status)));
    return Fail(fmt::format("{} {} ended by signal {}", hook, verb, WTERMSIG(status)));
}

// Shown in UTC for the log, as "2030-01-31 08:00:00 UTC"; gmtime_r writes to our own tm, so
// threads don't share a buffer.
std::string until(const Certificates::Held& h) {
    const std::time_t t = system_clock::to_time_t(h.notAfter);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

}  // namespace

// The ACME side: what is wanted, when each is due, and the orders.
struct CertificateKeeper::Acme {
    struct Wanted {
        std::vector<std::string> names;  // one per certificate
        Clock::time_point retryAt{};      // after a failure
        std::chrono::seconds backoff = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
        std::string issuedFingerprint;    // installed from the store last
    };
    std::map<std::string, Wanted> wanted;  // by slot: its first name
    std::set<std::string> domains;         // of the wanted, the custom domains' hosts
    std::string secret;                    // seals keys in the store
    std::string holder;                    // names this process's claim
    std::mutex mu;
    std::map<std::string, std::string> answers;  // HTTP-01: token → key authorization, of our own orders
};

CertificateKeeper::CertificateKeeper(const Options& options, State& store, Certificates& certificates)
    : options_(options), store_(store), certificates_(certificates), lookups_(std::make_unique<Offload>(1)) {}

// The thread is stopped before the lookups are joined; stop() may have been called already, which
// the joinable() test in it allows for.
CertificateKeeper::~CertificateKeeper() {
    stop();
    lookups_->join();
}

// Installs the operator's pair under the slot "files" if either file's content changed since the
// last call; unchanged content counts as success.
Result<void> CertificateKeeper::readFiles() {
    auto cert = internal::readFile(options_.publicCertFile);
    auto key = cert ? internal::readFile(options_.publicKeyFile) : Result<std::string>(Fail(cert.error()));
    if (!key) return Fail(key.error());
    // The NUL marks where the certificate ends, so the pair compares as two separate texts.
    std::string seen = *cert + '\0' + *key;
    if (seen == filesSeen_) return {};
    // Remembered before the install is tried, so a pair that doesn't fit is reported once and not
    // every two seconds; it is tried again when a file changes.
    filesSeen_ = std::move(seen);
    if (auto r = certificates_.install("files", *cert, *key); !r)
        return Fail(options_.publicCertFile + ": " + r.error().text());
    const auto held = certificates_.held("files");
    std::string names;
    for (const auto& n : held->names) names += (names.empty() ? "" : ", ") + n;
    logLine("public certificate " + options_.publicCertFile + " for " + names + ", valid until " + until(*held));
    return {};
}

// Problems with the files or the secret fail the start here, whereas in run() a bad pair of files
// is only logged.
Result<void> CertificateKeeper::start() {
    if (!options_.publicCertFile.empty())
        if (auto r = readFiles(); !r) return Fail("--public-cert: " + r.error().text());
    if (!options_.acmeDirectory.empty()) {
        acme_ = std::make_unique<Acme>();
        std::string file = options_.storeSecretFile;
        if (file.empty()) {
            file = options_.stateDir + "/store-secret";
            if (!internal::readFile(file)) {
                unsigned char b[32];
                RAND_bytes(b, sizeof b);
                // Mode 0600 keeps the secret to its owner. The newline at the end is trimmed again
                // by unhex.
                if (auto w = internal::writeFileAtomic(file, hex(std::string_view(reinterpret_cast<char*>(b), sizeof b)) + "\n", 0600); !w)
                    return Fail("cannot make " + file + ": " + w.error().text());
            }
        }
        auto text = internal::readFile(file);
        if (!text) return Fail("--store-secret-file: " + text.error().text());
        auto secret = unhex(*text);
        if (!secret || secret->size() != 32) return Fail("--store-secret-file " + file + ": not 64 hex digits");
        acme_->secret = *secret;
        // The random part tells two runs of the same node apart, so a claim left by an earlier
        // process isn't taken for this one's.
        unsigned char r[6];
        RAND_bytes(r, sizeof r);
        acme_->holder = options_.node + ":" + hex(std::string_view(reinterpret_cast<char*>(r), sizeof r));
        // ACME authorities prove a wildcard by dns-01, which needs the hook; without one, no
        // wildcard is wanted.
        if (!options_.acmeDnsHook.empty()) acme_->wanted["*." + options_.domain].names = {"*." + options_.domain};
        for (const auto& n : options_.acmeNames) acme_->wanted[n].names = {n};
    }
    // Started last, so that the thread finds acme_ and filesSeen_ complete.
    thread_ = std::thread([this] { run(); });
    return {};
}

// Asks for a pass over files and store at once. Several calls before the thread wakes merge into
// one pass, while a call during a pass brings on another.
void CertificateKeeper::refresh() {
    std::lock_guard lock(mu_);
    refresh_ = true;
    cv_.notify_all();
}

// Waits for a pass in hand to end, since stopping_ is looked at between passes. The lock is given
// up before the join, because run() needs it to wake and see the flag.
void CertificateKeeper::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

// Answers an HTTP-01 request for `token`, or nullopt if it is unknown. Our own orders are looked
// up in memory first; a store that can't be read counts as an unknown token.
asio::awaitable<std::optional<std::string>> CertificateKeeper::keyAuthorization(std::string token) {
    if (!acme_) co_return std::nullopt;
    {
        std::lock_guard lock(acme_->mu);
        if (auto it = acme_->answers.find(token); it != acme_->answers.end()) co_return it->second;
    }
    // Another node's order: its answer is in the store.
    std::function<std::optional<std::string>()> lookUp = [this, token] {
        auto got = store_.challenge(token);
        return got ? *got : std::nullopt;
    };
    co_return co_await lookups_->run(std::move(lookUp));
}

void CertificateKeeper::run() {
    // A source the relay does not use is never due: its time stays at the
    // end of time, and the thread sleeps until the other's or a refresh.
    constexpr auto never = Clock::time_point::max();
    // start() has just read the files, so their first look comes one interval later, while the
    // store is due immediately.
    auto nextFiles = options_.publicCertFile.empty() ? never : Clock::now() + kFilesEvery;
    auto nextStore = acme_ ? Clock::now() : never;
    for (;;) {
        bool asked = false;
        {
            std::unique_lock lock(mu_);
            cv_.wait_until(lock, std::min(nextFiles, nextStore), [this] { return stopping_ || refresh_; });
            if (stopping_) return;
            asked = std::exchange(refresh_, false);
        }
        const auto now = Clock::now();
        if (!options_.publicCertFile.empty() && (asked || now >= nextFiles)) {
            if (auto r = readFiles(); !r) logLine("cannot use the public certificate " + r.error().text() + "; the one in use stays");
            nextFiles = now + kFilesEvery;
        }
        if (acme_ && (asked || now >= nextStore)) {
            keepOrdered();
            // Taken from a fresh clock reading, unlike nextFiles: orders can take minutes, and the
            // pause should begin after them.
            nextStore = Clock::now() + kStoreEvery;
        }
    }
}

// Installs stored certificates that are wanted and differ from the one last installed. False means
// the store couldn't be read, and keepOrdered() then orders nothing; a single bad entry is logged
// or passed over and doesn't stop the others.
bool CertificateKeeper::installStored() {
    auto stored = store_.certificates();
    if (!stored) {
        logLine("cannot read the public certificates from the store: " + stored.error().text());
        return false;
    }
    for (const auto& c : *stored) {
        auto it = acme_->wanted.find(c.name);
        if (it == acme_->wanted.end()) continue;
        auto held = Certificates::inspect(c.chainPem);
        // Compared before the key is unsealed, so the usual pass, with nothing new, does no
        // decryption and no install.
        if (!held || held->fingerprint == it->second.issuedFingerprint) continue;
        auto key = unseal(acme_->secret, c.sealedKey);
        if (!key) {
            logLine("the certificate for " + c.name + " in the store: " + key.error().text());
            continue;
        }
        if (held->notAfter <= system_clock::now()) continue;
        if (auto r = certificates_.install(c.name, c.chainPem, *key); !r) {
            logLine("the certificate for " + c.name + " in the store: " + r.error().text());
            continue;
        }
        // Set only after a successful install, so an entry that failed is tried again on the next
        // pass.
        it->second.issuedFingerprint = held->fingerprint;
        logLine("public certificate for " + c.name + " from ACME, valid until " + until(*held));
    }
    return true;
}

// Renewal is due once two thirds of the certificate's life have passed.
bool CertificateKeeper::due(const std::string& slot) const {
    const auto held = certificates_.held(slot);
    if (!held) return true;
    // A certificate of 90 days is due after 60, with 30 left for retries. Multiplying before
    // dividing keeps the rounding to one clock tick.
    const auto renewAt = held->notBefore + (held->notAfter - held->notBefore) * 2 / 3;
    return system_clock::now() >= renewAt;
}

// The custom domains' hosts are ordered through HTTP-01 as they are added;
// a removed one is no longer renewed.
void CertificateKeeper::wantDomains() {
    auto listed = store_.domains();
    // If the list can't be read, the wanted set stays as it was; treating it as empty would drop
    // every custom domain.
    if (!listed) return;
    std::set<std::string> hosts;
    for (const auto& d : *listed) hosts.insert(d.host);
    for (const auto& h : hosts)
        if (!acme_->wanted.contains(h)) {
            // Only hosts added here enter `domains`. A name already wanted through the options
            // stays out of it, and so survives the removal of a custom domain of the same name.
            acme_->wanted[h].names = {h};
            acme_->domains.insert(h);
        }
    for (auto it = acme_->domains.begin(); it != acme_->domains.end();)
        if (!hosts.contains(*it)) {
            acme_->wanted.erase(*it);
            it = acme_->domains.erase(it);
        } else {
            ++it;
        }
}

// One pass: update what is wanted, take what the store has, then order what is still due and not
// waiting after a failure.
void CertificateKeeper::keepOrdered() {
    wantDomains();
    if (!installStored()) return;
    std::vector<std::string> dueNow;
    for (auto& [slot, w] : acme_->wanted)
        if (due(slot) && Clock::now() >= w.retryAt) dueNow.push_back(slot);
    if (dueNow.empty()) return;
    // One node at a time orders; the others find the result in the store.
    auto claimed = store_.claimOrdering(acme_->holder, msOf(system_clock::now() + kOrderLimit * (dueNow.size() + 1)));
    if (!claimed || !*claimed) return;
    // What another node finished just before the claim counts too.
    installStored();
    for (const auto& slot : dueNow)
        if (due(slot)) orderOne(slot);
    (void)store_.releaseOrdering(acme_->holder);
}

// Carries one order from account key to installed certificate. Errors aren't returned: `fail` logs
// them and sets the next attempt, so the caller goes on to the next slot.
void CertificateKeeper::orderOne(const std::string& slot) {
    Acme::Wanted& w = acme_->wanted[slot];
    auto fail = [&](const std::string& why) {
        const auto held = certificates_.held(slot);
        logLine("ACME: cannot order a certificate for " + slot + ": " + why +
                (held ? "; the one in use stays (valid until " + until(*held) + ")"
                      : "; HTTPS for " + slot + " stays off until one is issued") +
                fmt::format("; trying again in {} s", w.backoff.count()));
        w.retryAt = Clock::now() + w.backoff;
        // Doubled after use, so the log names the wait that applies: 5, 10, 20 s and so on to
        // 2560, then 3600 from the eleventh failure in a row.
        w.backoff = std::min<std::chrono::seconds>(w.backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(kLastRetry));
    };
    // The account's key: the store's, or a new one that every node uses from now on.
    auto sealed = store_.acmeAccountKey(options_.acmeDirectory);
    if (!sealed) return fail(sealed.error().text());
    if (!*sealed) {
        auto made = EcKey::generate();
        if (!made) return fail(made.error().text());
        if (auto r = store_.saveAcmeAccountKey(options_.acmeDirectory, seal(acme_->secret, made->pem())); !r) return fail(r.error().text());
        // Read back so that what the store holds is used, not the key just made.
        sealed = store_.acmeAccountKey(options_.acmeDirectory);
        if (!sealed || !*sealed) return fail("the account key did not reach the store");
    }
    auto pem = unseal(acme_->secret, **sealed);
    if (!pem) return fail("the account key: " + pem.error().text());
    auto key = EcKey::fromPem(*pem);
    if (!key) return fail("the account key: " + key.error().text());
    AcmeClient client(options_.acmeDirectory, *key);
    // Has to come before order(): each order makes a new client, which doesn't yet know its
    // account's URL.
    if (auto r = client.account(options_.acmeEmail, options_.acmeAcceptTerms); !r) return fail(r.error().text());

    AcmeClient::Responder responder;
    responder.present = [this](const AcmeClient::Challenge& c) -> Result<void> {
        if (c.type == "dns-01") return runHook(options_.acmeDnsHook, "set", c.recordName, c.recordValue);
        {
            std::lock_guard lock(acme_->mu);
            // Kept in memory and in the store: this node answers without a store lookup, and the
            // others find it there.
            acme_->answers[c.token] = c.keyAuthorization;
        }
        return store_.putChallenge(c.token, c.keyAuthorization, msOf(system_clock::now() + kOrderLimit));
    };
    responder.withdraw = [this](const AcmeClient::Challenge& c) {
        if (c.type == "dns-01") {
            // A record that can't be cleared is logged and doesn't fail the order.
            if (auto r = runHook(options_.acmeDnsHook, "clear", c.recordName, c.recordValue); !r)
                logLine("ACME: " + r.error().text());
            return;
        }
        {
            std::lock_guard lock(acme_->mu);
            acme_->answers.erase(c.token);
        }
        (void)store_.clearChallenge(c.token);
    };
    const auto started = Clock::now();
    auto issued = client.order(w.names, responder, std::chrono::duration_cast<std::chrono::seconds>(kOrderLimit));
    if (!issued) return fail(issued.error().text());
    auto held = Certificates::inspect(issued->chainPem);
    if (!held) return fail("the issued chain: " + held.error().text());
    // Stored before it is installed, so that the other nodes get it too. If the install below
    // fails, issuedFingerprint is unchanged and installStored() tries the stored copy again.
    if (auto r = store_.saveCertificate({slot, issued->chainPem, seal(acme_->secret, issued->keyPem), msOf(held->notAfter),
                                         msOf(system_clock::now())});
        !r)
        return fail("cannot keep it in the store: " + r.error().text());
    if (auto r = certificates_.install(slot, issued->chainPem, issued->keyPem); !r) return fail(r.error().text());
    // Keeps installStored() from installing the same certificate a second time on the next pass.
    w.issuedFingerprint = held->fingerprint;
    w.backoff = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
    w.retryAt = {};
    logLine(fmt::format("ACME: issued a certificate for {} in {} ms, valid until {}", slot,
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), until(*held)));
}

}  // namespace tarvello::relay
