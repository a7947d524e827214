#include "internal/http.hpp"

#include <mutex>

#include <curl/curl.h>

namespace tarvello::internal {
namespace {

struct Transfer {
    const HttpRequest* request;
    HttpResponse response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->request->headOnly) return 0;  // aborts; the head is all we wanted
    size_t room = t->request->maxBody - std::min(t->request->maxBody, t->response.body.size());
    t->response.body.append(data, std::min(n, room));
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->request->cancel && t->request->cancel->cancelled() ? 1 : 0;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& request) {
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return Fail("cannot create HTTP handle");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);

    Transfer t{&request, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    if (!request.contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
    if (request.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    bool stoppedAfterHead = request.headOnly && rc == CURLE_WRITE_ERROR && t.response.status > 0;
    if (rc != CURLE_OK && !stoppedAfterHead) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("request cancelled");
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Fail(text);
    }
    return std::move(t.response);
}

Result<HttpResponse> PostForm(const std::string& url, const std::string& body, std::shared_ptr<const CancelFlag> cancel) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.contentType = "application/x-www-form-urlencoded";
    req.body = body;
    req.cancel = std::move(cancel);
    return HttpDo(req);
}

}  // namespace tarvello::internal
