// Turns the address of an HLS playlist (RFC 8216 text) into a PlusFileInfo: downloads it with the
// task's headers, reads its tags, and for a master playlist (known by its EXT-X-STREAM-INF tags)
// loads the chosen variant (the first, or the one of highest BANDWIDTH not above maxBandwidth),
// at most kMaxVariantDepth levels deep, and the renditions that go with it: by default the
// DEFAULT (else the first) rendition of each AUDIO and VIDEO group the variant names and every
// SUBTITLES rendition of its group; LoadOptions::tracks chooses other audio languages and
// subtitles (track_choice.h). Every file a copy needs becomes a SubFileInfo with its absolute
// address (RFC 3986 resolution against the playlist's final address) and its disk path: segments,
// each byte range on its own, every distinct key whose METHOD is not NONE, every initialisation
// section (EXT-X-MAP). The variant's playlist text is saved at the task's playlist path, and the
// result goes to the caller.
//
// Disk paths, in subFileSavePath (a rendition's files in subFileSavePath + "/media-K"): segment n
// is "/" + n + its source's extension when that is a media one (ts, m4s, mp4, m4a, aac, vtt),
// else ".ts"; the first key is keyFileName() (which begins with "/"), later distinct keys
// "/key-K.key"; initialisation section K is "/init-K" + its extension (default ".mp4").
//
// What a copy cannot carry fails the parse with unsupportedURL (the message says what): a METHOD
// other than NONE and AES-128, a KEYFORMAT other than "identity", an AES-128 key without URI or
// with an address that is not http(s). AES-128 over fMP4 (segments with an initialisation
// section) is stored decrypted: such entries name their key in decryptKey.
//
// Threads: stateless; several tasks may load playlists at the same time. loadPlaylist returns at
// once; its completion runs exactly once: at once on the caller's thread when `url` is not an
// address, otherwise on the delivery queue of the URL session that loads it (LoadOptions).
// parsePlaylist runs on the caller's thread and calls the completion there, unless it follows a
// variant.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hlsget/engine/cancellation.h"
#include "hlsget/engine/hls_grammar.h"
#include "hlsget/engine/plus_file_info.h"
#include "hlsget/engine/track_choice.h"
#include "platform/net/http/http_headers.h"
#include "platform/net/url/url_error.h"

namespace platform {
class UrlSession;
}

namespace hlsget {

class PlaylistParser {
 public:
  // Exactly one of the two is present.
  using Completion = std::function<void(const std::optional<platform::UrlError>& error,
                                        std::shared_ptr<PlusFileInfo> info)>;

  // Nested variant playlists followed before the parse fails with badServerResponse.
  static constexpr int kMaxVariantDepth = 8;

  // What the task asks of the choice of variant.
  struct LoadOptions {
    // The highest BANDWIDTH wanted; none: the first variant. When no variant fits, the one of
    // lowest BANDWIDTH.
    std::optional<std::int64_t> maxBandwidth;
    // The URL session that loads the playlists: the task's own, so that its playlists and files
    // share connections (none: the session that tasks without one of their own share).
    std::shared_ptr<platform::UrlSession> session;
    // The audio languages and subtitles the copy keeps of a master's renditions.
    TrackChoice tracks;
  };

  // A master playlist as read: its variants (EXT-X-STREAM-INF with the URI line after it) and
  // its renditions (EXT-X-MEDIA), with their attribute lists as written and parsed.
  struct MasterPlaylist {
    struct Entry {
      std::string attributes;
      hls::AttributeList parsed;
      std::string uri;  // resolved; empty for a rendition without URI
    };
    std::vector<Entry> variants;
    std::vector<Entry> media;
    std::string version;
    bool independentSegments = false;
  };

  // Errors reported: badURL (url or a variant address is not an address), the platform's error
  // of the request unchanged (time-out after 60 s, no connection, ...), badServerResponse (status
  // outside 200-299, no body, not UTF-8, empty body, a body over 32 MiB, variants nested too
  // deeply, a rendition that is a master), unknown (the text is not a playlist), unsupportedURL
  // (see above), cancelled (see below).
  //
  // Setting `cancellation` stops the request in flight; from then on nothing is saved at
  // plusFileSavePath, and the completion gets the cancelled error.
  static void loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                           const std::string& subFileSavePath, const std::string& headers,
                           Completion completion,
                           std::shared_ptr<Cancellation> cancellation = nullptr,
                           LoadOptions options = {});

  // Parses a downloaded playlist text whose final address was `baseAddress`. May load a variant
  // and renditions, handing on `completion`; a media playlist completes on the caller's thread.
  static void parsePlaylist(const std::string& baseAddress, const std::string& subFileSavePath,
                            const std::string& plusFileSavePath, const std::string& text,
                            const std::string& headers, Completion completion, int depth = 0,
                            std::shared_ptr<Cancellation> cancellation = nullptr,
                            LoadOptions options = {});

  // What a playlist text says, without any input or output: an error, or a master (with the
  // address of the variant that `options` chooses in `variant`), or the media playlist's record
  // together with the text to save.
  //
  // Variables (EXT-X-DEFINE, RFC 8216bis 4.4.2.3): NAME/VALUE defines one, IMPORT takes one of
  // `imported` (the master's variables; none when the playlist was not reached from a master),
  // QUERYPARAM takes the value of that query parameter of `baseAddress` as written there. Each
  // reference "{$NAME}" in a URI line or a quoted-string attribute value is replaced by the value
  // of a variable defined above it. A reference to a variable not defined, an import or query
  // parameter that is not there, a name defined twice, or a tag that names no variable fails the
  // parse with unsupportedURL. The text to save has the references replaced and no EXT-X-DEFINE
  // line; a text without either is kept byte for byte.
  using Variables = std::map<std::string, std::string>;
  struct ParseOutcome {
    std::optional<platform::UrlError> error;
    std::optional<std::string> variant;
    std::shared_ptr<MasterPlaylist> master;
    std::shared_ptr<PlusFileInfo> info;
    std::string text;
    Variables variables;  // what the playlist defined (a master's, for its media playlists)
  };
  static ParseOutcome parseText(const std::string& baseAddress, const std::string& subFileSavePath,
                                const std::string& text, const LoadOptions& options = {},
                                const Variables* imported = nullptr);

  // The absolute address of a URI written in a playlist whose address is `baseURL` (RFC 3986
  // section 5); `line` itself when it cannot be resolved (it then fails in its sub-file
  // operation).
  static std::string resolveUri(const std::string& line, const std::string& baseURL);

  // The request headers described by a JSON object text: strings as they are, numbers in
  // decimal, true/false as "1"/"0", other values in their JSON form. Empty for "" or any text that
  // is not a JSON object.
  static platform::HttpHeaders headerFields(const std::string& headers);

  // The name that follows subFileSavePath to make the key file's path.
  static std::string keyFileName();

 private:
  struct Job;
  static void fetch(const std::shared_ptr<Job>& job, const std::string& url, int depth);
  static void parseFetched(const std::shared_ptr<Job>& job, const std::string& base,
                           const std::string& text, int depth);
  static void fetchNextRendition(const std::shared_ptr<Job>& job, int depth);
  static void finishJob(const std::shared_ptr<Job>& job);
};

}  // namespace hlsget
