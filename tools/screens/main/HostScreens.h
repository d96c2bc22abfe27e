#pragma once
// The review pictures of the host's windows: settings-logs, settings-program, progress, com-port,
// secure-form, about and the new-version notice check-version.
namespace orvik {

void RegisterHostScreens();

}  // namespace orvik
