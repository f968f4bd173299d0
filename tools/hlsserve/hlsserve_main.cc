// hlsserve: runs one loopback HLS server by hand, for people and for benchmarks.
//
//   hlsserve dir ROOT FILE                        serve the directory ROOT; alias of FILE
//   hlsserve stream URL [-H "Name: value"]...     relay the HLS stream at URL
//   hlsserve file URL [-H "Name: value"]...       relay the single file at URL
//   hlsserve --help
//
// FILE is a path relative to ROOT, or an absolute path under ROOT. Prints {"port":N,"alias":URL}
// on one line once the server listens, then runs until SIGINT or SIGTERM, until its standard
// input (when that is a pipe or a socket) reaches its end, or until its parent process ends;
// then it stops the server and exits with status 0. Bad arguments are named on standard error
// with exit status 2; a server that cannot start is reported as one JSON line ({"error":...}) on
// standard error with exit status 1.
//
// Threads: the main thread parses, starts the server and waits for a stop signal or the end of
// standard input; the server runs on its own queue.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "vidplay/server/local_hls_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: hlsserve dir ROOT FILE\n"
    "       hlsserve stream URL [-H \"Name: value\"]...\n"
    "       hlsserve file URL [-H \"Name: value\"]...\n"
    "\n"
    "dir     serves the folder ROOT (a downloaded copy); FILE, relative to ROOT or an absolute\n"
    "        path under it, is the file whose address is printed\n"
    "stream  relays the remote HLS stream whose entry playlist is URL, with the headers given\n"
    "file    relays the single remote file at URL, with the headers given\n"
    "\n"
    "Prints {\"port\":N,\"alias\":URL} once the server listens, then serves until SIGINT or\n"
    "SIGTERM, until its standard input (a pipe or a socket) reaches its end, or until the\n"
    "process that started it ends.\n";

// An argument that cannot be used: what is wrong, then a pointer to the usage.
int badArgument(const std::string& problem) {
  std::cerr << "hlsserve: " << problem << "\n(hlsserve --help shows the usage)\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << nlohmann::json{{"error", message}}.dump() << std::endl;
  return 1;
}

bool isRemoteURL(const std::string& url) {
  return (url.rfind("http://", 0) == 0 && url.size() > 7) ||
         (url.rfind("https://", 0) == 0 && url.size() > 8);
}

// True when `path` lies under `root` (both absolute and lexically normal).
bool isInside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// True when standard input is a pipe or a socket, whose end ends the server. A terminal,
// /dev/null or a file there (as for a command that a shell starts in the background) does not.
bool watchesStandardInput() {
  struct stat st {};
  return fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Waits for a stop signal, or for the end of standard input when it is watched.
void waitForTheEnd(const sigset_t& stopSignals) {
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    int received = 0;
    sigwait(&stopSignals, &received);
    return;
  }
  bool watchInput = watchesStandardInput();
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, watchInput ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (watchInput && fds[1].revents) {
      char buffer[4096];
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  close(signals);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return badArgument("a mode is missing (dir, stream or file)");
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h" || mode == "help") {
    std::cout << kUsage;
    return 0;
  }
  // Block the stop signals before any thread starts, so that only the wait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The end of the parent ends the server too (a parent that is gone already: at once).
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  std::shared_ptr<vidplay::LocalHLSServer> server;
  std::optional<std::string> alias;
  try {
    if (mode == "dir") {
      if (argc < 4) return badArgument("dir needs ROOT and FILE");
      if (argc > 4) return badArgument(std::string("unexpected argument \"") + argv[4] + "\"");
      std::error_code ec;
      const fs::path root = fs::absolute(argv[2], ec).lexically_normal();
      if (!fs::exists(root, ec)) return badArgument("ROOT " + root.string() + " does not exist");
      if (!fs::is_directory(root, ec))
        return badArgument("ROOT " + root.string() + " is not a folder");
      fs::path file = argv[3];
      file = (file.is_absolute() ? file : root / file).lexically_normal();
      if (!isInside(file, root))
        return badArgument("FILE " + file.string() + " is outside ROOT " + root.string());
      if (!fs::exists(file, ec)) return badArgument("FILE " + file.string() + " does not exist");
      if (fs::is_directory(file, ec))
        return badArgument("FILE " + file.string() + " is a folder, not a file");
      server = vidplay::LocalHLSServer::directory(root.string());
      alias = server->localAliasURL(file.string());
      if (!alias) return badArgument("FILE " + file.string() + " is outside ROOT " + root.string());
    } else if (mode == "stream" || mode == "file") {
      if (argc < 3) return badArgument(mode + " needs a URL");
      const std::string url = argv[2];
      if (!isRemoteURL(url))
        return badArgument("URL \"" + url + "\" is not an http:// or https:// address");
      platform::HttpHeaders headers;
      for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option != "-H") return badArgument("unknown option \"" + option + "\"");
        if (i + 1 >= argc) return badArgument("-H needs a header, \"Name: value\"");
        const std::string line = argv[++i];
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
          return badArgument("header \"" + line + "\" is not \"Name: value\"");
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (!headers.set(line.substr(0, colon), value))
          return badArgument("header \"" + line +
                             "\" cannot be sent (its name is no token, or "
                             "its value holds a line break)");
      }
      if (mode == "stream") {
        server = vidplay::LocalHLSServer::remoteStream(url, headers);
        alias = server->remoteStreamAliasURL();
      } else {
        server = vidplay::LocalHLSServer::remoteFile(url, headers);
        alias = server->remoteFileAliasURL();
      }
    } else {
      return badArgument("unknown mode \"" + mode + "\" (dir, stream or file)");
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::cout << nlohmann::json{{"port", server->port()}, {"alias", *alias}}.dump() << std::endl;
  waitForTheEnd(stopSignals);
  server->stop();
  server.reset();
  return 0;
}
