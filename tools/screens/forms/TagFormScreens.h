#pragma once

namespace orvik {

// The screens "tag-form-simple", "scale-panel-limits", "tags-group-settings", "groups-list" and
// "pr6100-control".
void RegisterTagFormScreens();

}  // namespace orvik
