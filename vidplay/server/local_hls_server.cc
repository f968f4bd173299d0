/*
 * Runs an HTTP server on the loopback address for one media source and builds the URLs that lead
 * to it. A factory fixes the source, the constructor makes the queue and the random secret, and
 * startUp opens the listener, waits for its outcome and records the port, or stops the server and
 * throws. New connections get their time limits here and pass to receiveHead with a weak reference
 * to the server. The mutex guards the listener and the port, which stop(), port() and start-up
 * share.
 */
#include "vidplay/server/local_hls_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/scramble.h"
#include "platform/net/http/percent_encoding.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

LocalHLSSource LocalHLSSource::directory(std::string rootDirectory) {
  LocalHLSSource s;
  s.kind = Kind::directory;
  s.rootDirectory = std::move(rootDirectory);
  return s;
}

LocalHLSSource LocalHLSSource::remoteStream(std::string entryURL, platform::HttpHeaders headers) {
  LocalHLSSource s;
  s.kind = Kind::remoteStream;
  s.entryURL = std::move(entryURL);
  s.headers = std::move(headers);
  return s;
}

LocalHLSSource LocalHLSSource::remoteFile(std::string entryURL, platform::HttpHeaders headers) {
  LocalHLSSource s;
  s.kind = Kind::remoteFile;
  s.entryURL = std::move(entryURL);
  s.headers = std::move(headers);
  return s;
}

LocalHLSServerError::LocalHLSServerError(Code code)
    : std::runtime_error(code == Code::startFailed ? "startFailed" : "noPort"), code_(code) {}

// The path needs its leading slash, because aliasURL puts it directly after the secret.
std::string remoteStreamEntryPath() {
  return UNSCRAMBLE("/stream/index.m3u8");
}
std::string remoteFilePath() {
  return UNSCRAMBLE("/file/media");
}
std::string localPathPrefix() {
  return UNSCRAMBLE("/");
}

namespace {

// Draws 16 random bytes and writes each as two hex digits, high half first: 0x3a becomes "3a", 32
// characters in all. An error throws out of the constructor, so no server exists without a secret.
std::string randomSecret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so each round fills only the rest; a call
  // interrupted by a signal is repeated.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string aliasURL(std::uint16_t port, const std::string& secret, const std::string& path) {
  return UNSCRAMBLE_BYTES("http") + UNSCRAMBLE("://") + UNSCRAMBLE("127.0.0.1") + ":" +
         std::to_string(port) + "/" + secret + path;
}

namespace {

void acceptConnection(const std::weak_ptr<LocalHLSServer>& weakServer,
                      const std::shared_ptr<platform::DispatchQueue>& queue,
                      const std::shared_ptr<platform::TcpConnection>& connection,
                      std::chrono::milliseconds headTimeout,
                      std::chrono::milliseconds readerIdleTimeout) {
  if (weakServer.expired()) return;      // neither started nor answered
  connection->setDeadline(headTimeout);  // cleared once the head is complete
  connection->setSendIdleTimeout(readerIdleTimeout);
  // The handler is stored in the connection, so it holds it weakly; a strong reference would form
  // a cycle. It is set before start() so that an early failure is not missed.
  connection->setStateHandler([weak = std::weak_ptr<platform::TcpConnection>(connection)](
                                  platform::TcpConnection::State s, std::error_code) {
    if (s != platform::TcpConnection::State::failed) return;
    if (auto c = weak.lock()) c->cancel();
  });
  connection->start(queue);
  receiveHead(weakServer, connection, std::make_shared<std::string>());
}

}  // namespace

LocalHLSServer::LocalHLSServer(LocalHLSSource source, std::string queueLabel)
    : source_(std::move(source)),
      queue_(platform::makeSharedQueue(std::move(queueLabel))),
      secret_(randomSecret()),
      reach_(std::make_shared<StreamReach>()) {}

LocalHLSServer::~LocalHLSServer() {
  stop();
}

std::shared_ptr<LocalHLSServer> LocalHLSServer::create(LocalHLSSource source,
                                                       std::string queueLabel, Options options) {
  // The constructor is private, so make_shared cannot call it. startUp runs only once the
  // shared_ptr owns the object, because weak_from_this() yields nothing before that.
  std::shared_ptr<LocalHLSServer> server(
      new LocalHLSServer(std::move(source), std::move(queueLabel)));
  server->startUp(options);
  return server;
}

std::shared_ptr<LocalHLSServer> LocalHLSServer::directory(const std::string& rootDirectory,
                                                          Options options) {
  auto path = standardizedFilePath(rootDirectory);
  if (!path) path = standardizePath("/" + rootDirectory);
  // Stored as the standardized file URL; the path serves the requests.
  std::string fileURL = UNSCRAMBLE("file://") + platform::http::percentEncodedPath(*path);
  LocalHLSSource source = LocalHLSSource::directory(fileURL);
  std::shared_ptr<LocalHLSServer> server(
      new LocalHLSServer(std::move(source), UNSCRAMBLE("vidplay.server.directory")));
  // Set before startUp, since a request can come in as soon as the listener runs; create() leaves
  // no room for this step.
  server->rootPath_ = *path;
  server->root_ = DirectoryRoot::open(*path, server->queue_);
  server->startUp(options);
  return server;
}

std::shared_ptr<LocalHLSServer> LocalHLSServer::remoteStream(const std::string& entryURL,
                                                             platform::HttpHeaders headers,
                                                             Options options) {
  return create(LocalHLSSource::remoteStream(entryURL, std::move(headers)),
                UNSCRAMBLE("vidplay.server.stream"), std::move(options));
}

std::shared_ptr<LocalHLSServer> LocalHLSServer::remoteFile(const std::string& entryURL,
                                                           platform::HttpHeaders headers,
                                                           Options options) {
  return create(LocalHLSSource::remoteFile(entryURL, std::move(headers)),
                UNSCRAMBLE("vidplay.server.file"), std::move(options));
}

void LocalHLSServer::startUp(const Options& options) {
  // The deadlines are written without the lock, so they have to be in place before the listener
  // can bring in requests.
  keyDeadline_ = options.keyDeadline;
  playlistDeadline_ = options.playlistDeadline;
  // The listener (a factory that throws reaches the caller as it is).
  std::shared_ptr<platform::TcpListener> listener =
      options.listenerFactory ? options.listenerFactory() : platform::TcpListener::loopback();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }
  // The server owns the listener and the listener keeps the handler, so a strong reference here
  // would keep the destructor from running until someone called stop().
  std::weak_ptr<LocalHLSServer> weakSelf = weak_from_this();
  // New connections: each reads its request head on the server's queue.
  listener->setNewConnectionHandler(
      [weakSelf, queue = std::weak_ptr<platform::DispatchQueue>(queue_),
       headTimeout = options.headTimeout, readerIdleTimeout = options.readerIdleTimeout](
          std::shared_ptr<platform::TcpConnection> connection) {
        auto q = queue.lock();
        if (!q) return;
        acceptConnection(weakSelf, q, connection, headTimeout, readerIdleTimeout);
      });
  // Listen, on this thread; a listener that cannot tell at once is given at most 2 s.
  const platform::TcpListener::Outcome outcome =
      listener->listen(queue_, std::chrono::steady_clock::now() + std::chrono::milliseconds(2000));
  // No report, a failure or no port: the server stops and creation fails.
  auto fail = [this](LocalHLSServerError::Code code) {
    // The listener is stored already, so stop() finds and cancels it before the error leaves.
    stop();
    throw LocalHLSServerError(code);
  };
  using State = platform::TcpListener::State;
  if (outcome.state == State::failed || outcome.state == State::setup ||
      outcome.state == State::waiting) {
    fail(LocalHLSServerError::Code::startFailed);
  }
  const std::optional<std::uint16_t> port =
      outcome.state == State::ready ? listener->port() : std::nullopt;
  // A cancelled listener gets here with no port. fail() always throws, so below this line the port
  // is present and not 0.
  if (!port || *port == 0) fail(LocalHLSServerError::Code::noPort);
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = *port;
}

void LocalHLSServer::stop() {
  std::shared_ptr<platform::TcpListener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whoever takes the pointer first does the cancelling; a later or concurrent call finds null
    // and does nothing. cancel() runs after the lock is released, so waiting for the queue never
    // happens under mutex_.
    listener = std::move(listener_);
    listener_.reset();
  }
  if (listener) listener->cancel();
}

std::uint16_t LocalHLSServer::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

std::optional<std::string> LocalHLSServer::localAliasURL(const std::string& fileURL) const {
  if (source_.kind != LocalHLSSource::Kind::directory) return std::nullopt;
  auto path = standardizedFilePath(fileURL);
  if (!path) return std::nullopt;
  // The paths are compared as text after standardizing, without asking whether the file exists.
  // The prefix ends in a slash: under root "/m/a", "/m/a/b.ts" gives "b.ts", while "/m/ax/b.ts" is
  // turned away.
  const std::string rootPrefix = rootPrefixOf(rootPath_);
  if (!startsWith(*path, rootPrefix)) return std::nullopt;
  std::string relative = path->substr(rootPrefix.size());
  return aliasURL(port(), secret_,
                  platform::http::percentEncodedPath(localPathPrefix() + relative));
}

std::optional<std::string> LocalHLSServer::remoteStreamAliasURL() const {
  if (source_.kind != LocalHLSSource::Kind::remoteStream) return std::nullopt;
  return aliasURL(port(), secret_, remoteStreamEntryPath());
}

std::optional<std::string> LocalHLSServer::remoteFileAliasURL() const {
  if (source_.kind != LocalHLSSource::Kind::remoteFile) return std::nullopt;
  return aliasURL(port(), secret_, remoteFilePath());
}

}  // namespace vidplay
