// The request handling of LocalHLSServer, split into the pieces that tests and fuzz targets
// drive on their own. Everything here runs on the server's queue unless it says otherwise;
// the pure functions (texts in, texts out) may run on any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/http/request_head.h"
#include "platform/net/http/response_head_builder.h"
#include "platform/net/tcp/tcp_connection.h"
#include "platform/net/url/url_error.h"
#include "platform/net/url/url_request.h"
#include "vidplay/server/local_hls_server.h"

namespace vidplay {

using Connection = std::shared_ptr<platform::TcpConnection>;

struct LocalHLSServer::Internals {
  static const std::string& secret(const LocalHLSServer& s) { return s.secret_; }
  static const DirectoryRoot& root(const LocalHLSServer& s) { return *s.root_; }
  static std::shared_ptr<platform::DispatchQueue> queue(const LocalHLSServer& s) {
    return s.queue_;
  }
  static const std::shared_ptr<StreamReach>& reach(const LocalHLSServer& s) { return s.reach_; }
  static std::chrono::milliseconds keyDeadline(const LocalHLSServer& s) { return s.keyDeadline_; }
  static std::chrono::milliseconds playlistDeadline(const LocalHLSServer& s) {
    return s.playlistDeadline_;
  }
};

// ---- Request head and answers ----

// Reads the request head of `connection` into `buffer` and hands it on once complete.
void receiveHead(std::weak_ptr<LocalHLSServer> server, Connection connection,
                 std::shared_ptr<std::string> buffer);
// How a head read ends: keep reading, hand the head on, or answer with the head error.
enum class HeadProgress { needMore, complete, tooLarge, truncated };
// Appends `data` to `buffer` and decides; `searchedUpTo` remembers how far the marker search has
// gone so that a head arriving byte by byte is searched once.
HeadProgress appendHeadBytes(std::string& buffer, std::string_view data, bool peerFinished,
                             std::size_t& searchedUpTo);

// Whether `buffer`, a complete head, is all that its peer sends: it ends with the head's empty
// line and no field announces a body (Content-Length, Transfer-Encoding). Closing the connection
// then need not read what is left unread.
bool headIsAllThePeerSends(std::string_view buffer);

// A parsed request, or the status code of the error that answers it.
struct ParsedRequest {
  std::string method;  // upper-cased
  std::string target;
  platform::http::RequestHead head;
  int errorStatus = 0;  // the error's status code when the head is refused, else 0
};
ParsedRequest parseRequestHead(std::string_view head);

void handleRequest(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                   std::string_view head);

// The head of a response in two halves, for an answer that adds its fields without collecting
// them first: the status line, Content-Type and Content-Length; then the closing field and the
// empty line.
platform::http::ResponseHeadBuilder beginResponseHead(int status, std::string_view reason,
                                                      std::string_view contentType,
                                                      std::uint64_t contentLength);
std::string finishResponseHead(platform::http::ResponseHeadBuilder& head);
// The full head text of a response.
std::string responseHead(int status, std::string_view reason, std::string_view contentType,
                         std::uint64_t contentLength, const platform::HttpHeaders& headers);
void sendResponse(const Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, std::string body, std::string_view method,
                  std::optional<std::uint64_t> contentLength, const platform::HttpHeaders& headers);
// The text of an error answer, which is also its body: the code, a space and its reason phrase
// ("404 Not Found").
std::string errorStatusText(int status);
// Answers with the error `status`, its reason phrase and errorStatusText as a plain-text body.
void sendError(const Connection& connection, int status);

// The trimmed value of the request's first field named `name` (any case); none when absent or
// when nothing but blanks follows its colon.
std::optional<std::string> requestHeaderValue(std::string_view name,
                                              const platform::http::RequestHead& request);

bool isFullRetrieval(std::string_view method);

// Reads (and drops) whatever the player sends after its head while its answer is being made,
// and calls `gone` once when the player closes the connection or it fails, so that work done
// for nobody stops. Ends when the connection is cancelled (after the answer, `gone` is then
// called on a connection that is finished anyway). `gone` runs on the server's queue.
void watchForHangUp(const Connection& connection, std::function<void()> gone);

// ---- Text helpers (the rest come from common/text.h) ----
bool startsWith(std::string_view text, std::string_view prefix);
// Splits at "\n" and "\r".
std::vector<std::string> splitNewlines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);
// Resolves "." and ".." components of an absolute path ("/.." stays "/"), drops empty ones.
std::string standardizePath(std::string_view path);
// The path of a file URL ("file:///a%20b" gives "/a b"); none when it is not one.
std::optional<std::string> filePathFromURL(std::string_view url);
// A file URL or an absolute path, as a standardized absolute path; none otherwise.
std::optional<std::string> standardizedFilePath(std::string_view fileURLOrPath);

// ---- Local file serving ----

// The files of a served folder that are asked for again, kept open: the descriptor and what an
// answer needs of the file (its content type, whether it is a playlist). A file is kept from its
// second request on, at most kMaxFiles at once (the one used longest ago goes first), and closed
// once no request has asked for it for kIdle. Every request checks the file at its path with one
// stat: a file replaced there (another inode) is opened anew, a file written or truncated in
// place is served as it is now (its size from that stat, its bytes from the descriptor), and
// whether it is a playlist is read again for each new version (a file's first bytes are taken as
// known only once it has not changed for kSettled, as the file system may stamp changes with a
// coarse clock).
//
// Threads: made and destroyed on any thread (away from the queue, destruction waits for the
// queue to let go of the timer); used on the server's queue, whose timer closes idle files.
class OpenFiles : public std::enable_shared_from_this<OpenFiles> {
 public:
  static constexpr std::size_t kMaxFiles = 64;
  static constexpr std::chrono::seconds kIdle{10};
  static constexpr std::int64_t kSettled = 2;  // seconds

  struct File {
    std::shared_ptr<const platform::UniqueFd> fd;  // none until the second request
    dev_t device = 0;
    ino_t inode = 0;
    std::string contentType;
    // Whether the version `playlistVersion` (size, change times) is a playlist; settled only.
    std::optional<bool> playlist;
    std::array<std::int64_t, 5> playlistVersion{};
    std::chrono::steady_clock::time_point lastUse;
  };

  static std::shared_ptr<OpenFiles> make(std::shared_ptr<platform::DispatchQueue> queue);
  ~OpenFiles();

  // The kept file at `relative` (below the folder `rootFd`) when it is the file there now; `st`
  // is what the path's stat said (st_mode 0 when it failed).
  File* find(int rootFd, const std::string& relative, struct stat& st);
  // Notes a file just opened at `relative` (its status `st`); returns its record, which keeps
  // the descriptor from the file's second request on.
  File& note(const std::string& relative, const std::shared_ptr<const platform::UniqueFd>& fd,
             const struct stat& st);
  std::size_t openCount() const;  // for tests

  // Whether a status of `st` can be trusted to name one version of the file.
  static bool settled(const struct stat& st);
  static std::array<std::int64_t, 5> versionOf(const struct stat& st);

 private:
  explicit OpenFiles(std::shared_ptr<platform::DispatchQueue> queue);
  void armSweep();
  void sweep();

  std::shared_ptr<platform::DispatchQueue> queue_;  // outlives the timer bound to it
  std::unique_ptr<asio::steady_timer> timer_;
  bool sweepArmed_ = false;
  std::unordered_map<std::string, File> files_;
};

// A directory server's folder, opened once when the server is made. Read-only afterwards (but
// `openFiles`, which has its own rules): any thread.
struct DirectoryRoot {
  std::string path;                      // standardized, without a trailing "/"
  std::optional<std::string> realPath;   // every link resolved; none when it did not resolve
  platform::UniqueFd fd;                 // the folder itself (O_PATH); none when it did not open
  std::shared_ptr<OpenFiles> openFiles;  // none: every request opens its file

  // With a queue (the server's), the files asked for again are kept open (OpenFiles).
  static std::shared_ptr<const DirectoryRoot> open(
      std::string path, std::shared_ptr<platform::DispatchQueue> queue = nullptr);

  enum class Outcome { opened, outside, missing, unreadable };
  struct Opened {
    Outcome outcome = Outcome::missing;
    platform::UniqueFd fd;  // for `opened`
  };
  // Opens `mapped` (a standardized path under `path`) for reading, unless it leads out of the
  // folder (its symbolic links resolved): outside. Missing counts a folder as missing too;
  // unreadable is a file that is there but cannot be opened.
  Opened openFile(const std::string& mapped) const;
  // Whether `candidate`, every link resolved, lies inside the real folder (a path that does not
  // resolve counts as inside: it is answered as missing).
  bool holds(const std::string& candidate) const;
};

void serveDirectory(const Connection& connection, const std::string& method,
                    const std::string& target, const platform::http::RequestHead& request,
                    const DirectoryRoot& root);
bool isPlaylistFile(const std::string& path);
std::string normalizePlaylistText(std::string_view text);
// Absolute paths under rootPath become references to the served copy, relative to the folder of
// the playlist that names them (`playlistPath`; the root when empty or outside it), so that a
// local master at the root and the media playlists below it name the same files.
std::string rewriteDirectoryPlaylist(std::string_view text, const std::string& rootPath,
                                     const std::string& playlistPath = {});
std::string rewriteURIAttributes(
    std::string_view line,
    const std::function<std::optional<std::string>(const std::string&)>& transform);
std::optional<std::string> rootRelativePath(std::string_view uri, const std::string& rootPath);
std::string contentTypeForExtension(std::string_view extension);
// The span a Range header selects from a file of `size` bytes.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool partial = false;
  std::int64_t length = 0;
};
ByteRange byteRangeFor(std::optional<std::string> rangeHeader, std::int64_t size);
std::string rootPrefixOf(const std::string& rootPath);

// ---- Remote relay ----

// Whether an upstream answer can be passed on at all: not a redirect that was left unfollowed
// (too many, no Location, another scheme; 304 is an answer), a final status, and at most one
// Content-Length that is one plain number. Otherwise the player gets 502.
bool isRelayableResponse(const platform::HttpResponse& response);
// The upstream value of `name` as it may be passed on: none when absent, empty, or holding CR,
// LF or NUL (which would break the head the player reads).
std::optional<std::string> relayableValue(const platform::HttpResponse& response,
                                          std::string_view name);
// The head a streamed relay sends for `response`, or none when it must answer 502 instead.
std::optional<std::string> relayResponseHead(const platform::HttpResponse& response,
                                             std::string_view forcedContentType);
enum class RemoteResourceKind { playlist = 0, segment, fragmentSegment, key, initSection };

// Where a remote source's stream lives, as the answers to its entry request tell: a stream whose
// entry came from a public address may reach only public addresses with its later requests (and
// with its later entry requests: a name that now resolves into the user's own networks is
// refused). A stream whose entry is on this machine or the local networks is not limited. Any
// thread.
struct StreamReach {
  enum State : int { unanswered, local, publicStream };
  std::atomic<int> state{unanswered};

  // The address policy of the entry request, or of a later one. Until an answer tells, a request
  // may not be redirected from a public address into the user's networks (a later request
  // before the entry's answer names an alias that only the holder of the secret can make).
  platform::AddressPolicy policy(bool entry) const {
    const int s = state.load();
    if (s == publicStream) return platform::AddressPolicy::publicOnly;
    if (s == local && !entry) return platform::AddressPolicy::any;
    return platform::AddressPolicy::publicOnceReached;
  }
  // An answer to the entry request came from an address of class `c`. Public stays public.
  void noteEntry(platform::AddressClass c) {
    if (platform::isPublic(c)) {
      state.store(publicStream);
      return;
    }
    int expected = unanswered;
    state.compare_exchange_strong(expected, local);
  }
};

// The status code that answers an upstream request that failed before any answer: 403 when its
// address policy refused the address, 503 when it lacked memory or threads here, 504 when a
// whole fetch (`wholeFetch`) ran out of time, else 502.
int upstreamFailureStatus(const std::optional<platform::UrlError>& error, bool wholeFetch);
std::optional<std::string> encodeRemoteToken(std::string_view url);
std::optional<std::string> decodeRemoteToken(std::string_view token);
// The kind and token of a relayed path ("/p/TOKEN.m3u8" and so on); none when no route matches.
std::optional<std::pair<RemoteResourceKind, std::string>> routeRemotePath(std::string_view path);
// The alias URL text of `url` as `kind` on a server at `port` with `secret`.
std::optional<std::string> remoteAliasURL(std::string_view url, RemoteResourceKind kind,
                                          std::uint16_t port, std::string_view secret);
// `alias` maps an absolute URL and kind to its alias (none leaves the reference as it is).
using AliasMaker =
    std::function<std::optional<std::string>(const std::string& url, RemoteResourceKind kind)>;
std::string rewriteRemotePlaylist(std::string_view text, const std::string& baseURL,
                                  const AliasMaker& alias);

void serveRemoteStream(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                       const std::string& method, const std::string& target,
                       const platform::http::RequestHead& request);
void serveRemoteFile(const std::shared_ptr<LocalHLSServer>& server, const Connection& connection,
                     const std::string& method, const std::string& target,
                     const platform::http::RequestHead& request);

// "http://127.0.0.1:PORT/SECRET" followed by `path` (which begins with "/").
std::string aliasURL(std::uint16_t port, const std::string& secret, const std::string& path);

// The fixed paths (after the secret).
std::string remoteStreamEntryPath();
std::string remoteFilePath();
std::string localPathPrefix();

}  // namespace vidplay
