#include "common/scramble.h"
#include "vidplay/server/server_internal.h"

namespace vidplay {

void serveRemoteStream(const std::shared_ptr<LocalHLSServer>&, const Connection& connection,
                       const std::string&, const std::string&, const std::vector<std::string>&) {
  sendError(connection, UNSCRAMBLE("502 Bad Gateway"));
}

void serveRemoteFile(const std::shared_ptr<LocalHLSServer>&, const Connection& connection,
                     const std::string&, const std::string&, const std::vector<std::string>&) {
  sendError(connection, UNSCRAMBLE("502 Bad Gateway"));
}

}  // namespace vidplay
