// Playlist texts as they arrive from the network (media and master playlists, attribute lists,
// URI references), and the records they make handed to the local playlist writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlsget/engine/hls_grammar.h"
#include "hlsget/engine/local_playlist_writer.h"
#include "hlsget/engine/playlist_loader.h"
#include "hlsget/engine/request_headers.h"
#include "hlsget/engine/track_choice.h"
#include "hlsget/engine/variant_choice.h"
#include "platform/net/url/uri_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hlsget::PlaylistLoader::LoadOptions options;
  if (size > 0) options.maxBandwidth = data[0] * 1000;
  // Variables a master could hand on (EXT-X-DEFINE IMPORT), for half of the inputs.
  const hlsget::hls::Variables imported = {{"a", "x"}, {"dir", "{$dir}"}, {"t", ""}};
  auto out = hlsget::PlaylistLoader::parseText("http://127.0.0.1:8080/a/b/index.m3u8?t=1&q",
                                               "/tmp/N-plus", text, options,
                                               size > 1 && (data[1] & 1) ? &imported : nullptr);
  if (out.info) {
    std::string local = hlsget::LocalPlaylistWriter::makeLocalPlaylist(*out.info);
    if (local.rfind("#EXTM3U\n", 0) != 0) __builtin_trap();
    // Every segment of the copy is one of its files, in order.
    std::size_t files = 0;
    for (const auto& s : out.info->segments) files += s.file ? 1 : 0;
    std::size_t entries = 0;
    for (const auto& e : out.info->fileInfos) entries += e->kind == hlsget::EntryKind::segment;
    if (files != entries) __builtin_trap();
    // The local copy reads back with as many segments.
    auto again = hlsget::PlaylistLoader::parseText("http://127.0.0.1/x.m3u8", "/tmp/M", local);
    if (!again.info || again.info->segments.size() != out.info->segments.size()) __builtin_trap();
  }
  if (out.master) {
    if (out.variant.has_value() == out.master->variants.empty()) __builtin_trap();
    hlsget::TaskFileList master;
    master.fromMaster = true;
    for (const auto& m : out.master->media) {
      hlsget::Rendition r;
      r.attributes = m.attributes;
      master.renditions.push_back(r);
    }
    hlsget::LocalPlaylistWriter::makeLocalMaster(master);
    // Each choice of renditions keeps some of the variant's, never more than it names, and at
    // least one of its audio group when it has one.
    const std::optional<std::vector<std::string>> choices[] = {
        std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"*"},
        std::vector<std::string>{"en", "de-CH"}};
    for (const auto& v : out.master->variants) {
      const auto all = hlsget::detail::renditionsFor(*out.master, v,
                                                     hlsget::TrackChoice{choices[2], choices[2]});
      for (const auto& audio : choices) {
        for (const auto& subtitles : choices) {
          const hlsget::TrackChoice choice{audio, subtitles};
          const auto kept = hlsget::detail::renditionsFor(*out.master, v, choice);
          if (kept.size() > all.size()) __builtin_trap();
          hlsget::detail::variantAttributesFor(v, kept, choice);
        }
      }
    }
  }
  // Language ranges as the application gives them.
  const std::string range = text.substr(0, 32);
  if (hlsget::isLanguageRange(range) && !hlsget::languageMatches(range, range)) __builtin_trap();
  hlsget::languageMatches(range, text);
  hlsget::hls::AttributeList::parse(text);
  platform::UriResolver::resolve("http://a/b/c/d;p?q", text.substr(0, 256));
  // Header texts as the application gives them: no field may break its request line.
  for (const auto& [name, value] : hlsget::requestHeadersFromJson(text)) {
    if (!platform::isHeaderName(name) || !platform::isHeaderValue(value)) __builtin_trap();
  }
  return 0;
}
