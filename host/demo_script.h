// The script `vidhost demo devices` plays (constant data, read on the main thread).
#pragma once

namespace vidhost {
extern const char kDemoScript[];
}
