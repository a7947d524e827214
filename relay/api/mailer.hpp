// Sends the relay's one mail: the sign-in link. SMTP through libcurl, with
// STARTTLS whenever the server offers it.
#pragma once

#include <string>

#include "internal/error.hpp"

namespace tarvello::relay {

struct MailServer {
    std::string url;   // smtp://HOST:PORT
    std::string from;  // the sender address
    std::string caFile;  // trust for STARTTLS; the system's when empty
};

// `to` must already be a checked address (no line breaks, no brackets).
Result<void> sendMail(const MailServer& server, const std::string& to, const std::string& subject,
                      const std::string& body);

}  // namespace tarvello::relay
