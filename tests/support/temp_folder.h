// A fresh folder for one test under the system's temporary folder ($TMPDIR, else /tmp) or a folder
// given, removed with everything in it when the value goes unless kept.
//
// Threads: any; one value belongs to one test.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class TempFolder {
 public:
  // `prefix` starts the folder's name, so that a folder left by a killed test tells whose it was;
  // `parent` (an existing folder) holds it.
  explicit TempFolder(
      std::string_view prefix = "vn-test",
      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Leaves the folder in place when the value goes: what a failed test made, to look at.
  void keep() { kept_ = true; }

  const std::filesystem::path& path() const { return path_; }
  // The path as text: "/tmp/vn-test-abc123".
  std::string str() const { return path_.string(); }
  // The path with a trailing separator, as the application passes save folders.
  std::string dir() const { return path_.string() + "/"; }
  // Writes `bytes` to `relative` inside the folder (making the folders on the way); returns the
  // file's path.
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return file;
  }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace testsupport
