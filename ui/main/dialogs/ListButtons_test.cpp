// The commands beside the lists of the host dialogs and forms (delete, duplicate, move a
// certificate, remove a poll block): each is enabled only where it can act on the list's selection,
// through every way the selection changes, the commands' own deletions included.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/ChannelsList.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OpcClientCore.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OSUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/main/dialogs/CertificatesFormUnit.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/dialogs/MQTTBrokersForm.h"
#include "ui/main/dialogs/OPCServersFormUnit.h"

namespace orvik {

namespace {
using test::FindChild;

// When a command can act: always, on any selected row, or on exactly one.
enum class TActsOn { Always, Selection, OneRow };

struct TListCommand {
    const char* Name;  // a button or a menu item; a certificate's tool button shares its action's name
    TActsOn Acts;
};

struct TListDialog {
    const char* Name;
    // The window with that many rows in its list, shown.
    std::function<std::unique_ptr<QWidget>(int rows)> Make;
    const char* List;
    std::vector<TListCommand> Commands;
    const char* Delete;  // the command that removes the selected rows
};

// Selects the rows as the user does: a click, then Ctrl and a click for each further row.
void ListButtonsSelect(QAbstractItemView& view, const std::vector<int>& rows) {
    view.clearSelection();
    for (std::size_t i = 0; i < rows.size(); ++i)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                          view.visualRect(view.model()->index(rows[i], 0)).center());
}

int ListButtonsSelected(const QAbstractItemView& view) {
    return static_cast<int>(view.selectionModel()->selectedRows().size());
}

// Every object of the name (a tool button and its action) is enabled as the rule says for the count.
std::string ListButtonsWrong(const QWidget& window, const TListCommand& command, int selected) {
    const bool can = command.Acts == TActsOn::Always      ? true
                     : command.Acts == TActsOn::Selection ? selected > 0
                                                          : selected == 1;
    const QList<QObject*> found = window.findChildren<QObject*>(command.Name);
    if (found.isEmpty()) return std::string("no ") + command.Name + "; ";
    std::string wrong;
    for (const QObject* object : found) {
        const auto* action = qobject_cast<const QAction*>(object);
        const auto* widget = qobject_cast<const QWidget*>(object);
        const bool enabled = action ? action->isEnabled() : widget && widget->isEnabled();
        if (enabled != can) wrong += std::string(command.Name) + (enabled ? " enabled; " : " disabled; ");
    }
    return wrong;
}

void ListButtonsPress(QWidget& window, const char* name) {
    QObject& object = FindChild<QObject>(window, name);
    if (auto* action = qobject_cast<QAction*>(&object))
        action->trigger();
    else
        QTest::mouseClick(qobject_cast<QAbstractButton*>(&object), Qt::LeftButton);
}
}  // namespace

TEST(ListButtons, EveryListCommandIsEnabledOnlyWhereItCanAct) {
    test::TInProcessRun run;
    test::TScriptedMessages messages;
    TChannelsForm::SetSerialPortsRoot(test::MakeTempDir("sysfs"));
    RegisterModbusDeviceForm();
    TOPCServersList servers;
    const std::string trusted = test::MakeTempDir("trusted") + "/",
                      untrusted = test::MakeTempDir("untrusted") + "/";

    const auto brokers = [](int rows) {
        TMQTTBrokersList list;
        for (int i = 0; i < rows; ++i) list.AddBroker(std::make_unique<TMQTTBroker>());
        auto form = std::make_unique<TMQTTBrokersForm>();
        form->LoadBrokers(list);
        return std::unique_ptr<QWidget>(std::move(form));
    };
    const auto opcServers = [&servers](int rows) {
        servers.Clear();
        for (int i = 0; i < rows; ++i) {
            auto server = std::make_unique<TOPCUAServerClient>();
            server->SetName("S" + std::to_string(i));
            servers.Add(std::move(server));
        }
        return std::unique_ptr<QWidget>(std::make_unique<TOPCDAClientsForm>(nullptr, servers));
    };
    const auto channels = [](int rows) {
        TChannelsList list;
        for (int i = 0; i < rows; ++i) {
            auto channel = std::make_unique<TEthernetChannel>();
            channel->SetName("K" + std::to_string(i));
            list.Add(std::move(channel));
        }
        auto form = std::make_unique<TChannelsForm>();
        form->LoadChannels(list);
        return std::unique_ptr<QWidget>(std::move(form));
    };
    const auto certificates = [&trusted, &untrusted](int rows) {
        for (const std::string& folder : {trusted, untrusted}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < rows; ++i) test::WriteFile(folder + "c" + std::to_string(i) + ".der", "c");
        }
        return std::unique_ptr<QWidget>(
            std::make_unique<TCeritificateForm>(nullptr, TCertificateStore(trusted, untrusted)));
    };
    const auto blocks = [](int rows) {
        TModbusDevice device;
        device.Init();
        for (int i = 0; i < rows; ++i) {
            auto block = std::make_unique<TModbusBlock>();
            block->SetName("B" + std::to_string(i));
            block->FCmd = 3;
            block->SetCount(1);
            block->FFixed = true;
            device.GetReadBlocks().Add(std::move(block));
        }
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, false);
        form->GetDevice()->Assign(device);
        FindChild<QTabWidget>(*form, "PageControl").setCurrentIndex(1);
        return std::unique_ptr<QWidget>(std::move(form));
    };
    using A = TActsOn;
    const TListDialog dialogs[] = {
        {"MQTT brokers",
         brokers,
         "BrokersListView",
         {{"DeleteButton", A::Selection}, {"DublicateButton", A::OneRow}},
         "DeleteButton"},
        {"OPC servers",
         opcServers,
         "ServersListView",
         {{"DeleteButton", A::OneRow}, {"DublicateButton", A::OneRow}},
         "DeleteButton"},
        {"channels",
         channels,
         "ChannelsView",
         {{"AddButton", A::Always},
          {"DeleteButton", A::Selection},
          {"DublicateButton", A::Selection},
          {"DeleteMenuItem", A::Selection},
          {"DublicateMenuItem", A::Selection}},
         "DeleteButton"},
        {"trusted certificates",
         certificates,
         "TrustedListView",
         {{"AddButton", A::Always},
          {"ToUntrustedButton", A::Selection},
          {"ToUntrustedButtonItem", A::Selection},
          {"DeleteTrustedButton", A::Selection},
          {"DeleteTrustedButtonItem", A::Selection}},
         "DeleteTrustedButton"},
        {"untrusted certificates",
         certificates,
         "UntrustedListView",
         {{"ToTrustedButton", A::Selection},
          {"ToTrustedButtonItem", A::Selection},
          {"DeleteUntrustedButton", A::Selection},
          {"DeleteUntrustedButtonItem", A::Selection}},
         "DeleteUntrustedButton"},
        {"Modbus poll blocks",
         blocks,
         "BlockListBox",
         {{"AddBlockButton", A::Always}, {"RemoveBlockButton", A::Selection}},
         "RemoveBlockButton"},
    };
    for (const TListDialog& dialog : dialogs) {
        SCOPED_TRACE(dialog.Name);
        {
            SCOPED_TRACE("an empty list");
            std::unique_ptr<QWidget> window = dialog.Make(0);
            window->show();
            for (const TListCommand& command : dialog.Commands)
                EXPECT_EQ(ListButtonsWrong(*window, command, 0), "");
        }
        std::unique_ptr<QWidget> window = dialog.Make(2);
        window->show();
        auto& view = FindChild<QAbstractItemView>(*window, dialog.List);
        struct TState {
            const char* Where;
            std::function<void()> Make;
        };
        const TState states[] = {
            {"as opened", [] {}},
            {"one row selected", [&] { ListButtonsSelect(view, {1}); }},
            {"two rows selected",
             [&] {
                 ListButtonsSelect(view, {0, 1});
             }},
            {"none selected", [&] { ListButtonsSelect(view, {}); }},
            {"the selected rows deleted",
             [&] {
                 ListButtonsSelect(view, {0, 1});
                 messages.Answers = {TAnswer::Yes};
                 ListButtonsPress(*window, dialog.Delete);
                 messages.Answers.clear();
             }},
            {"the rest deleted",
             [&] {
                 if (view.model()->rowCount() == 0) return;
                 ListButtonsSelect(view, {0});
                 messages.Answers = {TAnswer::Yes};
                 ListButtonsPress(*window, dialog.Delete);
                 messages.Answers.clear();
             }},
        };
        for (const TState& state : states) {
            SCOPED_TRACE(state.Where);
            state.Make();
            const int selected = ListButtonsSelected(view);
            for (const TListCommand& command : dialog.Commands)
                EXPECT_EQ(ListButtonsWrong(*window, command, selected), "");
        }
        EXPECT_EQ(view.model()->rowCount(), 0);
    }
    TChannelsForm::SetSerialPortsRoot({});
}

}  // namespace orvik
