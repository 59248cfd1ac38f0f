/*
 * Sends blocking HTTP requests over one libcurl handle per client. HttpClient::make prepares the
 * library and the handle, and both request methods go through Impl::perform, which sets every
 * option afresh. Only a failed transfer becomes an HttpFailure; a 500 answer is still an HttpReply
 * with its status and body.
 */
#include "engine/engine_http.hpp"

#include <curl/curl.h>

#include "base/http_status.hpp"

namespace halvik::engine {

namespace {

// The static runs the library's initialisation once, even with several threads calling, and a
// failure is remembered, not retried.
bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// libcurl may call this many times per body; returning less than it passed would abort the
// transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  long request_ms = 0;
  long connect_ms = 0;
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  HttpOutcome perform(const std::string& url, std::optional<std::string_view> json_body) {
    // Clears the previous request's options, including pointers to a body and headers that are
    // gone, so a GET after a POST is a plain GET. Open connections are kept for reuse.
    curl_easy_reset(curl);
    std::string body;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_slist* headers = nullptr;
    if (json_body) {
      headers = curl_slist_append(headers, "content-type: application/json");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
      // The size is set explicitly because a string_view need not end in a zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(json_body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    // The list must not be freed before the transfer is over.
    if (headers != nullptr) curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      HttpFailure f;
      if (rc == CURLE_COULDNT_CONNECT) {
        f.kind = HttpFailure::Kind::connect_failed;
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Covers both limits, the connection's and the whole request's.
        f.kind = HttpFailure::Kind::timed_out;
      }
      // The buffer can stay empty on an error, so the generic text for the code stands in.
      f.text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
      return f;
    }
    HttpReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(body);
    return reply;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
// A moved-from client has no Impl, so it must not send requests until it is assigned again.
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpClient> HttpClient::make(std::chrono::milliseconds request_timeout,
                                    std::optional<std::chrono::milliseconds> connect_timeout) {
  if (!global_init_ok()) return Error("the HTTP library could not be initialised");
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return Error("could not create an HTTP client");
  impl->request_ms = static_cast<long>(request_timeout.count());
  impl->connect_ms = static_cast<long>(connect_timeout.value_or(request_timeout).count());
  return HttpClient(std::move(impl));
}

HttpOutcome HttpClient::get(const std::string& url) { return impl_->perform(url, std::nullopt); }

HttpOutcome HttpClient::post_json(const std::string& url, std::string_view body) {
  return impl_->perform(url, body);
}

std::string status_with_reason(long status) { return base::http_status_with_reason(status); }

}  // namespace halvik::engine
