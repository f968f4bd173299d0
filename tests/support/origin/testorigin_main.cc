// testorigin: runs one loopback test origin (test_origin.h) until SIGINT or SIGTERM, or until
// the process that started it ends, for scripts and benchmarks. `testorigin --help` lists the
// options; kHelp below is that text.
//
// Prints {"port":N} on one line once it listens. Bad arguments are named on standard error with
// exit status 2.
//
// Threads: the main thread parses, starts the origin and waits for a stop signal; the origin's
// connection threads write the request log (one line at a time, under the log's own lock).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/origin/test_origin.h"

namespace {

// The number ranges quoted here repeat the limits that main passes to number(), so a change to one
// needs the same change in the other.
constexpr char kHelp[] =
    "usage: testorigin ROOT [--log FILE] [RULE OPTIONS] [--path PATH RULE OPTIONS]...\n"
    "\n"
    "Serves the folder ROOT on 127.0.0.1 (a port the system chooses; GET and HEAD, single byte\n"
    "ranges, every answer closes its connection) and prints {\"port\":N} once it listens; runs\n"
    "until SIGINT or SIGTERM, or until the process that started it ends.\n"
    "\n"
    "  --log FILE                 write every request to FILE as one JSON line as it arrives:\n"
    "                             {\"sequence\",\"ms\" (since "
    "start),\"method\",\"target\",\"path\",\n"
    "                             \"headers\" ([name, value] in arrival order)}\n"
    "  --path PATH                the rule options after it apply to PATH only (a PATH ending\n"
    "                             in \"*\" is a prefix); those before the first --path apply to\n"
    "                             every path without a rule of its own\n"
    "\n"
    "Rule options:\n"
    "  --status N                 answer status N (100-599) instead of serving\n"
    "  --body TEXT                the body of that answer (default \"status N\")\n"
    "  --delay-first-byte MS      wait MS milliseconds before the first byte of every answer\n"
    "  --drop-after N             close the connection after N body bytes\n"
    "  --redirect TARGET          answer 302 with Location TARGET (a path or an absolute URL)\n"
    "  --redirect-status N        the status of that redirect (300-399) instead of 302\n"
    "  --require-header \"Name: value\"\n"
    "                             refuse with 403 without that exact header\n"
    "  --stall-ms MS              send nothing for MS milliseconds before the answer (0: until\n"
    "                             the origin stops)\n"
    "  --stall-after-bytes N      stall after the head and N body bytes instead (with\n"
    "                             --stall-ms, or until the origin stops)\n"
    "  --send-timeout-ms MS       give up on a reader that takes nothing for MS milliseconds\n"
    "  --no-range                 ignore Range and If-Range (always 200)\n"
    "  --no-content-length        omit Content-Length; the end of the body closes the\n"
    "                             connection\n"
    "  --rate BYTES_PER_SECOND    throttle the body\n"
    "  --etag TEXT                send this validator instead of the origin's own\n"
    "  --ignore-if-range          serve a range even when If-Range does not match\n"
    "  --range-status N           answer requests with a Range header with status N (100-599)\n"
    "  --range-shift N            answer a 206 that starts N bytes later than asked\n"
    "  --header \"Name: value\"     add a header to every answer (may be repeated)\n"
    "\n"
    "Numbers are whole and not negative.\n";

// What is wrong with the arguments, then a pointer to the help; exit status 2.
[[noreturn]] void bad(const std::string& problem) {
  std::fprintf(stderr, "testorigin: %s\n(testorigin --help lists the options)\n", problem.c_str());
  // Exits without unwinding main's locals. Every call comes while arguments are still being
  // checked, before the origin and its threads exist.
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

// A whole number within [low, high] of option `option`, or the end of the run.
std::int64_t number(const std::string& option, const std::string& text, std::int64_t low,
                    std::int64_t high) {
  // Eighteen digits always fit in 64 bits, so stoll cannot throw. A sign, a space, a decimal point
  // or an empty text fails here, which is why "-1" and "+5" are both refused.
  bool digits = !text.empty() && text.size() <= 18 &&
                text.find_first_not_of("0123456789") == std::string::npos;
  std::int64_t v = digits ? std::stoll(text) : -1;
  if (!digits || v < low || v > high)
    bad(option + " wants a whole number from " + std::to_string(low) + " to " +
        std::to_string(high) + ", not \"" + text + "\"");
  return v;
}

// The upper limit for options stored in an int, so the casts in main cannot lose bits.
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
// The largest number of 18 digits, matching the length that number() accepts.
constexpr std::int64_t kBig = 999'999'999'999'999'999;

// The request log: one JSON line per request, written as it arrives.
class RequestLog {
 public:
  // "w" empties an existing file. A failed open leaves file_ null, and write() does not check for
  // that, so the caller must ask ok() first.
  explicit RequestLog(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~RequestLog() {
    if (file_) std::fclose(file_);
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  bool ok() const { return file_ != nullptr; }

  // Called from several connection threads at once. The line is built before the lock is taken, so
  // lines can land in the file out of sequence order; "sequence" tells the order of arrival.
  void write(const testsupport::RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::array();
    // Each header becomes a two-element array rather than an object member, so repeated names and
    // their order survive.
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    // ordered_json keeps the keys in the order written here. Invalid UTF-8 in a request is
    // replaced in the dump instead of throwing on the connection thread. Line breaks inside
    // strings are escaped, so one request stays on one line.
    const std::string line =
        nlohmann::ordered_json{{"sequence", r.sequence}, {"ms", ms},       {"method", r.method},
                               {"target", r.target},     {"path", r.path}, {"headers", headers}}
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed for each request, so a script reading the file sees the line while the origin still
    // runs.
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  // A separate pass before parsing, so help is printed even when other arguments are wrong.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }

  // Parse everything before anything starts.
  std::string root;
  std::string logPath;
  std::vector<std::pair<std::string, testsupport::PathRule>> rules;
  // Options before the first --path gather under the default key.
  std::string key = "*";
  testsupport::PathRule rule;
  bool any = false;
  bool sawPath = false;
  // Closes the current group of rule options. For "ROOT --status 500 --path /a --no-range" it
  // stores status 500 under "*" and then noRange under "/a". The rule is reset in between, so /a
  // does not inherit the 500. An empty group is an error only after a --path.
  auto commit = [&] {
    if (any)
      rules.emplace_back(key, rule);
    else if (sawPath)
      bad("--path " + key + " has no rule options after it");
    rule = {};
    any = false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument as the option's value, even one that begins with "--", and moves i
    // onto it. The error messages below that print argv[i] therefore show the value, not the
    // option.
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) bad(opt + " needs a value");
      return argv[++i];
    };
    // Only a leading "--" marks an option; a word such as "-x" is taken as ROOT.
    if (opt.rfind("--", 0) != 0) {
      if (!root.empty()) bad("unexpected argument \"" + opt + "\" (ROOT is " + root + ")");
      if (sawPath) bad("ROOT \"" + opt + "\" must come before the first --path");
      root = opt;
      continue;
    }
    if (opt == "--log") {
      logPath = arg();
      continue;
    }
    if (opt == "--path") {
      commit();
      key = arg();
      if (key.empty()) bad("--path needs a non-empty PATH");
      sawPath = true;
      continue;
    }
    // Reached only by rule options, since ROOT, --log and --path have continued above. It tells
    // commit that the group is not empty.
    any = true;
    if (opt == "--status") {
      rule.status = static_cast<int>(number(opt, arg(), 100, 599));
    } else if (opt == "--body") {
      rule.body = arg();
    } else if (opt == "--delay-first-byte") {
      rule.delayFirstByteMs = static_cast<int>(number(opt, arg(), 0, kIntMax));
    } else if (opt == "--drop-after") {
      rule.dropAfterBytes = number(opt, arg(), 0, kBig);
    } else if (opt == "--redirect") {
      rule.redirectTo = arg();
      if (rule.redirectTo.empty()) bad("--redirect needs a non-empty TARGET");
    } else if (opt == "--redirect-status") {
      rule.redirectStatus = static_cast<int>(number(opt, arg(), 300, 399));
    } else if (opt == "--require-header") {
      if (!splitHeader(arg(), rule.requireHeaderName, rule.requireHeaderValue))
        bad("--require-header wants \"Name: value\", not \"" + std::string(argv[i]) + "\"");
    } else if (opt == "--stall-ms") {
      rule.stall = true;
      rule.stallMs = static_cast<int>(number(opt, arg(), 0, kIntMax));
    } else if (opt == "--stall-after-bytes") {
      // Either stall option turns the stall on. Given alone, this one leaves stallMs at 0, so the
      // answer stalls until the origin stops.
      rule.stall = true;
      rule.stallAfterBytes = number(opt, arg(), 0, kBig);
    } else if (opt == "--send-timeout-ms") {
      rule.sendTimeoutMs = static_cast<int>(number(opt, arg(), 0, kIntMax));
    } else if (opt == "--no-range") {
      rule.noRange = true;
    } else if (opt == "--no-content-length") {
      rule.noContentLength = true;
    } else if (opt == "--rate") {
      rule.bytesPerSecond = number(opt, arg(), 0, kBig);
    } else if (opt == "--etag") {
      rule.etag = arg();
    } else if (opt == "--ignore-if-range") {
      rule.ignoreIfRange = true;
    } else if (opt == "--range-status") {
      rule.rangeStatus = static_cast<int>(number(opt, arg(), 100, 599));
    } else if (opt == "--range-shift") {
      rule.rangeShift = number(opt, arg(), 0, kBig);
    } else if (opt == "--header") {
      std::string n, v;
      // A header that splits well but that add() refuses gets the same error.
      if (!splitHeader(arg(), n, v) || !rule.extraHeaders.add(n, v))
        bad("--header wants \"Name: value\", not \"" + std::string(argv[i]) + "\"");
    } else {
      bad("unknown option " + opt);
    }
  }
  // No --path follows the last group, so it is stored here. This also catches a final --path with
  // no options.
  commit();
  if (root.empty()) bad("ROOT is missing");
  // With an error code passed in, a failed check returns false and ends in bad() instead of an
  // exception.
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) bad("ROOT " + root + " does not exist");
  if (!std::filesystem::is_directory(root, ec)) bad("ROOT " + root + " is not a folder");
  std::unique_ptr<RequestLog> log;
  if (!logPath.empty()) {
    log = std::make_unique<RequestLog>(logPath);
    if (!log->ok()) bad("cannot write the log " + logPath + ": " + std::strerror(errno));
  }

  // Blocked before the origin exists because its threads inherit this mask. Otherwise a stop
  // signal could be delivered to one of them and end the process by its default action, instead of
  // waiting for sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that hangs up during an answer then causes a failed write, not the end of the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The end of the parent ends the origin too (a parent that is gone already: at once).
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may end between the first getppid and prctl, and then no signal would come. The
  // process has a new parent by then, so the two ids differ.
  if (getppid() != parent) return 0;

  testsupport::TestOrigin origin(root);
  // The origin is already listening, but its port is printed only after the rules and the log are
  // in place, so a script that waits for that line never meets an origin without them.
  for (auto& [path, r] : rules) origin.setRule(path, std::move(r));
  // The observer holds a plain pointer to the log. That works because log is declared before
  // origin and so is destroyed after it.
  if (log)
    origin.setRequestObserver(
        [log = log.get()](const testsupport::RecordedRequest& r) { log->write(r); });

  std::printf("{\"port\":%u}\n", static_cast<unsigned>(origin.port()));
  // stdout is fully buffered when it is a pipe, so without the flush a waiting script would not
  // see the port.
  std::fflush(stdout);
  int sig = 0;
  // Takes the blocked signal synchronously, including one that became pending during start-up. As
  // no handler runs, the shutdown below is ordinary code on the main thread.
  sigwait(&set, &sig);
  origin.stop();
  origin.setRequestObserver({});
  return 0;
}
