// GStreamer's errors in the engine's five classes, for local files and items read over HTTP.
#include "platform/media/gst_error_map.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/media/gst_holders.h"

namespace platform::media_detail {
namespace {

// One input to classifyError and the code it must give. A case exercises only one column of the
// table, so a row whose columns differ needs two: GST_RESOURCE_ERROR_READ appears as "reset" with
// remote true, wanting network, and as "local read" with remote false, wanting unknown.
struct Case {
  const char* what;
  GQuark domain;
  gint code;
  bool remote;
  // Changes the result only for a remote GST_STREAM_ERROR_FAILED; the "seek" case passes false and
  // still expects network, since the table ignores the flag.
  bool fromSource;
  MediaErrorCode want;
};

// Three cases share GST_STREAM_ERROR_FAILED to pin the condition tested ahead of the table:
// "source flow" sets both flags and wants network, while "flow, demuxer" and "flow, local" each
// drop one flag and want unknown. Codes and domains with no row, such as "no space" and "foreign",
// must fall through to unknown.
TEST(GstErrorMap, EachErrorFallsIntoItsClass) {
  const GQuark resource = GST_RESOURCE_ERROR, stream = GST_STREAM_ERROR, core = GST_CORE_ERROR;
  const Case cases[] = {
      // Not there: a 404, a missing file, a file that cannot be opened.
      {"404", resource, GST_RESOURCE_ERROR_NOT_FOUND, true, true, kMediaErrorNotFound},
      {"no file", resource, GST_RESOURCE_ERROR_NOT_FOUND, false, true, kMediaErrorNotFound},
      {"file not opened", resource, GST_RESOURCE_ERROR_OPEN_READ, false, true, kMediaErrorNotFound},
      {"file rw", resource, GST_RESOURCE_ERROR_OPEN_READ_WRITE, false, true, kMediaErrorNotFound},
      // The network's: what an HTTP source cannot open or read.
      {"refused", resource, GST_RESOURCE_ERROR_OPEN_READ, true, true, kMediaErrorNetwork},
      {"reset", resource, GST_RESOURCE_ERROR_READ, true, true, kMediaErrorNetwork},
      {"seek", resource, GST_RESOURCE_ERROR_SEEK, true, false, kMediaErrorNetwork},
      {"busy", resource, GST_RESOURCE_ERROR_BUSY, true, true, kMediaErrorNetwork},
      {"401", resource, GST_RESOURCE_ERROR_NOT_AUTHORIZED, true, true, kMediaErrorNetwork},
      {"failed", resource, GST_RESOURCE_ERROR_FAILED, true, true, kMediaErrorNetwork},
      {"source flow", stream, GST_STREAM_ERROR_FAILED, true, true, kMediaErrorNetwork},
      // The same locally, or from another element, is of no known class.
      {"local read", resource, GST_RESOURCE_ERROR_READ, false, true, kMediaErrorUnknown},
      {"local failed", resource, GST_RESOURCE_ERROR_FAILED, false, true, kMediaErrorUnknown},
      {"flow, demuxer", stream, GST_STREAM_ERROR_FAILED, true, false, kMediaErrorUnknown},
      {"flow, local", stream, GST_STREAM_ERROR_FAILED, false, true, kMediaErrorUnknown},
      {"no space", resource, GST_RESOURCE_ERROR_NO_SPACE_LEFT, true, true, kMediaErrorUnknown},
      // Formats and codecs nothing can play.
      {"type", stream, GST_STREAM_ERROR_TYPE_NOT_FOUND, false, false, kMediaErrorUnsupportedMedia},
      {"wrong type", stream, GST_STREAM_ERROR_WRONG_TYPE, true, false, kMediaErrorUnsupportedMedia},
      {"codec", stream, GST_STREAM_ERROR_CODEC_NOT_FOUND, false, false,
       kMediaErrorUnsupportedMedia},
      {"format", stream, GST_STREAM_ERROR_FORMAT, true, false, kMediaErrorUnsupportedMedia},
      {"not implemented", stream, GST_STREAM_ERROR_NOT_IMPLEMENTED, false, false,
       kMediaErrorUnsupportedMedia},
      {"plugin", core, GST_CORE_ERROR_MISSING_PLUGIN, true, false, kMediaErrorUnsupportedMedia},
      // Data that is there but broken.
      {"decode", stream, GST_STREAM_ERROR_DECODE, false, false, kMediaErrorDecodeFailed},
      {"demux", stream, GST_STREAM_ERROR_DEMUX, true, false, kMediaErrorDecodeFailed},
      {"decrypt", stream, GST_STREAM_ERROR_DECRYPT, true, false, kMediaErrorDecodeFailed},
      {"no key", stream, GST_STREAM_ERROR_DECRYPT_NOKEY, true, false, kMediaErrorDecodeFailed},
      // The rest.
      {"negotiation", core, GST_CORE_ERROR_NEGOTIATION, false, false, kMediaErrorUnknown},
      {"library", GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, true, true, kMediaErrorUnknown},
      {"foreign", g_quark_from_static_string("other-domain"), 1, true, true, kMediaErrorUnknown},
  };
  for (const Case& c : cases) {
    const GErrorPtr error(g_error_new_literal(c.domain, c.code, "what GStreamer said"));
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the printed
    // name tells which one failed.
    EXPECT_EQ(classifyError(error.get(), c.remote, c.fromSource), c.want) << c.what;
  }
  // Both flags are set, so testing the special case before the null check would read through the
  // null pointer.
  EXPECT_EQ(classifyError(nullptr, true, true), kMediaErrorUnknown);
}

TEST(GstErrorMap, TheMessageIsGStreamersOwnWithTheClassDomain) {
  const GErrorPtr error(
      g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, "This file is corrupt"));
  // mapError hands only the code and the text to makeMediaError, so the expected domain checks
  // that the helper derives it from the code.
  EXPECT_EQ(mapError(error.get(), false, false),
            (MediaError{kMediaErrorDomainDecode, kMediaErrorDecodeFailed, "This file is corrupt"}));
  EXPECT_EQ(mapError(nullptr, false, false),
            (MediaError{kMediaErrorDomainUnknown, kMediaErrorUnknown, ""}));
}

}  // namespace
}  // namespace platform::media_detail
