// What an "open" hands to the media engine: the file itself, a playable alias of it, an address
// on a loopback server, or the remote address with the request headers.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/scramble.h"
#include "platform/net/http/percent_encoding.h"
#include "vidplay/player/player_names.h"
#include "vidplay/player/source_rules.h"
#include "vidplay/player/video_player.h"
#include "vidplay/server/local_hls_server.h"

namespace vidplay {

namespace fs = std::filesystem;

namespace {

std::string fileURLOf(const std::string& absolutePath) {
  return UNSCRAMBLE("file://") + platform::http::percentEncodedPath(absolutePath);
}

// Only the file name, not its folder, goes into the message; the error code carries the cause.
[[noreturn]] void throwFileError(const std::string& what, const std::string& path,
                                 const std::error_code& ec) {
  throw std::system_error(ec, what + " " + fs::path(path).filename().string());
}

}  // namespace

std::shared_ptr<platform::MediaAsset> VideoPlayer::resolveSource(
    const std::optional<std::string>& path, const std::optional<std::string>& address,
    const platform::HttpHeaders& headers) {
  if (path && !path->empty()) {
    std::error_code ec;
    std::string absolute = fs::absolute(fs::path(*path), ec).lexically_normal().string();
    if (ec) throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
    // Only a file can be played; a folder counts as no file.
    auto status = fs::status(absolute, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) {
      throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
    }
    releaseLocalResources();
    const bool playlist = source::looksLikePlaylistFile(absolute);
    return platform::MediaAsset::assetWithURL(preparePlayableFile(absolute, playlist));
  }
  if (address && !address->empty()) {
    auto parsed = source::parseAddress(*address);
    if (!parsed) throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
    releaseLocalResources();
    if (source::isPlaylistAddress(*parsed)) {
      auto server = LocalHLSServer::remoteStream(*address, headers);
      auto alias = server->remoteStreamAliasURL();
      if (!alias) {
        server->stop();
        throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
      }
      localHLSServer_ = std::move(server);
      return platform::MediaAsset::assetWithURL(*alias);
    }
    if (source::needsRelay(*parsed)) {
      auto server = LocalHLSServer::remoteFile(*address, headers);
      auto alias = server->remoteFileAliasURL();
      if (!alias) {
        server->stop();
        throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
      }
      localHLSServer_ = std::move(server);
      return platform::MediaAsset::assetWithURL(
          *alias, {{platform::kMediaAssetPreferPreciseDurationAndTimingKey, true}});
    }
    platform::MediaAssetOptions options;
    if (!headers.empty()) {
      options.emplace(names::headerOptionKey(), platform::HttpHeaders(headers));
    }
    return platform::MediaAsset::assetWithURL(*address, std::move(options));
  }
  throw PlayerOpenError(PlayerOpenError::Code::missingSource);
}

// A playlist is served from its own folder, a file with the playable extension goes out as it is,
// and any other file gets an alias. Expects an absolute path to an existing file, with the
// previous resources already released.
std::string VideoPlayer::preparePlayableFile(const std::string& filePath, bool isPlaylist) {
  if (isPlaylist) {
    auto server = LocalHLSServer::directory(source::directoryOf(filePath));
    auto alias = server->localAliasURL(filePath);
    if (!alias) {
      server->stop();
      throw PlayerOpenError(PlayerOpenError::Code::invalidSource);
    }
    localHLSServer_ = std::move(server);
    return *alias;
  }
  if (source::hasPlayableLocalExtension(filePath)) {
    localPlayableAliasURL_.reset();
    return fileURLOf(filePath);
  }
  const std::string alias = source::aliasPathFor(filePath, playerId_);
  std::error_code ec;
  // The alias path is reserved for this alias: whatever is there is an earlier one.
  if (fs::symlink_status(alias, ec).type() != fs::file_type::not_found) {
    if (!fs::remove(alias, ec) || ec) {
      // remove returns false without an error code when there was nothing to delete, so a code is
      // supplied for the exception to carry.
      if (!ec) ec = std::make_error_code(std::errc::io_error);
      throwFileError("Cannot replace the playable alias of", filePath, ec);
    }
  }
  ec.clear();
  // A hard link shares the file's data and copies nothing. Where linking fails, for example on a
  // file system without hard links, a full copy is made instead.
  fs::create_hard_link(filePath, alias, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(filePath, alias, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      // Drops a partly written copy, using a separate code so that ec still holds the copy's
      // failure.
      fs::remove(alias, ignored);
      throwFileError("Cannot make a playable alias of", filePath, ec);
    }
  }
  localPlayableAliasURL_ = alias;
  return fileURLOf(alias);
}

// Both members are cleared, so a second call in a row does nothing. Removing the alias takes away
// that name only; the original file keeps its data under its own name.
void VideoPlayer::releaseLocalResources() {
  if (localHLSServer_) {
    localHLSServer_->stop();
    localHLSServer_.reset();
  }
  if (localPlayableAliasURL_) {
    std::error_code ignored;
    fs::remove(*localPlayableAliasURL_, ignored);
    localPlayableAliasURL_.reset();
  }
}

}  // namespace vidplay
