// The URL session's public face: sessions, tasks and their commands. The work itself runs on a
// transfer loop (see session_state.h for the map of the parts).
#include "platform/net/url/url_session.h"

#include <algorithm>

#include "platform/net/url/session_state.h"
#include "platform/net/url/shared_session.h"
#include "platform/net/url/transfer_loop.h"

namespace platform {

namespace {

// The initialiser of a function-local static runs once even when several threads create sessions
// together; later callers wait for it to finish.
void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// Binds this state to a transfer loop. It needs `config` filled in and the state already owned by
// a shared_ptr, since shared_from_this() is called at the end.
void UrlSession::State::attach() {
  TransferLoop& joined = TransferPool::leastLoadedLoop();
  multi = joined.multi();
  loop = &joined;
  // Sessions that keep cookies get a share of their own for them (each session's cookies are its
  // own); connections and DNS answers are the loop's, shared by every session on it.
  if (config.httpShouldSetCookies && !config.ephemeralStorage) {
    share = curl_share_init();
    // Throwing here makes UrlSession::create fail before the loop has been given this state.
    if (!share || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
      throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                              "cannot keep the session's cookies");
  }
  // Comes last so that `multi`, `loop` and `share` are set before the loop holds the state.
  joined.attach(shared_from_this());
}

// ---------------------------------------------------------------------------------------------

UrlSessionTask::UrlSessionTask(Kind kind, std::uint64_t id, UrlRequest request,
                               std::weak_ptr<UrlSession> s)
    : kind_(kind),
      identifier_(id),
      request_(std::move(request)),
      session_(std::move(s)),
      impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
}

UrlSessionTask::~UrlSessionTask() = default;

// The mutex guards the task's state, response and error together; the getters return copies, so
// callers never hold a reference into guarded data.
UrlSessionTaskState UrlSessionTask::state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->taskState;
}

std::optional<HttpResponse> UrlSessionTask::response() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->response;
}

std::optional<UrlError> UrlSessionTask::error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

// The counters are read without the mutex, so received and expected bytes may come from slightly
// different moments.
std::int64_t UrlSessionTask::countOfBytesReceived() const {
  return impl_->received.load();
}
std::int64_t UrlSessionTask::countOfBytesExpectedToReceive() const {
  return impl_->expected.load();
}

// Like suspend() and cancel(), changes the visible state at once on the caller's thread and posts
// the work to the session's state. Of two simultaneous calls only one finds the task suspended, so
// only one posts.
void UrlSessionTask::resume() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->taskState != UrlSessionTaskState::suspended) return;
    impl_->taskState = UrlSessionTaskState::running;
    impl_->suspendRequested = false;
  }
  // The task holds its session's state weakly; when that is gone there is nobody to run the
  // command. The task's mutex is already released, so nothing in `st` runs under it.
  auto st = impl_->state.lock();
  if (!st) return;
  // Runs on the calling thread, before the resume command is queued.
  st->openAhead(*this);
  auto self = shared_from_this();
  // The closure owns both the state and the task, so neither can be destroyed before the command
  // runs.
  st->post([st, self] { st->resumeTask(self); });
}

void UrlSessionTask::suspend() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Only a running task can be suspended; one being cancelled or already completed is left
    // alone.
    if (impl_->taskState != UrlSessionTaskState::running) return;
    impl_->taskState = UrlSessionTaskState::suspended;
    // Set under the same lock as the state, so a reader holding the mutex sees the two agree;
    // resume() clears it the same way.
    impl_->suspendRequested = true;
  }
  auto st = impl_->state.lock();
  if (!st) return;
  auto self = shared_from_this();
  st->post([st, self] { st->suspendTask(self); });
}

// Works on suspended tasks as well as running ones, and a second call does nothing. Once the state
// is `canceling`, resume() and suspend() return early, so neither can undo it.
void UrlSessionTask::cancel() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->taskState == UrlSessionTaskState::completed ||
        impl_->taskState == UrlSessionTaskState::canceling)
      return;
    impl_->taskState = UrlSessionTaskState::canceling;
  }
  auto st = impl_->state.lock();
  if (!st) return;
  auto self = shared_from_this();
  st->post([st, self] { st->cancelTask(self); });
}

std::string UrlSessionTask::description() const {
  return "Task <" + std::to_string(identifier_) + "> " + request_.httpMethod + " " + request_.url;
}

// Unlike cancel(), posts even when the task is completed or already being cancelled, because the
// caller waits for `completion`. With the session's state gone, `completion` gets nullopt at once,
// on the calling thread.
void UrlSessionDownloadTask::cancelByProducingResumeData(
    std::function<void(std::optional<std::string>)> completion) {
  auto st = impl().state.lock();
  if (!st) {
    completion(std::nullopt);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl().mutex);
    // `completed` is final and must not be turned back into `canceling`.
    if (impl().taskState != UrlSessionTaskState::completed)
      impl().taskState = UrlSessionTaskState::canceling;
  }
  auto self = shared_from_this();
  st->post(
      [st, self, completion = std::move(completion)] { st->produceResumeData(self, completion); });
}

// ---------------------------------------------------------------------------------------------

UrlSessionConfiguration UrlSessionConfiguration::defaultConfiguration() {
  return {};
}

UrlSessionConfiguration UrlSessionConfiguration::ephemeral() {
  UrlSessionConfiguration c;
  // Either this or the cookie setting below is enough for attach() to make no cookie share.
  c.ephemeralStorage = true;
  c.httpShouldSetCookies = false;
  c.requestCachePolicy = CachePolicy::reloadIgnoringLocalCacheData;
  return c;
}

UrlSessionConfiguration UrlSessionConfiguration::background(std::string identifier) {
  UrlSessionConfiguration c;
  c.identifier = std::move(identifier);
  // create() passes this limit to HostAdmission.
  c.httpMaximumConnectionsPerHost = 3;
  return c;
}

namespace {
// The holder is made on first use, by endShared() too if that is called first.
SharedSession& sharedSession() {
  // Never destroyed: callers may use it until the process exits.
  static auto* session = new SharedSession(UrlSessionConfiguration::defaultConfiguration());
  return *session;
}
}  // namespace

std::shared_ptr<UrlSession> UrlSession::shared() {
  return sharedSession().get();
}

void UrlSession::endShared() {
  sharedSession().end();
}

bool UrlSession::waitForEndedSessions(std::chrono::milliseconds timeout) {
  return TransferPool::waitUntilNoSessions(timeout);
}

// Builds the state completely before attach() hands it to a transfer loop; anything the loop may
// need has to be set above that call.
std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate,
                                               std::shared_ptr<DispatchQueue> delegateQueue) {
  initCurlOnce();
  auto session = std::shared_ptr<UrlSession>(new UrlSession());
  auto st = std::make_shared<State>();
  st->config = std::move(configuration);
  // Reads the configuration moved in just above, so the order of these two matters.
  st->admission = HostAdmission(st->config.httpMaximumConnectionsPerHost);
  st->chooseDownloadFolder();
  st->delegate = std::move(delegate);
  st->queue = std::move(delegateQueue);
  // Without a queue from the caller the session gets one of its own, so `queue` is never null
  // here.
  if (!st->queue) st->queue = std::make_shared<DispatchQueue>("url-delivery");
  st->attach();
  // Set only after attach() succeeded; if it throws, the destructor finds no state and has nothing
  // to invalidate.
  session->state_ = st;
  return session;
}

// Dropping the last reference lets listed tasks go on rather than cancelling them, as
// finishTasksAndInvalidate() does.
UrlSession::~UrlSession() {
  if (state_) finishTasksAndInvalidate();
}

const UrlSessionConfiguration& UrlSession::configuration() const {
  return state_->config;
}

std::shared_ptr<UrlSessionDelegate> UrlSession::delegate() const {
  return state_->currentDelegate();
}

namespace {

// Creates a task tied to its session but not yet listed; the caller adds completions or resume
// data and then calls registerTask.
template <typename T>
std::shared_ptr<T> makeTask(const std::shared_ptr<UrlSession::State>& st,
                            const std::shared_ptr<UrlSession>& session, UrlRequest request) {
  auto task = std::make_shared<T>(st->nextIdentifier++, std::move(request), session);
  task->impl().state = st;
  // Reads the address from the task, since `request` has been moved from.
  task->impl().hostKey = HostAdmission::hostKeyOf(task->originalRequest().url);
  return task;
}

}  // namespace

// Makes the task visible to the session, so its completion and resume data must be in place
// before. In a valid session it is only listed and waits for resume(); in an invalidated one
// begin() is arranged at once.
template <typename T>
static void registerTask(const std::shared_ptr<UrlSession::State>& st,
                         const std::shared_ptr<T>& task) {
  std::unique_lock<std::mutex> lock(st->mutex);
  if (st->invalidated) {
    task->impl().createdInvalid = true;
  }
  // Every task is listed until it completes, invalid ones too (their resume completes them).
  st->tasks.push_back(task);
  if (!st->invalidated) return;
  // An invalid session keeps running until this task has completed as cancelled; once its
  // transfer thread has ended, the task completes here.
  if (!st->exited) {
    // The command is queued and the loop woken under the lock that checked `exited`; wakeLocked()
    // expects that lock to be held.
    st->commands.push_back([st, task] { st->begin(task); });
    st->wakeLocked();
    return;
  }
  // begin() runs on the calling thread here, without the mutex, which a thread cannot lock twice.
  lock.unlock();
  st->begin(task);
}

std::shared_ptr<UrlSessionDataTask> UrlSession::dataTask(UrlRequest request,
                                                         DataCompletion completion) {
  auto task = makeTask<UrlSessionDataTask>(state_, shared_from_this(), std::move(request));
  task->impl().dataCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDataTask> UrlSession::dataTask(UrlRequest request) {
  auto task = makeTask<UrlSessionDataTask>(state_, shared_from_this(), std::move(request));
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTask(UrlRequest request,
                                                                 DownloadCompletion completion) {
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  task->impl().downloadCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTask(UrlRequest request) {
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  registerTask(state_, task);
  return task;
}

// Returns null when the data cannot be decoded, so callers must check. Only the address, headers,
// idle timeout and address policy are restored; other request fields, such as totalTimeout and
// fileMode, take their defaults.
std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTaskWithResumeData(
    std::string_view resumeData, DownloadCompletion completion) {
  auto data = ResumeData::decode(resumeData);
  if (!data) return nullptr;
  UrlRequest request(data->url);
  request.headers = data->headers;
  request.timeoutInterval = data->timeoutInterval;
  request.addressPolicy = data->addressPolicy;
  auto task = makeTask<UrlSessionDownloadTask>(state_, shared_from_this(), std::move(request));
  // Moves the data away, so it has to follow the copies into `request` above.
  task->impl().resumeFrom = std::move(*data);
  task->impl().downloadCompletion = std::move(completion);
  registerTask(state_, task);
  return task;
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTaskWithResumeData(
    std::string_view resumeData) {
  return downloadTaskWithResumeData(resumeData, nullptr);
}

// Hands over a snapshot taken under the lock and delivered after it is released; a task in it may
// have completed by the time `completion` runs.
void UrlSession::getAllTasks(std::function<void(TaskList)> completion) {
  auto st = state_;
  TaskList list;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    list = st->tasks;
  }
  st->deliver([completion = std::move(completion), list = std::move(list)]() mutable {
    completion(std::move(list));
  });
}

// Returns without waiting. Listed tasks are not cancelled, while tasks created from now on are
// marked invalid by registerTask.
void UrlSession::finishTasksAndInvalidate() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->invalidated = true;
  state_->wakeLocked();
}

void UrlSession::invalidateAndCancel() {
  TaskList list;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->invalidated = true;
    // The flag is set under the same lock as this copy, so a task is either in the list and
    // cancelled below, or registered later and seen as created in an invalid session.
    list = state_->tasks;
  }
  // Runs on the copy with the mutex released, since cancel() takes each task's own lock and posts
  // to this state.
  for (auto& t : list) t->cancel();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wakeLocked();
}

bool UrlSession::isInvalidated() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->invalidated;
}

}  // namespace platform
