/*
 * Moves the application between foreground and background and tells those who asked to hear of it.
 * suspend and enterForeground both end in changeState, which stores the new state, then calls the
 * delegates, then the observers. The lists and the key window have no lock, so they rely on the
 * main thread.
 */
#include "platform/engine/application.h"

#include "platform/engine/main_loop.h"

namespace platform {

Application& Application::shared() {
  static Application* app = new Application;  // lives for the whole process
  return *app;
}

Application::Application() : keyWindow_(std::make_shared<Window>()) {}

void Application::suspend() {
  checkMainThread("Application::suspend");
  runOnMain([this] {
    // Tested when this step runs: of two suspends made in a row, the second finds the background
    // state and tells nobody.
    if (state() == ApplicationState::background) return;
    changeState(ApplicationState::background);
  });
}

void Application::enterForeground() {
  checkMainThread("Application::enterForeground");
  if (state() == ApplicationState::foreground) return;
  changeState(ApplicationState::foreground);
}

bool Application::performSelector(std::string_view name) {
  if (name == "suspend") {
    suspend();
    return true;
  }
  return false;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
  checkMainThread("Application::setKeyWindow");
  // A null window is ignored, which keeps keyWindow() non-null.
  if (window) keyWindow_ = std::move(window);
}

void Application::addDelegate(std::weak_ptr<FlutterApplicationLifeCycleDelegate> delegate) {
  checkMainThread("Application::addDelegate");
  std::erase_if(delegates_, [](const auto& d) { return d.expired(); });
  delegates_.push_back(std::move(delegate));
}

int Application::addStateObserver(std::function<void(ApplicationState)> observer) {
  int token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void Application::removeStateObserver(int token) {
  std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
}

void Application::changeState(ApplicationState to) {
  // Stored first, so a callback that reads state() sees the new state.
  state_.store(to);
  // Copies, so that a delegate or observer may add or remove others while being told.
  std::vector<std::shared_ptr<FlutterApplicationLifeCycleDelegate>> live;
  for (const auto& d : delegates_)
    if (auto s = d.lock()) live.push_back(std::move(s));
  for (const auto& d : live) {
    if (to == ApplicationState::background) {
      d->applicationWillResignActive();
      d->applicationDidEnterBackground();
    } else {
      d->applicationWillEnterForeground();
      d->applicationDidBecomeActive();
    }
  }
  // Copied after the delegates have run, so an observer that a delegate adds hears this change
  // too.
  auto observers = observers_;
  for (const auto& [token, fn] : observers) fn(to);
}

}  // namespace platform
