/*
 * Calls the plugin directly, with no channel between, and watches the shared application object
 * for the effect. A helper captures each reply and a recorder logs the life cycle callbacks in
 * order. Both tests use the same application object, so the fixture returns it to the foreground
 * after each one.
 */
#include "suspender/suspend_plugin.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/engine/main_loop.h"

using suspender::SuspendPlugin;
using namespace std::chrono_literals;

namespace {

// The reply is captured by reference, so the plugin must answer before `handleMethodCall` returns.
// With no answer the expectation fails and an empty value is returned, which lets the caller carry
// on.
FlutterReply call(SuspendPlugin& plugin, const std::string& method, FlutterValue args = {}) {
  std::optional<FlutterReply> reply;
  plugin.handleMethodCall(FlutterMethodCall(method, std::move(args)),
                          FlutterResult([&](FlutterReply r) { reply = std::move(r); }));
  EXPECT_TRUE(reply) << method;
  return reply.value_or(FlutterReply(FlutterValue()));
}

struct Recorder : FlutterApplicationLifeCycleDelegate {
  std::string heard;
  void applicationWillResignActive() override { heard += "resign "; }
  void applicationDidEnterBackground() override { heard += "background "; }
};

class SuspendPluginTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Drained first, so that a suspension still waiting on the loop can't send the application to
    // the background after it has been brought forward.
    platform::MainLoop::drain();
    platform::Application::shared().enterForeground();
  }
  SuspendPlugin plugin_;
};

}  // namespace

TEST_F(SuspendPluginTest, SuspendAnswersOkAndTheApplicationGoesToTheBackground) {
  auto& app = platform::Application::shared();
  auto recorder = std::make_shared<Recorder>();
  app.addDelegate(recorder);
  ASSERT_EQ(app.state(), platform::ApplicationState::foreground);

  // Arguments are ignored.
  auto reply = call(plugin_, "suspend", FlutterValue::map({{"now", false}}));
  ASSERT_TRUE(std::holds_alternative<FlutterValue>(reply));
  EXPECT_EQ(std::get<FlutterValue>(reply), FlutterValue("ok"));

  EXPECT_TRUE(platform::MainLoop::runUntil(
      [&] { return app.state() == platform::ApplicationState::background; }, 5s));
  EXPECT_EQ(recorder->heard, "resign background ");
}

TEST_F(SuspendPluginTest, OtherMethodsAreNotImplementedAndLeaveTheApplicationInFront) {
  // Near misses in case and spacing show that the name must match exactly.
  for (const char* method : {"Suspend", "suspend ", "", "ok", "getBrightness"}) {
    auto reply = call(plugin_, method);
    EXPECT_TRUE(std::holds_alternative<FlutterMethodNotImplementedType>(reply)) << method;
  }
  // Give a wrongly made request every chance to run.
  platform::MainLoop::runUntil([] { return false; }, 50ms);
  EXPECT_EQ(platform::Application::shared().state(), platform::ApplicationState::foreground);
}
