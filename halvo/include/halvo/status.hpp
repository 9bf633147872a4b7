// The application's part of the health report (the NATS "status" request): the camera,
// the detector, the four front-end links and the interaction, from the counters their
// workers keep. quorvin_networking adds version, uptime, identity, web service and process.
#pragma once

#include <nlohmann/json.hpp>

namespace halvo::status {

nlohmann::json parts();

}  // namespace halvo::status
