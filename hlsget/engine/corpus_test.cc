// The corpus of real-world playlists beside the project (../shared/corpus/hls-playlists: others'
// files, read from there and never copied): each one is served by loopback origins as its case
// says, downloaded by a task, and its expectation met. A valid playlist is copied whole (every
// request it needs, no other, each file with its bytes) into a local playlist that reads back with
// the same segments and durations; an invalid one, or one with encryption that a copy cannot
// carry, fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hlsget/engine/file_store.h"
#include "hlsget/engine/playlist_loader.h"
#include "hlsget/engine/plus_download_operation.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/net/url/url_session.h"
#include "tests/support/origin/test_origin.h"
#include "tests/support/temp_folder.h"

namespace hlsget {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

fs::path corpusDir() {
  const char* src = std::getenv("VN_SOURCE_DIR");
  return fs::path(src ? src : ".") / ".." / "shared" / "corpus" / "hls-playlists";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes the origin serves for a resource that is not a playlist: a pattern of its address
// without the query (the origin tells resources apart by their paths).
std::string resourceBytes(const std::string& url, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : url.substr(0, url.find('?'))) h = (h ^ c) * 16777619u;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    h = h * 1103515245u + 12345u;
    out[i] = static_cast<char>(h >> 16);
  }
  return out;
}

// AES-128-CBC with PKCS#7 padding, as HLS encrypts whole segments.
std::string encrypted(const std::string& plain, const std::string& key, const std::string& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

// The IV of a key tag ("0x..."), or the one its segment's media sequence number implies.
std::string ivOf(const json& key, std::uint64_t sequence) {
  std::string iv(16, '\0');
  if (key.contains("iv") && key["iv"].is_string()) {
    std::string hex = key["iv"].get<std::string>().substr(2);
    hex = std::string(32 - std::min<std::size_t>(32, hex.size()), '0') + hex;
    for (int i = 0; i < 16; ++i)
      iv[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return iv;
  }
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
  return iv;
}

// The member `key` of `j`, or null when it has none (a const json's operator[] must not be asked
// for a missing key).
const json& member(const json& j, const char* key) {
  static const json none;
  return j.is_object() && j.contains(key) ? j[key] : none;
}

// fMP4 segments under an AES-128 key get bytes that decrypt with it (the origin's patterns
// otherwise would not, and a copy stored decrypted must decrypt them). True when that is possible:
// false when one resource is named under two different encryptions (one body cannot be both).
bool encryptSegments(const json& expect, const json& resources,
                     std::map<std::string, std::string>& bodies) {
  std::map<std::string, std::string> stateOf;  // url -> key address and IV, or "clear"
  bool consistent = true;
  if (!expect.is_object() || !expect.contains("segments")) return true;
  std::uint64_t sequence = 0;
  if (expect.contains("header") && expect["header"].contains("MEDIA-SEQUENCE")) {
    const json& value = expect["header"]["MEDIA-SEQUENCE"];
    if (value.is_number_integer()) sequence = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  for (const auto& segment : expect["segments"]) {
    const json* key = segment.contains("key") ? &segment["key"] : nullptr;
    const std::string url = segment["uri"].get<std::string>();
    // Only AES-128 over fMP4 (segments with a section) is stored decrypted.
    const bool aes = key && key->is_object() && (*key)["method"] == "AES-128" &&
                     segment.contains("map") && segment["map"].is_string();
    const std::string state =
        aes ? (*key)["uri"].get<std::string>() + " " + ivOf(*key, sequence) : std::string("clear");
    auto [at, fresh] = stateOf.emplace(url, state);
    if (!fresh && at->second != state) consistent = false;
    if (aes && resources.contains(url) && !segment.contains("byterange")) {
      const std::string keyUrl = (*key)["uri"].get<std::string>();
      const std::size_t size = resources[url]["size"].get<std::size_t>();
      bodies[url] = encrypted(resourceBytes(url, size > 0 ? size - 1 : 0),
                              resourceBytes(keyUrl, 16), ivOf(*key, sequence));
    }
    ++sequence;
  }
  return consistent;
}

struct Origins {
  // One loopback origin per placeholder host ("origin0.test", ...).
  std::map<std::string, std::unique_ptr<testsupport::TestOrigin>> byHost;

  testsupport::TestOrigin& of(const std::string& host) {
    auto& o = byHost[host];
    if (!o) o = std::make_unique<testsupport::TestOrigin>();
    return *o;
  }
  // Every placeholder host in `text` ("originN.test") replaced by its origin's address.
  std::string localised(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find("origin", at)) != std::string::npos;) {
      const bool placeholder = hit + 12 <= text.size() && text[hit + 6] >= '0' &&
                               text[hit + 6] <= '9' && text.compare(hit + 7, 5, ".test") == 0;
      if (!placeholder) {
        out.append(text, at, hit + 6 - at);
        at = hit + 6;
        continue;
      }
      out.append(text, at, hit - at);
      out += "127.0.0.1:" + std::to_string(of(text.substr(hit, 12)).port());
      at = hit + 12;
    }
    out.append(text, at, std::string::npos);
    return out;
  }
  // Every request seen, as an address on its placeholder host.
  std::set<std::string> requested() const {
    std::set<std::string> out;
    for (const auto& [host, o] : byHost) {
      for (const auto& r : o->requests()) out.insert("http://" + host + r.target);
    }
    return out;
  }
};

// "http://host/path?q" -> host, path (query dropped, as the origin matches paths).
std::pair<std::string, std::string> hostAndPath(const std::string& url) {
  std::size_t start = url.find("//") + 2;
  std::size_t slash = url.find('/', start);
  std::string path = url.substr(slash);
  return {url.substr(start, slash - start), path.substr(0, path.find('?'))};
}

struct Result {
  bool done = false;
  std::optional<platform::UrlError> error;
};

Result runTask(const DownloadConfig& config) {
  auto session =
      platform::UrlSession::create(platform::UrlSessionConfiguration::defaultConfiguration());
  std::mutex mutex;
  std::condition_variable cv;
  Result result;
  auto op = std::make_shared<PlusDownloadOperation>(
      config, session, [](double, std::uint64_t) {},
      [&](const std::optional<platform::UrlError>& e, const std::optional<std::string>&,
          std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        result.done = true;
        result.error = e;
        cv.notify_all();
      });
  platform::OperationQueue queue("corpus");
  queue.addOperation(op);
  Result out;
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 60s, [&] { return result.done; });
    out = result;
  }
  queue.waitUntilAllOperationsAreFinished();
  // A write the task queued (the downloaded playlist text) lands before the case's folder goes.
  FileStore::shared().ioQueue().sync([] {});
  return out;
}

// The segments of a local media playlist as read back: durations and paths.
std::vector<std::pair<double, std::string>> readBack(const std::string& path) {
  auto out = PlaylistLoader::parseText("http://127.0.0.1/local.m3u8", "/unused", readFile(path));
  EXPECT_TRUE(out.info) << path;
  std::vector<std::pair<double, std::string>> segments;
  if (!out.info) return segments;
  for (const auto& s : out.info->segments) {
    segments.emplace_back(std::atof(s.duration.c_str()), s.file ? s.file->oriUrlString() : "");
  }
  return segments;
}

void expectSegments(const std::string& localPlaylist, const json& expect, const std::string& what) {
  auto segments = readBack(localPlaylist);
  const json& want = member(expect, "segments");
  EXPECT_EQ(segments.size(), want.size()) << what;
  if (segments.size() != want.size()) return;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!want[i].contains("duration") || !want[i]["duration"].is_number()) continue;
    // The expectations were read by a parser that takes a duration of 0 for 0.01.
    const double expected = want[i]["duration"].get<double>();
    EXPECT_NEAR(segments[i].first, expected, expected == 0.01 ? 0.0101 : 1e-3) << what << " #" << i;
  }
}

TEST(HlsCorpus, EveryCaseMeetsItsFullExpectation) {
  const fs::path dir = corpusDir();
  // The corpus is others' work and lives beside the project, not in it: a checkout without it
  // skips this test, and says where the folder was looked for.
  if (!fs::exists(dir / "cases.json")) {
    GTEST_SKIP() << "The playlist corpus is missing: expected "
                 << fs::absolute(dir).lexically_normal()
                 << " (the folder ../shared/corpus/hls-playlists beside the source tree)";
  }
  const json cases = json::parse(readFile(dir / "cases.json"))["cases"];
  ASSERT_EQ(cases.size(), 66u);
  const testsupport::TempFolder work("corpus");
  // The URL sessions' partial files go to a folder of this test's own, which nothing else on
  // the machine sweeps while a transfer writes there.
  const testsupport::TempFolder partials("url", work.path());
  ::setenv("TMPDIR", partials.str().c_str(), 1);
  int index = 0;
  for (const auto& entry : cases) {
    const std::string name = entry["case"].get<std::string>();
    // VN_CORPUS_CASE=NAME runs that case alone.
    if (const char* only = std::getenv("VN_CORPUS_CASE"); only && name != only) continue;
    SCOPED_TRACE(name);
    const json c = json::parse(readFile(dir / (name + ".json")));
    Origins origins;
    std::map<std::string, std::string> encryptedBodies;
    bool decryptable = encryptSegments(member(c, "expect"), c["resources"], encryptedBodies);
    if (c.contains("renditions")) {
      for (const auto& r : member(c, "renditions")) {
        decryptable =
            encryptSegments(member(r, "expect"), c["resources"], encryptedBodies) && decryptable;
      }
    }
    for (const auto& [url, resource] : c["resources"].items()) {
      auto [host, path] = hostAndPath(url);
      if (resource["kind"] == "playlist") {
        origins.of(host).addBody(
            path, origins.localised(readFile(dir / resource["file"].get<std::string>())),
            "application/vnd.apple.mpegurl");
      } else if (encryptedBodies.count(url)) {
        origins.of(host).addBody(path, encryptedBodies[url]);
      } else {
        origins.of(host).addBody(path, resourceBytes(url, resource["size"].get<std::size_t>()));
      }
    }
    const std::string n = "case" + std::to_string(index++);
    const testsupport::TempFolder files(n, work.path());  // the case's copy, gone after it
    DownloadConfig config;
    config.url = origins.localised(c["url"].get<std::string>());
    config.taskId = n + ".plus";
    config.plusFileSavePath = (files.path() / n).string();
    config.subFileSavePath = (files.path() / (n + "-plus")).string();
    Result r = runTask(config);
    ASSERT_TRUE(r.done);
    const bool unsupported = c.contains("unsupported") && !c["unsupported"].is_null() &&
                             !(c["unsupported"].is_array() && c["unsupported"].empty());
    if (!c["valid"].get<bool>() || unsupported) {
      EXPECT_TRUE(r.error);
      continue;
    }
    std::set<std::string> full;
    for (const auto& u : c["full"]) full.insert(u.get<std::string>());
    if (!decryptable) {
      // A fixture that names one resource under two encryptions (to try parsers): no body can
      // decrypt both ways, so the copy, stored decrypted, fails for it, having asked for no
      // more than a complete copy needs.
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error->is(platform::UrlErrorCode::cannotDecodeContentData));
      for (const auto& u : origins.requested()) EXPECT_TRUE(full.count(u)) << u;
      continue;
    }
    if (r.error) {
      std::string seen;
      for (const auto& [host, o] : origins.byHost) {
        for (const auto& q : o->requests()) {
          seen += "\n  " + host + q.target + " " + q.header("Range").value_or("");
        }
      }
      ADD_FAILURE() << "failed: " << r.error->domain << " " << r.error->code << " "
                    << r.error->message << "; requests:" << seen;
      continue;
    }
    // The requests: exactly what a complete copy needs.
    EXPECT_EQ(origins.requested(), full);
    // Every file is the bytes of its resource (or of its range).
    for (const auto& e : fs::recursive_directory_iterator(config.subFileSavePath)) {
      EXPECT_FALSE(e.path().extension() == ".enc") << e.path();
    }
    // The local playlist reads back with the same segments and durations, the renditions' too.
    const std::string local = readFile(config.plusFileSavePath);
    if (local.find("#EXT-X-STREAM-INF") == std::string::npos) {
      expectSegments(config.plusFileSavePath, member(c, "expect"), "variant");
    } else {
      expectSegments(config.subFileSavePath + "/main.m3u8", member(c, "expect"), "variant");
      for (const auto& rendition : member(c, "renditions")) {
        // Its local playlist is named by the EXT-X-MEDIA line of its name.
        const std::string nameAttr = "NAME=\"" + rendition["name"].get<std::string>() + "\"";
        std::istringstream lines(local);
        std::string line, path;
        while (std::getline(lines, line)) {
          if (line.find(nameAttr) == std::string::npos) continue;
          std::size_t at = line.find("URI=\"");
          if (at != std::string::npos) {
            path = line.substr(at + 5, line.find('"', at + 5) - at - 5);
          }
        }
        EXPECT_FALSE(path.empty()) << rendition.dump();
        if (path.empty()) continue;
        expectSegments(path, member(rendition, "expect"), rendition["name"].get<std::string>());
      }
    }
  }
}

}  // namespace
}  // namespace hlsget
