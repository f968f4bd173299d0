// hlsserve: runs one loopback HLS server by hand, for people and for benchmarks.
//
//   hlsserve dir ROOT FILE                        serve the directory ROOT; alias of FILE
//   hlsserve stream URL [-H "Name: value"]...     relay the HLS stream at URL
//   hlsserve file URL [-H "Name: value"]...       relay the single file at URL
//
// Prints {"port":N,"alias":URL} on one line once the server listens, then runs until SIGINT or
// SIGTERM, stops the server and exits with status 0. Errors go to standard error as one JSON line
// ({"error":...}) with exit status 1 (2 for bad usage).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "vidplay/server/local_hls_server.h"

namespace {

int usage() {
  std::cerr << "usage: hlsserve dir ROOT FILE | stream URL [-H \"Name: value\"]... | file URL "
               "[-H \"Name: value\"]...\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << nlohmann::json{{"error", message}}.dump() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<vidplay::LocalHLSServer> server;
  std::optional<std::string> alias;
  try {
    if (mode == "dir") {
      if (argc != 4) return usage();
      std::error_code ec;
      auto root = std::filesystem::absolute(argv[2], ec);
      auto file = std::filesystem::absolute(argv[3], ec);
      server = vidplay::LocalHLSServer::directory(root.string());
      alias = server->localAliasURL(file.string());
      if (!alias) return fail("FILE is not inside ROOT");
    } else if (mode == "stream" || mode == "file") {
      vidplay::HeaderMap headers;
      for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) != "-H" || i + 1 >= argc) return usage();
        std::string line = argv[++i];
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return usage();
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        headers[line.substr(0, colon)] = value;
      }
      if (mode == "stream") {
        server = vidplay::LocalHLSServer::remoteStream(argv[2], headers);
        alias = server->remoteStreamAliasURL();
      } else {
        server = vidplay::LocalHLSServer::remoteFile(argv[2], headers);
        alias = server->remoteFileAliasURL();
      }
    } else {
      return usage();
    }
  } catch (const vidplay::LocalHLSServerError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::cout << nlohmann::json{{"port", server->port()}, {"alias", *alias}}.dump() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  server->stop();
  server.reset();
  return 0;
}
