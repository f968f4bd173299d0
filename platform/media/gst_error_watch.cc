#include "platform/media/gst_error_watch.h"

#include <cstring>

#include "platform/media/gst_holders.h"
#include "platform/media/gst_threads.h"

namespace platform::media_detail {
namespace {

// The error being passed on by a relay on this thread, and whether it has reached the
// pipeline's bus (the pipeline's sync handler says so, on the same thread, inside the relay's
// post).
struct Relaying {
  GstMessage* error = nullptr;
  bool reachedPipeline = false;
};
thread_local Relaying relaying;

GstBusSyncReply onPipelineMessage(GstBus*, GstMessage* message, gpointer) {
  if (message == relaying.error) relaying.reachedPipeline = true;
  // A task announces that it runs on this thread: the media engine's teardown waits for it.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    gst_message_parse_stream_status(message, &type, nullptr);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) noteStreamingThread();
  }
  return GST_BUS_PASS;
}

// Where a relay passes its element's messages on: the bus its bin gave the element, and the
// pipeline's own bus for the errors that the bin keeps.
struct Relay {
  GstObjectPtr<GstBus> binBus;
  GstObjectPtr<GstBus> pipelineBus;
};

bool inPausedOrOnItsWay(GstElement* element) {
  GST_OBJECT_LOCK(element);
  const bool committed = GST_STATE(element) >= GST_STATE_PAUSED ||
                         (GST_STATE_PENDING(element) != GST_STATE_VOID_PENDING &&
                          GST_STATE_NEXT(element) >= GST_STATE_PAUSED);
  GST_OBJECT_UNLOCK(element);
  return committed;
}

// Runs on the thread that posts: the element's message goes on to its bin as if posted there,
// and an error that does not come out at the pipeline's bus is brought there. A sync handler
// that drops a message owns it: each one is handed on (or let go of) here, never kept.
GstBusSyncReply relayMessage(GstBus*, GstMessage* message, gpointer data) {
  const Relay& relay = *static_cast<Relay*>(data);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) {
    gst_bus_post(relay.binBus.get(), message);
    return GST_BUS_DROP;
  }
  const GstMiniPtr<GstMessage> owned(message);
  GstObject* src = GST_MESSAGE_SRC(message);
  const bool committed = src && GST_IS_ELEMENT(src) && inPausedOrOnItsWay(GST_ELEMENT(src));
  const Relaying outer = relaying;
  relaying = Relaying{message, false};
  gst_bus_post(relay.binBus.get(), gst_message_ref(message));
  const bool reached = relaying.reachedPipeline;
  relaying = outer;
  if (!reached) {
    gst_bus_post(
        relay.pipelineBus.get(),
        gst_message_new_application(
            src, gst_structure_new(kUnforwardedErrorMessage, "original", GST_TYPE_MESSAGE, message,
                                   "committed", G_TYPE_BOOLEAN, gboolean(committed), nullptr)));
  }
  return GST_BUS_DROP;
}

bool hasFactory(GstElement* element, const char* name) {
  GstElementFactory* f = gst_element_get_factory(element);
  return f && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), name) == 0;
}

bool isDemuxer(GstElement* element) {
  GstElementFactory* f = gst_element_get_factory(element);
  const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass && std::strstr(klass, "Demux") != nullptr;
}

// A demuxer that a decoding bin has just added (it is not yet linked or started): its messages
// go through a relay from now on. The bin sets the element's bus when it adds it and only clears
// it when it removes it again.
void onDeepElementAdded(GstBin* pipeline, GstBin* bin, GstElement* element, gpointer) {
  if (!hasFactory(GST_ELEMENT(bin), "decodebin") || !isDemuxer(element)) return;
  GstObjectPtr<GstBus> binBus(gst_element_get_bus(element));
  GstObjectPtr<GstBus> pipelineBus(gst_element_get_bus(GST_ELEMENT(pipeline)));
  if (!binBus || !pipelineBus) return;
  // A bus that only relays: no watch will read it, so it needs no wake-up descriptor.
  auto proxy = adoptFloating(GST_BUS(g_object_new(GST_TYPE_BUS, "enable-async", FALSE, nullptr)));
  gst_bus_set_sync_handler(proxy.get(), relayMessage,
                           new Relay{std::move(binBus), std::move(pipelineBus)},
                           [](gpointer d) { delete static_cast<Relay*>(d); });
  gst_element_set_bus(element, proxy.get());
}

}  // namespace

void watchPipelineErrors(GstElement* pipeline) {
  const GstObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), onPipelineMessage, nullptr, nullptr);
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
}

GstMessage* unforwardedErrorOriginal(GstMessage* message) {
  const GstStructure* s = gst_message_get_structure(message);
  const GValue* v = s ? gst_structure_get_value(s, "original") : nullptr;
  return v ? GST_MESSAGE(g_value_get_boxed(v)) : nullptr;
}

UnforwardedError unforwardedErrorVerdict(GstElement* pipeline, GstMessage* message) {
  const GstStructure* s = gst_message_get_structure(message);
  gboolean committed = FALSE;
  GstMessage* original = unforwardedErrorOriginal(message);
  if (!s || !original || !gst_structure_get_boolean(s, "committed", &committed) || !committed) {
    return UnforwardedError::ignored;
  }
  GstObject* src = GST_MESSAGE_SRC(original);
  if (!src || !GST_IS_ELEMENT(src) || !gst_object_has_as_ancestor(src, GST_OBJECT(pipeline))) {
    return UnforwardedError::ignored;
  }
  GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(GST_ELEMENT(src), &state, &pending, 0);
  if (state >= GST_STATE_PAUSED) return UnforwardedError::counts;
  if (pending != GST_STATE_VOID_PENDING) return UnforwardedError::pending;
  return UnforwardedError::ignored;
}

}  // namespace platform::media_detail
