/*
 * Feeds header lines into building_ and, at the end of a head, asks libcurl's status and Location
 * whether another head will follow. takeFinalResponse then moves the result out and adds what the
 * transfer knows of the URL and the address reached.
 */
#include "platform/net/url/response_reader.h"

#include "platform/net/url/response_head.h"

namespace platform {

ResponseReader::Line ResponseReader::read(CURL* easy, std::string_view line, int maximumRedirects) {
  if (readResponseHeadLine(building_, line) != ResponseHeadLine::end) return Line::partOfAHead;
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    status = building_.statusCode;
  if (status >= 100 && status < 200) return Line::partOfAHead;
  curl_header* location = nullptr;
  // 304 is a 3xx that redirects nowhere. A redirect without Location, or past the limit, is final
  // too: with maximumRedirects 0 the first 302 ends here.
  if (status >= 300 && status < 400 && status != 304 && redirectsSeen_ < maximumRedirects &&
      curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    ++redirectsSeen_;  // libcurl follows it: the next head is the next hop's
    return Line::partOfAHead;
  }
  return Line::finalHeadEnded;
}

HttpResponse ResponseReader::takeFinalResponse(CURL* easy, const std::string& requestUrl) {
  HttpResponse r = std::move(building_);
  building_ = HttpResponse{};
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  r.url = effective ? effective : requestUrl;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    r.addressClass = classifyEndpoint(ip, static_cast<std::uint16_t>(port));
  }
  deriveResponseFields(r);
  return r;
}

}  // namespace platform
