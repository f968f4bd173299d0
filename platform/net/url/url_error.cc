/*
 * Turns failures from three sources into one UrlError value: a code of ours, a file-system
 * std::error_code, or a libcurl result. The domain decides how the code is read, so the name
 * lookup consults it before searching the code list. A libcurl result is first mapped to one of
 * our codes and then built through the ordinary constructor, with libcurl's own text as the
 * message.
 */
#include "platform/net/url/url_error.h"

#include <curl/curl.h>

namespace platform {

UrlError::UrlError(UrlErrorCode c, std::string msg)
    : code(static_cast<int>(c)), message(std::move(msg)) {
  // `domain` already holds kUrlErrorDomain from its default initialiser here, so name() finds the
  // code: UrlError(UrlErrorCode::timedOut) gets the message "timedOut".
  if (message.empty()) message = std::string(name());
}

UrlError UrlError::fileSystem(const std::error_code& ec) {
  UrlError e;
  // Replaces the URL domain that the default constructor set; without this, an errno value would
  // be compared with the URL codes.
  e.domain = std::string(kPosixErrorDomain);
  e.code = ec.value();
  e.message = ec.message();
  return e;
}

std::string_view UrlError::name() const {
  // An errno value has no entry in our list, so a file-system error is named "unknown" whatever
  // its code.
  if (domain != kUrlErrorDomain) return "unknown";
  return urlErrorName(code);
}

std::string_view urlErrorName(int code) {
  // The enum has a fixed underlying type, so casting any int is well defined; a value outside the
  // list matches no case and reaches the final return.
  switch (static_cast<UrlErrorCode>(code)) {
    case UrlErrorCode::unknown:
      return "unknown";
    case UrlErrorCode::cancelled:
      return "cancelled";
    case UrlErrorCode::badURL:
      return "badURL";
    case UrlErrorCode::timedOut:
      return "timedOut";
    case UrlErrorCode::unsupportedURL:
      return "unsupportedURL";
    case UrlErrorCode::cannotConnectToHost:
      return "cannotConnectToHost";
    case UrlErrorCode::resourceUnavailable:
      return "resourceUnavailable";
    case UrlErrorCode::badServerResponse:
      return "badServerResponse";
    case UrlErrorCode::cannotDecodeContentData:
      return "cannotDecodeContentData";
    case UrlErrorCode::privateNetworkRefused:
      return "privateNetworkRefused";
    case UrlErrorCode::cannotCreateFile:
      return "cannotCreateFile";
    case UrlErrorCode::dataLengthExceedsMaximum:
      return "dataLengthExceedsMaximum";
  }
  return "unknown";
}

UrlError urlErrorFromCurl(int curlCode, std::string_view detail) {
  // Results that no case below lists keep this value.
  UrlErrorCode c = UrlErrorCode::unknown;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      c = UrlErrorCode::badURL;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      c = UrlErrorCode::timedOut;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      c = UrlErrorCode::cannotConnectToHost;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RANGE_ERROR:
      c = UrlErrorCode::badServerResponse;
      break;
    case CURLE_WRITE_ERROR:
      c = UrlErrorCode::cannotCreateFile;
      break;
    case CURLE_OUT_OF_MEMORY:
      c = UrlErrorCode::resourceUnavailable;
      break;
    default:
      break;
  }
  std::string msg = curl_easy_strerror(static_cast<CURLcode>(curlCode));
  // The detail follows libcurl's text after a colon; an empty one leaves no trailing ": ".
  if (!detail.empty()) msg += ": " + std::string(detail);
  return UrlError(c, std::move(msg));
}

}  // namespace platform
