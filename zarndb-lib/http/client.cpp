/*
 * Sends one HTTP request through libcurl's easy interface and blocks until the answer is complete
 * or the transfer fails. send checks the method and headers, sets up a fresh handle and gives curl
 * a pointer to a Transfer on its own stack. The callbacks build the response there and note why
 * they stopped a transfer. After a failure send reads those notes before curl's result code,
 * because curl knows just that a callback gave up, not the reason. send_json fills in a request
 * and goes through send.
 */
#include "zarndb-lib/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "zarndb-lib/http/message.h"

namespace zarndb::http {
namespace {

// Concurrent first callers block until the one set-up has finished, so none of them creates a
// handle before it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts the characters HTTP allows in methods and header names. Spaces, colons and line breaks
// fail, so a name cannot end early or start another header line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Trailing CR and LF go too, because curl hands over header lines with their line ending. The
// result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Shared by send and the callbacks through curl's user pointers, so it has to stay in place until
// curl_easy_perform returns. The flags hold the reasons that curl's result code cannot express.
struct Transfer {
  ClientResponse response;
  std::size_t max_body = 0;
  bool body_too_large = false;
  const ClientRequest* request = nullptr;
  std::optional<std::string> refused;  // why a connection was refused
  bool aborted = false;
};

std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Called once curl has an address to dial, so refuse_address sees the numeric address and not the
// host name. This callback replaces curl's own socket creation, which is why an accepted address
// must get its socket here.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (address->family != AF_INET && address->family != AF_INET6) {
    t->refused = "not an IP address";
    return CURL_SOCKET_BAD;
  }
  if (auto reason = t->request->refuse_address(address_text(&address->addr))) {
    t->refused = std::move(*reason);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->abort()) {
    t->aborted = true;
    // A non-zero return makes curl end the transfer; the flag lets send report "aborted" instead
    // of curl's text.
    return 1;
  }
  return 0;
}

// The size is checked before appending, so the stored body stays within max_body. With a limit of
// 10 and 8 bytes held, a chunk of 2 is kept, while a chunk of 3 is dropped whole and ends the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (after 100 Continue or an informational answer): only the last one counts.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that closes a header block has no colon and is passed over. Returning n tells
  // curl the line was consumed; another count would fail the transfer.
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "1.0";
    case CURL_HTTP_VERSION_1_1: return "1.1";
    case CURL_HTTP_VERSION_2_0: return "2";
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3: return "3";
#endif
    default: return "";
  }
}

}  // namespace

// When a header is repeated, the first one received wins. The view points into this response and
// is valid while its headers stay unchanged.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<ClientResponse, std::string> send(const ClientRequest& request) {
  const std::string what = request.method + " " + request.url + ": ";
  if (!is_token(request.method)) return std::unexpected(what + "invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected(what + "invalid header name \"" + name + "\"");
    if (!is_valid_header_value(value)) return std::unexpected(what + "invalid value for header \"" + name + "\"");
  }

  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(what + "could not create a transfer");
  CURL* h = handle.get();

  Transfer transfer;
  transfer.max_body = request.max_response_bytes;
  transfer.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};

  bool has_content_type = false;
  bool has_expect = false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    if (iequals(name, "expect")) has_expect = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl's own defaults for a body: no form content type, no 100-continue round trip.
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  // curl stores just the pointer to this list, so it must live until the transfer ends.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which do not mix with a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // This limit spans the whole transfer, connecting included, so connect_timeout has an effect
  // when it is the shorter one.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  // The value 2 requires the certificate to match the host name, which checking the issuer chain
  // alone would not.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  long version = CURL_HTTP_VERSION_1_1;
  if (request.http2_prior_knowledge) {
    version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  } else if (request.http2) {
    // Negotiates HTTP/2 over TLS; plain http URLs stay on HTTP/1.1. Prior knowledge is tested
    // first, so it wins when both flags are set.
    version = CURL_HTTP_VERSION_2TLS;
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (!request.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (request.refuse_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  curl_slist* pins = nullptr;
  for (const std::string& entry : request.resolve) pins = curl_slist_append(pins, entry.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> pin_list(pins);
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
  if (request.abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // curl leaves progress callbacks off by default, so without this on_progress would not be
    // called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // HEAD needs curl's no-body mode, or curl would wait for a body that is not coming. In the last
  // branch POSTFIELDS alone would turn the request into a POST, so CUSTOMREQUEST puts the real
  // method back: a GET with a body stays a GET. An empty POST, PUT or PATCH still sets a body of
  // length 0, while an empty DELETE sets none.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // curl does not copy this buffer, so request.body must stay unchanged until the transfer
      // ends. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (transfer.refused) return std::unexpected(what + *transfer.refused);
    if (transfer.aborted) return std::unexpected(what + "aborted");
    if (transfer.body_too_large) {
      return std::unexpected(what + "response body larger than " + std::to_string(request.max_response_bytes) +
                             " bytes");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      double connected_at = 0;
      // curl uses one code for both time-outs. The connect time stays 0 until a connection is
      // made, which tells a failed connect from a slow answer.
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connected_at);
      if (connected_at <= 0) {
        return std::unexpected(what + "connect timed out after " + std::to_string(request.connect_timeout.count()) +
                               " ms");
      }
      return std::unexpected(what + "timed out after " + std::to_string(request.timeout.count()) + " ms");
    }
    std::string text = what + curl_easy_strerror(rc);
    if (error_text[0] != '\0') text += std::string(" (") + error_text + ")";
    return std::unexpected(std::move(text));
  }

  // An answer such as 404 or 500 is a completed transfer, so it is returned as a response and
  // callers must check the status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long http_version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &http_version);
  transfer.response.status = static_cast<int>(status);
  transfer.response.http_version = version_text(http_version);
  return std::move(transfer.response);
}

std::expected<ClientResponse, std::string> send_json(std::string method, std::string url, std::string json_body,
                                                     std::chrono::milliseconds timeout) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(json_body);
  request.timeout = timeout;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  return send(request);
}

}  // namespace zarndb::http
