// loadgen: a fixed number of HTTP/1.1 GET requests, one per connection, against one URL.
//
//   loadgen URL [-n REQUESTS] [-c CONNECTIONS] [-t THREADS] [-r RATE] [-l 1]
//
// Each request opens a connection, sends "GET path" with "Connection: close", reads the answer
// to its Content-Length (or to the end of the stream) and closes. At most CONNECTIONS are open
// at once, spread over THREADS threads. Without a rate a new request starts as soon as one ends;
// with -r the requests are due at a fixed rate from the start, whether or not earlier ones have
// ended, and each latency counts from the moment its request was due (a server that falls
// behind pays for the wait it causes). Prints one JSON line:
//   {"requests":N,"errors":E,"seconds":S,"requestsPerSecond":R,"bytes":B,
//    "latencyMs":{"p50":..,"p90":..,"p99":..,"max":..}}
// With -l 1 it holds "latenciesMs" too, every latency, smallest first, for joining the figures of
// several runs.
// An error is a failed connection, a status other than 200, or a body shorter than announced.
// Only literal IPv4 hosts (the loopback servers of the benchmarks).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  sockaddr_in address{};
  std::string request;
  long requests = 1000;
  int connections = 16;
  int threads = 2;
  double rate = 0;  // requests per second; 0: as fast as answers come
  bool listLatencies = false;
};

struct Shared {
  Options options;
  Clock::time_point start;
  std::atomic<long> next{0};
};

struct Result {
  long done = 0;
  long errors = 0;
  std::uint64_t bytes = 0;
  std::vector<double> latencies;  // seconds
};

struct Conn {
  int fd = -1;
  Clock::time_point due;
  bool sent = false;
  std::string head;  // until the end of the head is seen
  bool inBody = false;
  int status = 0;
  long long length = -1;  // from Content-Length; -1: to the end of the stream
  long long got = 0;
};

bool parseUrl(const std::string& url, Options& o) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = hostPort.find(':');
  std::string host = hostPort.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(hostPort.c_str() + colon + 1);
  o.address.sin_family = AF_INET;
  o.address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &o.address.sin_addr) != 1) return false;
  o.request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
  return true;
}

// Reads the status and Content-Length of a complete head.
void readHead(Conn& c, std::size_t end) {
  c.status = 0;
  if (c.head.size() > 12 && c.head.compare(0, 5, "HTTP/") == 0) {
    c.status = std::atoi(c.head.c_str() + c.head.find(' ') + 1);
  }
  std::string lower(c.head, 0, end);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) c.length = std::atoll(lower.c_str() + at + 17);
}

class Worker {
 public:
  Worker(Shared& shared, int slots) : shared_(shared), slots_(slots) {}

  Result run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(256 << 10);
    bool claimed = false;
    long index = 0;
    for (;;) {
      // Start what is due while there is a free slot.
      while (open_ < slots_) {
        if (!claimed) {
          index = shared_.next.fetch_add(1);
          if (index >= shared_.options.requests) break;
          claimed = true;
        }
        Clock::time_point due = dueTime(index);
        if (due > Clock::now()) break;
        claimed = false;
        startOne(due);
      }
      if (open_ == 0 && !claimed) break;
      int timeout = -1;
      if (claimed && open_ < slots_) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(dueTime(index) - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, wait.count()));
      }
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) step(static_cast<Conn*>(events[i].data.ptr), buffer);
    }
    ::close(epoll_);
    return std::move(result_);
  }

 private:
  Clock::time_point dueTime(long index) const {
    if (shared_.options.rate <= 0) return Clock::time_point::min();
    return shared_.start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(index / shared_.options.rate));
  }

  void startOne(Clock::time_point due) {
    auto* c = new Conn;
    c->due = shared_.options.rate > 0 ? due : Clock::now();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = ::connect(c->fd, reinterpret_cast<const sockaddr*>(&shared_.options.address),
                      sizeof shared_.options.address);
    if (r != 0 && errno != EINPROGRESS) {
      end(c, false);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    ++open_;
  }

  void step(Conn* c, std::vector<char>& buffer) {
    if (!c->sent) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      const std::string& req = shared_.options.request;
      if (err != 0 ||
          ::send(c->fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        finish(c, false);
        return;
      }
      c->sent = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
    }
    for (;;) {
      ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        finish(c, false);
        return;
      }
      if (n == 0) {
        finish(c, c->inBody && (c->length < 0 || c->got >= c->length));
        return;
      }
      std::size_t offset = 0;
      if (!c->inBody) {
        std::size_t before = c->head.size();
        c->head.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t end = c->head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c->head.size() <= 65536) continue;
          finish(c, false);
          return;
        }
        readHead(*c, end);
        c->inBody = true;
        offset = end + 4 - before;
      }
      c->got += n - static_cast<long long>(offset);
      result_.bytes += static_cast<std::uint64_t>(n) - offset;
      if (c->length >= 0 && c->got >= c->length) {
        finish(c, true);
        return;
      }
    }
  }

  void finish(Conn* c, bool complete) {
    --open_;
    end(c, complete && c->status == 200);
  }

  void end(Conn* c, bool ok) {
    if (ok) {
      result_.latencies.push_back(std::chrono::duration<double>(Clock::now() - c->due).count());
    } else {
      ++result_.errors;
    }
    ++result_.done;
    if (c->fd >= 0) ::close(c->fd);
    delete c;
  }

  Shared& shared_;
  int slots_;
  int epoll_ = -1;
  int open_ = 0;
  Result result_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  Options& o = shared.options;
  if (argc < 2 || !parseUrl(argv[1], o)) {
    std::fprintf(stderr,
                 "usage: loadgen http://IPV4:PORT/PATH [-n N] [-c C] [-t T] [-r RATE] [-l 1]\n");
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-n") o.requests = std::atol(argv[i + 1]);
    if (flag == "-c") o.connections = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-t") o.threads = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-r") o.rate = std::atof(argv[i + 1]);
    if (flag == "-l") o.listLatencies = std::atoi(argv[i + 1]) != 0;
  }
  o.threads = std::min(o.threads, o.connections);
  shared.start = Clock::now();
  std::vector<Result> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    int slots = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    threads.emplace_back([&, t, slots] {
      Worker worker(shared, slots);
      results[static_cast<std::size_t>(t)] = worker.run();
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - shared.start).count();
  Result all;
  for (auto& r : results) {
    all.done += r.done;
    all.errors += r.errors;
    all.bytes += r.bytes;
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  auto ms = [&](double p) { return percentile(all.latencies, p) * 1000; };
  std::printf(
      "{\"requests\":%ld,\"errors\":%ld,\"seconds\":%.4f,\"requestsPerSecond\":%.1f,"
      "\"bytes\":%llu,\"latencyMs\":{\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"max\":%.3f}",
      all.done, all.errors, seconds, seconds > 0 ? all.done / seconds : 0,
      static_cast<unsigned long long>(all.bytes), ms(0.5), ms(0.9), ms(0.99), ms(1.0));
  if (o.listLatencies) {
    std::printf(",\"latenciesMs\":[");
    for (std::size_t i = 0; i < all.latencies.size(); ++i) {
      std::printf("%s%.3f", i ? "," : "", all.latencies[i] * 1000);
    }
    std::printf("]");
  }
  std::printf("}\n");
  return all.errors == 0 ? 0 : 1;
}
