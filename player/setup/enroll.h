// Setup-code enrollment: a player started with -enroll-stdin reads a one-use setup code from
// standard input, registers itself with the backend the code names and saves its credentials,
// without showing anything on screen.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"
#include "base/paths.h"
#include "base/json_record.h"

namespace velkor {

// The attempt in progress, kept until it succeeds so a retry with the same code sends the same
// secret and the backend can tell it is the same player asking again.
inline std::string enrollmentPath(const std::string& root) { return dataDir(root) + "/enrollment.json"; }

struct EnrollmentAttempt {
    std::string codeHash;  // sha256Hex(origin + token) of the code the secret belongs to
    std::string secret;    // 64 lowercase hex digits (randomID)
};
ojson toJSON(const EnrollmentAttempt& a);
Status fromJSON(const json& j, EnrollmentAttempt& a);

// Reads at most 4097 bytes of `input` as the code, enrolls with the code's backend and writes
// data/config.json (the name is the one the backend answers). `name` is -name (empty: the host
// name). Errors, each as the person at the setup screen should read it:
//   "cannot read setup code", the decodeSetupCode errors,
//   "existing player settings cannot be read",
//   "this player is already connected; manage it from the dashboard",
//   "enter a player name of 1–120 characters", "saved setup attempt cannot be read",
//   "cannot save setup attempt: <reason>", the backend request's error,
//   "server returned invalid player credentials",
//   "cannot save player settings; retry the same code: <reason>".
Status enroll(const std::string& root, const std::string& name, std::istream& input);

}  // namespace velkor
