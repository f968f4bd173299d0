// The one symbol libvidplay.so exports: the host calls it once per engine.
#include "platform/engine/plugin.h"
#include "vidplay/player/video_player_plugin.h"

extern "C" __attribute__((visibility("default"))) void VidplayPluginRegisterWithRegistrar(
    FlutterPluginRegistrar* registrar) {
  vidplay::VideoPlayerPlugin::registerWithRegistrar(registrar);
}
