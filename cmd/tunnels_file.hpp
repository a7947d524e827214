// The tunnels file: a project's tunnels in TOML, started together by
// `tarvello start`. Each tunnel takes the options of its own command.
//
//   inspect = "127.0.0.1:4040"      # the one inspector for every http tunnel, or false
//
//   [tunnels.web]
//   proto = "http"
//   port = 3000
//   subdomain = "myapp"
//   basic_auth_hash = ["alice:<SHA-256 of alice:PASSWORD in hex>"]
//
//   [tunnels.db]
//   proto = "tcp"
//   port = 5432
//   subdomain = "mydb"
#pragma once

#include <string>
#include <vector>

#include "internal/error.hpp"
#include "pkg/traffic/access_rules.hpp"

namespace tarvello::cmd {

struct TunnelEntry {
    std::string name;  // the key under [tunnels]
    std::string proto;
    int port = 0;
    std::string subdomain;
    std::string hostHeader;  // http: as --host-header
    bool inspect = true;     // http: shown in the inspector
    traffic::AccessSettings access;
};

struct TunnelsFile {
    std::string path;
    std::string inspect = "127.0.0.1:4040";  // "false": no inspector
    std::vector<TunnelEntry> tunnels;        // in the file's order
};

// The file to read: `given` when set, else ./tarvello.toml, else
// ~/.tarvello/tunnels.toml.
Result<std::string> findTunnelsFile(const std::string& given);

// The file read and checked. An error names the file, the line and the key
// ("tarvello.toml:7: tunnels.web.port: ..."); a key the file may not hold is
// an error too.
Result<TunnelsFile> loadTunnelsFile(const std::string& path);

}  // namespace tarvello::cmd
