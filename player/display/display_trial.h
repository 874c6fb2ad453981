// DisplayTrial: one resolution trial, kept in the recovery state until it is confirmed,
// fails or is rolled back. Stored without explicit keys: its JSON keys are the field names.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace velkor {

struct DisplayTrial {
    std::string Key;        // settings key of the request
    std::string ID;         // trial id, randomID()
    std::string DisplayID;  // display the trial runs on
    json Previous;          // the mode saved before the change (xMode form), embedded as is
    int64_t Deadline = 0;   // Unix ms by which it must be confirmed
    bool Confirmed = false;
    bool Failed = false;
    bool Restored = false;
    std::string Message;  // what went wrong

    // Neither confirmed, failed nor restored: the dashboard still has to decide.
    bool pending() const { return !Confirmed && !Failed && !Restored; }
};

ojson toJSON(const DisplayTrial& t);
Status fromJSON(const json& j, DisplayTrial& t);

}  // namespace velkor
