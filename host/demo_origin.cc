/*
 * Runs a small asio file server as a chain of callbacks on one serial queue: accept, read the
 * request head, record and check it, send the response head, send the body chunk by chunk, close.
 * Each callback holds its connection by shared pointer, so the connection outlives every operation
 * still pending on it. The acceptor, the set of open connections and their sockets belong to the
 * queue, so the constructor and stop() reach them through sync(). The request log is also read by
 * callers, so it has a mutex.
 */
#include "host/demo_origin.h"

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <set>

#include "common/text.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/net/http/percent_encoding.h"
#include "platform/net/http/request_head.h"
#include "platform/net/http/response_head_builder.h"
#include "platform/net/url/url_request.h"

namespace fs = std::filesystem;

namespace vidhost {
namespace {

// Limit of a connection's input buffer: a head that has not ended within 16384 bytes is answered
// 431.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Largest piece of a file held in memory per connection; a body of 150000 bytes goes out as 65536,
// 65536 and 18928.
constexpr std::size_t kChunkBytes = 64 * 1024;

// The extension is compared with its case, so ".TS" gets the general type.
std::string contentTypeFor(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".key", "application/octet-stream"},
  };
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The file a request path names under `root`, or nothing for a path that is not plainly inside
// it (a ".." segment, an encoded slash or NUL, a malformed escape).
std::optional<fs::path> fileFor(const fs::path& root, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  fs::path out = root;
  std::size_t start = 1;
  // "<=" lets "/" give one empty segment and so name the root itself, which handle() answers with
  // 404 because it is not a regular file. For "/a/b.ts" the segments start at 1 and 3, and start =
  // 8 ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = platform::http::percentDecoded(path.substr(start, end - start));
    // The tests see the decoded text, so "%2e%2e" is refused like "..". A decoded slash could make
    // the segment an absolute path, which "/=" would put in place of the root. The length 2 is
    // needed to keep the NUL in the search set.
    if (!segment || segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        *segment == "..")
      return std::nullopt;
    if (!segment->empty() && *segment != ".") out /= *segment;
    start = end + 1;
  }
  return out;
}

struct Range {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// One byte range of "bytes=A-B", "bytes=A-" or "bytes=-N" over `size` bytes. Nothing when the
// header is not one such range (the whole file is then served); `unsatisfiable` when it is one
// that starts past the end.
std::optional<Range> rangeFor(std::string_view header, std::uint64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  constexpr std::string_view kUnit = "bytes=";
  if (!text::startsWithIgnoringAsciiCase(header, kUnit)) return std::nullopt;
  std::string_view spec = text::trimmed(header.substr(kUnit.size()), " \t");
  std::size_t dash = spec.find('-');
  // A list of ranges is not supported; it is ignored and the whole file goes out with 200.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // The last N bytes: over 1000 bytes, "bytes=-200" gives first 800 and length 200, and
  // "bytes=-5000" is cut to the whole file.
  if (a.empty()) {
    auto suffix = text::parseDecimal(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    std::uint64_t n = std::min(*suffix, size);
    return Range{size - n, n};
  }
  auto first = text::parseDecimal(a);
  if (!first) return std::nullopt;
  // Avoids the wrap of size - 1 for an empty file; the test against size below then refuses any
  // start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = text::parseDecimal(b);
    // An end before the start makes the header malformed, not unsatisfiable, so it is ignored even
    // when the start is past the end of the file.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  // Here first <= last < size, so the length is at least 1. Over 1000 bytes, "bytes=900-" and
  // "bytes=900-5000" both give first 900 and length 100.
  return Range{*first, last - *first + 1};
}

}  // namespace

std::optional<std::string> DemoOrigin::Request::header(std::string_view name) const {
  if (auto v = headers.first(name)) return std::string(*v);
  return std::nullopt;
}

// The handlers on the queue hold the origin's state by a plain pointer: the state outlives the
// queue, which stop() destroys (joining its thread and dropping the handlers not run) before the
// state goes.
struct DemoOrigin::Impl {
  // What one exchange needs between callbacks. The head and chunk buffers live here because
  // async_write only refers to their bytes until it completes.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), in(kMaxHeadBytes) {}
    asio::ip::tcp::socket socket;
    asio::streambuf in;
    std::string head;
    std::ifstream file;
    // Body bytes still to be sent; 0 for HEAD and for answers without a body.
    std::uint64_t left = 0;
    std::vector<char> chunk;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;
  using Fields = platform::HttpHeaders;

  fs::path root;
  std::string headerName, headerValue;
  // Null once stop() has run, which makes a second stop() return at once.
  std::unique_ptr<platform::DispatchQueue> queue;
  // Queue thread only.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  // Accepted connections not yet closed, kept so that stop() can close their sockets.
  std::set<ConnectionPtr> open;

  // Guards log, which the queue appends to and requests() copies.
  mutable std::mutex mutex;
  std::vector<Request> log;

  void accept() {
    auto conn = std::make_shared<Connection>(queue->context());
    acceptor->async_accept(conn->socket, [self = this, conn](std::error_code ec) {
      // stop() may have removed the acceptor after this completion was queued as a success;
      // accept() would then dereference an empty optional.
      if (ec == asio::error::operation_aborted || !self->acceptor) return;
      if (!ec) {
        self->open.insert(conn);
        self->readHead(conn);
      }
      self->accept();
    });
  }

  void readHead(const ConnectionPtr& conn) {
    asio::async_read_until(conn->socket, conn->in, "\r\n\r\n",
                           [self = this, conn](std::error_code ec, std::size_t) {
                             // asio reports not_found when the buffer is full and the blank line
                             // has not come. Other errors, such as a client that hangs up early,
                             // close without an answer.
                             if (ec == asio::error::not_found) return self->answer(conn, 431, {});
                             if (ec) return self->close(conn);
                             self->handle(conn);
                           });
  }

  void handle(const ConnectionPtr& conn) {
    std::string_view buffered(static_cast<const char*>(conn->in.data().data()), conn->in.size());
    // The read may have gone past the blank line, so the head is cut there. Adding 2 keeps the
    // line end of the last header line: "GET / HTTP/1.1" followed by two CRLFs is found at 14 and
    // cut to 16 characters.
    auto head =
        platform::http::RequestHead::parse(buffered.substr(0, buffered.find("\r\n\r\n") + 2));
    if (!head) return answer(conn, 400, {});
    Request request;
    request.method = head->method();
    request.target = head->target();
    request.path = request.target.substr(0, request.target.find('?'));
    request.headers = head->fields();
    {
      // Recorded before the checks, so requests refused with 403, 404 or 405 are in the log too. A
      // head that does not parse is not.
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(request);
    }
    // A missing header is an empty optional, which equals no value, so it is refused like a wrong
    // one. This comes before the method and path checks: such a client gets 403 even for a file
    // that does not exist.
    if (request.header(headerName) != std::optional<std::string>(headerValue))
      return answer(conn, 403, {});
    bool headOnly = request.method == "HEAD";
    if (!headOnly && request.method != "GET") return answer(conn, 405, {{"Allow", "GET, HEAD"}});
    auto path = fileFor(root, request.path);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return answer(conn, 404, {});
    std::uint64_t size = fs::file_size(*path, ec);
    if (ec) return answer(conn, 404, {});
    conn->file.open(*path, std::ios::binary);
    if (!conn->file) return answer(conn, 404, {});

    int status = 200;
    Range range{0, size};
    Fields fields = {{"Content-Type", contentTypeFor(*path)}, {"Accept-Ranges", "bytes"}};
    if (auto asked = request.header("Range")) {
      bool unsatisfiable = false;
      // Three outcomes: a usable range gives 206, one outside the file gives 416, and anything
      // else leaves the 200 with the whole file. "bytes=0-99" of 1000 bytes is announced as "bytes
      // 0-99/1000".
      if (auto r = rangeFor(*asked, size, &unsatisfiable)) {
        status = 206;
        range = *r;
        fields.add("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.first + range.length - 1) + "/" +
                                        std::to_string(size));
      } else if (unsatisfiable) {
        return answer(conn, 416, {{"Content-Range", "bytes */" + std::to_string(size)}});
      }
    }
    conn->file.seekg(static_cast<std::streamoff>(range.first));
    // HEAD announces the same Content-Length as GET but has nothing left to send, so sendBody()
    // closes at once.
    conn->left = headOnly ? 0 : range.length;
    send(conn, status, fields, range.length);
  }

  // An answer without a body.
  void answer(const ConnectionPtr& conn, int status, const Fields& fields) {
    conn->left = 0;
    send(conn, status, fields, 0);
  }

  void send(const ConnectionPtr& conn, int status, const Fields& fields,
            std::uint64_t contentLength) {
    platform::http::ResponseHeadBuilder head("HTTP/1.1", status, platform::reasonPhrase(status));
    for (const auto& [name, value] : fields) head.field(name, value);
    conn->head = head.field("Content-Length", contentLength).field("Connection", "close").finish();
    asio::async_write(conn->socket, asio::buffer(conn->head),
                      [self = this, conn](std::error_code ec, std::size_t) {
                        if (ec) return self->close(conn);
                        self->sendBody(conn);
                      });
  }

  // Sends one chunk and calls itself again from the completion, so the buffer is refilled only
  // after its previous content has been written.
  void sendBody(const ConnectionPtr& conn) {
    if (conn->left == 0) return close(conn);
    conn->chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(conn->left, kChunkBytes)));
    conn->file.read(conn->chunk.data(), static_cast<std::streamsize>(conn->chunk.size()));
    if (conn->file.gcount() != static_cast<std::streamsize>(conn->chunk.size()))
      return close(conn);  // the file shrank: the client sees a short body
    conn->left -= conn->chunk.size();
    asio::async_write(conn->socket, asio::buffer(conn->chunk),
                      [self = this, conn](std::error_code ec, std::size_t) {
                        if (ec) return self->close(conn);
                        self->sendBody(conn);
                      });
  }

  // Errors are ignored since the peer may already be gone. The erase drops only the set's
  // reference; the calling handler still holds its own.
  void close(const ConnectionPtr& conn) {
    std::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    open.erase(conn);
  }
};

DemoOrigin::DemoOrigin(fs::path root, std::string headerName, std::string headerValue)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->headerName = std::move(headerName);
  impl_->headerValue = std::move(headerValue);
  impl_->queue = std::make_unique<platform::DispatchQueue>("demo.origin");
  // sync() returns after the block has run, so port_ and error_ are settled before the constructor
  // ends. Each step runs only if the one before succeeded, which leaves the first failure in ec.
  impl_->queue->sync([this] {
    std::error_code ec;
    auto& acceptor = impl_->acceptor.emplace(impl_->queue->context());
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor.local_endpoint(ec).port();
    if (ec || port_ == 0) {
      error_ = "cannot listen on 127.0.0.1: " + ec.message();
      // Port 0 is what listening() reads as failure.
      port_ = 0;
      impl_->acceptor.reset();
      return;
    }
    impl_->accept();
  });
}

DemoOrigin::~DemoOrigin() {
  stop();
}

std::string DemoOrigin::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<DemoOrigin::Request> DemoOrigin::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

void DemoOrigin::stop() {
  if (!impl_->queue) return;
  // Closing happens on the queue because asio sockets must not be used from two threads at once.
  // The acceptor goes first so that a queued accept handler finds none and ends the chain.
  impl_->queue->sync([impl = impl_.get()] {
    impl->acceptor.reset();
    auto open = std::move(impl->open);
    impl->open.clear();
    for (const auto& conn : open) {
      std::error_code ignored;
      conn->socket.close(ignored);
    }
  });
  // Joins the thread; handlers still queued (holding their connections) are dropped with it.
  impl_->queue.reset();
}

}  // namespace vidhost
