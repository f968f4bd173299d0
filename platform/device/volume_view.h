// A volume view: a slider showing the output volume of the process's audio session. The
// application keeps one in its key window (placed off-screen) so that the system shows no volume
// indicator of its own while the application changes the volume.
//
// Threads: main thread only, like every view.
#pragma once

#include "platform/engine/view.h"

namespace platform {

class VolumeView : public View {
 public:
  explicit VolumeView(Rect frame = {});

  // A track across the middle of the view, filled from the left up to the session's volume.
  void render(Image& image) const override;
};

}  // namespace platform
