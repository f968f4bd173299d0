// The answer to a resumed download's range request comes from the origin: any Content-Range and
// validator must be judged without fault, and only the rest of the same body, from the offset
// asked for, may be joined to the partial bytes.
//
// The input is "STATUS\nCONTENT-RANGE\nETAG"; the partial bytes stop at 200000 under "\"e\"".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/http/content_range.h"
#include "platform/net/url/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] {
    auto end = in.find('\n');
    std::string_view out = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    return std::string(out);
  };
  platform::HttpResponse r;
  const std::string status = line();
  r.statusCode = status.empty() ? 0 : static_cast<unsigned char>(status[0]) % 8 == 0 ? 206 : 200;
  r.headers.add("Content-Range", line());
  r.headers.add("ETag", line());
  platform::ResumeData from;
  from.etag = "\"e\"";
  constexpr std::int64_t kOffset = 200000;
  for (bool restarted : {false, true}) {
    auto j = platform::judgeResumeAnswer(r, kOffset, from, restarted);
    if (j.answer != platform::ResumeAnswer::continues) continue;
    auto range = platform::http::parseContentRange(*r.headers.value("Content-Range"));
    if (r.statusCode != 206 || !range || range->first != kOffset ||
        r.headers.value("ETag") != from.etag)
      std::abort();
  }
  return 0;
}
