// What a plugin implements and what it is given: the plugin interface, platform view factories
// and views, and the registrar through which a plugin joins one engine.
//
// A plugin library exports one C function, called once per engine:
//   extern "C" void NamePluginRegisterWithRegistrar(FlutterPluginRegistrar* registrar);
//
// Threads: main thread only. Registration, method calls, view creation and destruction all
// happen there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/application.h"
#include "platform/engine/channels.h"
#include "platform/engine/codec.h"
#include "platform/engine/messenger.h"
#include "platform/engine/view.h"

class FlutterEngine;
class FlutterPluginRegistrar;

using FlutterPluginRegisterFunction = void (*)(FlutterPluginRegistrar*);

// A method-call delegate (and, optionally, an application delegate).
class FlutterPlugin : public FlutterApplicationLifeCycleDelegate {
 public:
  // `handleMethodCall:result:`: answer through `result` exactly once.
  virtual void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) = 0;
};

// One embedded native view; the engine keeps it while the application side shows it and
// destroys it (drops its reference) when the application side disposes it.
class FlutterPlatformView {
 public:
  virtual ~FlutterPlatformView() = default;
  // The native view shown.
  virtual std::shared_ptr<platform::View> view() = 0;
};

class FlutterPlatformViewFactory {
 public:
  virtual ~FlutterPlatformViewFactory() = default;
  // The codec that decodes the creation arguments, or nullptr for "no arguments" (then the
  // factory receives none). The default is the standard message codec.
  virtual const FlutterStandardMessageCodec* createArgsCodec() {
    return &FlutterStandardMessageCodec::sharedInstance();
  }
  // `createWithFrame:viewIdentifier:arguments:`.
  virtual std::shared_ptr<FlutterPlatformView> createWithFrame(platform::Rect frame, int64_t viewId,
                                                               const FlutterValue& args) = 0;
};

// One plugin's place in one engine. Owned by the engine (a plugin may keep it weakly through
// weak_from_this()). Everything handed to it is kept for the engine's life: the method-call
// delegates (through their channel handlers), application delegates and view factories.
class FlutterPluginRegistrar : public std::enable_shared_from_this<FlutterPluginRegistrar> {
 public:
  FlutterPluginRegistrar(FlutterEngine* engine, std::string key);

  // The engine's binary messenger (valid while the engine lives).
  FlutterBinaryMessenger* messenger() const;
  // `addMethodCallDelegate:channel:`: the channel's calls go to delegate->handleMethodCall.
  void addMethodCallDelegate(std::shared_ptr<FlutterPlugin> delegate,
                             std::shared_ptr<FlutterMethodChannel> channel);
  // `addApplicationDelegate:`: the delegate hears the application's state changes.
  void addApplicationDelegate(std::shared_ptr<FlutterApplicationLifeCycleDelegate> delegate);
  // `registerViewFactory:withId:`: views of type `factoryId` are made by `factory`.
  void registerViewFactory(std::shared_ptr<FlutterPlatformViewFactory> factory,
                           const std::string& factoryId);

  const std::string& key() const { return key_; }
  FlutterEngine* engine() const { return engine_; }

  // Drops everything kept (the engine does this when it is torn down).
  void release();

 private:
  FlutterEngine* engine_;
  std::string key_;
  std::vector<std::shared_ptr<void>> kept_;
};
