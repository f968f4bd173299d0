// The response reader: follows the heads of one transfer as libcurl hands over their lines
// (interim answers, the redirects that libcurl follows, then the final answer) and builds the
// final response: its fields as received (folded lines joined), the URL after redirects, and the
// fields derived from them.
//
// Whether a head is the final one is asked of libcurl's own reading (its status code and, through
// its header API, the Location it follows), so that the reader and libcurl never disagree about
// which answer is the last. The fields themselves are read here, from the raw lines: libcurl's
// header API cuts a value at a bare CR, which would hide the CR from the checks of those who
// pass the value on, and hand out a shortened validator.
//
// Threads: one transfer's reader is used on its session's transfer thread only.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/net/url/url_request.h"

namespace platform {

class ResponseReader {
 public:
  enum class Line { partOfAHead, finalHeadEnded };

  // One line of a head of the transfer on `easy`. The end of the final head (not an interim
  // answer, not a redirect that libcurl follows) is reported once.
  Line read(CURL* easy, std::string_view line, int maximumRedirects);

  // The final response of the transfer on `easy`, whose request went to `requestUrl` (as far as it
  // has arrived: a transfer may end before its head does). The reader starts again empty.
  HttpResponse takeFinalResponse(CURL* easy, const std::string& requestUrl);

  // Forgets the heads seen (the request is made again).
  void restart() {
    building_ = HttpResponse{};
    redirectsSeen_ = 0;
  }

 private:
  HttpResponse building_;
  int redirectsSeen_ = 0;
};

}  // namespace platform
