#include "platform/media/url_source.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/flow_regulator.h"
#include "platform/net/url/shared_session.h"
#include "platform/net/url/url_session.h"

namespace platform {

namespace {

constexpr std::size_t kHeldBytesLimit = 2u << 20;  // suspend the transfer beyond this
constexpr std::size_t kResumeBelow = 512u << 10;   // and resume it once below this
// A request that moves no byte for this long fails (see url_source.h).
constexpr std::chrono::milliseconds kStallBound = kUrlSourceStallBound;
// The element's own waits give up this much later than the URL layer should have.
constexpr std::chrono::milliseconds kWaitMargin{5'000};

std::atomic<std::int64_t> gStallBoundMs{kStallBound.count()};

std::chrono::milliseconds waitBound() {
  return std::chrono::milliseconds(gStallBoundMs.load()) + kWaitMargin;
}

// "30 s", "1.5 s".
std::string secondsText(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) text += "." + std::to_string((ms % 1000) / 100);
  return text + " s";
}

// One request of a body from an offset: what the URL layer has delivered so far.
struct Transfer {
  // Suspends the request while more than kHeldBytesLimit wait to be read, until fewer than
  // kResumeBelow do. Regulated after every change of `held`, without `mutex` held.
  FlowRegulator flow{kHeldBytesLimit, kResumeBelow};
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<UrlSessionDataTask> task;
  std::optional<HttpResponse> response;
  std::string held;         // delivered, not yet read
  std::int64_t offset = 0;  // of held[0] in the body
  bool complete = false;
  std::optional<UrlError> error;

  // After `held` changed: suspends or resumes the request as the bytes held ask. Without `mutex`
  // held; any thread.
  void regulate() {
    flow.regulate(
        [this] {
          std::lock_guard lock(mutex);
          return held.size();
        },
        [this](bool pause) {
          std::shared_ptr<UrlSessionDataTask> request;
          {
            std::lock_guard lock(mutex);
            if (complete) return;  // ended, or timed out by the element
            request = task;
          }
          if (!request) return;
          if (pause) {
            request->suspend();
          } else {
            request->resume();
          }
        });
  }
};

// The one session of every source element; its delegate hands each task's reports to its
// transfer (held weakly: a transfer whose element has moved on is forgotten).
class Delegate : public UrlSessionDelegate {
 public:
  void add(const std::shared_ptr<UrlSessionDataTask>& task, const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mutex_);
    transfers_[task.get()] = t;
  }

  void didReceiveResponse(const std::shared_ptr<UrlSessionDataTask>& task,
                          const HttpResponse& response,
                          std::function<void(ResponseDisposition)> decide) override {
    auto t = find(task.get());
    if (t) {
      std::lock_guard lock(t->mutex);
      if (!t->complete) t->response = response;  // (complete: the element timed it out)
      t->changed.notify_all();
    }
    // An error answer's body is of no use to the pipeline.
    decide(t && response.isSuccess() ? ResponseDisposition::allow : ResponseDisposition::cancel);
  }
  void didReceiveData(const std::shared_ptr<UrlSessionDataTask>& task, std::string data) override {
    auto t = find(task.get());
    if (!t) return;
    {
      std::lock_guard lock(t->mutex);
      if (t->complete) return;
      t->held += data;
      t->changed.notify_all();
    }
    t->regulate();
  }
  void didComplete(const std::shared_ptr<UrlSessionTask>& task,
                   const std::optional<UrlError>& error) override {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(mutex_);
      auto it = transfers_.find(task.get());
      if (it == transfers_.end()) return;
      t = it->second.lock();
      transfers_.erase(it);
    }
    if (!t) return;
    std::lock_guard lock(t->mutex);
    if (t->complete) return;  // timed out by the element
    t->complete = true;
    t->error = error;
    t->changed.notify_all();
  }

 private:
  // Gives null for an unknown task and for a transfer that nobody holds any more. The map's lock
  // is released on return, so it is not held together with a transfer's.
  std::shared_ptr<Transfer> find(const UrlSessionTask* task) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(task);
    return it == transfers_.end() ? nullptr : it->second.lock();
  }
  std::mutex mutex_;
  std::map<const UrlSessionTask*, std::weak_ptr<Transfer>> transfers_;
};

struct Shared {
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  SharedSession session{[] {
                          auto configuration = UrlSessionConfiguration::ephemeral();
                          // Every player of the process reads through this one session, paused
                          // ones included (their transfers stay open, suspended): several may
                          // read from one host at a time.
                          configuration.httpMaximumConnectionsPerHost = 64;
                          return configuration;
                        }(),
                        delegate};
};

Shared& shared() {
  // Never deleted, so elements and session reports can use it until the process ends.
  static Shared* s = new Shared();
  return *s;
}

// The element's own state, behind one lock. A transfer's lock may be taken while holding it,
// never the other way round.
struct SourceState {
  std::mutex mutex;
  std::string uri;
  HttpHeaders headers;
  std::shared_ptr<Transfer> transfer;
  // A scheduling query of a source that has not started starts it and stops it again to learn
  // whether it can seek. The transfer of that look is kept (`probed`) for the start that follows,
  // so that an open asks the server once instead of three times.
  std::thread::id probing;  // the thread inside such a query
  std::shared_ptr<Transfer> probed;
  std::atomic<bool> flushing{false};  // read without the lock: waits hold a transfer's lock
  // Let go of with its pipeline (abandonUrlSources): flushing for good.
  std::atomic<bool> abandoned{false};
  std::int64_t size = -1;  // the body's length, -1 while unknown
  bool seekable = false;
};

}  // namespace

}  // namespace platform

// ---- The GObject type ----

using platform::SourceState;
using platform::Transfer;

struct VnUrlSrc {
  // First member, as GObject requires: a pointer to the element is also a pointer to its parent.
  GstBaseSrc parent;
  SourceState* state;
};
struct VnUrlSrcClass {
  GstBaseSrcClass parent_class;
};

enum { PROP_0, PROP_LOCATION, PROP_EXTRA_HEADERS };

static void vn_url_src_uri_handler_init(gpointer iface, gpointer);
G_DEFINE_TYPE_WITH_CODE(VnUrlSrc, vn_url_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, vn_url_src_uri_handler_init))

static SourceState& stateOf(gpointer self) {
  return *reinterpret_cast<VnUrlSrc*>(self)->state;
}

static GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

namespace {

// Starts a request of the body from `offset`; the caller holds the state's lock.
std::shared_ptr<Transfer> startTransfer(SourceState& s, std::int64_t offset) {
  auto t = std::make_shared<Transfer>();
  t->offset = offset;
  platform::UrlRequest request(s.uri);
  for (const auto& [name, value] : s.headers.fields()) request.addValue(name, value);
  if (offset > 0) request.setValue("Range", "bytes=" + std::to_string(offset) + "-");
  request.timeoutInterval = double(platform::gStallBoundMs.load()) / 1000.0;
  auto& shared = platform::shared();
  t->task = shared.session.get()->dataTask(std::move(request));
  shared.delegate->add(t->task, t);
  t->task->resume();
  return t;
}

void cancelTransfer(const std::shared_ptr<Transfer>& t) {
  if (t && t->task) t->task->cancel();
}

// Drops the transfer kept from a look at the source: the address or headers have changed.
void forgetProbed(SourceState& s) {
  std::shared_ptr<Transfer> probed;
  {
    std::lock_guard lock(s.mutex);
    probed = std::move(s.probed);
  }
  cancelTransfer(probed);
}

// Whether a kept transfer can serve a new start: nothing of it has been read and it has not
// failed (a failure is asked again, as a new start would).
bool reusable(Transfer& t) {
  std::lock_guard lock(t.mutex);
  // Offset 0 means that vnCreate has taken nothing yet. A transfer still waiting for its answer
  // passes, and so does one that has completed without error, since its bytes are still in held.
  return t.offset == 0 && !t.error && (!t.response || t.response->isSuccess());
}

// Ends `t` as timed out: its request is cancelled, and its reports from now on are dropped.
void timeOut(Transfer& t) {
  std::shared_ptr<platform::UrlSessionDataTask> task;
  {
    std::lock_guard lock(t.mutex);
    if (t.complete) return;
    t.complete = true;
    t.error = platform::UrlError{};
    t.error->code = int(platform::UrlErrorCode::timedOut);
    t.error->message = "No data";
    t.response.reset();
    task = t.task;
  }
  if (task) task->cancel();
}

enum class Wait { done, flushing, timedOut };

// Waits until `t` has its response or has completed, the element flushes, or the wait's
// deadline passes (then `t` is ended as timed out).
Wait waitResponse(SourceState& s, const std::shared_ptr<Transfer>& t) {
  std::unique_lock lock(t->mutex);
  const bool ended = t->changed.wait_for(lock, platform::waitBound(),
                                         [&] { return s.flushing || t->response || t->complete; });
  if (s.flushing) return Wait::flushing;
  if (ended) return Wait::done;
  lock.unlock();
  timeOut(*t);
  return Wait::timedOut;
}

// Posts the element error that a failed response or transfer means; returns false. The
// transfer's lock is not held while posting: the post runs the bins' bus handlers, which take
// their elements' locks (a demuxer's, held by a task of it that may be waiting for a delivery
// of the URL layer, which needs this transfer's lock).
bool postFailure(GstBaseSrc* src, const std::shared_ptr<Transfer>& t, const std::string& uri) {
  std::optional<platform::HttpResponse> response;
  std::optional<platform::UrlError> error;
  {
    std::lock_guard lock(t->mutex);
    response = t->response;
    error = t->error;
  }
  if (response && !response->isSuccess()) {
    const int status = response->statusCode;
    const std::string text = "HTTP " + std::to_string(status) + " " +
                             std::string(platform::reasonPhrase(status)) + " (" + uri + ")";
    if (status == 404 || status == 410) {
      GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("%s", text.c_str()), (nullptr));
    } else {
      GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("%s", text.c_str()), (nullptr));
    }
  } else if (error && error->is(platform::UrlErrorCode::timedOut)) {
    const std::string text = "No data from the server for " +
                             platform::secondsText(platform::urlSourceStallBound()) + " (" + uri +
                             ")";
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("%s", text.c_str()), (nullptr));
  } else {
    const std::string text = (error ? error->message : std::string("No answer")) + " (" + uri + ")";
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("%s", text.c_str()), (nullptr));
  }
  return false;
}

}  // namespace

static gboolean vnStart(GstBaseSrc* src) {
  SourceState& s = stateOf(src);
  std::shared_ptr<Transfer> t;
  std::string uri;
  {
    std::lock_guard lock(s.mutex);
    if (s.uri.empty()) {
      GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("No URL to read"), (nullptr));
      return FALSE;
    }
    s.flushing = s.abandoned.load();
    s.size = -1;
    s.seekable = false;
    t = std::move(s.probed);
    if (!t || !reusable(*t)) {
      cancelTransfer(t);
      t = startTransfer(s, 0);
    }
    s.transfer = t;
    uri = s.uri;
  }
  switch (waitResponse(s, t)) {
    case Wait::flushing:
      return FALSE;
    case Wait::timedOut:
      return postFailure(src, t, uri);
    case Wait::done:
      break;
  }
  std::optional<platform::HttpResponse> response;
  {
    std::lock_guard lock(t->mutex);
    response = t->response;
  }
  if (!response || !response->isSuccess()) return postFailure(src, t, uri);
  std::lock_guard lock(s.mutex);
  s.size = response->expectedContentLength;
  const auto ranges = response->value("Accept-Ranges");
  s.seekable = s.size > 0 && ranges && ranges->find("bytes") != std::string::npos;
  return TRUE;
}

static gboolean vnStop(GstBaseSrc* src) {
  SourceState& s = stateOf(src);
  std::shared_ptr<Transfer> t, probed;
  {
    std::lock_guard lock(s.mutex);
    t = std::move(s.transfer);
    probed = std::move(s.probed);
    // Inside a scheduling query on this thread the transfer is kept for the next start. The move
    // leaves t null, so the cancel below does nothing; in a normal stop it ends the transfer.
    if (s.probing == std::this_thread::get_id()) s.probed = std::move(t);
  }
  cancelTransfer(t);
  cancelTransfer(probed);
  return TRUE;
}

static gboolean vnQuery(GstBaseSrc* src, GstQuery* query) {
  auto* parent = GST_BASE_SRC_CLASS(vn_url_src_parent_class);
  if (GST_QUERY_TYPE(query) != GST_QUERY_SCHEDULING) return parent->query(src, query);
  SourceState& s = stateOf(src);
  {
    std::lock_guard lock(s.mutex);
    // The thread's id rather than a flag: a stop from another thread during the query is a real
    // one and must cancel.
    s.probing = std::this_thread::get_id();
  }
  // The base class may call vnStart and vnStop from here, and both take the state's lock, so it is
  // not held over the call.
  const gboolean answered = parent->query(src, query);
  std::lock_guard lock(s.mutex);
  s.probing = std::thread::id();
  return answered;
}

static gboolean vnGetSize(GstBaseSrc* src, guint64* size) {
  SourceState& s = stateOf(src);
  std::lock_guard lock(s.mutex);
  if (s.size < 0) return FALSE;
  *size = guint64(s.size);
  return TRUE;
}

static gboolean vnIsSeekable(GstBaseSrc* src) {
  SourceState& s = stateOf(src);
  std::lock_guard lock(s.mutex);
  return s.seekable;
}

// GstBaseSrc calls this from another thread to get vnStart or vnCreate out of a wait; flushing
// stays set until vnUnlockStop or the next start.
static gboolean vnUnlock(GstBaseSrc* src) {
  SourceState& s = stateOf(src);
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(s.mutex);
    s.flushing = true;
    t = s.transfer;
  }
  if (t) {
    // Taking the lock before notifying closes a gap: a waiter that has just read flushing as false
    // but is not yet asleep would miss the wake-up and sleep on.
    std::lock_guard lock(t->mutex);
    t->changed.notify_all();
  }
  return TRUE;
}

static gboolean vnUnlockStop(GstBaseSrc* src) {
  SourceState& s = stateOf(src);
  std::lock_guard lock(s.mutex);
  s.flushing = s.abandoned.load();
  return TRUE;
}

// A buffer of `n` bytes from `data`, for the body from `offset`.
static GstBuffer* bodyBuffer(const char* data, std::size_t n, guint64 offset) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, n, nullptr);
  gst_buffer_fill(buffer, 0, data, n);
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + n;
  return buffer;
}

static GstFlowReturn vnCreate(GstBaseSrc* src, guint64 offset, guint length, GstBuffer** out) {
  SourceState& s = stateOf(src);
  std::shared_ptr<Transfer> t;
  std::string uri;
  std::int64_t size = -1;
  {
    std::lock_guard lock(s.mutex);
    if (s.flushing) return GST_FLOW_FLUSHING;
    if (s.size >= 0 && std::int64_t(offset) >= s.size) return GST_FLOW_EOS;
    t = s.transfer;
    uri = s.uri;
    size = s.size;
    std::int64_t at = -1;
    if (t) {
      std::lock_guard tl(t->mutex);
      at = t->offset;
    }
    // A read elsewhere than where the transfer stands starts a new one there.
    if (!t || at != std::int64_t(offset)) {
      if (!s.seekable && t) {
        GST_ELEMENT_ERROR(src, RESOURCE, SEEK, ("The server cannot start the body elsewhere"),
                          (nullptr));
        return GST_FLOW_ERROR;
      }
      cancelTransfer(t);
      t = s.transfer = startTransfer(s, std::int64_t(offset));
    }
  }
  // Pushed, a read gives what has come so far. Pulled, it gives every byte asked for that the
  // body has: there a short buffer reads as the end of the body (the type finder took a playlist
  // that came in two pieces for a plain text file).
  std::size_t want = 1;
  if (GST_PAD_MODE(GST_BASE_SRC_PAD(src)) == GST_PAD_MODE_PULL) {
    want = length;
    if (size >= 0) want = std::min<std::size_t>(want, std::size_t(size - std::int64_t(offset)));
    want = std::max<std::size_t>(want, 1);
  }
  std::string gathered;  // a pulled read that took more than one delivery
  std::unique_lock lock(t->mutex);
  for (;;) {
    const bool moved = t->changed.wait_for(
        lock, platform::waitBound(), [&] { return s.flushing || !t->held.empty() || t->complete; });
    if (s.flushing) return GST_FLOW_FLUSHING;
    if (!moved) {
      lock.unlock();
      timeOut(*t);
      postFailure(src, t, uri);
      return GST_FLOW_ERROR;
    }
    if (t->held.empty()) {
      if (!gathered.empty()) break;  // the body ended short of the read
      const bool failed = t->error || (t->response && !t->response->isSuccess()) || !t->response;
      lock.unlock();
      if (failed) {
        postFailure(src, t, uri);
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_EOS;
    }
    const bool whole = gathered.empty() && t->held.size() >= want;
    const std::size_t n = whole ? std::min<std::size_t>(length, t->held.size())
                                : std::min(want - gathered.size(), t->held.size());
    GstBuffer* buffer = nullptr;
    if (whole) {
      buffer = bodyBuffer(t->held.data(), n, offset);
    } else {
      gathered.append(t->held, 0, n);
    }
    t->held.erase(0, n);
    t->offset += std::int64_t(n);
    lock.unlock();
    t->regulate();
    if (whole) {
      *out = buffer;
      return GST_FLOW_OK;
    }
    if (gathered.size() >= want) break;
    lock.lock();
  }
  if (lock.owns_lock()) lock.unlock();
  *out = bodyBuffer(gathered.data(), gathered.size(), offset);
  return GST_FLOW_OK;
}

static void vnSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  SourceState& s = stateOf(object);
  switch (id) {
    case PROP_LOCATION: {
      {
        std::lock_guard lock(s.mutex);
        const char* uri = g_value_get_string(value);
        s.uri = uri ? uri : "";
      }
      // Called after the block above, since it takes the same lock. A transfer already running
      // goes on with the old address.
      forgetProbed(s);
      break;
    }
    case PROP_EXTRA_HEADERS: {
      platform::HttpHeaders headers;
      // A value without a structure leaves the new set empty and so clears the headers; fields
      // that are not strings are left out.
      if (const GstStructure* st = gst_value_get_structure(value)) {
        const int n = gst_structure_n_fields(st);
        for (int i = 0; i < n; ++i) {
          const char* name = gst_structure_nth_field_name(st, guint(i));
          if (const char* v = gst_structure_get_string(st, name)) headers.add(name, v);
        }
      }
      {
        std::lock_guard lock(s.mutex);
        s.headers = std::move(headers);
      }
      forgetProbed(s);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void vnGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  SourceState& s = stateOf(object);
  switch (id) {
    case PROP_LOCATION: {
      std::lock_guard lock(s.mutex);
      g_value_set_string(value, s.uri.c_str());
      break;
    }
    case PROP_EXTRA_HEADERS: {
      GstStructure* st = gst_structure_new_empty("extra-headers");
      {
        std::lock_guard lock(s.mutex);
        for (const auto& [name, v] : s.headers.fields()) {
          gst_structure_set(st, name.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
        }
      }
      // The value takes ownership of the structure, so it is not freed here.
      g_value_take_boxed(value, st);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void vnFinalize(GObject* object) {
  auto* self = reinterpret_cast<VnUrlSrc*>(object);
  if (self->state) {
    // No lock: the last reference is gone. The delegate's weak link would only drop the data, so
    // the tasks are cancelled here.
    cancelTransfer(self->state->transfer);
    cancelTransfer(self->state->probed);
  }
  delete self->state;
  self->state = nullptr;
  G_OBJECT_CLASS(vn_url_src_parent_class)->finalize(object);
}

static void vn_url_src_class_init(VnUrlSrcClass* klass) {
  auto* object = G_OBJECT_CLASS(klass);
  object->set_property = vnSetProperty;
  object->get_property = vnGetProperty;
  object->finalize = vnFinalize;
  g_object_class_install_property(
      object, PROP_LOCATION,
      g_param_spec_string("location", "Location", "The http or https URL to read", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_EXTRA_HEADERS,
      g_param_spec_boxed("extra-headers", "Extra headers", "Request headers, one field each",
                         GST_TYPE_STRUCTURE,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  gst_element_class_set_static_metadata(element, "URL source", "Source/Network",
                                        "Reads http and https URLs through the URL layer",
                                        "vidnative");
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = vnStart;
  base->stop = vnStop;
  base->query = vnQuery;
  base->get_size = vnGetSize;
  base->is_seekable = vnIsSeekable;
  base->unlock = vnUnlock;
  base->unlock_stop = vnUnlockStop;
  base->create = vnCreate;
}

static void vn_url_src_init(VnUrlSrc* self) {
  self->state = new SourceState();
  // Makes the offsets in vnCreate and the size in vnGetSize byte counts.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

// ---- URI handler ----

static GstURIType uriType(GType) {
  return GST_URI_SRC;
}
static const gchar* const* uriProtocols(GType) {
  static const gchar* protocols[] = {"http", "https", nullptr};
  return protocols;
}
static gchar* uriGet(GstURIHandler* handler) {
  SourceState& s = stateOf(handler);
  std::lock_guard lock(s.mutex);
  // A copy, which the caller frees; the string itself may change once the lock is released.
  return g_strdup(s.uri.c_str());
}
static gboolean uriSet(GstURIHandler* handler, const gchar* uri, GError** error) {
  // A refused address leaves the old one and any probed transfer as they were.
  if (!uri || !(g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not an http or https URL");
    return FALSE;
  }
  SourceState& s = stateOf(handler);
  {
    std::lock_guard lock(s.mutex);
    s.uri = uri;
  }
  forgetProbed(s);
  return TRUE;
}
static void vn_url_src_uri_handler_init(gpointer iface, gpointer) {
  auto* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = uriType;
  i->get_protocols = uriProtocols;
  i->get_uri = uriGet;
  i->set_uri = uriSet;
}

namespace platform {

void registerUrlSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The rank lies above primary, so for an http or https address GStreamer prefers this element
    // to sources of primary rank. The null plugin makes it a registration for this process only.
    gst_element_register(nullptr, "vnurlsrc", GST_RANK_PRIMARY + 100, vn_url_src_get_type());
  });
}

namespace {

// Abandons one element of ours (any other element is left alone).
void abandon(GObject* element) {
  if (!element || !G_TYPE_CHECK_INSTANCE_TYPE(element, vn_url_src_get_type())) return;
  SourceState& s = stateOf(element);
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(s.mutex);
    s.abandoned = true;
    s.flushing = true;
    t = s.transfer;
  }
  if (t) {
    std::lock_guard lock(t->mutex);
    t->changed.notify_all();
  }
}

// The sources that a playbin made (kept on it from "source-setup"): a decoding bin asks its
// source whether it can seek before the source is its child.
constexpr char kMadeSources[] = "vn-made-sources";
struct MadeSources {
  std::mutex mutex;
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> sources;  // (mutex)
  bool abandoned = false;  // (mutex) a source made from now on is abandoned at once
};

void onSourceSetup(GstElement* playbin, GstElement* source, gpointer) {
  auto* made = static_cast<MadeSources*>(g_object_get_data(G_OBJECT(playbin), kMadeSources));
  if (!made || !G_TYPE_CHECK_INSTANCE_TYPE(source, vn_url_src_get_type())) return;
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, source);
  bool abandoned = false;
  {
    std::lock_guard lock(made->mutex);
    made->sources.emplace_back(ref, [](GWeakRef* r) {
      g_weak_ref_clear(r);
      delete r;
    });
    abandoned = made->abandoned;
  }
  if (abandoned) abandon(G_OBJECT(source));
}

}  // namespace

void followUrlSources(GstElement* playbin) {
  g_object_set_data_full(G_OBJECT(playbin), kMadeSources, new MadeSources,
                         [](gpointer d) { delete static_cast<MadeSources*>(d); });
  g_signal_connect(playbin, "source-setup", G_CALLBACK(onSourceSetup), nullptr);
}

void abandonUrlSources(GstElement* bin) {
  if (!bin || !GST_IS_BIN(bin)) return;
  if (auto* made = static_cast<MadeSources*>(g_object_get_data(G_OBJECT(bin), kMadeSources))) {
    std::vector<GObject*> alive;
    {
      std::lock_guard lock(made->mutex);
      made->abandoned = true;
      for (auto& ref : made->sources) {
        if (GObject* o = static_cast<GObject*>(g_weak_ref_get(ref.get()))) alive.push_back(o);
      }
    }
    for (GObject* o : alive) {
      abandon(o);
      g_object_unref(o);
    }
  }
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult r = gst_iterator_next(it, &v);
    if (r == GST_ITERATOR_RESYNC) {  // the bin changed meanwhile: an element seen again is harmless
      gst_iterator_resync(it);
      continue;
    }
    if (r != GST_ITERATOR_OK) break;
    abandon(G_OBJECT(g_value_get_object(&v)));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

void endUrlSourceSession() {
  shared().session.end();
}

std::chrono::milliseconds urlSourceStallBound() {
  return std::chrono::milliseconds(gStallBoundMs.load());
}

void setUrlSourceStallBoundForTesting(std::chrono::milliseconds bound) {
  gStallBoundMs.store(bound.count());
}

}  // namespace platform
