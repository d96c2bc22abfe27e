#pragma once
// Review pictures of the Abak+ device form and of the entry picker.
namespace orvik {

void RegisterAbakFormsScreens();

}  // namespace orvik
