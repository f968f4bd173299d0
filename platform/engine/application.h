// The application object: foreground/background state, the application delegates that hear
// about state changes, the idle timer, the key window, and suspend (leaving for the background
// without ending).
//
// Threads: main thread only, except `state()` and `isIdleTimerDisabled()` (any thread). Delegates
// and observers are called on the main thread with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/engine/view.h"

// What an application delegate hears; every member has a default that does nothing.
class FlutterApplicationLifeCycleDelegate {
 public:
  virtual ~FlutterApplicationLifeCycleDelegate() = default;
  virtual void applicationWillResignActive() {}
  virtual void applicationDidEnterBackground() {}
  virtual void applicationWillEnterForeground() {}
  virtual void applicationDidBecomeActive() {}
};

namespace platform {

enum class ApplicationState { foreground, background };

class Application {
 public:
  static Application& shared();

  ApplicationState state() const { return state_.load(); }

  // Asks the application to leave for the background. The change happens shortly after, on the
  // main loop (as the platform carries the request out): the state becomes background, every
  // delegate hears applicationWillResignActive then applicationDidEnterBackground, then every
  // observer hears the new state. Nothing happens when already in the background.
  void suspend();
  // Brings the application back: the state becomes foreground at once, delegates hear
  // applicationWillEnterForeground then applicationDidBecomeActive, then observers.
  void enterForeground();
  // Performs an operation named by text ("suspend"); false for any other name.
  bool performSelector(std::string_view name);

  bool isIdleTimerDisabled() const { return idleTimerDisabled_.load(); }
  void setIdleTimerDisabled(bool disabled) { idleTimerDisabled_.store(disabled); }

  // Never null: the application starts with one key window.
  std::shared_ptr<Window> keyWindow() const { return keyWindow_; }
  void setKeyWindow(std::shared_ptr<Window> window);

  // Delegates are kept weakly; ones that are gone are skipped.
  void addDelegate(std::weak_ptr<FlutterApplicationLifeCycleDelegate> delegate);

  // Observers of state changes; returns a token for removeStateObserver.
  int addStateObserver(std::function<void(ApplicationState)> observer);
  void removeStateObserver(int token);

 private:
  Application();
  void changeState(ApplicationState to);

  std::atomic<ApplicationState> state_{ApplicationState::foreground};
  std::atomic<bool> idleTimerDisabled_{false};
  std::shared_ptr<Window> keyWindow_;
  std::vector<std::weak_ptr<FlutterApplicationLifeCycleDelegate>> delegates_;
  std::vector<std::pair<int, std::function<void(ApplicationState)>>> observers_;
  int nextToken_ = 1;
};

}  // namespace platform
