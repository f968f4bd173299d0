/*
 * Forwards both making a labelled queue and waiting for released ones to Reaper, keeping no state
 * itself.
 */
#include "platform/dispatch/reaper.h"
#include "platform/net/tcp/tcp_connection.h"

namespace platform {

std::shared_ptr<DispatchQueue> makeSharedQueue(std::string label) {
  return Reaper::makeQueue(std::move(label));
}

void waitForReleasedQueues() {
  Reaper::waitUntilIdle();
}

}  // namespace platform
