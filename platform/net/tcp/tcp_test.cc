#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/dispatch/semaphore.h"
#include "platform/net/tcp/tcp_listener.h"
#include "platform/net/tcp/tcp_test_client.h"

using platform::TcpConnection;
using platform::TcpListener;
using platform::testing::LoopbackClient;
using namespace std::chrono_literals;

namespace {

// A started listener whose accepted connections are handed to `onConnection`.
struct Fixture {
  std::shared_ptr<platform::DispatchQueue> queue = platform::makeSharedQueue("tcp-test");
  std::shared_ptr<TcpListener> listener = TcpListener::loopback();
  std::uint16_t port = 0;

  explicit Fixture(std::function<void(std::shared_ptr<TcpConnection>)> onConnection) {
    std::promise<std::uint16_t> ready;
    listener->setStateHandler([&ready, this](TcpListener::State s, std::error_code) {
      if (s == TcpListener::State::ready) ready.set_value(*listener->port());
    });
    listener->setNewConnectionHandler([onConnection](std::shared_ptr<TcpConnection> c) {
      c->start(nullptr);
      onConnection(c);
    });
    listener->start(queue);
    auto f = ready.get_future();
    EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
    port = f.get();
    listener->setStateHandler(nullptr);
  }
  ~Fixture() { listener->cancel(); }
};

// Waits until `value()` is non-zero and has not changed for a while (the socket stopped taking
// bytes), within a deadline.
template <class F>
bool eventuallyStable(F value) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t last = value(), same = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    std::size_t now = value();
    same = now == last && now != 0 ? same + 1 : 0;
    last = now;
    if (same > 20000) return true;
  }
  return false;
}

TEST(TcpListener, ReadyOnLoopbackWithSystemPortAndRefusesOtherAddresses) {
  Fixture f([](std::shared_ptr<TcpConnection> c) { c->cancel(); });
  EXPECT_NE(f.port, 0);
  LoopbackClient ok(f.port);
  EXPECT_TRUE(ok.connected());
  // Every address of this host but loopback: the listener is bound to 127.0.0.1 alone.
  LoopbackClient other(f.port, "127.0.0.2");
  EXPECT_FALSE(other.connected());
}

// listen() has the port when it returns, and the accept loop runs on the queue afterwards.
TEST(TcpListener, ListenReturnsReadyWithThePortOnTheCallersThread) {
  auto queue = platform::makeSharedQueue("tcp-listen");
  auto listener = TcpListener::loopback();
  std::promise<bool> accepted;
  listener->setNewConnectionHandler([&](std::shared_ptr<TcpConnection> c) {
    accepted.set_value(queue->isCurrent());
    c->cancel();
  });
  const auto outcome = listener->listen(queue, std::chrono::steady_clock::now());
  EXPECT_EQ(outcome.state, TcpListener::State::ready);
  ASSERT_TRUE(listener->port());
  LoopbackClient client(*listener->port());
  EXPECT_TRUE(client.connected());
  auto f = accepted.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  listener->cancel();
  EXPECT_FALSE(LoopbackClient(*listener->port()).connected());
  // A second start of the same listener is refused; a listener cancelled first never listens.
  EXPECT_EQ(listener->listen(queue, std::chrono::steady_clock::now()).state,
            TcpListener::State::failed);
  auto early = TcpListener::loopback();
  early->cancel();
  EXPECT_EQ(early->listen(queue, std::chrono::steady_clock::now()).state,
            TcpListener::State::cancelled);
  EXPECT_FALSE(early->port());
}

// Programs the process starts inherit neither the listening socket nor the accepted ones.
TEST(TcpListener, SocketsAreNotInheritedByProgramsTheProcessStarts) {
  std::promise<void> accepted;
  std::shared_ptr<TcpConnection> held;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    held = c;
    accepted.set_value();
  });
  LoopbackClient client(f.port);
  ASSERT_EQ(accepted.get_future().wait_for(5s), std::future_status::ready);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd == client.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != f.port) {
      continue;
    }
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(sockets, 2);  // the listener and the accepted connection
}

// Reads with (1, 100) until the end of the stream, appending what each read gave to `reads`.
void readToEnd(std::shared_ptr<TcpConnection> c, std::shared_ptr<std::vector<std::string>> reads,
               std::promise<std::vector<std::string>>* done) {
  c->receive(1, 100, [c, reads, done](std::optional<std::string> d, bool end, std::error_code e) {
    if (d) reads->push_back(*d);
    if (end || e) {
      reads->push_back(e ? "|err" : "|end");
      done->set_value(*reads);
      c->cancel();
      return;
    }
    readToEnd(c, reads, done);
  });
}

TEST(TcpConnection, ReceiveHonoursMinimumAndMaximumAndReportsEnd) {
  std::promise<std::vector<std::string>> got;
  Fixture f([&got](std::shared_ptr<TcpConnection> c) {
    auto reads = std::make_shared<std::vector<std::string>>();
    // min 6, max 8: waits for 6 bytes though they arrive in pieces, never returns more than 8.
    c->receive(6, 8, [c, reads, &got](std::optional<std::string> d, bool, std::error_code) {
      reads->push_back(d ? *d : "");
      readToEnd(c, reads, &got);
    });
  });
  LoopbackClient client(f.port);
  client.send("abc");
  std::this_thread::sleep_for(20ms);  // lets the first piece arrive alone
  client.send("defghij");
  client.shutdownWrite();
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto reads = fut.get();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_GE(reads[0].size(), 6u);
  EXPECT_LE(reads[0].size(), 8u);
  EXPECT_EQ(reads.back(), "|end");
  std::string all;
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) all += reads[i];
  EXPECT_EQ(all, "abcdefghij");
}

TEST(TcpConnection, SendsInOrderFileSpansAndFinalMessageEndsStream) {
  char path[] = "/tmp/tcp_test_XXXXXX";
  int fd = ::mkstemp(path);
  std::string content;
  for (int i = 0; i < 3 << 20; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  std::promise<std::vector<int>> results;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    auto errs = std::make_shared<std::vector<int>>();
    c->send("head:", false, [errs](std::error_code e) { errs->push_back(e.value()); });
    c->sendFile("file:", platform::UniqueFd(::dup(fd)), 10, content.size() - 20, false,
                [errs](std::error_code e) { errs->push_back(e.value()); });
    c->send(":tail", true, [errs](std::error_code e) { errs->push_back(e.value()); });
    c->send("too late", false, [errs, &results, c](std::error_code e) {
      errs->push_back(e ? 1 : 0);
      results.set_value(*errs);
      c->cancel();
    });
  });
  LoopbackClient client(f.port);
  bool closed = false;
  std::string all = client.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(all, "head:file:" + content.substr(10, content.size() - 20) + ":tail");
  auto fut = results.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{0, 0, 0, 1}));
  ::close(fd);
  ::unlink(path);
}

// The end of the stream after a final span reaches the peer though the completion keeps the
// connection open, and a send issued from that completion fails.
TEST(TcpConnection, FinalFileSpanEndsTheStreamWhenTheConnectionStaysOpen) {
  char path[] = "/tmp/tcp_test_XXXXXX";
  int fd = ::mkstemp(path);
  const std::string content(100000, 'f');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  std::promise<int> later;
  std::shared_ptr<TcpConnection> held;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    held = c;
    c->sendFile("head:", platform::UniqueFd(::dup(fd)), 0, content.size(), true,
                [&later, c](std::error_code) {
                  c->send("late", false,
                          [&later](std::error_code e) { later.set_value(e.value()); });
                });
  });
  LoopbackClient client(f.port);
  bool closed = false;
  EXPECT_EQ(client.readAll(&closed), "head:" + content);
  EXPECT_TRUE(closed);
  auto fut = later.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_NE(fut.get(), 0);
  held->cancel();
  ::close(fd);
  ::unlink(path);
}

TEST(TcpConnection, FileSpanWaitsForAReaderThatStopsAndArrivesWholeWhenItReadsAgain) {
  // Far more than the socket may hold unsent: it takes part of the span in one go, keeps the rest
  // back while nobody reads, and goes on from the right offset once the reader does.
  char path[] = "/tmp/tcp_test_XXXXXX";
  int fd = ::mkstemp(path);
  std::string content(48 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); i += 4096) {
    std::snprintf(content.data() + i, 32, "%zu|", i);
  }
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  std::promise<std::shared_ptr<TcpConnection>> accepted;
  std::promise<int> sent;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    c->sendFile("head:", platform::UniqueFd(::dup(fd)), 7, content.size() - 7, true,
                [&sent, c](std::error_code e) {
                  sent.set_value(e.value());
                  c->cancel();
                });
    accepted.set_value(c);
  });
  LoopbackClient client(f.port);
  auto connection = accepted.get_future().get();
  std::size_t held = 0;
  ASSERT_TRUE(eventuallyStable([&] { return held = connection->pendingSendBytes(); }));
  EXPECT_GT(held, 32u << 20);
  bool closed = false;
  std::string all = client.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(all == "head:" + content.substr(7)) << all.size();
  auto fut = sent.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0);
  EXPECT_EQ(connection->pendingSendBytes(), 0u);
  ::close(fd);
  ::unlink(path);
}

// A reader that has gone leaves a file span with an error, never with SIGPIPE, whose default
// action would end the whole process (sendfile() takes no flag against it).
TEST(TcpConnection, FileSpanToAReaderThatHasGoneEndsWithAnError) {
  char path[] = "/tmp/tcp_test_XXXXXX";
  int fd = ::mkstemp(path);
  const std::string content(8 << 20, 'g');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  std::promise<std::shared_ptr<TcpConnection>> accepted;
  Fixture f([&](std::shared_ptr<TcpConnection> c) { accepted.set_value(c); });
  auto client = std::make_unique<LoopbackClient>(f.port);
  auto connection = accepted.get_future().get();
  client.reset();  // gone before anything was sent
  // The first spans may still be taken by the socket; one of them meets the peer's reset.
  int failed = 0;
  for (int round = 0; round < 8 && failed == 0; ++round) {
    std::promise<int> sent;
    connection->sendFile("head:", platform::UniqueFd(::dup(fd)), 0, content.size(), false,
                         [&sent](std::error_code e) { sent.set_value(e.value()); });
    auto fut = sent.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    failed = fut.get();
  }
  EXPECT_NE(failed, 0);
  connection->cancel();
  ::close(fd);
  ::unlink(path);
}

// A span larger than one piece goes out in pieces with other work between them; a cancel that
// comes meanwhile, while the reader keeps reading, ends it once, with the cancel's error (unless
// the whole span made it out first).
TEST(TcpConnection, CancelWhileALargeSpanGoesOutEndsItOnce) {
  char path[] = "/tmp/tcp_test_XXXXXX";
  int fd = ::mkstemp(path);
  constexpr std::size_t kSpan = 128 << 20;
  ASSERT_EQ(::ftruncate(fd, kSpan), 0);
  std::promise<std::shared_ptr<TcpConnection>> accepted;
  std::atomic<int> completions{0};
  std::promise<int> ended;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    c->sendFile("head:", platform::UniqueFd(::dup(fd)), 0, kSpan, true, [&](std::error_code e) {
      if (++completions == 1) ended.set_value(e.value());
    });
    accepted.set_value(c);
  });
  LoopbackClient client(f.port);
  auto connection = accepted.get_future().get();
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got < (8u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(got.load(), 8u << 20);
  connection->cancel();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const int error = fut.get();
  reader.join();
  if (error == 0) {
    EXPECT_EQ(got.load(), kSpan + 5);
  } else {
    EXPECT_EQ(error, static_cast<int>(std::errc::operation_canceled));
    EXPECT_LT(got.load(), kSpan + 5);
  }
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(connection->pendingSendBytes(), 0u);
  ::close(fd);
  ::unlink(path);
}

TEST(TcpConnection, QueuedSendsGoOutTogetherInOrderAndCompleteInOrder) {
  // Sends issued back to back are written in gathered pieces; the socket takes them part by
  // part (some 3 MiB against a far smaller send buffer), empty ones included.
  std::string expected;
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) {
    std::string piece(i % 7 == 0 ? 0 : (i * 4099) % 20000, static_cast<char>('a' + i % 26));
    expected += piece;
    pieces.push_back(std::move(piece));
  }
  std::promise<std::vector<int>> order;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    auto done = std::make_shared<std::vector<int>>();
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
      c->send(pieces[i], false, [done, i](std::error_code e) { done->push_back(e ? -i : i); });
    }
    c->send("", true, [done](std::error_code e) { done->push_back(e ? -1 : 1000); });
    c->send("late", false, [done, &order, c](std::error_code e) {
      done->push_back(e ? -2 : 2000);
      order.set_value(*done);
      c->cancel();
    });
  });
  LoopbackClient client(f.port);
  bool closed = false;
  EXPECT_TRUE(client.readAll(&closed) == expected);
  EXPECT_TRUE(closed);
  auto fut = order.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  std::vector<int> want;
  for (int i = 0; i < 300; ++i) want.push_back(i);
  want.push_back(1000);
  want.push_back(-2);
  EXPECT_EQ(fut.get(), want);
}

TEST(TcpConnection, SendIssuedFromASendCompletionGoesOutOnce) {
  Fixture f([](std::shared_ptr<TcpConnection> c) {
    c->send("one,", false, [c](std::error_code) {
      c->send("two,", false, [c](std::error_code) { c->send("three", true, nullptr); });
    });
  });
  LoopbackClient client(f.port);
  EXPECT_EQ(client.readAll(), "one,two,three");
}

TEST(TcpConnection, SendsOffTheQueueWriteAtOnceOnlyWhileNothingIsQueued) {
  // From another thread than the queue's, as a relay writes: a send that the socket cannot take
  // whole queues the rest, a later one goes behind it, one that the socket takes whole completes
  // before it returns, and one after the end fails at once.
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) std::snprintf(big.data() + i, 32, "%zu|", i);
  std::promise<std::shared_ptr<TcpConnection>> accepted;
  Fixture f([&](std::shared_ptr<TcpConnection> c) { accepted.set_value(c); });
  LoopbackClient client(f.port);
  auto c = accepted.get_future().get();
  std::promise<int> bigSent, smallSent, finalSent;
  std::atomic<bool> bigDoneAtOnce{false};
  c->send(std::string_view(big), false, [&](std::error_code e) {
    bigDoneAtOnce = true;
    bigSent.set_value(e.value());
  });
  // Nobody reads yet: the socket holds a few MiB at most, the rest waits in the queue.
  EXPECT_FALSE(bigDoneAtOnce.load());
  EXPECT_GT(c->pendingSendBytes(), 0u);
  c->send(std::string_view("x"), false, [&](std::error_code e) { smallSent.set_value(e.value()); });
  std::string got;
  while (got.size() < big.size() + 1) {
    std::string more = client.readSome(1 << 20);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_TRUE(got == big + "x") << got.size();
  ASSERT_EQ(bigSent.get_future().get(), 0);
  ASSERT_EQ(smallSent.get_future().get(), 0);
  bool tailDone = false;
  c->send(std::string_view("tail"), false, [&](std::error_code e) { tailDone = !e; });
  EXPECT_TRUE(tailDone) << "a send the socket took whole completes before it returns";
  c->send("", true, [&](std::error_code e) { finalSent.set_value(e.value()); });
  ASSERT_EQ(finalSent.get_future().get(), 0);
  std::optional<std::error_code> late;
  c->send(std::string_view("late"), false, [&](std::error_code e) { late = e; });
  ASSERT_TRUE(late.has_value()) << "a send after the end fails at once off the queue";
  EXPECT_TRUE(*late);
  bool closed = false;
  EXPECT_EQ(client.readAll(&closed), "tail");
  EXPECT_TRUE(closed);
  c->cancel();
}

TEST(TcpConnection, CancelEndsPendingReceiveAndReportsCancelled) {
  std::promise<std::string> outcome;
  Fixture f([&](std::shared_ptr<TcpConnection> c) {
    auto states = std::make_shared<std::string>();
    c->setStateHandler([states](TcpConnection::State s, std::error_code) {
      if (s == TcpConnection::State::cancelled) *states += "cancelled";
    });
    c->receive(1, 10, [&outcome, states](std::optional<std::string> d, bool, std::error_code e) {
      outcome.set_value(std::string(d ? "data" : "nodata") + "/" +
                        (e == std::errc::operation_canceled ? "canceled" : e.message()) + "/" +
                        *states);
    });
    c->cancel();
  });
  LoopbackClient client(f.port);
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The receive ends before or after the state report; both orders are correct.
  std::string s = fut.get();
  EXPECT_EQ(s.rfind("nodata/canceled/", 0), 0u) << s;
  bool closed = false;
  client.readAll(&closed);
  EXPECT_TRUE(closed);
}

// Echoes what arrives until the peer is gone.
void echo(std::shared_ptr<TcpConnection> c) {
  c->receive(1, 100, [c](std::optional<std::string> d, bool end, std::error_code e) {
    if (end || e) return c->cancel();
    c->send(d.value_or(""), false, [c](std::error_code) { echo(c); });
  });
}

// The connections of a listener share one coarse timer: a deadline that passes closes its
// connection; one cleared or moved later before it passes does not, though it is due earlier.
TEST(TcpConnection, DeadlineClosesOnlyWhereItPasses) {
  std::atomic<int> accepted{0};
  Fixture f([&accepted](std::shared_ptr<TcpConnection> c) {
    switch (accepted++) {
      case 0:  // cleared
        c->setDeadline(100ms);
        c->setDeadline(0ms);
        break;
      case 1:  // moved past the end of the test
        c->setDeadline(100ms);
        c->setDeadline(60s);
        break;
      default:  // due last, and closed
        c->setDeadline(150ms);
        break;
    }
    echo(c);
  });
  LoopbackClient cleared(f.port), moved(f.port);
  for (LoopbackClient* c : {&cleared, &moved}) {  // both accepted before the last one
    ASSERT_TRUE(c->send("x"));
    EXPECT_EQ(c->readSome(1), "x");
  }
  LoopbackClient due(f.port);
  bool closed = false;
  due.readAll(&closed);
  EXPECT_TRUE(closed);
  for (LoopbackClient* c : {&cleared, &moved}) {
    ASSERT_TRUE(c->send("still"));
    EXPECT_EQ(c->readSome(5), "still");
  }
}

// The threads of this process whose name is `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(SharedQueue, ReleasedOnItsOwnThreadIsDestroyedAndItsThreadJoined) {
  for (int round = 0; round < 3; ++round) {
    auto queue = platform::makeSharedQueue("released-own");
    queue->sync([] {});  // the thread has named itself
    ASSERT_EQ(threadsNamed("released-own"), 1);
    platform::Semaphore released(0);
    auto* raw = queue.get();
    // The last reference goes inside work that runs on the queue itself.
    raw->async([&released, last = std::move(queue)]() mutable {
      last.reset();
      released.signal();
    });
    ASSERT_TRUE(released.waitUntil(std::chrono::steady_clock::now() + 5s));
    platform::waitForReleasedQueues();
    // Joined: the thread has ended; the system may list it a moment longer while it lets go.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (threadsNamed("released-own") != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(threadsNamed("released-own"), 0) << "round " << round;
  }
}

TEST(ScriptedTcpListener, ReportsItsScriptOnTheQueue) {
  auto queue = platform::makeSharedQueue("scripted");
  platform::ScriptedTcpListener listener(
      {{TcpListener::State::waiting},
       {TcpListener::State::failed, std::make_error_code(std::errc::address_in_use)}});
  std::promise<std::string> seen;
  auto log = std::make_shared<std::string>();
  listener.setStateHandler([&, log](TcpListener::State s, std::error_code e) {
    *log += std::to_string(static_cast<int>(s));
    EXPECT_TRUE(queue->isCurrent());
    if (s == TcpListener::State::failed) {
      EXPECT_EQ(e, std::errc::address_in_use);
      seen.set_value(*log);
    }
  });
  listener.start(queue);
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "13");
}

TEST(ScriptedTcpListener, ListenGivesTheFirstStateThatDecidesOrWaitsTillTheDeadline) {
  using State = TcpListener::State;
  auto queue = platform::makeSharedQueue("scripted-listen");
  const auto now = std::chrono::steady_clock::now();
  platform::ScriptedTcpListener failing(
      {{State::waiting}, {State::failed, std::make_error_code(std::errc::address_in_use)}});
  const auto failed = failing.listen(queue, now + 10s);
  EXPECT_EQ(failed.state, State::failed);
  EXPECT_EQ(failed.error, std::errc::address_in_use);
  EXPECT_EQ(platform::ScriptedTcpListener({{State::ready}}, 7).listen(queue, now + 10s).state,
            State::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - now, 1s);
  // Nothing decides: the caller gets `waiting` at the deadline, not before.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ScriptedTcpListener({{State::waiting}}).listen(queue, started + 200ms).state,
            State::waiting);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
