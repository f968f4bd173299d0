/*
 * Feeds arbitrary bytes to the message decoder and ignores the decoded result.
 */
#include <cstddef>
#include <cstdint>
#include "platform/engine/codec.h"
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)FlutterStandardMessageCodec::sharedInstance().decode({data, size});
  return 0;
}
