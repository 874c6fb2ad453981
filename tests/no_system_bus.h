// Included by every test program whose players build check-ins: the network report asks
// NetworkManager on the system bus, and no test may reach the machine's own bus. Pointing the
// address at a socket that does not exist (before main, so started players inherit it) makes
// the report say that Wi-Fi changes are not supported. Tests with a private bus set their own.
#pragma once

#include <stdlib.h>

namespace velkor {

inline const bool kNoSystemBus = [] {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-tests-have-no-system-bus", 1);
    return true;
}();

}  // namespace velkor
