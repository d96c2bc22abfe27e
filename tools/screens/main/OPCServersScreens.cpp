/*
 * Puts four pictures of the OPC dialogs on record by passing a name and a builder function to
 * RegisterScreen. Each builder makes a new widget, but the sample server list and the browsed
 * server are function-local statics, filled on first use and kept for the rest of the run. The row
 * numbers given to the dialog builder depend on the order in which the sample list is filled.
 */
#include "tools/screens/main/OPCServersScreens.h"

#include <QTabWidget>
#include <QTreeWidget>

#include <memory>
#include <mutex>

#include "foundation/XmlUnit.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tools/screens/Screens.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/main/dialogs/OPCServersFormUnit.h"

namespace orvik {

namespace {

// One OPC DA and one OPC UA server, as a configuration would hold them.
TOPCServersList& SampleServers() {
    // Static, because the dialog built over this list is returned and outlives the call.
    static TOPCServersList servers;
    // A second call finds two servers and adds nothing. DA goes in first and UA second, which is
    // what rows 0 and 1 mean at registration.
    if (servers.GetCount() == 0) {
        auto da = std::make_unique<TOPCDAServerClient>();
        da->SetName("Котельная");
        da->SetProgID("Vendor.Boiler.1");
        da->SetHost("plant-pc");
        da->SetDescription("Сервер котельной");
        servers.Add(std::move(da));
        auto ua = std::make_unique<TOPCUAServerClient>();
        ua->SetName("Цех 2");
        ua->SetHost("opc.tcp://192.168.0.20:4840/");
        ua->FSession = "orvik";
        ua->FSecurePolicy = spB256S256;
        ua->FSecurityMode = smSignAndCrypt;
        ua->FUserToken = utUsername;
        ua->FUserName = "operator";
        servers.Add(std::move(ua));
    }
    return servers;
}

// The dialog with the row's server selected and its panel on the given page (if it has pages).
std::unique_ptr<QWidget> ServersDialog(int row, int page) {
    auto form = std::make_unique<TOPCDAClientsForm>(nullptr, SampleServers());
    auto* list = form->findChild<QTreeWidget*>("ServersListView");
    // A row past the end leaves the selection as the form made it.
    if (list && row < list->topLevelItemCount()) list->setCurrentItem(list->topLevelItem(row));
    // Looked up after the row is selected, so the search sees the form as that selection left it.
    // Without a PageControl the page number is ignored.
    if (auto* pages = form->findChild<QTabWidget*>("PageControl")) pages->setCurrentIndex(page);
    return form;
}

// A browsed address space: Plant with Boiler1 (T and P read) and Empty.
TOPCUAServerClient& BrowsedServer() {
    static TOPCUAServerClient server;
    if (!server.GetOPCSpace()) {
        TXmlDocument document;
        LoadXmlText(document, R"(<root><group name="Plant" index="1" idtype="3" ident="Plant">
            <group name="Boiler1" index="1" idtype="3" ident="Plant.Boiler1">
              <value name="T" index="1" idtype="3" ident="Plant.T" browse="T" desc="Температура"
                accesslevel="3" type="10"/>
              <value name="P" index="1" idtype="3" ident="Plant.P" browse="P" desc="Давление"
                accesslevel="1" type="9"/>
            </group>
            <group name="Empty" index="1" idtype="3" ident="Plant.Empty"/></group></root>)");
        server.ProcessOPCUASpace(document, nullptr, 1);
        // Marks two levels as read: Plant in the outer loop, Boiler1 and Empty in the inner one. A
        // deeper group added to the sample would not be reached.
        for (const auto& top : *server.GetOPCSpace()) {
            top->FReaden = true;
            for (const auto& group : top->FGroups) group->FReaden = true;
        }
    }
    return server;
}

std::unique_ptr<QWidget> BrowseItems() {
    auto form = std::make_unique<TOPCBrowseForm>();
    form->SetServer(&BrowsedServer());
    form->show();
    auto* tree = form->findChild<QTreeWidget*>("NodesTreeView");
    QTreeWidgetItem* plant = tree ? tree->topLevelItem(0) : nullptr;
    if (plant && plant->childCount() > 0) {
        QTreeWidgetItem* boiler = plant->child(0);
        tree->setCurrentItem(boiler);
        // setCurrentItem does not emit itemClicked, which Qt sends for mouse clicks, so it is
        // emitted by hand before the item list is looked at.
        emit tree->itemClicked(boiler, 0);
        if (auto* items = form->findChild<QTreeWidget*>("ItemsListView");
            items && items->topLevelItemCount() > 0)
            items->setCurrentItem(items->topLevelItem(0));
    }
    return form;
}

}  // namespace

void RegisterOPCServersScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("opc-servers-da", [] { return ServersDialog(0, 0); });
        // The page of security and login, the one with rules of its own.
        RegisterScreen("opc-servers-ua", [] { return ServersDialog(1, 1); });
        RegisterScreen("browse-wait", [] {
            // The window takes this server by reference and outlives the lambda, hence the static.
            static TOPCUAServerClient server;
            return std::make_unique<TOPCUABrowseWaitForm>(nullptr, server);
        });
        RegisterScreen("browse-items", BrowseItems);
    });
}

}  // namespace orvik
