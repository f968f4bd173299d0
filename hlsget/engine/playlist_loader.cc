// One job per playlist load, which fetches the playlist, follows a master to its chosen variant
// and fetches the renditions that go with it, one request after the other, then saves the
// variant's text and completes.
#include "hlsget/engine/playlist_loader.h"

#include <utility>

#include "common/scramble.h"
#include "common/text.h"
#include "hlsget/engine/file_store.h"
#include "hlsget/engine/playlist_reader.h"
#include "hlsget/engine/request_headers.h"
#include "hlsget/engine/transfer.h"
#include "hlsget/engine/variant_choice.h"
#include "platform/net/url/uri_resolver.h"

namespace hlsget {

namespace {

// Only notAPlaylist maps to `unknown`; any other kind, including one added later, is reported as
// unsupportedURL. The reader's message goes along unchanged.
platform::UrlError errorOf(const ReadError& read) {
  platform::UrlError e = platform::UrlError(read.kind == ReadError::Kind::notAPlaylist
                                                ? platform::UrlErrorCode::unknown
                                                : platform::UrlErrorCode::unsupportedURL);
  e.message = read.message;
  return e;
}

// The master with the URIs of its variants and renditions resolved against `base`.
std::shared_ptr<const hls::MasterPlaylist> resolved(const hls::MasterPlaylist& read,
                                                    const std::string& base) {
  // Works on a copy because the argument is const; the result is handed out as pointer to const,
  // so several holders can share it.
  auto master = std::make_shared<hls::MasterPlaylist>(read);
  const std::string uri = UNSCRAMBLE("URI");
  for (auto& v : master->variants) v.uri = PlaylistLoader::resolveUri(v.uri, base);
  for (auto& m : master->media) {
    // A rendition may have no URI attribute. Resolving an empty reference gives the base address
    // itself, which fetchNextRendition would then load as if it were a rendition, so its uri is
    // left as it was read.
    if (m.parsed.get(uri)) m.uri = PlaylistLoader::resolveUri(m.uri, base);
  }
  return master;
}

}  // namespace

std::string PlaylistLoader::resolveUri(const std::string& line, const std::string& baseURL) {
  auto resolved = platform::UriResolver::resolve(baseURL, line);
  return resolved ? *resolved : line;
}

// Checks the base, reads the text, then takes either the master or the media branch. On any error
// `text`, `master`, `variant` and `info` are still unset, so callers must test `error` first.
PlaylistLoader::ParseOutcome PlaylistLoader::parseText(const std::string& baseAddress,
                                                       const std::string& subFileSavePath,
                                                       const std::string& text,
                                                       const LoadOptions& options,
                                                       const hls::Variables* imported) {
  ParseOutcome out;
  if (!detail::isAddress(baseAddress)) {
    out.error = platform::UrlError(platform::UrlErrorCode::badURL);
    return out;
  }
  PlaylistReading reading = PlaylistReader::read(text, baseAddress, imported);
  if (reading.error) {
    out.error = errorOf(*reading.error);
    return out;
  }
  out.variables = std::move(reading.variables);
  if (reading.master) {
    // Resolving comes before the choice, so the uri copied into `variant` is already absolute.
    // `variant` stays empty when no variant can be chosen, which parseFetched treats as a failure.
    out.master = resolved(*reading.master, baseAddress);
    if (const auto* v = detail::chooseVariant(*out.master, options.maxBandwidth))
      out.variant = v->uri;
  } else {
    auto built = TaskFileList::build(std::move(reading.media), baseAddress, subFileSavePath);
    if (built.error) {
      out.error = std::move(built.error);
      return out;
    }
    out.info = std::move(built.list);
  }
  // The text passed on is the reader's, not the argument, and for a media playlist it is what
  // finishJob saves.
  out.text = std::move(reading.text);
  return out;
}

// One playlist load: the master (if any), the chosen variant and its renditions, one request
// after the other.
struct PlaylistLoader::Job {
  // Each request's callback holds the shared_ptr to the job, which keeps this state alive between
  // requests. Both paths are plain strings, so swapping them would compile: the playlist path
  // comes first here, while parsePlaylist takes the folder first.
  Job(std::string playlistPath, std::string filesPath, std::string headerText, Completion done,
      LoadOptions choice, std::shared_ptr<Cancellation> stop)
      : plusFileSavePath(std::move(playlistPath)),
        subFileSavePath(std::move(filesPath)),
        headers(std::move(headerText)),
        completion(std::move(done)),
        options(choice),
        cancellation(std::move(stop)) {}

  std::string plusFileSavePath;
  std::string subFileSavePath;
  std::string headers;
  Completion completion;
  LoadOptions options;
  std::shared_ptr<Cancellation> cancellation;
  // Null until a master has been followed. A master nested in another replaces it, together with
  // its variables and renditions.
  std::shared_ptr<const hls::MasterPlaylist> master;
  hls::Variables masterVariables;  // for the IMPORT of the variant and its renditions
  std::string variantAttributes;
  // Null until the variant's media playlist has been read. From then on parseFetched takes every
  // further text for a rendition, so this must not be set earlier.
  std::shared_ptr<TaskFileList> main;
  // Held back until the last rendition is in, so a load that fails on a rendition writes nothing
  // at plusFileSavePath.
  std::string mainText;
  std::vector<Rendition> renditions;
  // Index in `renditions` of the one being loaded; it also numbers that rendition's folder.
  std::size_t next = 0;
  // Set by the answer to the entry playlist's request: what the later requests may reach.
  bool entryAnswered = false;
  // When a media playlist is handed to parsePlaylist no request is made, and this initial value is
  // what its files get.
  AddressReach laterReach = AddressReach::any;
};

void PlaylistLoader::loadPlaylist(const std::string& url, const std::string& plusFileSavePath,
                                  const std::string& subFileSavePath, const std::string& headers,
                                  Completion completion, std::shared_ptr<Cancellation> cancellation,
                                  LoadOptions options) {
  auto job = std::make_shared<Job>(plusFileSavePath, subFileSavePath, headers,
                                   std::move(completion), options, std::move(cancellation));
  fetch(job, url, 0);
}

// Entry playlist, variants and renditions all pass through here. Each path either ends the job
// with one call of the completion or hands the job on to parseFetched, never both, which is how
// the completion runs once.
void PlaylistLoader::fetch(const std::shared_ptr<Job>& job, const std::string& url, int depth) {
  // Tested before the address, so a cancelled job reports `cancelled` even if the next address is
  // bad.
  if (isCancelled(job->cancellation)) {
    job->completion(platform::UrlError(platform::UrlErrorCode::cancelled), nullptr);
    return;
  }
  if (!detail::isAddress(url)) {
    job->completion(platform::UrlError(platform::UrlErrorCode::badURL), nullptr);
    return;
  }
  // After parsePlaylist, the first variant it follows counts as the entry request, since nothing
  // has been answered yet.
  const AddressReach reach = job->entryAnswered ? job->laterReach : AddressReach::publicOnceReached;
  detail::loadData(
      url, requestHeadersFromJson(job->headers),
      [job, url, depth](detail::DataResult result) {
        // The first result with a non-zero status settles the reach, even if that status is an
        // error, and later answers leave it alone. An entry playlist from a public address limits
        // everything after it to public addresses; otherwise later requests may reach any.
        if (!job->entryAnswered && result.status != 0) {
          job->entryAnswered = true;
          job->laterReach = result.fromPublicAddress ? AddressReach::publicOnly : AddressReach::any;
        }
        // Cancellation can arrive while the request is running. Testing it before result.error
        // gives the caller `cancelled` rather than whatever error the stopped request produced.
        if (isCancelled(job->cancellation)) {
          job->completion(platform::UrlError(platform::UrlErrorCode::cancelled), nullptr);
          return;
        }
        if (result.error) {
          job->completion(result.error, nullptr);
          return;
        }
        // An error page is not a playlist.
        if (result.status != 0 && (result.status < 200 || result.status > 299)) {
          job->completion(platform::UrlError(platform::UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        if (!result.hasBody || result.body.empty() || !text::isValidUtf8(result.body)) {
          job->completion(platform::UrlError(platform::UrlErrorCode::badServerResponse), nullptr);
          return;
        }
        const std::string base = result.finalUrl.empty() ? url : result.finalUrl;
        parseFetched(job, base, result.body, depth);
      },
      job->cancellation, reach, job->options.session);
}

void PlaylistLoader::parsePlaylist(const std::string& baseAddress,
                                   const std::string& subFileSavePath,
                                   const std::string& plusFileSavePath, const std::string& source,
                                   const std::string& headers, Completion completion, int depth,
                                   std::shared_ptr<Cancellation> cancellation,
                                   LoadOptions options) {
  auto job = std::make_shared<Job>(plusFileSavePath, subFileSavePath, headers,
                                   std::move(completion), options, std::move(cancellation));
  // The caller's `depth` counts towards kMaxVariantDepth.
  parseFetched(job, baseAddress, source, depth);
}

// Decides by what the job already holds. A master stores its choice and fetches the variant, the
// first media playlist becomes `main`, and each later one fills the rendition at `next`.
void PlaylistLoader::parseFetched(const std::shared_ptr<Job>& job, const std::string& base,
                                  const std::string& text, int depth) {
  const bool rendition = job->main != nullptr;
  // Every playlist names its files from the start again (0.ts, key.key), so renditions need
  // folders of their own. The one at index 2 goes to /media-2.
  const std::string folder =
      rendition ? job->subFileSavePath + UNSCRAMBLE("/media-") + std::to_string(job->next)
                : job->subFileSavePath;
  ParseOutcome out =
      parseText(base, folder, text, job->options, job->master ? &job->masterVariables : nullptr);
  if (out.error) {
    job->completion(out.error, nullptr);
    return;
  }
  if (out.master) {
    // A rendition that is a master, or variants nested too deeply, or a master without any.
    if (rendition || !out.variant || depth + 1 > kMaxVariantDepth) {
      // With a limit of 8, a master read at depth 7 may still fetch its variant at depth 8; a
      // master read at depth 8 fails, as 9 > 8.
      job->completion(platform::UrlError(platform::UrlErrorCode::badServerResponse), nullptr);
      return;
    }
    // Same master and same limit as in parseText, so this picks the variant already found there
    // and is not null. It points into the master, which job->master keeps alive after `out` is
    // gone.
    const auto* chosen = detail::chooseVariant(*out.master, job->options.maxBandwidth);
    job->master = out.master;
    job->masterVariables = std::move(out.variables);
    job->renditions = detail::renditionsFor(*job->master, *chosen, job->options.tracks);
    job->variantAttributes =
        detail::variantAttributesFor(*chosen, job->renditions, job->options.tracks);
    fetch(job, chosen->uri, depth + 1);
    return;
  }
  if (!rendition) {
    job->main = out.info;
    job->mainText = std::move(out.text);
    job->next = 0;
    fetchNextRendition(job, depth);
    return;
  }
  job->renditions[job->next].playlist = out.info;
  ++job->next;
  fetchNextRendition(job, depth);
}

// Renditions without a URI have no playlist to load and are stepped over, but keep their index. If
// only index 0 lacks one, the first folder used is /media-1.
void PlaylistLoader::fetchNextRendition(const std::shared_ptr<Job>& job, int depth) {
  while (job->next < job->renditions.size() && job->renditions[job->next].uri.empty()) {
    ++job->next;
  }
  if (job->next < job->renditions.size()) {
    // Renditions are fetched at the variant's depth, since they are siblings and not a further
    // level.
    fetch(job, job->renditions[job->next].uri, depth);
    return;
  }
  finishJob(job);
}

void PlaylistLoader::finishJob(const std::shared_ptr<Job>& job) {
  auto& main = *job->main;
  bool anyPlaylist = false;
  for (const auto& r : job->renditions) anyPlaylist = anyPlaylist || r.playlist != nullptr;
  // Without a single rendition playlist the result stays a plain media playlist, even when it was
  // reached through a master.
  if (job->master && anyPlaylist) {
    main.fromMaster = true;
    main.variantAttributes = job->variantAttributes;
    main.masterVersion = job->master->version;
    main.masterIndependentSegments = job->master->independentSegments;
    main.localMediaPath = job->subFileSavePath + UNSCRAMBLE("/main.m3u8");
    std::size_t k = 0;
    for (auto& r : job->renditions) {
      if (r.playlist) {
        // `k` also counts renditions without a playlist, so that /media-1.m3u8 matches the folder
        // /media-1 that parseFetched used.
        r.localPath =
            job->subFileSavePath + UNSCRAMBLE("/media-") + std::to_string(k) + UNSCRAMBLE(".m3u8");
        for (auto& e : r.playlist->fileInfos) main.fileInfos.push_back(e);
      }
      ++k;
    }
    main.renditions = std::move(job->renditions);
  }
  // Runs after the renditions' files were added to the list, so they get the limits too. Only keys
  // are given the key deadline.
  for (auto& entry : main.fileInfos) {
    entry->setRequestLimits(RequestLimits{
        job->laterReach, entry->kind == EntryKind::key ? detail::keyDeadlineSeconds() : 0.0});
  }
  // The completion does not wait for this write, so the playlist file may not be on disk yet when
  // the caller is told.
  FileStore::shared().write(job->mainText, job->plusFileSavePath, nullptr, job->cancellation);
  job->completion(std::nullopt, job->main);
}
}  // namespace hlsget
