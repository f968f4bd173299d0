// Turns the address of an HLS playlist (RFC 8216 text) into a PlusFileInfo: downloads it with the
// task's headers, follows a master playlist to the first variant it names (at most
// kMaxVariantDepth levels), reads the header values and the first key's attributes, makes one
// SubFileInfo per segment (and one for the key) with its absolute address and its disk path,
// saves the playlist text at the task's playlist path, and hands the result to the caller.
//
// Disk paths: segment n is subFileSavePath + "/" + n + ".ts"; the key is subFileSavePath followed
// directly by kKeyFileName() (which begins with "/", so the key sits inside the folder).
//
// Threads: stateless; several tasks may load playlists at the same time. loadPlaylist returns at
// once; its completion runs exactly once: at once on the caller's thread when `url` is not an
// address, otherwise on the delivery queue of the shared URL session. parsePlaylist runs on the
// caller's thread and calls the completion there, unless it follows a variant.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlsget/engine/cancellation.h"
#include "hlsget/engine/engine_error.h"
#include "hlsget/engine/plus_file_info.h"

namespace platform {
class UrlRequest;
}

namespace hlsget {

class PlaylistParser {
 public:
  // Exactly one of the two is present.
  using Completion =
      std::function<void(const std::optional<Error>& error, std::shared_ptr<PlusFileInfo> info)>;

  // Nested variant playlists followed before the parse fails with badServerResponse.
  static constexpr int kMaxVariantDepth = 8;

  // Errors reported: badURL (url or a variant address is not an address), the platform's error
  // of the request unchanged (time-out after 60 s, no connection, ...), badServerResponse (status
  // outside 200-299, no body, not UTF-8, empty body, a body over 32 MiB, variants nested too
  // deeply), unknown (the text is not a playlist), cancelled (see below).
  //
  // Setting `cancellation` stops the request in flight; from then on nothing is saved at
  // plusFileSavePath, and the completion gets the cancelled error.
  static void loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                           const std::string& subFileSavePath, const std::string& headers,
                           Completion completion,
                           std::shared_ptr<Cancellation> cancellation = nullptr);

  // Parses a downloaded playlist text whose final address was `baseAddress`. May load a variant,
  // handing on `completion` (with depth + 1).
  static void parsePlaylist(const std::string& baseAddress, const std::string& subFileSavePath,
                            const std::string& plusFileSavePath, const std::string& text,
                            const std::string& headers, Completion completion, int depth = 0,
                            std::shared_ptr<Cancellation> cancellation = nullptr);

  // What a playlist text says, without any input or output: an error, the address of the
  // variant to follow, or the record together with the (rewritten) text to save.
  struct ParseOutcome {
    std::optional<Error> error;
    std::optional<std::string> variant;
    std::shared_ptr<PlusFileInfo> info;
    std::string text;
  };
  static ParseOutcome parseText(const std::string& baseAddress, const std::string& subFileSavePath,
                                const std::string& text);

  // The absolute address of a URI written in the playlist: absolute URIs stay as they are,
  // root-relative ones take the scheme, host and port of `baseURL`, others are appended to
  // `baseDirectory` after a "/".
  static std::string resolveUri(const std::string& line, const std::string& baseDirectory,
                                const std::string& baseURL);

  // The request headers described by a JSON object text: strings as they are, numbers in
  // decimal, true/false as "1"/"0", other values in their JSON form. Empty for "" or any text that
  // is not a JSON object.
  static std::vector<std::pair<std::string, std::string>> headerFields(const std::string& headers);
  // Puts headerFields(headers) on `request`.
  static void applyHeaders(const std::string& headers, platform::UrlRequest& request);

  // The name that follows subFileSavePath to make the key file's path.
  static std::string keyFileName();

 private:
  static void load(const std::string& url, const std::string& plusFileSavePath,
                   const std::string& subFileSavePath, const std::string& headers,
                   Completion completion, int depth, std::shared_ptr<Cancellation> cancellation);
};

}  // namespace hlsget
