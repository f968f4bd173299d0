// Test helpers for the loopback server: answers read apart (temporary folders come from
// tests/support/temp_folder.h).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/net/http/http_headers.h"
#include "platform/net/tcp/tcp_test_client.h"
#include "tests/support/temp_folder.h"

namespace vidplay::testing {

// Sends one raw request over a loopback connection and takes the returned bytes apart into an
// Answer that a test can compare field by field. A test builds the text with get, whose extra
// fields must each end in CRLF, and hands it to ask, which passes everything it reads to
// parseAnswer. The path for get can come from pathOf, which drops the scheme, host and port of an
// alias URL. Calls share no state, since ask makes a new client each time.
struct Answer {
  int status = 0;
  std::string statusLine;
  platform::HttpHeaders headers;  // a name sent twice: the last value
  std::string head;
  std::string body;
  bool closed = false;
  std::string header(const std::string& name) const {
    return std::string(headers.first(name).value_or(""));
  }
};

// Bytes that lack the empty line ending a head leave the Answer at its defaults, with status 0.
inline Answer parseAnswer(const std::string& raw) {
  Answer a;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  std::size_t lineEnd = raw.find("\r\n");
  a.statusLine = raw.substr(0, lineEnd);
  // The code begins at offset 9, just after "HTTP/1.1 "; in "HTTP/1.1 404 Not Found" atoi reads
  // 404 and stops at the space.
  if (a.statusLine.size() > 12) a.status = std::atoi(a.statusLine.c_str() + 9);
  std::size_t pos = lineEnd + 2;
  // The last field's line end is found at `end` itself, which moves pos to end + 2 and stops the
  // loop; a head without fields starts there and never enters it.
  while (pos < end) {
    std::size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      a.headers.set(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  return a;
}

// Sends `request` and reads the answer until the server closes.
inline Answer ask(std::uint16_t port, const std::string& request) {
  platform::testing::LoopbackClient client(port);
  client.send(request);
  bool closed = false;
  Answer a = parseAnswer(client.readAll(&closed));
  a.closed = closed;
  return a;
}

// The path part of an alias URL ("/SECRET/...").
inline std::string pathOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t slash = url.find('/', scheme + 3);
  return url.substr(slash);
}

inline std::string get(const std::string& path, const std::string& extra = "",
                       const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace vidplay::testing
