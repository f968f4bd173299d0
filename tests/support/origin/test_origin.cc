/*
 * Serves scripted HTTP answers on a local address, so that tests can provoke slow, broken, refused
 * or partial responses and then look at what was asked. One thread accepts connections and gives
 * each its own thread, which reads one request, records it, copies the rule, body and root that
 * apply to it, and answers from those copies. Calls from the test and the connection threads meet
 * in one mutex and one condition variable, which also wakes stalled answers and waiting tests. A
 * stall ends by its time limit, by a release made after its request arrived, or when the origin
 * stops. Stopping wakes blocked threads and joins them before it returns.
 */
#include "tests/support/origin/test_origin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <thread>

#include "common/text.h"
#include "platform/net/http/percent_encoding.h"
#include "platform/net/http/request_head.h"
#include "platform/net/http/response_head_builder.h"
#include "platform/net/url/url_request.h"
#include "tests/support/eventually.h"
#include "tests/support/origin/origin_texts.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace origin;

// Release generations seen when a request arrived: a release after that ends its stalls.
struct Generations {
  // `all` is compared with the counter that releaseAll() raises, `path` with the one that
  // release() raises for the request's own path.
  std::uint64_t all = 0, path = 0;
};

}  // namespace

// Returns a copy of the first field with that name. An absent field gives nullopt, which differs
// from a field present with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  if (auto v = headers.first(name)) return std::string(*v);
  return std::nullopt;
}

// `mutex` guards the mutable state declared after it. `address` and `port` are read without it,
// because both are settled before the constructor returns and do not change afterwards.
struct TestOrigin::Impl : std::enable_shared_from_this<TestOrigin::Impl> {
  struct Body {
    std::string data;
    std::string contentType;
  };
  // Lives on the heap and is owned by `conns`, so the pointer its thread works with stays valid
  // while the list changes. It is destroyed after that thread has been joined.
  struct Conn {
    asio::ip::tcp::socket socket;
    std::thread thread;
    // Set under Impl::mutex as the connection thread's last step. Whoever sees it true while
    // holding the mutex knows that the thread needs the lock no more and can be joined at once.
    std::atomic<bool> done{false};
    int sendTimeoutMs = 0;  // 0: blocking sends
    bool inFlight = false;  // counted in Impl::inFlight; guarded by Impl::mutex
    explicit Conn(asio::io_context& ctx) : socket(ctx) {}
  };

  asio::io_context context;  // only lends its services to blocking sockets; never run
  asio::ip::tcp::acceptor acceptor{context};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::filesystem::path root;
  std::map<std::string, Body> bodies;
  std::map<std::string, PathRule> rules;
  // A counter instead of a flag: a release ends the stalls of requests that arrived before it,
  // while a request arriving later notes the new number and stalls as its rule says.
  std::uint64_t releaseGeneration = 0;
  std::map<std::string, std::uint64_t> pathReleaseGeneration;
  std::vector<RecordedRequest> recorded;
  std::uint64_t sequence = 0;
  // Shared so that serve() can copy the pointer under the lock and call the function without it; a
  // replacement made meanwhile does not destroy the function during the call.
  std::shared_ptr<const std::function<void(const RecordedRequest&)>> observer;
  int inFlight = 0;
  int maxInFlight = 0;
  std::size_t finished = 0;
  std::list<std::unique_ptr<Conn>> conns;

  void start() {
    // Port 0 lets the system choose a free port, so several origins can run side by side. The
    // number chosen is read back below, before the accept thread starts.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(512);
    port = acceptor.local_endpoint().port();
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    while (!stopping.load()) {
      auto conn = std::make_unique<Conn>(context);
      asio::error_code ec;
      acceptor.accept(conn->socket, ec);
      if (ec) {
        if (stopping.load()) break;
        // These two errors mean that the listening socket is no longer usable. Others, such as a
        // client that went away before it was accepted, concern one connection, and the loop goes
        // on.
        if (ec == asio::error::operation_aborted || ec == asio::error::invalid_argument) break;
        continue;
      }
      Conn* raw = conn.get();
      // Held until the new thread is stored in its Conn, so that nobody who takes the lock finds a
      // listed connection whose thread member is still being assigned.
      std::lock_guard<std::mutex> lock(mutex);
      // A connection accepted while stop() is under way is not served; leaving the loop destroys
      // `conn`, which closes its socket.
      if (stopping.load()) break;
      // Join connections that have ended.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done.load()) {
          // Joining with the mutex held cannot deadlock here: `done` is set inside the thread's
          // own locked section, so that section is over once the flag is seen under the lock.
          if ((*it)->thread.joinable()) (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] {
        serve(*raw);
        // Closed under the lock, so that stop() never shuts down a descriptor that this thread
        // has closed already (and the system may have handed out again).
        std::lock_guard<std::mutex> closing(mutex);
        asio::error_code ignored;
        raw->socket.shutdown(asio::socket_base::shutdown_both, ignored);
        raw->socket.close(ignored);
        raw->done.store(true);
      });
    }
  }

  void stop() {
    // The first call does the work; a later one returns at once. Shutting down the listening
    // socket next is what wakes an accept() that is blocking.
    if (stopping.exchange(true)) return;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Must come before the list is taken: once the accept thread has ended, no connection can be
    // added behind this function's back.
    if (acceptThread.joinable()) acceptThread.join();
    std::list<std::unique_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& c : conns)
        if (!c->done.load()) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      // The connections are moved out so that they can be joined without the mutex. Each thread
      // still needs it to finish its bookkeeping and close its socket, so joining under the lock
      // would deadlock.
      all.swap(conns);
    }
    // No pause() can miss this: `stopping` was set before the mutex was taken above, so a paused
    // thread either saw the flag in its check or was already waiting.
    changed.notify_all();
    for (auto& c : all)
      if (c->thread.joinable()) c->thread.join();
    asio::error_code ignored;
    acceptor.close(ignored);
  }

  const PathRule* findRule(const std::string& path) const {
    auto it = rules.find(path);
    if (it != rules.end()) return &it->second;
    const PathRule* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [key, rule] : rules) {
      // Leaves out the bare "*", which is looked up last, and keys without a closing star, which
      // match by equality alone.
      if (key.size() < 2 || key.back() != '*') continue;
      std::string_view prefix(key.data(), key.size() - 1);
      if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= bestLen) {
        best = &rule;
        bestLen = prefix.size();
      }
    }
    if (best) return best;
    it = rules.find("*");
    return it == rules.end() ? nullptr : &it->second;
  }

  // Waits until `deadline` (none: forever), a release of `path` or the origin stopping. Returns
  // false when the origin stops.
  bool pause(const std::string& path, std::optional<Clock::time_point> deadline, bool releasable,
             Generations seen = {}) {
    std::unique_lock<std::mutex> lock(mutex);
    // The numbers come from the request's arrival, not from now. If the request noted 0 for its
    // path and a release has since made it 1, the predicate holds at once and the answer does not
    // wait for a release that is already past.
    std::uint64_t gen = seen.all;
    std::uint64_t pathGen = seen.path;
    auto released = [&] {
      return stopping.load() ||
             (releasable && (releaseGeneration != gen || pathReleaseGeneration[path] != pathGen));
    };
    if (deadline) {
      changed.wait_until(lock, *deadline, released);
    } else {
      changed.wait(lock, released);
    }
    return !stopping.load();
  }

  // A request stops counting as in flight before the last byte of its answer goes out: a client
  // that has the whole answer may send its next request at once, and that one must not find this
  // one still counted.
  void endInFlight(Conn& c) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Makes the call repeatable, and tells serve() that this request has been taken off the
      // count already.
      if (!c.inFlight) return;
      c.inFlight = false;
      --inFlight;
    }
    changed.notify_all();
  }

  // `last`: the data ends the answer.
  bool sendAll(Conn& c, std::string_view data, bool last = false) {
    // Ten bytes go out as nine, then the request is taken off the count, then the tenth follows.
    // The inner call leaves `last` false, so it does not split again. Empty data skips this, and
    // serve() lowers the count at its end.
    if (last && !data.empty()) {
      if (!sendAll(c, data.substr(0, data.size() - 1))) return false;
      endInFlight(c);
      data.remove_prefix(data.size() - 1);
    }
    if (c.sendTimeoutMs > 0) {
      // Non-blocking sends, each wait for room bounded by the time-out.
      const int fd = c.socket.native_handle();
      while (!data.empty()) {
        // MSG_DONTWAIT affects this one call and leaves the socket blocking for the rest;
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd, POLLOUT, 0};
        // The limit applies to each wait, not to the whole answer: a slow reader that keeps making
        // room is served to the end, one that makes none for this long loses the connection.
        if (::poll(&p, 1, c.sendTimeoutMs) <= 0) return false;
      }
      return true;
    }
    asio::error_code ec;
    asio::write(c.socket, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Handles one request and returns; the thread's lambda closes the socket whichever way this
  // ends. Bytes that follow the head, such as a request body, are not interpreted.
  void serve(Conn& c) {
    // Read the request head.
    std::string head;
    char buf[8192];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      asio::error_code ec;
      std::size_t n = c.socket.read_some(asio::buffer(buf), ec);
      // A client that leaves before its head is complete is neither recorded nor counted.
      if (ec || n == 0) return;
      head.append(buf, n);
      // Searches the whole head again, because the four bytes of the blank line may be split
      // between two reads.
      end = head.find("\r\n\r\n");
      if (end == std::string::npos && head.size() > 65536) {
        sendAll(c, emptyAnswer(431));
        return;
      }
    }
    RecordedRequest req;
    {
      auto parsed = platform::http::RequestHead::parse(std::string_view(head.data(), end));
      // A field line that cannot be read as it is is refused (test_origin.h), so that a test
      // sees it arrive.
      if (!parsed || parsed->version().empty() || parsed->fieldsLeftOut() > 0) {
        sendAll(c, emptyAnswer(400));
        return;
      }
      req.method = parsed->method();
      req.target = parsed->target();
      // "/v/seg0.ts?x=1" becomes "/v/seg0.ts". Percent escapes stay as sent, so rules, in-memory
      // bodies and releases are matched against the undecoded path.
      req.path = req.target.substr(0, req.target.find('?'));
      req.headers = parsed->fields();
    }

    PathRule rule;
    Generations generations;
    std::optional<Body> body;
    std::filesystem::path rootCopy;
    std::shared_ptr<const std::function<void(const RecordedRequest&)>> observe;
    {
      // Recording the request and copying what its answer needs happen under one lock. A test that
      // has seen the request can therefore change rules or call release(): the change leaves this
      // answer alone, and the release counts for it even if the stall has not begun.
      std::lock_guard<std::mutex> lock(mutex);
      req.sequence = ++sequence;
      recorded.push_back(req);
      ++inFlight;
      c.inFlight = true;
      maxInFlight = std::max(maxInFlight, inFlight);
      if (const PathRule* r = findRule(req.path)) rule = *r;
      auto b = bodies.find(req.path);
      if (b != bodies.end()) body = b->second;
      rootCopy = root;
      generations = {releaseGeneration, pathReleaseGeneration[req.path]};
      observe = observer;
    }
    changed.notify_all();
    // Called without the mutex, so the observer may use the origin's own methods. The answer waits
    // until it returns, but a rule set from inside it applies to later requests, as this one has
    // its copy.
    if (observe) (*observe)(req);
    answer(c, req, rule, body, rootCopy, generations);
    {
      // Reached by answers that were cut short as well, so each recorded request is finished once;
      // the count in flight is lowered here if endInFlight() has not done it.
      std::lock_guard<std::mutex> lock(mutex);
      if (c.inFlight) --inFlight;
      c.inFlight = false;
      ++finished;
    }
    changed.notify_all();
  }

  // The rule's parts apply in a fixed order: delay, stall before the head, required header,
  // redirect, fixed status, then method, body and range. A request lacking the required header is
  // therefore still delayed or stalled before its 403.
  void answer(Conn& c, const RecordedRequest& req, const PathRule& rule,
              const std::optional<Body>& memBody, const std::filesystem::path& rootDir,
              Generations generations) {
    if (rule.delayFirstByteMs > 0) {
      // Not releasable: release() and releaseAll() do not shorten this delay, but stopping the
      // origin does.
      if (!pause(req.path, Clock::now() + std::chrono::milliseconds(rule.delayFirstByteMs), false))
        return;
    }
    // A negative `stallAfterBytes` holds back the whole answer, head included; zero or more is
    // left to the body loop below.
    if (rule.stall && rule.stallAfterBytes < 0) {
      std::optional<Clock::time_point> deadline;
      // Without a positive `stallMs` there is no deadline, and the stall lasts until a release or
      // the end of the origin.
      if (rule.stallMs > 0) deadline = Clock::now() + std::chrono::milliseconds(rule.stallMs);
      if (!pause(req.path, deadline, true, generations)) return;
    }
    // Sends a complete short answer. For HEAD, Content-Length still gives the size of the text
    // that GET would receive.
    auto simple = [&](int status, const std::string& text, const platform::HttpHeaders& extra) {
      platform::http::ResponseHeadBuilder head("HTTP/1.1", status, platform::reasonPhrase(status));
      head.field("Content-Type", "text/plain").field("Content-Length", text.size());
      for (const auto& [n, v] : extra) head.field(n, v);
      for (const auto& [n, v] : rule.extraHeaders) head.field(n, v);
      std::string out = head.field("Connection", "close").finish();
      if (req.method != "HEAD") out += text;
      sendAll(c, out, true);
    };
    if (!rule.requireHeaderName.empty()) {
      auto v = req.header(rule.requireHeaderName);
      if (!v || *v != rule.requireHeaderValue) {
        simple(403, "forbidden\n", {});
        return;
      }
    }
    if (!rule.redirectTo.empty()) {
      simple(rule.redirectStatus, "moved\n", {{"Location", rule.redirectTo}});
      return;
    }
    if (rule.status != 0) {
      simple(rule.status,
             rule.body.empty() ? "status " + std::to_string(rule.status) + "\n" : rule.body, {});
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      simple(405, "method not allowed\n", {{"Allow", "GET, HEAD"}});
      return;
    }

    // Locate the body: memory first, then the root folder.
    int fd = -1;
    std::int64_t size = 0;
    std::string contentType, etag, lastModified;
    if (memBody) {
      size = static_cast<std::int64_t>(memBody->data.size());
      contentType = memBody->contentType;
      // Derived from the content, so replacing a body with different data normally changes the
      // tag, and the same data keeps it within a run.
      etag = "\"m" + std::to_string(std::hash<std::string>{}(memBody->data)) + "\"";
    } else {
      auto decoded = platform::http::percentDecoded(req.path);
      bool bad = !decoded || decoded->empty() || (*decoded)[0] != '/' ||
                 decoded->find('\0') != std::string::npos || rootDir.empty();
      std::filesystem::path rel;
      if (!bad) {
        rel = std::filesystem::path(decoded->substr(1)).lexically_normal();
        for (const auto& part : rel)
          if (part == "..") bad = true;
      }
      if (!bad) {
        std::filesystem::path full = rootDir / rel;
        fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // Opening a directory for reading succeeds, so the type is checked on the open descriptor
        // and anything but a regular file ends as 404. Size and times then belong to the very file
        // that is read later.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
          ::close(fd);
          fd = -1;
        }
        if (fd >= 0) {
          size = st.st_size;
          contentType = contentTypeFor(full);
          etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "-" +
                 std::to_string(st.st_mtim.tv_nsec) + "\"";
          lastModified = httpDate(st.st_mtim.tv_sec);
        }
      }
      if (fd < 0) {
        simple(404, "not found\n", {});
        return;
      }
    }
    // Closes the file on each of the returns below; for an in-memory body the descriptor is -1 and
    // nothing happens.
    struct FdCloser {
      int fd;
      ~FdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    // Replaced before the range is looked at, so If-Range is compared with the tag that the client
    // is actually sent.
    if (!rule.etag.empty()) etag = rule.etag;

    int status = 200;
    std::int64_t first = 0, length = size;
    if (rule.rangeStatus != 0 && req.hasHeader("Range")) {
      simple(rule.rangeStatus, "status " + std::to_string(rule.rangeStatus) + "\n", {});
      return;
    }
    if (!rule.noRange) {
      if (auto range = req.header("Range")) {
        bool useRange = true;
        // If-Range has to equal the tag or the date character for character; otherwise the range
        // is dropped and the whole body goes out with 200. The test for an empty date keeps an
        // empty If-Range from matching an in-memory body, which has no date.
        if (auto ifRange = req.header("If-Range"); ifRange && !rule.ignoreIfRange)
          useRange = *ifRange == etag || (!lastModified.empty() && *ifRange == lastModified);
        ByteRange br;
        if (useRange) {
          switch (parseRange(*range, size, br)) {
            case RangeResult::none:
              break;
            case RangeResult::ok:
              status = 206;
              // Serves a different part than was asked for. For bytes 100-199 and a shift of 10,
              // `first` is 110 and `length` 90; a shift beyond the end still leaves one byte.
              first = std::min<std::int64_t>(br.first + rule.rangeShift, br.last);
              length = br.last - first + 1;
              // Moves the part but keeps its length: with 1000 bytes, a length of 100 and
              // `rangeAt` 950, it starts at 900 so that it still fits. Content-Range is built from
              // the same numbers as the body.
              if (rule.rangeAt >= 0) first = std::min<std::int64_t>(rule.rangeAt, size - length);
              break;
            case RangeResult::unsatisfiable:
              simple(416, "range not satisfiable\n",
                     {{"Content-Range", "bytes */" + std::to_string(size)}});
              return;
          }
        }
      }
    }

    platform::http::ResponseHeadBuilder head("HTTP/1.1", status, platform::reasonPhrase(status));
    head.field("Content-Type", contentType);
    if (!rule.noContentLength) head.field("Content-Length", static_cast<std::uint64_t>(length));
    // Both positions are inclusive, hence the minus one: 90 bytes from 110 on are "110-199". The
    // total after the slash is the rule's claim when that is zero or more, else the real size.
    if (status == 206)
      head.field("Content-Range",
                 "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                     std::to_string(rule.rangeClaimedTotal >= 0 ? rule.rangeClaimedTotal : size));
    if (!rule.noRange) head.field("Accept-Ranges", "bytes");
    head.field("ETag", etag);
    if (!lastModified.empty()) head.field("Last-Modified", lastModified);
    for (const auto& [n, v] : rule.extraHeaders) head.field(n, v);
    std::string out = head.field("Connection", "close").finish();
    if (rule.sendTimeoutMs > 0) {
      // A small send buffer, so that a reader who stops reading stalls the send soon.
      int sendBuffer = 16 * 1024;
      ::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      c.sendTimeoutMs = rule.sendTimeoutMs;
    }
    // A head with no length to follow ends its answer only when the connection closes.
    if (!sendAll(c, out, (req.method == "HEAD" || length == 0) && !rule.noContentLength)) return;
    if (req.method == "HEAD") return;

    // The body, in pieces: stall and drop points split it.
    std::int64_t sent = 0;
    // Counted from the start of this answer's body, not of the file. The head has already
    // announced the full `length`, so a smaller limit shows up at the client as a body cut short.
    std::int64_t limit = length;
    if (rule.dropAfterBytes >= 0) limit = std::min(limit, rule.dropAfterBytes);
    bool stalled = false;
    std::vector<char> fileBuffer;
    Clock::time_point startTime = Clock::now();
    while (sent < limit) {
      // Happens once per answer. With `stallAfterBytes` 0 the client gets the head and then waits
      // for the first body byte; a value at or past `limit` is never reached inside the loop.
      if (rule.stall && !stalled && rule.stallAfterBytes >= 0 && sent >= rule.stallAfterBytes) {
        stalled = true;
        std::optional<Clock::time_point> deadline;
        if (rule.stallMs > 0) deadline = Clock::now() + std::chrono::milliseconds(rule.stallMs);
        if (!pause(req.path, deadline, true, generations)) return;
        // Without a new start the time spent stalled would count as time to send, and the rest
        // would burst out above the rate.
        startTime = Clock::now();
      }
      // No larger than `fileBuffer`, and cut below so that a piece ends exactly at the stall
      // point.
      std::int64_t chunk = std::min<std::int64_t>(limit - sent, 256 * 1024);
      if (rule.stall && !stalled && rule.stallAfterBytes >= 0)
        chunk = std::min(chunk, rule.stallAfterBytes - sent);
      if (rule.bytesPerSecond > 0) {
        // Pieces of a fiftieth of a second keep the flow even: 100000 bytes per second go out 2000
        // at a time. The lower bound of 1 keeps rates under 50 from giving empty pieces and an
        // endless loop.
        chunk = std::min<std::int64_t>(chunk, std::max<std::int64_t>(1, rule.bytesPerSecond / 50));
        // Wait until the average rate allows `sent` bytes.
        auto due = startTime + std::chrono::microseconds(
                                   static_cast<std::int64_t>(sent * 1e6 / rule.bytesPerSecond));
        if (due > Clock::now() && !pause(req.path, due, false)) return;
      }
      if (memBody) {
        // Compared with `length`, not `limit`: a dropped answer has no true last byte, so its
        // request counts as in flight until serve() ends it.
        if (!sendAll(c, std::string_view(memBody->data).substr(first + sent, chunk),
                     sent + chunk == length && !rule.noContentLength))
          return;
        sent += chunk;
      } else {
        // pread and a socket write rather than sendfile: sendfile would raise SIGPIPE when the
        // client has gone, and the write path never does.
        if (fileBuffer.empty()) fileBuffer.resize(256 * 1024);
        ssize_t n = ::pread(fd, fileBuffer.data(), static_cast<std::size_t>(chunk), first + sent);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the file has become shorter since its size was read; the connection then
        // closes short of the announced length.
        if (n <= 0) return;
        if (!sendAll(c, std::string_view(fileBuffer.data(), static_cast<std::size_t>(n)),
                     sent + n == length && !rule.noContentLength))
          return;
        // pread may return less than was asked for, so progress follows `n` and the next turn
        // continues from there.
        sent += n;
      }
    }
    // A drop closes the connection here, short of the announced length.
  }
};

TestOrigin::TestOrigin(std::filesystem::path root) : TestOrigin(std::move(root), "127.0.0.1") {}

TestOrigin::TestOrigin(std::filesystem::path root, std::string address)
    : impl_(std::make_shared<Impl>()) {
  // No lock is needed yet, as no other thread exists before start(). When the constructor returns
  // the socket is listening, so url() can be used at once.
  impl_->root = std::move(root);
  impl_->address = std::move(address);
  try {
    impl_->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test origin: cannot listen on %s: %s\n", impl_->address.c_str(),
                 e.what());
    std::abort();
  }
}

TestOrigin::~TestOrigin() {
  stop();
}

// Leaves the record and the counters as they are, so requests can still be read after the origin
// has stopped.
void TestOrigin::stop() {
  impl_->stop();
}

std::uint16_t TestOrigin::port() const {
  return impl_->port;
}

// `path` is appended as it is and brings its own leading slash; an empty one gives the base
// address without a slash at the end.
std::string TestOrigin::url(std::string_view path) const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + std::string(path);
}

void TestOrigin::setRoot(std::filesystem::path root) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->root = std::move(root);
}

// Replaces a body already held for `path` and takes precedence over a file of the same path under
// the root. Answers under way keep the body they copied.
void TestOrigin::addBody(std::string path, std::string body, std::string contentType) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->bodies[std::move(path)] = Impl::Body{std::move(body), std::move(contentType)};
}

void TestOrigin::removeBody(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->bodies.erase(path);
}

// Replaces the whole rule stored under `key`; fields are not merged with the former ones.
void TestOrigin::setRule(std::string key, PathRule rule) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rules[std::move(key)] = std::move(rule);
}

// Does not wake a request that is stalling under the rule, since that request works with its own
// copy; a release does.
void TestOrigin::clearRule(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rules.erase(key);
}

void TestOrigin::clearRules() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rules.clear();
}

// `path` is a request path without its query and is not matched as a pattern. Releasing before a
// request arrives has no effect on that request.
void TestOrigin::release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->pathReleaseGeneration[path];
  }
  impl_->changed.notify_all();
}

void TestOrigin::releaseAll() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->releaseGeneration;
  }
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> TestOrigin::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestOrigin::requestsFor(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t TestOrigin::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded.size();
}

std::size_t TestOrigin::requestCount(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                [&](const auto& r) { return r.path == path; }));
}

// An empty function becomes a null pointer, which serve() skips. A request that has already copied
// the former observer may still call it after this returns, so what that observer captures must
// live on until then.
void TestOrigin::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  auto shared =
      observer
          ? std::make_shared<const std::function<void(const RecordedRequest&)>>(std::move(observer))
          : nullptr;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->observer = std::move(shared);
}

// Sequence numbers go on from where they were, and the in-flight and finished counters are
// untouched.
void TestOrigin::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recorded.clear();
}

int TestOrigin::inFlight() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->inFlight;
}

int TestOrigin::maxInFlight() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->maxInFlight;
}

// Can lag behind the client, which may hold the whole answer before its thread gets to count it; a
// test should wait for the number instead of reading it once.
std::size_t TestOrigin::finishedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->finished;
}

// The peak restarts from the requests still open, not from zero: with two in flight it reads 2 at
// once. Those two are added to `finished` when they end.
void TestOrigin::resetCounters() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->maxInFlight = impl_->inFlight;
  impl_->finished = 0;
}

// `condition` runs without the mutex, so it may call requestCount() and the other locking methods.
bool TestOrigin::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) const {
  // Between checks: until a request or answer ends, 10 ms at the longest.
  return holdsWithin(condition, timeout, [this](std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Has no predicate, as any wake-up just leads to another check. A change that falls between
    // the check and this wait costs 10 ms at most.
    impl_->changed.wait_for(lock, std::min(most, std::chrono::milliseconds(10)));
  });
}

// Satisfied by `n` or more requests, counted since the last clearRequests(). They have arrived by
// then, but need not have been answered.
bool TestOrigin::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return requestCount() >= n; }, timeout);
}

bool TestOrigin::waitForRequests(std::string_view path, std::size_t n,
                                 std::chrono::milliseconds timeout) const {
  return waitFor([&] { return requestCount(path) >= n; }, timeout);
}

}  // namespace testsupport
