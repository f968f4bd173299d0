// The library's one exported entry point.
#include "deviceutil/device_utils_plugin.h"

extern "C" __attribute__((visibility("default"))) void DeviceUtilsPluginRegisterWithRegistrar(
    FlutterPluginRegistrar* registrar) {
  deviceutil::DeviceUtilsPlugin::registerWithRegistrar(registrar);
}
