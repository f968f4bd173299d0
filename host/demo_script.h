// The script `vidhost demo` plays.
#pragma once

namespace vidhost {
extern const char kDemoScript[];
}
