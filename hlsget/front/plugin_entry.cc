// The one symbol the hlsget library exports: the host calls it once per engine.
#include "hlsget/front/downloader_plugin.h"

extern "C" void HlsgetPluginRegisterWithRegistrar(FlutterPluginRegistrar* registrar) {
  hlsget::DownloaderPlugin::registerWithRegistrar(registrar);
}
