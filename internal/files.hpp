// Whole-file reads and writes with permission bits. Errors carry the
// platform's text in the form "op path: reason".
#pragma once

#include <string>
#include <string_view>

#include "internal/error.hpp"

namespace tarvello::internal {

// The user's home directory from $HOME.
Result<std::string> homeDir();
Result<std::string> readFile(const std::string& path);
// Creates `path` and missing parents with `mode`; existing directories are fine.
Result<void> mkdirAll(const std::string& path, unsigned mode);
// Writes `data` to a temporary file beside `path` ("<path>.tmp.<pid>",
// created with `mode`),
// flushes it and renames it over `path`, so a crash or a full disk never
// leaves a torn file and concurrent writers never interleave.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);
Result<void> removeFile(const std::string& path);
// True when the error came from a missing file.
bool isNotFound(const Error& e);

}  // namespace tarvello::internal
