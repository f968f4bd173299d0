// Where the downloaders hand their download events.
//
// Threads: sendMessage may be called from any thread, with no lock of the caller held.
#pragma once

#include "hlsget/front/download_event.h"

namespace hlsget {

class DownloadEventReceiver {
 public:
  virtual ~DownloadEventReceiver() = default;
  virtual void sendMessage(const DownloadEvent& event) = 0;
};

}  // namespace hlsget
