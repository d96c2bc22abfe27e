#pragma once
// The system's user accounts.
#include <string>

namespace orvik::platform {

// The account exists in the system's user database (files, LDAP... as the system is set up).
bool UserExists(const std::string& name);

}  // namespace orvik::platform
