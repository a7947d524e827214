// Tokens: the stored one, a guest token for this machine, or an account
// token from the browser sign-in (device-code flow).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "internal/http.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "pkg/auth/auth.hpp"

// Obtains an API token over HTTP and keeps it through SaveConfig. EnsureToken asks nothing of the
// network when a non-empty token is stored; otherwise it posts the device fingerprint and saves
// what comes back. StartWebLogin makes a code, registers it, shows a link that carries it and then
// polls with the same code until a token is granted, the code is reported gone or the attempts run
// out. Both build their requests with formPost and read the answer with decodeToken. A failed save
// makes EnsureToken fail, while StartWebLogin still returns its token.
extern char** environ;

namespace tarvello::auth {
namespace {

// Writes by length, so a percent sign or a zero byte in a server's answer goes out as plain data.
// The flush matters when stdout is a pipe: without it the sign-in link could sit in the buffer
// while StartWebLogin sleeps.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Decodes a guest or device-token answer; `why` gets the decoder's reason.
std::optional<tokenResponse> decodeToken(const std::optional<nlohmann::json>& value, std::string& why) {
    if (!value) {
        why = "invalid JSON";
        return std::nullopt;
    }
    tokenResponse r;
    // A JSON null decodes to a response with empty fields and is not an error here. StartWebLogin
    // then turns it down at its own check for an empty api_token.
    if (value->is_null()) return r;
    if (!value->is_object()) {
        why = std::string("cannot decode ") + value->type_name() + " into a token response";
        return std::nullopt;
    }
    if (!internal::decodeString(*value, "api_token", r.APIToken) || !internal::decodeString(*value, "email", r.Email)) {
        why = "a field of the token response has the wrong type";
        return std::nullopt;
    }
    return r;
}

internal::HttpRequest formPost(const std::string& url, const std::string& key, const std::string& value) {
    return internal::formPost(url, internal::formEncode({{key, value}}));
}

}  // namespace

Result<Token> EnsureToken(const std::string& baseURL, std::chrono::milliseconds limit) {
    if (auto stored = LoadConfig(); stored && !stored->Token.empty()) return Token{stored->Token, stored->Email};

    auto fingerprint = GetDeviceFingerprint();
    if (!fingerprint)
        return Fail(Error("failed to get device fingerprint: " + fingerprint.error().text(), fingerprint.error()));
    auto request = formPost(baseURL + "/auth/guest", "fingerprint", *fingerprint);
    request.timeout = limit;
    auto resp = internal::httpDo(request);
    if (!resp) return Fail(Error("failed to request guest token: " + resp.error().text(), resp.error()));
    if (resp->status != 200 && resp->status != 201)
        return Fail(fmt::format("guest auth failed with status {}", resp->status));
    std::string why;
    auto decoded = decodeToken(internal::parseFirstValue(resp->body), why);
    if (!decoded) return Fail(Error("failed to decode guest response: " + why, Error(why)));
    if (auto saved = SaveConfig(decoded->APIToken, decoded->Email); !saved)
        return Fail(Error("failed to save config: " + saved.error().text(), saved.error()));
    return Token{decoded->APIToken, decoded->Email};
}

Result<Token> StartWebLogin(const std::string& baseURL, const PollSettings& poll) {
    auto code = generateRandomID();
    if (!code) return Fail(code.error());

    // The code has to be registered before the link is shown, since the sign-in page and the
    // polling below both refer to it by this value.
    auto reg = internal::httpDo(formPost(baseURL + "/auth/device_code", "device_code", *code));
    if (!reg) return Fail(Error("failed to register device code: " + reg.error().text(), reg.error()));
    if (reg->status != 200 && reg->status != 201)
        return Fail(fmt::format("failed to register device code, status {}", reg->status));

    const std::string link = fmt::format("{}/auth/link?device_code={}", baseURL, *code);
    openBrowser(link);
    print(fmt::format("🌐  Browser opened. Complete sign-in or registration on the site.\n"
                      "   If browser didn't open, use this link:\n"
                      "   {}\n"
                      "\n"
                      "⏳  Waiting for authorization...\n",
                      link));

    // A request that fails in transit uses up an attempt like any other answer, so the loop ends
    // even when the service can't be reached.
    for (int attempt = 0; attempt < poll.attempts; ++attempt) {
        // The wait comes before each poll, the first included. With 3 attempts and an interval of
        // 2 seconds, the timeout is reported after at least 6 seconds, plus the time the requests
        // take.
        std::this_thread::sleep_for(poll.interval);
        auto req = formPost(baseURL + "/auth/device_token", "device_code", *code);
        req.maxBody = 4096;
        auto resp = internal::httpDo(req);
        if (!resp) {
            print(fmt::format("DEBUG: poll error: {}\n", resp.error().text()));
            continue;
        }
        const bool granted = resp->status == 200 || resp->status == 201;
        // The answer that carries the token is never printed.
        print(fmt::format("DEBUG: poll status={} body={}\n", resp->status, granted ? "" : resp->body));
        // A granted status ends the loop either way: with the token, or with an error when the
        // body can't be used. Polling again is kept for answers that are not yet a grant.
        if (granted) {
            std::string why;
            auto decoded = decodeToken(internal::parseWhole(resp->body), why);
            if (!decoded)
                return Fail(Error(fmt::format("failed to decode token response: {} (body: {})", why, resp->body), Error(why)));
            if (decoded->APIToken.empty())
                return Fail(fmt::format("token response missing api_token (body: {})", resp->body));
            (void)SaveConfig(decoded->APIToken, decoded->Email);  // the sign-in stands even if storing fails
            return Token{decoded->APIToken, decoded->Email};
        }
        // 410 is the one refusal that stops the polling. Other statuses, 202 or 404 for example,
        // count as not yet granted and lead to the next attempt.
        if (resp->status == 410) return Fail("code expired. try again: tarvello login");
    }
    return Fail("timed out. try again: tarvello login");
}

// Starts the platform's opener as a separate process and returns without waiting for it. Nothing
// is reported to the caller, which prints the link in either case.
void openBrowser(const std::string& url) {
#if defined(_WIN32)
    std::vector<std::string> args = {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
    std::vector<std::string> args = {"open", url};
#else
    std::vector<std::string> args = {"xdg-open", url};
#endif
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn call has returned. The closing null pointer marks the end of the list for
    // posix_spawnp.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null for its input, output and errors, so the opener can neither write
    // over the waiting message nor read what is typed in the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The p variant looks the program up in PATH. It returns the error number itself, so rc is
    // tested and not errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;  // no opener: the printed link is the way in
    // Not waited for by the caller; a detached reaper leaves no zombie.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt waitpid before the child has ended, and only that case is tried
        // again. Any other error ends the thread.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace tarvello::auth
