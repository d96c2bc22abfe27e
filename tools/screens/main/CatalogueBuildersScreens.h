#pragma once
// The review picture of the USPD counters dialog behind the catalogue builders.
namespace orvik {

void RegisterCatalogueBuildersScreens();

}  // namespace orvik
