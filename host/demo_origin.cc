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
#include "platform/net/url/url_request.h"

namespace fs = std::filesystem;

namespace vidhost {
namespace {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;

std::string contentTypeFor(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".key", "application/octet-stream"},
  };
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = text::asciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The file a request path names under `root`, or nothing for a path that is not plainly inside
// it (a ".." segment, an encoded slash or NUL, a malformed escape).
std::optional<fs::path> fileFor(const fs::path& root, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  fs::path out = root;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string segment;
    for (std::size_t i = start; i < end; ++i) {
      if (path[i] != '%') {
        segment += path[i];
        continue;
      }
      int hi = i + 2 < end ? hexValue(path[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(path[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      char c = static_cast<char>(hi * 16 + lo);
      if (c == '/' || c == '\0') return std::nullopt;
      segment += c;
      i += 2;
    }
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") out /= segment;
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
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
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
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = text::parseDecimal(b);
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  return Range{*first, last - *first + 1};
}

}  // namespace

std::optional<std::string> DemoOrigin::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::equalsIgnoringAsciiCase(n, name)) return v;
  return std::nullopt;
}

struct DemoOrigin::Impl : std::enable_shared_from_this<DemoOrigin::Impl> {
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), in(kMaxHeadBytes) {}
    asio::ip::tcp::socket socket;
    asio::streambuf in;
    std::string head;
    std::ifstream file;
    std::uint64_t left = 0;
    std::vector<char> chunk;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  fs::path root;
  std::string headerName, headerValue;
  std::unique_ptr<platform::DispatchQueue> queue;
  // Queue thread only.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::set<ConnectionPtr> open;

  mutable std::mutex mutex;
  std::vector<Request> log;

  void accept() {
    auto conn = std::make_shared<Connection>(queue->context());
    acceptor->async_accept(conn->socket, [self = shared_from_this(), conn](std::error_code ec) {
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
                           [self = shared_from_this(), conn](std::error_code ec, std::size_t) {
                             if (ec == asio::error::not_found) return self->answer(conn, 431, "");
                             if (ec) return self->close(conn);
                             self->handle(conn);
                           });
  }

  void handle(const ConnectionPtr& conn) {
    std::istream lines(&conn->in);
    std::string line;
    std::getline(lines, line);
    Request request;
    {
      std::string_view first = text::trimmed(line, "\r");
      std::size_t a = first.find(' '), b = first.rfind(' ');
      if (a == std::string_view::npos || a == b) return answer(conn, 400, "");
      request.method = std::string(first.substr(0, a));
      request.target = std::string(text::trimmed(first.substr(a + 1, b - a - 1), " "));
      request.path = request.target.substr(0, request.target.find('?'));
    }
    while (std::getline(lines, line)) {
      std::string_view l = text::trimmed(line, "\r");
      if (l.empty()) break;
      std::size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return answer(conn, 400, "");
      request.headers.emplace_back(std::string(l.substr(0, colon)),
                                   std::string(text::trimmed(l.substr(colon + 1), " \t")));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(request);
    }
    if (request.header(headerName) != std::optional<std::string>(headerValue))
      return answer(conn, 403, "");
    bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return answer(conn, 405, "Allow: GET, HEAD\r\n");
    auto path = fileFor(root, request.path);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return answer(conn, 404, "");
    std::uint64_t size = fs::file_size(*path, ec);
    if (ec) return answer(conn, 404, "");
    conn->file.open(*path, std::ios::binary);
    if (!conn->file) return answer(conn, 404, "");

    int status = 200;
    Range range{0, size};
    std::string extra = "Content-Type: " + contentTypeFor(*path) + "\r\nAccept-Ranges: bytes\r\n";
    if (auto asked = request.header("Range")) {
      bool unsatisfiable = false;
      if (auto r = rangeFor(*asked, size, &unsatisfiable)) {
        status = 206;
        range = *r;
        extra += "Content-Range: bytes " + std::to_string(range.first) + "-" +
                 std::to_string(range.first + range.length - 1) + "/" + std::to_string(size) +
                 "\r\n";
      } else if (unsatisfiable) {
        return answer(conn, 416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      }
    }
    conn->file.seekg(static_cast<std::streamoff>(range.first));
    conn->left = head ? 0 : range.length;
    send(conn, status, extra, range.length);
  }

  // An answer without a body.
  void answer(const ConnectionPtr& conn, int status, const std::string& extra) {
    conn->left = 0;
    send(conn, status, extra, 0);
  }

  void send(const ConnectionPtr& conn, int status, const std::string& extra,
            std::uint64_t contentLength) {
    conn->head = "HTTP/1.1 " + std::to_string(status) + " " +
                 std::string(platform::reasonPhrase(status)) + "\r\n" + extra +
                 "Content-Length: " + std::to_string(contentLength) +
                 "\r\nConnection: close\r\n\r\n";
    asio::async_write(conn->socket, asio::buffer(conn->head),
                      [self = shared_from_this(), conn](std::error_code ec, std::size_t) {
                        if (ec) return self->close(conn);
                        self->sendBody(conn);
                      });
  }

  void sendBody(const ConnectionPtr& conn) {
    if (conn->left == 0) return close(conn);
    conn->chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(conn->left, kChunkBytes)));
    conn->file.read(conn->chunk.data(), static_cast<std::streamsize>(conn->chunk.size()));
    if (conn->file.gcount() != static_cast<std::streamsize>(conn->chunk.size()))
      return close(conn);  // the file shrank: the client sees a short body
    conn->left -= conn->chunk.size();
    asio::async_write(conn->socket, asio::buffer(conn->chunk),
                      [self = shared_from_this(), conn](std::error_code ec, std::size_t) {
                        if (ec) return self->close(conn);
                        self->sendBody(conn);
                      });
  }

  void close(const ConnectionPtr& conn) {
    std::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    open.erase(conn);
  }
};

DemoOrigin::DemoOrigin(fs::path root, std::string headerName, std::string headerValue)
    : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  impl_->headerName = std::move(headerName);
  impl_->headerValue = std::move(headerValue);
  impl_->queue = std::make_unique<platform::DispatchQueue>("demo.origin");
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
