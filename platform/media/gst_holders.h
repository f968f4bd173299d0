// Owning holders for the GStreamer and GLib objects of the media engine: each gives its
// reference (or its memory) back exactly once, when the holder goes or is reset.
//
// Threads: a holder is a value; use it on one thread at a time. GSourceHolder's source belongs
// to the context it is attached to: reset it on that context's thread.
#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <memory>
#include <utility>

namespace platform::media_detail {

// GstObject and its subclasses (elements, buses, pads).
struct GstObjectRelease {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstObjectPtr = std::unique_ptr<T, GstObjectRelease>;

// Takes a floating reference of a new element: the holder owns it either way.
template <typename T>
GstObjectPtr<T> adoptFloating(T* object) {
  if (object) gst_object_ref_sink(object);
  return GstObjectPtr<T>(object);
}

// Mini objects: messages, samples, caps, buffers, queries, events.
struct GstMiniObjectRelease {
  void operator()(gpointer object) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
};
template <typename T>
using GstMiniPtr = std::unique_ptr<T, GstMiniObjectRelease>;

struct GstStructureRelease {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using GstStructurePtr = std::unique_ptr<GstStructure, GstStructureRelease>;

struct GstIteratorRelease {
  void operator()(GstIterator* it) const { gst_iterator_free(it); }
};
using GstIteratorPtr = std::unique_ptr<GstIterator, GstIteratorRelease>;

struct GErrorRelease {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorRelease>;

struct GFreeRelease {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

// A GLib source attached to a main context: detached (it will not run again) and released when
// the holder goes or is reset. Resetting a source from inside its own callback is allowed.
class GSourceHolder {
 public:
  GSourceHolder() = default;
  explicit GSourceHolder(GSource* source) : source_(source) {}
  GSourceHolder(GSourceHolder&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  GSourceHolder& operator=(GSourceHolder&& other) noexcept {
    if (this != &other) reset(std::exchange(other.source_, nullptr));
    return *this;
  }
  GSourceHolder(const GSourceHolder&) = delete;
  GSourceHolder& operator=(const GSourceHolder&) = delete;
  ~GSourceHolder() { reset(); }

  void reset(GSource* source = nullptr) {
    if (GSource* old = std::exchange(source_, source)) {
      g_source_destroy(old);
      g_source_unref(old);
    }
  }
  GSource* get() const { return source_; }
  explicit operator bool() const { return source_ != nullptr; }

 private:
  GSource* source_ = nullptr;
};

}  // namespace platform::media_detail
