// testorigin: runs one loopback test origin until SIGINT or SIGTERM.
//
//   testorigin ROOT [RULE OPTIONS] [--path PATH RULE OPTIONS]...
//
// Prints {"port":N} on one line once it listens. Rule options before the first --path apply to
// every path (the default rule); those after "--path PATH" apply to PATH only (a PATH ending in
// "*" is a prefix). Rule options:
//   --status N                answer status N instead of serving
//   --delay-first-byte MS     wait MS milliseconds before the first byte of every answer
//   --drop-after N            close the connection after N body bytes
//   --redirect TARGET         answer 302 (or --redirect-status N) with Location TARGET
//   --redirect-status N
//   --require-header "Name: value"   refuse with 403 without that exact header
//   --stall-ms MS             send nothing for MS milliseconds before the answer
//   --no-range                ignore Range requests (always 200)
//   --no-content-length       omit Content-Length; the end of the body closes the connection
//   --rate BYTES_PER_SECOND   throttle the body
//   --header "Name: value"    add a header to every answer
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/origin/test_origin.h"

namespace {

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr,
               "testorigin: %s\nusage: testorigin ROOT [options] [--path PATH options]...\n", msg);
  std::exit(2);
}

bool splitHeader(const std::string& text, std::string& name, std::string& value) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  name = text.substr(0, colon);
  value = text.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return true;
}

long number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < 0) usage("expected a non-negative number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("missing ROOT");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  testsupport::TestOrigin origin(argv[1]);
  std::string key = "*";
  testsupport::PathRule rule;
  bool any = false;
  auto commit = [&] {
    if (any) origin.setRule(key, rule);
    rule = {};
    any = false;
  };
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + opt).c_str());
      return argv[++i];
    };
    if (opt == "--path") {
      commit();
      key = arg();
      continue;
    }
    any = true;
    if (opt == "--status") {
      rule.status = static_cast<int>(number(arg()));
    } else if (opt == "--delay-first-byte") {
      rule.delayFirstByteMs = static_cast<int>(number(arg()));
    } else if (opt == "--drop-after") {
      rule.dropAfterBytes = number(arg());
    } else if (opt == "--redirect") {
      rule.redirectTo = arg();
    } else if (opt == "--redirect-status") {
      rule.redirectStatus = static_cast<int>(number(arg()));
    } else if (opt == "--require-header") {
      if (!splitHeader(arg(), rule.requireHeaderName, rule.requireHeaderValue))
        usage("--require-header wants \"Name: value\"");
    } else if (opt == "--stall-ms") {
      rule.stall = true;
      rule.stallMs = static_cast<int>(number(arg()));
    } else if (opt == "--no-range") {
      rule.noRange = true;
    } else if (opt == "--no-content-length") {
      rule.noContentLength = true;
    } else if (opt == "--rate") {
      rule.bytesPerSecond = number(arg());
    } else if (opt == "--header") {
      std::string n, v;
      if (!splitHeader(arg(), n, v)) usage("--header wants \"Name: value\"");
      rule.extraHeaders.emplace_back(n, v);
    } else {
      usage(("unknown option " + opt).c_str());
    }
  }
  commit();

  std::printf("{\"port\":%u}\n", static_cast<unsigned>(origin.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  origin.stop();
  return 0;
}
