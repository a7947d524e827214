// Where the public certificates come from and how they stay current: given
// files, re-read when they change or when asked (SIGHUP); and ACME orders,
// kept in the store so that every node of a cluster serves what one of them
// ordered. Its own thread does the work; the loops only read Certificates.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "relay/edge/certificates.hpp"
#include "relay/edge/entries.hpp"
#include "relay/options.hpp"
#include "relay/store/store.hpp"

namespace tarvello::relay {

class Offload;

class CertificateKeeper : public Challenges {
public:
    CertificateKeeper(const Options& options, State& store, Certificates& certificates);
    ~CertificateKeeper() override;
    CertificateKeeper(const CertificateKeeper&) = delete;
    CertificateKeeper& operator=(const CertificateKeeper&) = delete;

    // Installs the given files (an error when they do not make a
    // certificate) and what the store holds, then keeps them current.
    Result<void> start();
    // Re-reads the files and the store now (SIGHUP). Safe from any thread.
    void refresh();
    void stop();

    asio::awaitable<std::optional<std::string>> keyAuthorization(std::string token) override;

private:
    struct Acme;
    void run();
    // Reads the given files; installs them when they changed.
    Result<void> readFiles();
    // ACME: installs what the store holds that is newer than what serves
    // (false when the store cannot be read), and orders what is due.
    bool installStored();
    bool due(const std::string& slot) const;
    void wantDomains();
    void keepOrdered();
    void orderOne(const std::string& slot);

    const Options& options_;
    State& store_;
    Certificates& certificates_;
    std::unique_ptr<Acme> acme_;
    std::unique_ptr<Offload> lookups_;  // the store's challenge answers, off the loops
    std::string filesSeen_;             // the files' contents last tried
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false, refresh_ = false;
    std::thread thread_;
};

}  // namespace tarvello::relay
