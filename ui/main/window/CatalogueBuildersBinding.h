#pragma once
// The commands that build tag groups from a device's own knowledge, in the main window: the groups
// dialog, the OPC browse windows and the USPD counters dialog behind them.
namespace orvik {

// Binds "Добавить всю конфигурацию" and "Добавить группу с параметрами" in every main window made
// from now on (safe to call again).
void RegisterCatalogueBuilders();

}  // namespace orvik
