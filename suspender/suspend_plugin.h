// SuspendPlugin: sends the application to the background on request, without ending it.
//
// Channel "suspender"; method "suspend" (arguments ignored) asks the application to suspend and
// answers "ok"; the move to the background follows on the main loop. Any other method is not
// implemented and leaves the application where it is.
//
// Threads: main thread only.
#pragma once

#include "platform/engine/plugin.h"

namespace suspender {

class SuspendPlugin : public FlutterPlugin {
 public:
  // `registerWithRegistrar:`: makes the channel and a plugin serving it.
  static void registerWithRegistrar(FlutterPluginRegistrar* registrar);

  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;
};

}  // namespace suspender
