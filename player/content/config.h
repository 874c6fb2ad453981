// Config: the player's configuration, stored as data/config.json by start-up, pairing,
// enrollment and the setup script.
#pragma once

#include <string>

#include "base/json_record.h"
#include "base/paths.h"

namespace velkor {

struct Config {
    std::string backend;   // HTTPS origin without trailing slash
    std::string token;     // bearer credential; empty: not paired
    std::string deviceId;  // issued together with the token
    std::string name;      // friendly player name
};

// All four keys are always written, in this order.
ojson toJSON(const Config& c);
Status fromJSON(const json& j, Config& c);


}  // namespace velkor
