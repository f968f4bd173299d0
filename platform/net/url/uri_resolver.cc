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

std::optional<std::string> UriResolver::pathOf(std::string_view text) {
  if (hasNul(text)) return std::nullopt;
  const std::string scheme = schemeOf(text);
  if (scheme.empty()) return std::nullopt;
  if (isHttpScheme(scheme)) {
    UrlHandle h = parsed(std::string(text));
    if (!h) return std::nullopt;
    char* path = nullptr;
    if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) return std::nullopt;
    std::string out(path);
    curl_free(path);
    return out;
  }
  std::string_view rest = text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) == "//") {
    const std::size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

namespace {

// Characters that stand in a URI as they are, and that the URL library hands back unchanged: a
// reference of these alone needs no encoding ('%' is left out, whose escapes the library may
// rewrite).
bool isPlainUriText(std::string_view s) {
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || isAlpha(c);
    if (!alnum && std::string_view("-._~!$&'()*+,;=:@/?#").find(c) == std::string_view::npos)
      return false;
  }
  // The library drops an empty query or fragment, and escapes a second '#'.
  const std::size_t hash = s.find('#');
  if (hash != std::string_view::npos && (hash + 1 == s.size() || s.find('#', hash + 1) != s.npos))
    return false;
  const std::size_t question = s.find('?');
  return question == std::string_view::npos || question > hash ||
         (question + 1 < s.size() && s[question + 1] != '#');
}

}  // namespace

// The parsed base address, with its path and query, and its scheme and authority as the URL
// library writes them ("http://h:81").
struct UriResolver::Base {
  UrlHandle handle;
  std::string path;
  std::optional<std::string> query;
  std::string origin;
};

namespace {

// "scheme://authority" of `h`, as the URL library writes it; "" when it cannot be had.
std::string originOf(CURLU* h) {
  UrlHandle root(curl_url_dup(h));
  char* full = nullptr;
  if (!root || curl_url_set(root.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
      curl_url_set(root.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(root.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_get(root.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
    return {};
  std::string out(full);
  curl_free(full);
  if (out.empty() || out.back() != '/') return {};
  out.pop_back();
  return out;
}

}  // namespace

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
  b->origin = originOf(h.get());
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
  std::string ref(reference);
  if (ref.empty() || ref[0] == '#') {
    UrlHandle h(curl_url_dup(base_->handle.get()));
    if (!h) return std::nullopt;
    // The base itself (without its fragment), with the reference's fragment if any. The URL
    // library would drop the base's last path segment and query here.
    if (curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    auto whole = httpUrlOf(h.get());
    if (!whole) return std::nullopt;
    // A fragment that a URI may not carry as written is encoded, as a path would be.
    if (ref.size() <= 1 || isPlainUriText(std::string_view(ref).substr(1))) return *whole + ref;
    if (curl_url_set(h.get(), CURLUPART_FRAGMENT, ref.c_str() + 1, CURLU_URLENCODE) != CURLUE_OK)
      return std::nullopt;
    return httpUrlOf(h.get());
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
    // Plain text joins the base's scheme and authority as it is (most references of a playlist:
    // the library would hand it back unchanged, at many times the cost).
    if (!base_->origin.empty() && isPlainUriText(ref)) return base_->origin + ref;
    // A path that starts with "//" once merged would be read as another host's address.
    if (ref.rfind("//", 0) == 0) return std::nullopt;
    // The scheme and host stay the base's: only the whole address is read back.
    UrlHandle h(curl_url_dup(base_->handle.get()));
    if (!h) return std::nullopt;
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
  UrlHandle h(curl_url_dup(base_->handle.get()));
  if (!h) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return httpUrlOf(h.get());
}

}  // namespace platform
