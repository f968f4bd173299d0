// The demo: the two small plugins at work. Brightness is set to 0.5, read back, and restored;
// keep-awake goes on and off; the disk is measured; the application is sent to the background.
#include "host/demo_script.h"

namespace vidhost {

const char kDemoScript[] = R"demo(
{"op":"call","channel":"deviceutil","method":"getBrightness","tag":"brightness at start","save":"brightness"}
{"op":"call","channel":"deviceutil","method":"setBrightness","args":{"brightness":0.5},"tag":"set brightness to 0.5"}
{"op":"call","channel":"deviceutil","method":"getBrightness","tag":"brightness now","save":"half"}
{"op":"call","channel":"deviceutil","method":"setBrightness","args":{"brightness":{"$var":"brightness"}},"tag":"brightness restored"}
{"op":"call","channel":"deviceutil","method":"keepOn","args":{"on":true},"tag":"keep awake on"}
{"op":"call","channel":"deviceutil","method":"isKeptOn","tag":"kept awake","save":"on"}
{"op":"call","channel":"deviceutil","method":"keepOn","args":{"on":false},"tag":"keep awake off"}
{"op":"call","channel":"deviceutil","method":"isKeptOn","tag":"kept awake","save":"off"}
{"op":"call","channel":"deviceutil","method":"getFreeDiskSpace","tag":"free disk space (MiB)","save":"free"}
{"op":"call","channel":"deviceutil","method":"getTotalDiskSpace","tag":"total disk space (MiB)","save":"total"}
{"op":"call","channel":"suspender","method":"suspend","tag":"suspend","save":"suspended"}
{"op":"wait","match":{"app":"background"},"timeoutMs":5000}
)demo";

}  // namespace vidhost
