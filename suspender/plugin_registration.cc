// The library's one exported entry point.
#include "suspender/suspend_plugin.h"

extern "C" __attribute__((visibility("default"))) void SuspendPluginRegisterWithRegistrar(
    FlutterPluginRegistrar* registrar) {
  suspender::SuspendPlugin::registerWithRegistrar(registrar);
}
