/*
 * Reads one request from a player's connection, checks it and passes it to the handler for the
 * server's kind of source. Bytes gather over a chain of receive callbacks until the blank line
 * that ends the head; the head is then parsed, and its target must start with the server's secret
 * before a route sees it. Between reads the callbacks hold server and connection only weakly, so a
 * silent player does not keep the server alive. The writing helpers at the end build answers that
 * announce the connection's close, and those sent whole cancel it once the send has completed.
 */
#include "common/scramble.h"
#include "common/text.h"
#include "platform/net/http/response_head_builder.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

namespace {
// Bounds a single read. Because the head limit is tested after appending, the buffer can pass it
// by almost this much: 65535 bytes held plus 16384 new ones make 81919.
constexpr std::size_t kReadMaximum = 16384;
constexpr std::size_t kHeadLimit = 65536;
}  // namespace

// ---- Text helpers ----

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

// Splits at each '\n' and each '\r', so "a\r\nb" gives "a", "" and "b". The result has at least
// one element, also for empty text, and a trailing newline adds an empty last line, which lets
// joinLines restore it.
std::vector<std::string> splitNewlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// Undoes splitNewlines for text that uses '\n' alone; a '\r' comes back as '\n'.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Compares exact case, which suffices for methods that parseRequestHead has already put in upper
// case.
bool isFullRetrieval(std::string_view method) {
  return method == UNSCRAMBLE_KEPT("GET");
}

// ---- Reading the head ----

HeadProgress appendHeadBytes(std::string& buffer, std::string_view data, bool peerFinished,
                             std::size_t& searchedUpTo) {
  buffer.append(data);
  const std::string_view marker = UNSCRAMBLE_KEPT("\r\n\r\n");
  // Steps back 3 characters, one less than the marker, because it may be split between two reads.
  // With 10 characters searched the search resumes at 7, so a long head arriving in small pieces
  // is not scanned from the start each time.
  std::size_t from = searchedUpTo >= marker.size() - 1 ? searchedUpTo - (marker.size() - 1) : 0;
  // Tested before the other outcomes: a head that is complete counts as such even when the peer
  // has finished or the limit is passed.
  if (buffer.find(marker, from) != std::string::npos) return HeadProgress::complete;
  searchedUpTo = buffer.size();
  if (peerFinished) return HeadProgress::truncated;
  if (buffer.size() >= kHeadLimit) return HeadProgress::tooLarge;
  return HeadProgress::needMore;
}

// Expects a buffer that already holds the blank line, as readHead ensures. Returns false as soon
// as something may follow the head: bytes after the blank line, or a field that announces a body.
bool headIsAllThePeerSends(std::string_view buffer) {
  const std::string_view marker = UNSCRAMBLE_KEPT("\r\n\r\n");
  if (buffer.find(marker) + marker.size() != buffer.size()) return false;
  const std::string_view lineEnd = UNSCRAMBLE_KEPT("\r\n");
  for (std::size_t at = buffer.find(lineEnd); at != std::string_view::npos;
       at = buffer.find(lineEnd, at + lineEnd.size())) {
    // Starts behind a line end, so the request line itself is not examined.
    const std::string_view line = buffer.substr(at + lineEnd.size());
    if (text::startsWithIgnoringAsciiCase(line, UNSCRAMBLE_KEPT("content-length")) ||
        text::startsWithIgnoringAsciiCase(line, UNSCRAMBLE_KEPT("transfer-encoding"))) {
      return false;
    }
  }
  return true;
}

namespace {
// Waits for one piece of data and calls itself for the next, handing on the same buffer and the
// position searched so far.
void readHead(std::weak_ptr<LocalHLSServer> server, Connection reader,
              std::shared_ptr<std::string> buffer, std::size_t searchedUpTo) {
  reader->receive(
      1, kReadMaximum,
      [server = std::move(server), weakConnection = std::weak_ptr<platform::TcpConnection>(reader),
       buffer = std::move(buffer), searchedUpTo](std::optional<std::string> data, bool isComplete,
                                                 std::error_code error) mutable {
        Connection connection = weakConnection.lock();
        if (!connection) return;
        auto strong = server.lock();
        // Without a server, or after a read error, there is nobody to answer for, so the
        // connection is dropped without a response.
        if (!strong || error) {
          connection->cancel();
          return;
        }
        switch (appendHeadBytes(*buffer, data ? std::string_view(*data) : std::string_view(),
                                isComplete, searchedUpTo)) {
          case HeadProgress::complete:
            connection->setDeadline(std::chrono::milliseconds(0));
            if (headIsAllThePeerSends(*buffer)) connection->expectNothingMore();
            try {
              handleRequest(strong, connection, *buffer);
            } catch (const std::exception&) {
              // Out of memory, threads or descriptors for this request: it is refused and the
              // server goes on.
              buffer.reset();
              try {
                // The buffer is released first, so that its memory can serve this answer. If even
                // that fails the connection is cancelled, and neither exception escapes into the
                // code that runs the callback.
                sendError(connection, 503);
              } catch (const std::exception&) {
                connection->cancel();
              }
            }
            // No further receive is started here, so the connection serves a single request.
            return;
          case HeadProgress::truncated:
          case HeadProgress::tooLarge:
            sendError(connection, 400);
            return;
          case HeadProgress::needMore:
            break;
        }
        // Lets go of the server before waiting again; only the weak reference travels into the
        // next read.
        strong.reset();
        readHead(std::move(server), std::move(connection), std::move(buffer), searchedUpTo);
      });
}
}  // namespace

void receiveHead(std::weak_ptr<LocalHLSServer> server, Connection connection,
                 std::shared_ptr<std::string> buffer) {
  // Starts at zero, so anything the buffer already holds is searched along with the first data to
  // arrive.
  std::size_t searched = 0;
  readHead(std::move(server), std::move(connection), std::move(buffer), searched);
}

// ---- Parsing and dispatch ----

ParsedRequest parseRequestHead(std::string_view head) {
  // An errorStatus of 0 means success. On failure the caller should use that status alone, since
  // target and head may still be empty.
  ParsedRequest r;
  if (!text::isValidUtf8(head)) {
    r.errorStatus = 400;
    return r;
  }
  auto parsed = platform::http::RequestHead::parse(head);
  if (!parsed) {
    r.errorStatus = 400;
    return r;
  }
  // Makes "get" pass as "GET"; the comparisons here and in the handlers distinguish case.
  r.method = text::asciiUppered(parsed->method());
  if (r.method != UNSCRAMBLE_KEPT("GET") && r.method != UNSCRAMBLE_KEPT("HEAD")) {
    r.errorStatus = 405;
    return r;
  }
  // Copied before the next line moves the parsed head away.
  r.target = parsed->target();
  r.head = std::move(*parsed);
  return r;
}

namespace {
// Compares without stopping at the first difference, so that the time taken tells nothing
// about how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // Leaves early on a different length, which the caller rules out by cutting exactly as many
  // characters as the secret has.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

void handleRequest(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                   std::string_view head) {
  ParsedRequest request = parseRequestHead(head);
  if (request.errorStatus != 0) {
    sendError(connection, request.errorStatus);
    return;
  }
  // Only targets under "/SECRET/" reach a source; the routes below see the rest, from its "/".
  const std::string& secret = LocalHLSServer::Internals::secret(*server);
  const std::string& target = request.target;
  // The length test must come first, as it makes the later indexes valid. For a secret of 32
  // characters the shortest target is 34, and position 33 has to be the second slash. The rest is
  // cut from there, so "/SECRET/s/x.ts" leaves "/s/x.ts".
  if (target.size() < secret.size() + 2 || target[0] != '/' ||
      !sameSecret(std::string_view(target).substr(1, secret.size()), secret) ||
      target[secret.size() + 1] != '/') {
    sendError(connection, 403);
    return;
  }
  std::string rest = target.substr(secret.size() + 1);
  const LocalHLSSource& source = server->source();
  switch (source.kind) {
    case LocalHLSSource::Kind::directory:
      serveDirectory(connection, request.method, rest, request.head,
                     LocalHLSServer::Internals::root(*server));
      return;
    case LocalHLSSource::Kind::remoteStream:
      serveRemoteStream(server, connection, request.method, rest, request.head);
      return;
    case LocalHLSSource::Kind::remoteFile:
      serveRemoteFile(server, connection, request.method, rest, request.head);
      return;
  }
}

// Keeps a read pending while an answer is under way, to learn that the player has left. Data that
// arrives is discarded and the watch renewed. The callback runs at most once, because no new read
// follows it.
void watchForHangUp(const Connection& connection, std::function<void()> gone) {
  connection->receive(
      1, kReadMaximum,
      [weak = std::weak_ptr<platform::TcpConnection>(connection), gone = std::move(gone)](
          std::optional<std::string>, bool isComplete, std::error_code error) mutable {
        auto live = weak.lock();
        if (!live || isComplete || error) {
          gone();
          return;
        }
        watchForHangUp(live, std::move(gone));
      });
}

// ---- Writing answers ----

platform::http::ResponseHeadBuilder beginResponseHead(int status, std::string_view reason,
                                                      std::string_view contentType,
                                                      std::uint64_t contentLength) {
  // Begun and finished separately so that callers can add fields in between; finishResponseHead
  // has to come last, as it adds the closing field and yields the text.
  platform::http::ResponseHeadBuilder head(UNSCRAMBLE_KEPT("HTTP/1.1"), status, reason);
  head.field(UNSCRAMBLE_KEPT("Content-Type"), contentType);
  head.field(UNSCRAMBLE_KEPT("Content-Length"), contentLength);
  return head;
}

std::string finishResponseHead(platform::http::ResponseHeadBuilder& head) {
  head.field(UNSCRAMBLE_KEPT("Connection"), UNSCRAMBLE_KEPT("close"));
  return head.finish();
}

std::string responseHead(int status, std::string_view reason, std::string_view contentType,
                         std::uint64_t contentLength, const platform::HttpHeaders& headers) {
  platform::http::ResponseHeadBuilder head =
      beginResponseHead(status, reason, contentType, contentLength);
  for (const auto& [name, value] : headers) head.field(name, value);
  return finishResponseHead(head);
}

void sendResponse(const Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, std::string body, std::string_view method,
                  std::optional<std::uint64_t> contentLength,
                  const platform::HttpHeaders& headers) {
  // The length is taken from the body even when the method leaves it out, so a HEAD request learns
  // the size a GET would bring. An explicit contentLength wins, for callers that know the size
  // without having the body.
  std::string message =
      responseHead(status, reason, contentType, contentLength.value_or(body.size()), headers);
  if (isFullRetrieval(method)) message += body;
  connection->send(std::move(message), true,
                   [weak = std::weak_ptr<platform::TcpConnection>(connection)](std::error_code) {
                     // Runs after success and failure alike, and does nothing if the connection is
                     // already gone.
                     if (auto c = weak.lock()) c->cancel();
                   });
}

// Gives for example "502 Bad Gateway", the body that sendError puts behind the head.
std::string errorStatusText(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += platform::reasonPhrase(status);
  return text;
}

void sendError(const Connection& connection, int status) {
  sendResponse(connection, status, platform::reasonPhrase(status),
               UNSCRAMBLE("text/plain; charset=utf-8"), errorStatusText(status), UNSCRAMBLE("GET"),
               std::nullopt, {});
}

std::optional<std::string> requestHeaderValue(std::string_view name,
                                              const platform::http::RequestHead& request) {
  // A field with nothing but blanks after its colon counts as absent.
  auto value = request.value(name);
  if (!value || value->empty()) return std::nullopt;
  // Returns a copy, so the value stays usable after the request head is gone.
  return std::string(*value);
}

}  // namespace vidplay
