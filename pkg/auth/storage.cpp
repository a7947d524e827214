// The credential file: $HOME/.tarvello/config.json, owner-only.
#include "internal/files.hpp"
#include "internal/json.hpp"
#include "pkg/auth/auth.hpp"

namespace tarvello::auth {

// Keeps the token and email as one JSON object in a file under the home directory. Load, save and
// clear all build the path from configDir, so they fail alike when no home directory is found.
// SaveConfig writes both fields anew through encodeConfig, and LoadConfig reads back the same two
// keys, so a key renamed in one has to be renamed in the other.
Result<std::string> configDir() {
    auto home = internal::homeDir();
    if (!home) return Fail(home.error());
    return *home + "/.tarvello";
}

std::string encodeConfig(const ConfigData& data) {
    return internal::writeJson({{"token", data.Token}, {"email", data.Email}}, 2);
}

Result<ConfigData> LoadConfig() {
    auto dir = configDir();
    if (!dir) return Fail(dir.error());
    auto text = internal::readFile(*dir + "/config.json");
    if (!text) return Fail(text.error());
    auto value = internal::parseWhole(*text);
    if (!value) return Fail("invalid character in config.json: not a JSON document");
    ConfigData data;
    // A file holding just null loads as empty fields. EnsureToken therefore checks the token for
    // emptiness and not only the load for success.
    if (value->is_null()) return data;
    if (!value->is_object()) return Fail("cannot decode config.json: not a JSON object");
    if (!internal::decodeString(*value, "token", data.Token) || !internal::decodeString(*value, "email", data.Email))
        return Fail("cannot decode config.json: a field is not a string");
    return data;
}

Result<void> SaveConfig(const std::string& token, const std::string& email) {
    auto dir = configDir();
    if (!dir) return Fail(dir.error());
    // The directory has to exist before the file can be written into it. Mode 0700 keeps other
    // users out of it, and 0600 below does the same for the file.
    if (auto r = internal::mkdirAll(*dir, 0700); !r) return r;
    return internal::writeFileAtomic(*dir + "/config.json", encodeConfig({token, email}), 0600);
}

Result<void> ClearConfig() {
    auto dir = configDir();
    if (!dir) return Fail(dir.error());
    return internal::removeFile(*dir + "/config.json");
}

}  // namespace tarvello::auth
