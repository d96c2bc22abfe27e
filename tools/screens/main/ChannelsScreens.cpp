/*
 * Shows the channels dialog over a sample list of four channels, with different rows selected in
 * each picture. ChannelsLook fills the list, loads it into a dialog and selects rows by channel
 * name; the registered screens differ only in the names they pass. The column width allowances are
 * shared by all of the screens.
 */
#include "tools/screens/main/ChannelsScreens.h"

#include <QItemSelectionModel>
#include <QTableWidget>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "tools/screens/Screens.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"

namespace orvik {

namespace {
// One channel of every kind, as a plant's configuration might hold them.
void FillPlant(TChannelsList& channels) {
    // Names given here are also the keys by which the screens choose rows, so renaming a channel
    // means changing the registration below as well.
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("Линия RS-485");
    serial->SetPortName("/dev/ttyUSB0");
    serial->SetBaudRate(19200);
    serial->SetParity(2);
    serial->SetDescription("Счётчики первого этажа");
    channels.Add(std::move(serial));
    auto client = std::make_unique<TEthernetChannel>();
    client->SetName("Контроллер котельной");
    client->SetHost("192.168.0.20");
    client->SetInactiveTime(60);
    channels.Add(std::move(client));
    auto server = std::make_unique<TEthernetServerChannel>();
    server->SetName("Модемы");
    server->SetPort(5020);
    // One text carries two entries split by a semicolon: a network with its prefix length and a
    // single address.
    server->SetSettingText("allowlist", "10.0.0.0/8;192.168.0.5");
    server->SetSettingText("maxclients", "16");
    channels.Add(std::move(server));
    auto snmp = std::make_unique<TSNMPChannel>();
    snmp->SetName("Коммутатор");
    snmp->FHost = "192.168.0.1";
    // In SNMP, a user name with separate authentication and encryption passwords belongs to
    // version 3, so these fields go together with this version number.
    snmp->FVersion = 3;
    snmp->FAtrLevel = 2;
    snmp->FUser = "monitor";
    snmp->FPassword = "authpass";
    snmp->FCryptPassword = "privpass";
    channels.Add(std::move(snmp));
}

// The dialog over the plant's channels with the named rows selected.
std::unique_ptr<QWidget> ChannelsLook(const std::set<std::string>& selected) {
    TChannelsList plant(true);
    FillPlant(plant);
    auto form = std::make_unique<TChannelsForm>();
    form->LoadChannels(plant);
    auto* list = form->findChild<QTableWidget*>("ChannelsView");
    // Drops any selection the dialog made while loading, so that just the named rows end up
    // selected.
    list->clearSelection();
    // Column 0 holds the channel name. The Rows flag widens the one index to its whole row, and
    // Select adds to the selection without replacing it, so two names leave two rows selected. A
    // name that matches no row selects nothing.
    for (int row = 0; row < list->rowCount(); ++row)
        if (selected.count(list->item(row, 0)->text().toStdString()))
            list->selectionModel()->select(list->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return form;
}
}  // namespace

void RegisterChannelsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The list's column widths are the design's.
        const TScreenAllowances given = {
            {"ChannelsView", TScreenCheck::CutText, ScreenAllowanceTexts::ColumnWidthsGiven},
            {"QHeaderView in ChannelsView", TScreenCheck::CutText, ScreenAllowanceTexts::ColumnWidthsGiven}};
        // The text must equal the name set in FillPlant character for character; otherwise the
        // picture shows the dialog with no row selected.
        RegisterScreen(
            "channels-serial", [] { return ChannelsLook({"Линия RS-485"}); }, given);
        RegisterScreen(
            "channels-tcp-client", [] { return ChannelsLook({"Контроллер котельной"}); }, given);
        RegisterScreen(
            "channels-tcp-server", [] { return ChannelsLook({"Модемы"}); }, given);
        RegisterScreen(
            "channels-snmp-v3", [] { return ChannelsLook({"Коммутатор"}); }, given);
        // Two channels of different kinds, a serial line and a TCP client, are selected together,
        // which shows the dialog's state for a mixed selection.
        RegisterScreen(
            "channels-mixed",
            [] {
                return ChannelsLook({"Линия RS-485", "Контроллер котельной"});
            },
            given);
    });
}

}  // namespace orvik
