// The rules by which an "open" decides what the media engine is given: playlist sniffing of
// local files, playlist and relay decisions for addresses, and the name of a local file's
// playable alias.
//
// Threads: pure functions (sniffing reads the file), callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vidplay::source {

// The extension of a path's last component, as written (no dot), or "" when it has none.
// A leading dot alone (".hidden") is not an extension.
std::string pathExtension(std::string_view path);

// True when the file's first 256 bytes are valid UTF-8 and, after an optional leading byte
// order mark and white space, begin with the playlist header tag.
bool looksLikePlaylistFile(const std::string& path);

// A parsed absolute address: its text and its path (percent-decoded).
struct ParsedAddress {
  std::string text;
  std::string path;
};
// None when the text is not an absolute URL with a scheme (an http(s) one as the URL layer reads
// it: platform/net/url/uri_resolver.h).
std::optional<ParsedAddress> parseAddress(const std::string& text);

// The address names an HLS playlist: its path extension (lower case) is the playlist
// extension, or its lower-cased text contains a playlist marker.
bool isPlaylistAddress(const ParsedAddress& address);

// A remote file that is not a playlist is relayed unless its extension is a direct one.
bool needsRelay(const ParsedAddress& address);

// Local files other than those with the playable extension are played through an alias.
bool hasPlayableLocalExtension(std::string_view path);

// The alias of a local file for one player: same folder, own name + separator + the player's id
// + "." + playable extension. Each player has its own, so that one player's release never takes
// away another's.
std::string aliasPathFor(std::string_view path, std::int64_t playerId);

// The folder of a file path (everything before its last "/"; "." for a bare name).
std::string directoryOf(std::string_view path);

// `message` with every address on the loopback server of `aliasURL` (one that names the alias's
// host and port, or its secret first path segment) replaced by `source`, the address or path
// that the application opened. An address runs to the next white space, quote, angle bracket
// or parenthesis. Error messages of the engine name the addresses it read; the loopback ones
// carry the server's secret, which stays inside the process.
std::string nameSourceInMessage(std::string_view message, std::string_view aliasURL,
                                std::string_view source);

}  // namespace vidplay::source
