#include "platform/media/gst_error_watch.h"

#include <mutex>
#include <utility>

#include "platform/media/gst_holders.h"

namespace platform::media_detail {
namespace {

// The mark of a pipeline under watch (its value is unused).
GQuark watchedQuark() {
  static const GQuark q = g_quark_from_static_string("vn-watched-pipeline");
  return q;
}

bool isWatchedPipeline(GstElement* element) {
  return g_object_get_qdata(G_OBJECT(element), watchedQuark()) != nullptr;
}

// One message being posted on this thread. A bin that passes a child's message on posts the
// same message again, inside the child's post: the posts of one thread nest. The stack is a
// plain array (nothing for a thread to free when it ends); posts nested deeper than it holds are
// counted but not followed.
struct Post {
  GstElement* element;
  GstMessage* error;  // a reference while the message is an error, else null
  bool reachedPipeline;
  bool committed;  // the poster was in PAUSED or on its way there
};
constexpr int kMaxNesting = 32;
thread_local Post posts[kMaxNesting];
thread_local int depth = 0;

void onPostPre(GObject*, GstClockTime, GstElement* element, GstMessage* message) {
  const int at = depth++;
  if (at >= kMaxNesting) return;
  Post& post = posts[at];
  post = Post{element, nullptr, false, false};
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
  if (isWatchedPipeline(element)) {
    for (int i = 0; i < at; ++i)
      if (posts[i].error == message) posts[i].reachedPipeline = true;
    return;
  }
  post.error = gst_message_ref(message);
  GST_OBJECT_LOCK(element);
  post.committed = GST_STATE(element) >= GST_STATE_PAUSED ||
                   (GST_STATE_PENDING(element) != GST_STATE_VOID_PENDING &&
                    GST_STATE_NEXT(element) >= GST_STATE_PAUSED);
  GST_OBJECT_UNLOCK(element);
}

// The watched pipeline that `element` is inside of; none if it is in none.
GstObjectPtr<GstElement> watchedPipelineOf(GstElement* element) {
  GstObjectPtr<GstObject> at(gst_object_get_parent(GST_OBJECT(element)));
  while (at) {
    GstObjectPtr<GstObject> up(gst_object_get_parent(at.get()));
    if (!up) break;
    at = std::move(up);
  }
  if (!at || !GST_IS_ELEMENT(at.get()) || !isWatchedPipeline(GST_ELEMENT(at.get()))) return nullptr;
  return GstObjectPtr<GstElement>(GST_ELEMENT(at.release()));
}

void onPostPost(GObject*, GstClockTime, GstElement* element, gboolean) {
  if (depth == 0) return;  // the hooks came while this post was under way
  const int at = --depth;
  if (at >= kMaxNesting) return;
  const Post post = posts[at];
  if (!post.error) return;
  const GstMiniPtr<GstMessage> error(post.error);
  if (post.element != element || post.reachedPipeline) return;
  for (int i = 0; i < at; ++i)
    if (posts[i].error == post.error)
      return;  // a bin passing on a child's error: the child decides
  const auto pipeline = watchedPipelineOf(element);
  if (!pipeline) return;
  const GstObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
  if (!bus) return;
  gst_bus_post(
      bus.get(),
      gst_message_new_application(
          GST_OBJECT(element),
          gst_structure_new(kUnforwardedErrorMessage, "original", GST_TYPE_MESSAGE, error.get(),
                            "committed", G_TYPE_BOOLEAN, gboolean(post.committed), nullptr)));
}

}  // namespace
}  // namespace platform::media_detail

// The hooks hang on a tracer object, GStreamer's way of watching what every element does.
struct VnErrorTracer {
  GstTracer parent;
};
struct VnErrorTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(VnErrorTracer, vn_error_tracer, GST_TYPE_TRACER)

static void vn_error_tracer_class_init(VnErrorTracerClass*) {}
static void vn_error_tracer_init(VnErrorTracer* self) {
  using namespace platform::media_detail;
  gst_tracing_register_hook(GST_TRACER(self), "element-post-message-pre", G_CALLBACK(onPostPre));
  gst_tracing_register_hook(GST_TRACER(self), "element-post-message-post", G_CALLBACK(onPostPost));
}

namespace platform::media_detail {

void watchPipelineErrors(GstElement* pipeline) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process: GStreamer keeps hooks until it is deinitialised.
    gst_object_ref_sink(g_object_new(vn_error_tracer_get_type(), nullptr));
  });
  g_object_set_qdata(G_OBJECT(pipeline), watchedQuark(), GINT_TO_POINTER(1));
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
