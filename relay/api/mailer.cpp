/*
 * Builds one plain-text mail in memory and sends it through libcurl, blocking until the server has
 * taken it or the transfer has failed. The headers are formatted first, the body is added with its
 * line ends converted, and a read callback then feeds the finished text to libcurl piece by piece.
 */
#include "relay/api/mailer.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarvello::relay {

Result<void> sendMail(const MailServer& server, const std::string& to, const std::string& subject,
                      const std::string& body) {
    const auto now = std::chrono::system_clock::now();
    std::random_device rd;
    const std::string domain = server.from.substr(server.from.find('@') + 1);
    std::string message = fmt::format(
        "Date: {:%a, %d %b %Y %H:%M:%S} +0000\r\nFrom: <{}>\r\nTo: <{}>\r\nSubject: {}\r\n"
        "Message-ID: <{:08x}{:08x}@{}>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
        fmt::gmtime(std::chrono::system_clock::to_time_t(now)), server.from, to, subject, rd(), rd(), domain);
    // Lines end in CRLF on the wire.
    for (char c : body) {
        // Expects bare '\n' in the body: an existing "\r\n" would become "\r\r\n".
        if (c == '\n') message += "\r\n";
        else message += c;
    }

    CURL* curl = curl_easy_init();
    if (!curl) return Fail("cannot send mail: libcurl is not usable");
    struct Source {
        const std::string* text;
        std::size_t pos = 0;
    } source{&message};
    // The list must stay alive until the transfer is over, so it is freed only after
    // curl_easy_perform.
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, server.url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + server.from + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    if (!server.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, server.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* buf, std::size_t size, std::size_t n, void* user) -> std::size_t {
        auto* s = static_cast<Source*>(user);
        // Never more than libcurl's buffer holds; once the text is used up this is 0, which tells
        // libcurl that the mail is complete.
        std::size_t len = std::min(size * n, s->text->size() - s->pos);
        std::memcpy(buf, s->text->data() + s->pos, len);
        s->pos += len;
        return len;
    });
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Fail(fmt::format("cannot send mail through {}: {}", server.url, curl_easy_strerror(rc)));
    return {};
}

}  // namespace tarvello::relay
