/*
 * Serves a method channel on which one method name asks the shared application to suspend and any
 * other name gets the not-implemented reply.
 */
#include "suspender/suspend_plugin.h"

#include "common/scramble.h"

namespace suspender {

void SuspendPlugin::registerWithRegistrar(FlutterPluginRegistrar* registrar) {
  auto channel =
      FlutterMethodChannel::methodChannelWithName(UNSCRAMBLE("suspender"), registrar->messenger());
  registrar->addMethodCallDelegate(std::make_shared<SuspendPlugin>(), channel);
}

void SuspendPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  if (call.method() == UNSCRAMBLE("suspend")) {
    platform::Application::shared().performSelector(UNSCRAMBLE("suspend"));
    // Reports only that the request was made; the application's state is not checked.
    result(FlutterValue(UNSCRAMBLE("ok")));
  } else {
    result(FlutterMethodNotImplemented);
  }
}

}  // namespace suspender
