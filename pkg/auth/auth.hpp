// Accounts: the stored credential, the device fingerprint, guest tokens and
// the browser sign-in.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/error.hpp"

namespace tarvello::auth {

// The stored token and the e-mail of its account ("guest_..." for guests).
struct ConfigData {
    std::string Token;
    std::string Email;
};

// ---- credential store -------------------------------------------------------
Result<std::string> configDir();  // $HOME/.tarvello
Result<ConfigData> LoadConfig();
// Replaces the file whole: written aside and renamed over "config.json", so a
// crash or a full disk never destroys the stored credential.
Result<void> SaveConfig(const std::string& token, const std::string& email);
Result<void> ClearConfig();
std::string encodeConfig(const ConfigData& data);  // the exact file bytes

// ---- device fingerprint ----------------------------------------------------
Result<std::string> GetDeviceFingerprint();
// SHA-256 over "tarvello:" and the trimmed ID, as 64 lower-case hex digits.
Result<std::string> fingerprintFromID(const std::string& rawID);
Result<std::string> hardwareID();
Result<std::string> windowsHardwareID();
// Parses `reg query` output for the machine GUID.
Result<std::string> parseMachineGuid(const std::string& regOutput);
Result<std::string> parseIoregUUID(const std::string& ioregOutput);
Result<std::string> generateRandomID();

// Runs `program` (found through PATH, no shell) with `args`, stdin from
// /dev/null and stderr discarded; returns its stdout, or "exit status N".
Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);

// ---- guest token and browser sign-in -----------------------------------------
struct tokenResponse {
    std::string APIToken;
    std::string Email;
};

struct Token {
    std::string token;
    std::string email;
};

// The pace of StartWebLogin's polling; tests shorten it.
struct PollSettings {
    std::chrono::milliseconds interval = std::chrono::seconds(5);
    int attempts = 120;
};

// The guest-token request, from its start to its answer: a service that
// never answers must not hold a run (or a window closing) for ever.
inline constexpr std::chrono::milliseconds kGuestTokenLimit = std::chrono::seconds(30);

Result<Token> EnsureToken(const std::string& baseURL, std::chrono::milliseconds limit = kGuestTokenLimit);
Result<Token> StartWebLogin(const std::string& baseURL, const PollSettings& poll = {});
// Starts the platform's URL opener without a shell and without waiting.
void openBrowser(const std::string& url);

}  // namespace tarvello::auth
