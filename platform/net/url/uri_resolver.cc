#include "platform/net/url/uri_resolver.h"

#include <curl/curl.h>

#include <memory>

#include "common/text.h"
#include "platform/net/url/curl_url.h"

namespace platform {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHttpScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// A handle holding `text`, when it is an http(s) address. Characters that a URI may not hold
// (spaces, as some playlists write them) are percent-encoded.
UrlHandle parsed(const std::string& text) {
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return nullptr;
  }
  if (!httpUrlOf(h.get())) return nullptr;
  return h;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// RFC 3986 section 5.2.4. (The URL library's own removal also folds an empty segment that
// follows "./", as in ".//x".)
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string UriResolver::schemeOf(std::string_view reference) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (reference.empty() || !isAlpha(reference[0])) return {};
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') return text::asciiLowered(reference.substr(0, i));
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool UriResolver::isHttpAddress(std::string_view text) {
  if (hasNul(text)) return false;
  const std::string scheme = schemeOf(text);
  if (!isHttpScheme(scheme)) return false;
  return parsed(std::string(text)) != nullptr;
}

// The parsed base address, with its path and query.
struct UriResolver::Base {
  UrlHandle handle;
  std::string path;
  std::optional<std::string> query;
};

UriResolver::UriResolver(std::string_view base) {
  if (hasNul(base)) return;
  UrlHandle h = parsed(std::string(base));
  if (!h) return;
  auto b = std::make_unique<Base>();
  char* path = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return;
  b->path = path;
  curl_free(path);
  char* query = nullptr;
  if (curl_url_get(h.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) b->query = query;
  curl_free(query);
  b->handle = std::move(h);
  base_ = std::move(b);
}

UriResolver::~UriResolver() = default;

std::optional<std::string> UriResolver::resolve(std::string_view base, std::string_view reference) {
  return UriResolver(base).resolve(reference);
}

std::optional<std::string> UriResolver::resolve(std::string_view reference) const {
  if (hasNul(reference)) return std::nullopt;
  const std::string scheme = schemeOf(reference);
  if (!scheme.empty()) {
    if (!isHttpScheme(scheme)) return std::string(reference);
    UrlHandle h = parsed(std::string(reference));
    if (!h) return std::nullopt;
    return httpUrlOf(h.get());
  }
  if (!base_) return std::nullopt;
  UrlHandle h(curl_url_dup(base_->handle.get()));
  if (!h) return std::nullopt;
  std::string ref(reference);
  if (ref.empty() || ref[0] == '#') {
    // The base itself (without its fragment), with the reference's fragment if any. The URL
    // library would drop the base's last path segment and query here.
    if (curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    auto whole = httpUrlOf(h.get());
    if (!whole) return std::nullopt;
    return *whole + ref;
  }
  if (ref.rfind("//", 0) != 0) {
    // A path reference: merged with the base path and its dot segments removed here, so that
    // the URL library is handed an absolute path.
    std::size_t end = ref.find_first_of("?#");
    std::string path = ref.substr(0, end);
    std::string rest = end == std::string::npos ? std::string() : ref.substr(end);
    if (path.empty()) {
      path = base_->path;
      if ((rest.empty() || rest[0] != '?') && base_->query) rest = "?" + *base_->query + rest;
    } else if (path[0] != '/') {
      path = base_->path.substr(0, base_->path.rfind('/') + 1) + path;
    }
    ref = removeDotSegments(path) + rest;
    // The scheme and host stay the base's: only the whole address is read back.
    if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
      return std::nullopt;
    }
    char* full = nullptr;
    if (curl_url_get(h.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
  }
  if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return httpUrlOf(h.get());
}

}  // namespace platform
