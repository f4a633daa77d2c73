/*
 * Stores the identity values as the caller gives them, without checks; the name is moved in, not
 * copied again.
 */
#include "cmio/provider/Client.h"

namespace orvello::cmio {

Client::Client(Uuid clientID, std::int32_t processID, std::uint32_t userID,
               std::string executableName)
    : clientID_(clientID), processID_(processID), userID_(userID),
      executableName_(std::move(executableName))
{
}

} // namespace orvello::cmio
