// A task folder's file record as it is read back from disk (outside input: any bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hlsget/engine/file_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, entry] : hlsget::FileRecord::parse(text)) {
    if (name.empty() || name.front() == '/' || name.find('\n') != std::string::npos)
      __builtin_trap();
    (void)entry;
  }
  return 0;
}
