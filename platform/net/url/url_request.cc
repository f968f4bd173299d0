/*
 * Gives the phrase for an HTTP status code and normalises absolute http(s) addresses. Phrases come
 * from a sorted table by binary search, with a fallback by hundreds class. Addresses go through
 * libcurl's URL API: makeUrl parses the text into a handle of its own, and httpUrlOf reads the
 * handle back, accepting it only with an http or https scheme and a host. The two halves share no
 * state.
 */
#include "platform/net/url/url_request.h"

#include "platform/net/url/curl_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace platform {

namespace {

// One row of the table. The phrases are string literals, so the views that reasonPhrase returns
// stay valid for the whole run.
struct Reason {
  int status;
  std::string_view phrase;
};

// The registered status codes, in ascending order.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The binary search in reasonPhrase needs this order, so a row added out of place stops the build.
// A repeated status would pass, and the search would then find the first of the two.
static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const Reason& a, const Reason& b) { return a.status < b.status; }));

// Indexed by the hundreds of the status code; slot 0 serves codes outside 100 to 599.
constexpr std::string_view kClassPhrases[] = {"Unknown",     "Informational", "Success",
                                              "Redirection", "Client Error",  "Server Error"};

}  // namespace

std::string_view reasonPhrase(int statusCode) {
  // Finds the first row whose status is not below the code, which need not be a match: 299 lands
  // on 300, hence the equality test that follows.
  auto found = std::lower_bound(std::begin(kReasons), std::end(kReasons), statusCode,
                                [](const Reason& r, int status) { return r.status < status; });
  if (found != std::end(kReasons) && found->status == statusCode) {
    return found->phrase;
  }
  // 299 / 100 is 2, "Success"; 600 gives 6 and -404 gives -4, both out of range and so "Unknown".
  // The range test also keeps the index inside the array.
  int statusClass = statusCode / 100;
  return statusClass >= 1 && statusClass <= 5 ? kClassPhrases[statusClass] : kClassPhrases[0];
}

// Reads the handle without taking ownership; the caller still cleans it up.
std::optional<std::string> httpUrlOf(CURLU* h) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  std::optional<std::string> out;
  // The chain stops at the first failure, so `scheme` is compared only after it was read, and the
  // full address is built only for an accepted one.
  if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
      curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  // Parts that were never fetched are still null, which curl_free accepts, so each path frees the
  // same three.
  curl_free(scheme);
  curl_free(host);
  curl_free(full);
  return out;
}

namespace {

// Frees the handle on each return path of makeUrl; curl_url_cleanup accepts the null left by a
// failed allocation.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> makeUrl(std::string_view text) {
  // libcurl reads up to the first NUL, so text with one inside would otherwise be accepted for its
  // front part alone.
  if (text.empty() || hasNul(text)) return std::nullopt;
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string t(text);
  if (curl_url_set(u.h, CURLUPART_URL, t.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return httpUrlOf(u.h);
}

}  // namespace platform
