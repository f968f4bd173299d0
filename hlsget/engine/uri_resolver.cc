#include "hlsget/engine/uri_resolver.h"

#include <curl/curl.h>

#include <memory>

namespace hlsget {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole address of `h`, if it is http(s) with a host.
std::optional<std::string> httpAddressOf(CURLU* h) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* full = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
      curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(full);
  return out;
}

// A handle holding `text`, when it is an http(s) address. Characters that a URI may not hold
// (spaces, as some playlists write them) are percent-encoded.
UrlHandle parsed(const std::string& text) {
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return nullptr;
  }
  if (!httpAddressOf(h.get())) return nullptr;
  return h;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

std::string UriResolver::schemeOf(std::string_view reference) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (reference.empty() || !isAlpha(reference[0])) return {};
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') return lower(reference.substr(0, i));
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool UriResolver::isHttpAddress(std::string_view text) {
  if (hasNul(text)) return false;
  const std::string scheme = schemeOf(text);
  if (scheme != "http" && scheme != "https") return false;
  return parsed(std::string(text)) != nullptr;
}

std::optional<std::string> UriResolver::resolve(std::string_view base, std::string_view reference) {
  if (hasNul(base) || hasNul(reference)) return std::nullopt;
  const std::string scheme = schemeOf(reference);
  if (!scheme.empty()) {
    if (scheme != "http" && scheme != "https") return std::string(reference);
    UrlHandle h = parsed(std::string(reference));
    if (!h) return std::nullopt;
    return httpAddressOf(h.get());
  }
  UrlHandle h = parsed(std::string(base));
  if (!h) return std::nullopt;
  std::string ref(reference);
  if (ref.empty() || ref[0] == '#') {
    // The base itself (without its fragment), with the reference's fragment if any. The URL
    // library would drop the base's last path segment and query here.
    curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto whole = httpAddressOf(h.get());
    if (!whole) return std::nullopt;
    return *whole + ref;
  }
  if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return httpAddressOf(h.get());
}

}  // namespace hlsget
