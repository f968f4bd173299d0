/*
 * Sorts a GError into a media error code by searching a table keyed on domain and code, with one
 * result column for local items and one for remote. classifyError tests one case ahead of the
 * table, the one that also depends on which element posted the error; isSourceElement can supply
 * that flag. mapError joins the code with the error's text.
 */
#include "platform/media/gst_error_map.h"

namespace platform::media_detail {
namespace {

// One GStreamer error and its class for a local file and for an item read over HTTP.
struct ErrorRow {
  // A function rather than a value, because GLib hands out quark numbers at run time.
  GQuark (*domain)();
  gint code;
  MediaErrorCode local;
  MediaErrorCode remote;
};

constexpr MediaErrorCode kNotFound = kMediaErrorNotFound;
constexpr MediaErrorCode kNetwork = kMediaErrorNetwork;
constexpr MediaErrorCode kUnsupported = kMediaErrorUnsupportedMedia;
constexpr MediaErrorCode kDecode = kMediaErrorDecodeFailed;
constexpr MediaErrorCode kUnknown = kMediaErrorUnknown;

// Errors not listed here are of unknown class.
const ErrorRow kRows[] = {
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_FOUND, kNotFound, kNotFound},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ, kNotFound, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ_WRITE, kNotFound, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_READ, kUnknown, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_SEEK, kUnknown, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_BUSY, kUnknown, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_AUTHORIZED, kUnknown, kNetwork},
    {gst_resource_error_quark, GST_RESOURCE_ERROR_FAILED, kUnknown, kNetwork},
    {gst_stream_error_quark, GST_STREAM_ERROR_TYPE_NOT_FOUND, kUnsupported, kUnsupported},
    {gst_stream_error_quark, GST_STREAM_ERROR_WRONG_TYPE, kUnsupported, kUnsupported},
    {gst_stream_error_quark, GST_STREAM_ERROR_CODEC_NOT_FOUND, kUnsupported, kUnsupported},
    {gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, kUnsupported, kUnsupported},
    {gst_stream_error_quark, GST_STREAM_ERROR_NOT_IMPLEMENTED, kUnsupported, kUnsupported},
    {gst_stream_error_quark, GST_STREAM_ERROR_DECODE, kDecode, kDecode},
    {gst_stream_error_quark, GST_STREAM_ERROR_DEMUX, kDecode, kDecode},
    {gst_stream_error_quark, GST_STREAM_ERROR_DECRYPT, kDecode, kDecode},
    {gst_stream_error_quark, GST_STREAM_ERROR_DECRYPT_NOKEY, kDecode, kDecode},
    {gst_core_error_quark, GST_CORE_ERROR_MISSING_PLUGIN, kUnsupported, kUnsupported},
};

}  // namespace

MediaErrorCode classifyError(const GError* error, bool remote, bool fromSource) {
  if (!error) return kMediaErrorUnknown;
  // GST_STREAM_ERROR_FAILED has no row in the table, so the same error from a demuxer or for a
  // local file ends as unknown.
  if (remote && fromSource && error->domain == GST_STREAM_ERROR &&
      error->code == GST_STREAM_ERROR_FAILED) {
    return kMediaErrorNetwork;
  }
  for (const ErrorRow& row : kRows) {
    if (error->domain == row.domain() && error->code == row.code) {
      // GST_RESOURCE_ERROR_OPEN_READ, for example, gives kNetwork when remote and kNotFound when
      // local.
      return remote ? row.remote : row.local;
    }
  }
  return kMediaErrorUnknown;
}

bool isSourceElement(GstObject* object) {
  // URI handlers include sinks that write to a URL, so the type has to be checked too; a null
  // object gives false.
  return object && GST_IS_URI_HANDLER(object) &&
         gst_uri_handler_get_uri_type(GST_URI_HANDLER(object)) == GST_URI_SRC;
}

MediaError mapError(const GError* error, bool remote, bool fromSource) {
  // A null error, or one without text, yields an empty message.
  return makeMediaError(classifyError(error, remote, fromSource),
                        error && error->message ? error->message : "");
}

}  // namespace platform::media_detail
