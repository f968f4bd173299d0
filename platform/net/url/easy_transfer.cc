// A task's libcurl transfer: the easy handle with its options, the header and body callbacks, and
// the final response.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "platform/net/url/resume.h"
#include "platform/net/url/session_state.h"

namespace platform {

namespace {

// libcurl's read buffer for streamed bodies.
constexpr long kStreamReadBuffer = 256 << 10;

// Sets the options of one easy handle, keeping the first failure. Options that only tune the
// transfer may fail harmlessly: the first such failure of the process is written to standard
// error once, and the transfer goes on.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  void set(CURLoption option, T value, const char* name) {
    if (failure_) return;
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc != CURLE_OK)
      failure_ = UrlError(
          rc == CURLE_OUT_OF_MEMORY ? UrlErrorCode::resourceUnavailable : UrlErrorCode::unknown,
          std::string("cannot set up the transfer: ") + name + ": " + curl_easy_strerror(rc));
  }
  template <typename T>
  void tune(CURLoption option, T value, const char* name) {
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    static std::atomic<bool> told{false};
    if (rc != CURLE_OK && !told.exchange(true))
      std::fprintf(stderr, "url: %s not set (%s); transfers go on without it\n", name,
                   curl_easy_strerror(rc));
  }
  const std::optional<UrlError>& failure() const { return failure_; }

 private:
  CURL* easy_;
  std::optional<UrlError> failure_;
};

// libcurl calls back into C: nothing may be thrown through it. A callback that runs out of
// memory (or threads) ends its transfer with `resourceUnavailable` instead.
template <size_t (*callback)(char*, size_t, size_t, void*)>
size_t guarded(char* data, size_t size, size_t n, void* ud) {
  try {
    return callback(data, size, n, ud);
  } catch (const std::exception&) {
    static_cast<UrlSessionTask*>(ud)->impl().resourceFailed = true;
    return 0;
  }
}

// Trust anchors beyond the system's: the certificate file and folder that SSL_CERT_FILE and
// SSL_CERT_DIR name, when set (read once, as the process first makes a transfer), as OpenSSL's
// own tools read them. Certificate and host checks stay as they are.
struct ExtraTrust {
  std::string file;
  std::string folder;
  bool any() const { return !file.empty() || !folder.empty(); }
};

const ExtraTrust& extraTrust() {
  static const ExtraTrust trust = [] {
    ExtraTrust t;
    if (const char* f = std::getenv("SSL_CERT_FILE")) t.file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) t.folder = d;
    return t;
  }();
  return trust;
}

// libcurl's call as it sets up a TLS connection (its anchors, the system's, are in place by then):
// adds the further anchors. One that cannot be read adds nothing; the connection goes on with the
// others.
CURLcode addTrustAnchors(CURL*, void* sslContext, void*) {
  const ExtraTrust& trust = extraTrust();
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store) {
    if (!trust.file.empty()) X509_STORE_load_file(store, trust.file.c_str());
    if (!trust.folder.empty()) X509_STORE_load_path(store, trust.folder.c_str());
  }
  ERR_clear_error();
  return CURLE_OK;
}

// The header lines that go out, in order.
HttpHeaders outgoingHeaders(const UrlSessionTask& task, const UrlSessionConfiguration& config) {
  const auto& t = task.impl();
  const UrlRequest& req = task.originalRequest();
  HttpHeaders headers = req.headers;
  for (const auto& [n, v] : config.httpAdditionalHeaders)
    if (!headers.contains(n)) headers.add(n, v);
  bool reload = req.cachePolicy == CachePolicy::reloadIgnoringLocalCacheData ||
                config.requestCachePolicy == CachePolicy::reloadIgnoringLocalCacheData;
  if (reload && !headers.contains("Cache-Control")) headers.add("Cache-Control", "no-cache");
  if (!headers.contains("User-Agent")) headers.add("User-Agent", "vidnative/1.0");
  if (t.kind == UrlSessionTask::Kind::download && t.fileBase > 0 && t.resumeFrom)
    addResumeFields(headers, t.fileBase, *t.resumeFrom);
  // Expect: 100-continue only slows uploads down against servers that ignore it.
  if (!headers.contains("Expect")) headers.add("Expect", "");
  // Whatever added a field (the request, the configuration, resume data), HttpHeaders took it
  // only if it can go out as it is.
  return headers;
}

}  // namespace

void UrlSession::State::addToMulti(const TaskPtr& task) {
  auto& t = task->impl();
  const UrlRequest& req = task->originalRequest();
  CURL* e = curl_easy_init();
  if (!e) {
    complete(task, UrlError(UrlErrorCode::resourceUnavailable, "out of memory for a transfer"));
    return;
  }
  t.easy = e;
  Options o(e);
  o.set(CURLOPT_URL, req.url.c_str(), "URL");
  o.set(CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "REDIR_PROTOCOLS_STR");
  o.set(CURLOPT_FOLLOWLOCATION, 1L, "FOLLOWLOCATION");
  o.set(CURLOPT_MAXREDIRS, static_cast<long>(config.maximumRedirects), "MAXREDIRS");
  o.set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
  o.set(CURLOPT_PRIVATE, task.get(), "PRIVATE");  // the transfer loop finds the task by it
  o.set(CURLOPT_HEADERFUNCTION, &guarded<&State::readHeader>, "HEADERFUNCTION");
  o.set(CURLOPT_HEADERDATA, task.get(), "HEADERDATA");
  o.set(CURLOPT_WRITEFUNCTION, &guarded<&State::readBody>, "WRITEFUNCTION");
  o.set(CURLOPT_WRITEDATA, task.get(), "WRITEDATA");
  if (share) o.set(CURLOPT_SHARE, share, "SHARE");
  if (config.httpShouldSetCookies && !config.ephemeralStorage)
    o.set(CURLOPT_COOKIEFILE, "", "COOKIEFILE");
  auto idle = idleTimeout(*task);
  if (idle.count() > 0)
    o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count() + 1000), "CONNECTTIMEOUT_MS");
  // Streamed bodies are read in large pieces: fewer reads and hand-offs per byte.
  if (t.kind == UrlSessionTask::Kind::data && !t.hasCompletion())
    o.tune(CURLOPT_BUFFERSIZE, kStreamReadBuffer, "BUFFERSIZE");
  o.tune(CURLOPT_TCP_KEEPALIVE, 1L, "TCP_KEEPALIVE");
  // HTTP/2 where an HTTPS origin offers it; there, a request that could share a connection being
  // set up waits for it to say whether it multiplexes, instead of opening one more (plain HTTP
  // stays HTTP/1.1, where waiting would only put the requests in a row).
  o.tune(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "HTTP_VERSION");
  if (t.hostKey->starts_with("https://")) o.tune(CURLOPT_PIPEWAIT, 1L, "PIPEWAIT");
  if (extraTrust().any()) {
    o.tune(CURLOPT_SSL_CTX_FUNCTION, &addTrustAnchors, "SSL_CTX_FUNCTION");
  }
  if (req.addressPolicy != AddressPolicy::any) {
    o.set(CURLOPT_OPENSOCKETFUNCTION, &State::openSocket, "OPENSOCKETFUNCTION");
    o.set(CURLOPT_OPENSOCKETDATA, task.get(), "OPENSOCKETDATA");
    o.set(CURLOPT_PREREQFUNCTION, &State::checkConnection, "PREREQFUNCTION");
    o.set(CURLOPT_PREREQDATA, task.get(), "PREREQDATA");
  }

  if (req.httpMethod == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L, "NOBODY");
  } else if (req.httpMethod != "GET" || !req.httpBody.empty()) {
    if (!req.httpBody.empty() || req.httpMethod == "POST" || req.httpMethod == "PUT") {
      o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.httpBody.size()),
            "POSTFIELDSIZE_LARGE");
      o.set(CURLOPT_COPYPOSTFIELDS, req.httpBody.c_str(), "COPYPOSTFIELDS");
    }
    if (req.httpMethod != "POST")
      o.set(CURLOPT_CUSTOMREQUEST, req.httpMethod.c_str(), "CUSTOMREQUEST");
  }

  for (const auto& [n, v] : outgoingHeaders(*task, config)) {
    std::string line = v.empty() ? n + ";" : n + ": " + v;
    if (n == "Expect" && v.empty()) line = "Expect:";
    curl_slist* longer = curl_slist_append(t.headerList, line.c_str());
    if (!longer) {
      curl_easy_cleanup(e);
      t.easy = nullptr;
      complete(task, UrlError(UrlErrorCode::resourceUnavailable, "out of memory for a transfer"));
      return;
    }
    t.headerList = longer;
  }
  o.set(CURLOPT_HTTPHEADER, t.headerList, "HTTPHEADER");
  if (o.failure()) {
    curl_easy_cleanup(e);
    t.easy = nullptr;
    complete(task, *o.failure());
    return;
  }

  t.active = true;
  auto now = UrlClock::now();
  t.lastActivity = now;
  t.runningSince = now;
  admission.take(*t.hostKey);
  admission.takeGroup(req.admissionGroup);
  t.admissionGroup = &req.admissionGroup;
  active[e] = task;
  if (CURLMcode rc = curl_multi_add_handle(multi, e); rc != CURLM_OK) {
    t.setupFailed = UrlError(
        rc == CURLM_OUT_OF_MEMORY ? UrlErrorCode::resourceUnavailable : UrlErrorCode::unknown,
        std::string("cannot start the transfer: ") + curl_multi_strerror(rc));
    finishTransfer(task, CURLE_OK);
  }
}

void UrlSession::State::removeFromMulti(UrlSessionTask::Impl& t) {
  if (!t.active) return;
  t.active = false;
  curl_multi_remove_handle(multi, t.easy);
  active.erase(t.easy);
  curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.headerList);
  t.headerList = nullptr;
  admission.release(*t.hostKey);
  if (t.admissionGroup) admission.releaseGroup(*t.admissionGroup);
  t.admissionGroup = nullptr;
}

size_t UrlSession::State::readHeader(char* data, size_t size, size_t n, void* ud) {
  auto* task = static_cast<UrlSessionTask*>(ud);
  auto& t = task->impl();
  auto st = t.state.lock();
  size_t len = size * n;
  if (!st) return len;
  t.lastActivity = UrlClock::now();
  if (t.reader.read(t.easy, std::string_view(data, len), st->config.maximumRedirects) ==
      ResponseReader::Line::finalHeadEnded) {
    st->finalResponse(*task);
    return t.tooLong ? 0 : len;  // 0 ends the transfer at once
  }
  return len;
}

void UrlSession::State::finalResponse(UrlSessionTask& task) {
  auto& t = task.impl();
  if (t.haveFinalResponse) return;
  t.haveFinalResponse = true;
  HttpResponse r = t.reader.takeFinalResponse(t.easy, task.originalRequest().url);
  long version = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
    admission.learn(*t.hostKey, version >= CURL_HTTP_VERSION_2_0);
  std::int64_t expected = r.expectedContentLength;
  const std::int64_t cap = task.originalRequest().maximumBodyLength;
  if (t.hasCompletion() && cap > 0 && expected > cap) t.tooLong = true;
  // The announced length within the limit: one buffer of that size.
  if (t.hasCompletion() && cap > 0 && expected > 0 && expected <= cap &&
      task.originalRequest().httpMethod != "HEAD")
    t.body.reserve(static_cast<std::size_t>(expected));
  if (t.kind == UrlSessionTask::Kind::download && !takeResumeAnswer(task, r, expected)) return;
  t.expected = expected;
  // Only a streaming data task's delegate hears of the response now: for the others it is kept
  // without a copy.
  const bool delivered = t.kind == UrlSessionTask::Kind::data && !t.hasCompletion();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (delivered) {
      t.response = r;
    } else {
      t.response = std::move(r);
    }
  }
  if (delivered) deliverResponse(task, r);
}

size_t UrlSession::State::readBody(char* data, size_t size, size_t n, void* ud) {
  auto* task = static_cast<UrlSessionTask*>(ud);
  auto& t = task->impl();
  auto st = t.state.lock();
  size_t len = size * n;
  if (!st) return 0;
  t.lastActivity = UrlClock::now();
  if (!t.haveFinalResponse) st->finalResponse(*task);
  if (t.restartPending) return len;  // an answer that will be asked for again
  if (t.paused()) return CURL_WRITEFUNC_PAUSE;
  if (len == 0) return 0;
  switch (t.kind) {
    case UrlSessionTask::Kind::data:
      if (t.hasCompletion()) {
        const std::int64_t cap = task->originalRequest().maximumBodyLength;
        if (t.tooLong || (cap > 0 && static_cast<std::int64_t>(t.body.size() + len) > cap)) {
          t.tooLong = true;
          return 0;
        }
        // Under a limit the buffer grows at most once past 1 MiB, straight to the limit: no
        // chain of growth copies (each holds the old and the new buffer at once), and the pages
        // not yet written are never touched, so what is resident is what arrived.
        if (cap > 0 && t.body.size() + len > t.body.capacity()) {
          const std::size_t limit = static_cast<std::size_t>(cap);
          const std::size_t small = std::min<std::size_t>(limit, 1u << 20);
          t.body.reserve(t.body.size() + len <= small ? small : limit);
        }
        t.body.append(data, len);
      } else if (!st->acceptChunk(*task, data, len)) {
        return CURL_WRITEFUNC_PAUSE;
      }
      break;
    case UrlSessionTask::Kind::download:
      if (t.writeFailed || !t.file.write(data, len)) {
        t.writeFailed = true;
        return 0;
      }
      if (t.received == 0) {
        t.fingerprint.reset();
        if (t.fileBase == 0 && task->originalRequest().fingerprintBody) {
          t.fingerprint.reset(XXH3_createState());
          if (t.fingerprint && XXH3_64bits_reset(t.fingerprint.get()) == XXH_ERROR)
            t.fingerprint.reset();
        }
      }
      if (t.fingerprint) XXH3_64bits_update(t.fingerprint.get(), data, len);
      break;
  }
  t.received += static_cast<std::int64_t>(len);
  if (t.kind == UrlSessionTask::Kind::download) st->deliverProgress(*task);
  return len;
}

}  // namespace platform
