// LocalHLSServer: a loopback HTTP/1.1 server that serves one opened item to the media engine.
//
// A server serves one source, fixed at creation (LocalHLSSource):
//   directory     a downloaded HLS copy on disk: files with byte ranges, playlists with their
//                 local absolute paths rewritten to root-relative ones;
//   remoteStream  a remote HLS stream fetched with the given request headers; every playlist is
//                 rewritten so that each playlist, segment, key and initialization section comes
//                 back through the server;
//   remoteFile    one remote file fetched with the given request headers, relayed as it arrives.
//
// Every alias URL that a server hands out is "http://127.0.0.1:PORT/SECRET/...": SECRET is 32
// hex digits of a random 128-bit value made by each server at creation. A request whose target
// does not begin with "/SECRET/" is refused (403) without reaching the source, so other local
// processes can neither read the served files nor use the relay and its request headers.
// Each connection carries one request and gets one response, then closes. A connection that has
// not sent its whole head within 10 s, or whose player takes nothing of its answer for 60 s, is
// closed (Options sets other times); when descriptors run out, the listener closes the quietest
// connections to make room (tcp_listener.h).
//
// Threads:
// - Creation (the static make functions) runs on the caller's thread, e.g. the main thread, and
//   blocks it until the listener is ready, at most 2.0 seconds; it returns a running server or
//   throws. All listener and connection events of a server then run on its own serial queue.
// - stop(), port(), source() and the alias functions may be called from any thread.
// - stop() waits for the server's queue to close the listener, so it must not be called while
//   holding a lock that work on that queue could need (the server's own work needs none).
// - The last reference may be dropped on any thread; dropping it stops the server. Requests
//   already being answered end on their own (a whole fetch whose server is gone answers nothing
//   and closes its connection; a connection whose server is gone at its next read is closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/tcp/tcp_listener.h"

namespace vidplay {

struct DirectoryRoot;
struct StreamReach;

// What a server serves.
struct LocalHLSSource {
  enum class Kind { directory, remoteStream, remoteFile };
  Kind kind = Kind::directory;
  // directory: the standardized file URL of the root ("file:///..."; "." and ".." resolved).
  std::string rootDirectory;
  // remoteStream: the entry playlist; remoteFile: the relayed file. Absolute http(s) URLs.
  std::string entryURL;
  // Remote sources: the request header fields sent upstream with every relayed request.
  platform::HttpHeaders headers;

  static LocalHLSSource directory(std::string rootDirectory);
  static LocalHLSSource remoteStream(std::string entryURL, platform::HttpHeaders headers);
  static LocalHLSSource remoteFile(std::string entryURL, platform::HttpHeaders headers);
};

// Thrown by creation when the listener could not be started (a socket that cannot be made, bound
// or put to listening counts as a failed listener). Creation throws std::system_error instead
// when the server's queue cannot start its thread or no random secret can be drawn, and
// std::bad_alloc when memory runs out.
class LocalHLSServerError : public std::runtime_error {
 public:
  enum class Code {
    startFailed,  // no listener state within 2.0 s, or the listener failed
    noPort,       // the listener was ready without a port, or was cancelled
  };
  explicit LocalHLSServerError(Code code);
  Code code() const { return code_; }

 private:
  Code code_;
};

// How a server is made. Test seam: where the listener comes from (default:
// platform::TcpListener::loopback()), and shorter time-outs.
struct LocalHLSServerOptions {
  platform::TcpListenerFactory listenerFactory;
  // A connection whose request head is not complete within this time is closed.
  std::chrono::milliseconds headTimeout{10000};
  // A connection whose player takes no byte of its answer for this long is closed.
  std::chrono::milliseconds readerIdleTimeout{60000};
  // remoteStream: a key / a playlist whose origin has not sent all of it this long after the
  // request answers 504, however steadily its bytes come.
  std::chrono::milliseconds keyDeadline{30000};
  std::chrono::milliseconds playlistDeadline{60000};
};

class LocalHLSServer : public std::enable_shared_from_this<LocalHLSServer> {
 public:
  using Options = LocalHLSServerOptions;

  // A server for the directory at `rootDirectory`, a file URL ("file:///...") or an absolute
  // path, with or without a trailing "/". Throws LocalHLSServerError or std::system_error (above).
  static std::shared_ptr<LocalHLSServer> directory(const std::string& rootDirectory,
                                                   Options options = {});
  // A server relaying the HLS stream whose entry playlist is `entryURL`.
  static std::shared_ptr<LocalHLSServer> remoteStream(const std::string& entryURL,
                                                      platform::HttpHeaders headers,
                                                      Options options = {});
  // A server relaying the single resource at `entryURL`.
  static std::shared_ptr<LocalHLSServer> remoteFile(const std::string& entryURL,
                                                    platform::HttpHeaders headers,
                                                    Options options = {});

  ~LocalHLSServer();
  LocalHLSServer(const LocalHLSServer&) = delete;
  LocalHLSServer& operator=(const LocalHLSServer&) = delete;

  // Stops accepting connections (new attempts are refused); answers in flight complete.
  // Idempotent; any thread.
  void stop();

  const LocalHLSSource& source() const { return source_; }
  // The listening port (kept after stop()).
  std::uint16_t port() const;

  // directory only: the alias URL of the file at `fileURL` (file URL or absolute path) when it
  // lies under the root; none otherwise, and for the other sources.
  std::optional<std::string> localAliasURL(const std::string& fileURL) const;
  // remoteStream only: the alias URL of the entry playlist.
  std::optional<std::string> remoteStreamAliasURL() const;
  // remoteFile only: the alias URL of the relayed file.
  std::optional<std::string> remoteFileAliasURL() const;

  // Implementation detail, used by the request handlers.
  struct Internals;

 private:
  LocalHLSServer(LocalHLSSource source, std::string queueLabel);
  static std::shared_ptr<LocalHLSServer> create(LocalHLSSource source, std::string queueLabel,
                                                Options options);
  void startUp(const Options& options);

  LocalHLSSource source_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::string secret_;    // 32 lower-case hex digits
  std::string rootPath_;  // directory: the standardized root path, without a trailing "/"
  std::shared_ptr<const DirectoryRoot> root_;  // directory: the folder, opened once
  std::shared_ptr<StreamReach> reach_;         // remote sources
  std::chrono::milliseconds keyDeadline_{30000};
  std::chrono::milliseconds playlistDeadline_{60000};
};

}  // namespace vidplay
