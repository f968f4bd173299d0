// The demo's origin: a loopback HTTP/1.1 file server for `vidhost demo`.
//
// It listens on 127.0.0.1 on a port the system chooses and serves the files under a root folder
// (symbolic links followed; no ".." segment) to GET and HEAD, with single byte ranges (206, 416).
// Every request must carry one header with one value, or it is refused with 403. Every answer
// closes its connection. Each request is recorded (method, target, path, headers) before it is
// answered, so the demo can say who asked for what.
//
// Threads: the origin runs on one serial queue of its own. Every public member may be called from
// any thread; stop() (and the destructor) closes every connection and joins the queue's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http/http_headers.h"

namespace vidhost {

class DemoOrigin {
 public:
  struct Request {
    std::string method;
    std::string target;             // as sent, query included
    std::string path;               // target without its query, percent-encoding kept
    platform::HttpHeaders headers;  // in arrival order

    // The first value of a header, its name matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
  };

  // Starts listening at once; on failure `listening()` is false and `error()` says why.
  DemoOrigin(std::filesystem::path root, std::string headerName, std::string headerValue);
  ~DemoOrigin();
  DemoOrigin(const DemoOrigin&) = delete;
  DemoOrigin& operator=(const DemoOrigin&) = delete;

  bool listening() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;

  // Recorded requests, oldest first.
  std::vector<Request> requests() const;

  // Stops listening and closes every connection.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace vidhost
