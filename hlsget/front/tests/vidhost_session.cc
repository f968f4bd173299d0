/*
 * Runs a host program as a child process and drives it from tests with JSON lines over a pair of
 * pipes. Commands go out through send(), while a reader thread turns the child's output into an
 * append-only list that the test thread searches. The mutex guards that list, the end flag, the
 * tag counter and the pump time, and the condition variable wakes waiters when output arrives or
 * ends. Replies and events are both found by scanning the list, so nothing is consumed. Shutdown
 * closes the child's input, reaps it, then joins the reader.
 */
#include "hlsget/front/tests/vidhost_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace hlsget::testing {

namespace {
// With VN_BUILD_DIR unset this gives "./bin/vidhost", relative to the working directory.
std::string vidhostPath() {
  const char* build = std::getenv("VN_BUILD_DIR");
  return std::string(build ? build : ".") + "/bin/vidhost";
}
}  // namespace

VidhostSession::VidhostSession() {
  // Without this, writing to a host that has died would kill the whole test process; now write()
  // fails and send() stops.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other sessions' children, where a stray copy would hold
  // a pipe open and suppress end of file. The dup2() copies on 0 and 1 do survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string program = vidhostPath();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(program.c_str(), program.c_str(), "run", "-", static_cast<char*>(nullptr));
    // _exit() skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1], the reader would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  int fd = out[0];
  reader_ = std::thread([this, fd] { readOutput(fd); });
}

VidhostSession::~VidhostSession() {
  if (!exited_) finish(5s);
  if (reader_.joinable()) reader_.join();
}

void VidhostSession::readOutput(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read may hold several lines or part of one, so the unfinished tail stays in pending until
    // its newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Passing false makes bad input yield a discarded value; an exception escaping this thread
      // would terminate the process.
      json line = json::parse(text, nullptr, false);
      if (line.is_discarded()) line = json{{"unparsed", text}};
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> guard(mutex_);
  // Set after the last line is stored, so a waiter that sees it under the lock has the full
  // output.
  ended_ = true;
  changed_.notify_all();
}

void VidhostSession::send(const json& line) {
  std::string text = line.dump() + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  // write() may accept only part of the line. With the input already closed, the line is dropped
  // silently, and a caller notices only through a missing reply.
  while (left > 0 && stdinFd_ >= 0) {
    ssize_t n = write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

json VidhostSession::call(const std::string& method, json args, const std::string& channel,
                          const std::string& engine) {
  std::string tag;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The unique tag ties a reply to its request, whatever other lines arrive in between.
    tag = "t" + std::to_string(nextTag_++);
  }
  json line = {{"op", "call"}, {"channel", channel}, {"method", method}, {"tag", tag}};
  if (!args.is_null()) line["args"] = args;
  if (engine != "main") line["engine"] = engine;
  send(line);
  // Replies are looked for among all lines, so waits for events and for replies do not disturb
  // each other.
  std::optional<json> found =
      waitFor([&](const json& l) { return l.contains("reply") && l["reply"] == tag; }, 15s);
  if (!found) {
    ADD_FAILURE() << "no reply to " << line.dump();
    return json{{"noReply", true}};
  }
  return *found;
}

json VidhostSession::callResult(const std::string& method, json args) {
  json reply = call(method, std::move(args));
  // A non-fatal check: the test goes on with a null value, also when call() timed out.
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  return reply.contains("result") ? reply["result"] : json();
}

void VidhostSession::startDispatcher(std::int64_t handle) {
  send({{"op", "callback"},
        {"handle", handle},
        {"name", "downloadDispatcher"},
        {"library", "package:app/dispatcher.dart"}});
  json reply = call("init", json::array({handle}));
  // ASSERT leaves only this function, so callers carry on unless they check for a fatal failure.
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  reply = call("didInitDispatcherChannel", nullptr, kDispatcherChannel, kBackgroundEngine);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
}

std::optional<json> VidhostSession::waitFor(const std::function<bool(const json&)>& match,
                                            std::chrono::milliseconds timeout, std::size_t from) {
  // The host reads its script on the main thread, so between lines its main loop runs only while
  // a line keeps it busy: short sleeps let deliveries through while the test waits.
  // Pumps are spaced wider than they last, so that they never pile up in the host's script ahead
  // of the lines (and replies) that follow them.
  const json pump = {{"op", "sleep"}, {"ms", 20}};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool sendPump = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // match runs with the mutex held, so it must not call lineCount(), lines() or other locking
      // members. Advancing from tests each line once per wait, and scanning before the deadline
      // check finds stored lines even with a zero timeout.
      for (; from < lines_.size(); ++from) {
        if (match(lines_[from])) return lines_[from];
      }
      const auto now = std::chrono::steady_clock::now();
      if (ended_ || now >= deadline) return std::nullopt;
      // lastPump_ is shared by successive waits, so a run of short waits keeps the spacing too: at
      // most one 20 ms sleep per 25 ms.
      if (now - lastPump_ >= 25ms) {
        lastPump_ = now;
        sendPump = true;
      }
    }
    // Sent after the lock is released, because a blocked write must not stop the reader from
    // storing output.
    if (sendPump) send(pump);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20ms, [&] { return lines_.size() > from || ended_; });
  }
}

std::size_t VidhostSession::lineCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_.size();
}

// The size check is what lets callers index args[0] and args[1]. Unparsed lines fail the first
// test.
bool VidhostSession::isEvent(const json& line) {
  return line.contains("invoke") && line["invoke"] == kDispatcherChannel &&
         line.value("engine", "") == kBackgroundEngine &&
         line.value("method", "") == "downloadEvent" && line.contains("args") &&
         line["args"].is_array() && line["args"].size() == 5;
}

std::optional<json> VidhostSession::waitForEvent(const std::string& taskId,
                                                 const std::function<bool(const json&)>& match,
                                                 std::chrono::milliseconds timeout,
                                                 std::size_t from) {
  auto line = waitFor(
      [&](const json& l) { return isEvent(l) && l["args"][0] == taskId && match(l["args"]); },
      timeout, from);
  if (!line) return std::nullopt;
  return (*line)["args"];
}

std::optional<json> VidhostSession::waitForStatus(const std::string& taskId, int status,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t from) {
  return waitForEvent(
      taskId, [&](const json& e) { return e[1] == status; }, timeout, from);
}

std::vector<json> VidhostSession::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

std::vector<json> VidhostSession::events(const std::string& taskId) const {
  std::vector<json> out;
  // lines() returns a copy, so the loop runs without the lock on a snapshot.
  for (const json& l : lines()) {
    if (isEvent(l) && l["args"][0] == taskId) out.push_back(l["args"]);
  }
  return out;
}

std::vector<json> VidhostSession::allEvents() const {
  std::vector<json> out;
  for (const json& l : lines()) {
    if (isEvent(l)) out.push_back(l["args"]);
  }
  return out;
}

void VidhostSession::kill() {
  // After reaping, the pid may belong to another process, so it must not be signalled again.
  if (exited_) return;
  ::kill(pid_, SIGKILL);
  finish(5s);
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like: a failed exec exits with
// 127 and gives 32512 (127 * 256). Repeated calls return the stored value.
int VidhostSession::finish(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (stdinFd_ >= 0) {
    // End of file on its input tells the host that the script is over.
    close(stdinFd_);
    stdinFd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Serves as a pause of up to 10 ms between polls; new output may cut it short.
    changed_.wait_for(lock, 10ms);
  }
  exited_ = true;
  status_ = status;
  // Joined after the exit, so the output read up to end of file is in the list on return.
  if (reader_.joinable()) reader_.join();
  return status;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as existing; lookup errors give
  // false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The same seed and length reproduce the same bytes, so tests can regenerate expected content.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace hlsget::testing
