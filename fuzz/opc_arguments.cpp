// The arguments an OPC DA or HDA client hands the server object: item IDs, browse positions and
// filters, access paths, property lists and history time strings, against one server object made
// in process over a small configuration (a Modbus device with plain tags, a Pulsar counter with its
// history tags). The first byte picks the call; the rest gives its texts and numbers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/Dispatcher.h"
#include "fuzz/FuzzSupport.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "servers/OpcServerImpl.h"

namespace {

using namespace orvik;

// Fields off the front of the input: texts are a length byte and that many bytes.
class TArgs {
public:
    TArgs(const std::uint8_t* data, std::size_t size) : FIn(data, size) {}
    std::uint8_t Byte() { return FIn.Byte(); }
    std::uint16_t Word() { return FIn.Word(); }
    DWORD Dword() { return FIn.Word() | static_cast<DWORD>(FIn.Word()) << 16; }
    std::string Text() {
        const std::size_t n = std::min<std::size_t>(FIn.Byte(), FIn.RestSize());
        std::string text(reinterpret_cast<const char*>(FIn.Rest()), n);
        for (std::size_t i = 0; i < n; ++i) (void)FIn.Byte();
        return text;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out(Byte() % 5);
        for (std::string& t : out) t = Text();
        return out;
    }
    std::vector<DWORD> Ids() {
        std::vector<DWORD> out(Byte() % 6);
        // Mostly the standard and the server's own property numbers, now and then any.
        for (DWORD& id : out) id = Byte() < 0xF0 ? Byte() % 24 : Dword();
        return out;
    }

private:
    fuzz::TFuzzInput FIn;
};

void AddTag(TDevice& device, TGroup* group, const std::string& name, TVarType type, std::uint16_t address,
            TTagAccessType access) {
    auto tag = std::make_unique<TModbusRegister>();
    tag->SetName(name);
    tag->SetVarType(type);
    tag->SetAccessType(access);
    tag->FSpaceType = TModbusSpaceType::msRHR;
    tag->FAddr = address;
    tag->SetGroup(group);
    device.AddTag(tag.release());
}

// One process-wide server object over a configuration that is never run: the calls answer from
// the browse tree, the tags' properties and the handle tables, never from a device.
struct TServerSetup {
    TPlainDispatcher Loop;
    TConfiguration Config;
    OrvikServer Server;
    ComPtr<IUnknown> Object;
    ComPtr<IOPCBrowseServerAddressSpace> Browse2;
    ComPtr<IOPCBrowse> Browse3;
    ComPtr<IOPCItemProperties> Properties;
    ComPtr<IOPCItemIO> ItemIO;
    ComPtr<IOPCHDA_Server> Hda;
    ComPtr<IOPCHDA_SyncRead> HdaRead;
    ComPtr<IOPCItemMgt> Group;

    TServerSetup() {
        fuzz::FuzzRoot();
        AppSettings().Reset();
        // As the service does: a client connecting is only counted, it starts no run.
        SetIsService(true);
        SetMainDispatcher(&Loop);
        SetConfiguration(&Config);

        auto modbus = std::make_unique<TModbusDevice>();
        modbus->Init();
        modbus->SetName("Dev1");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        modbus->GetGroups().Add(std::move(group));
        auto sub = std::make_unique<TGroup>(true);
        sub->SetName("Вложенная.Группа");
        TGroup* s = sub.get();
        modbus->GetGroups().Add(std::move(sub));
        AddTag(*modbus, g, "T0", varSmallint, 0, TTagAccessType::atFull);
        AddTag(*modbus, g, "T1", varSingle, 1, TTagAccessType::atRead);
        AddTag(*modbus, s, "Строка", varOleStr, 4, TTagAccessType::atWrite);
        Config.GetDevices().Add(std::move(modbus));

        auto pulsar = std::make_unique<TPulsarModbusCounter>();
        pulsar->Init();
        pulsar->SetName("Пульсар");
        Config.GetDevices().Add(std::move(pulsar));
        Config.GetDevices().UpdateTagsNames();
        Config.GetDevices().UpdateGlobalTagsList();

        RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, Server,
                          OpcDaServerVendor);
        Server.OnGlobalTagsBuilt();
        Object = TServerImpl::Create();
        (void)Object.As(Browse2);
        (void)Object.As(Browse3);
        (void)Object.As(Properties);
        (void)Object.As(ItemIO);
        (void)Object.As(Hda);
        (void)Object.As(HdaRead);
        ComPtr<IOPCServer> server;
        (void)Object.As(server);
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        (void)server->AddGroup("", 0, 1000, 1, nullptr, nullptr, OpcDefaultLCID, &handle, &revised,
                               IOPCItemMgt::InterfaceId, Group.ReleaseAndGetVoidAddress());
    }
};

TServerSetup& Setup() {
    // Never destroyed: the server object outlives every input, and the process ends from the fuzzer.
    static TServerSetup* setup = new TServerSetup;
    return *setup;
}

void Drain(IEnumString* enumerator) {
    if (!enumerator) return;
    std::vector<std::string> names;
    ULONG fetched = 0;
    (void)enumerator->Next(1000, &names, &fetched);
    enumerator->Release();
}

// DA 2.0: moves from the root, lists with the filters, names an item, its access paths.
void BrowseDA2(TServerSetup& s, TArgs& in) {
    (void)s.Browse2->ChangeBrowsePosition(OPC_BROWSE_TO, "");
    for (int moves = in.Byte() % 4; moves > 0; --moves)
        (void)s.Browse2->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(in.Byte() % 5), in.Text());
    IEnumString* enumerator = nullptr;
    const auto type = static_cast<OPCBROWSETYPE>(in.Byte() % 5);
    const std::string filter = in.Text();
    const auto dataType = static_cast<VARTYPE>(in.Word());
    (void)s.Browse2->BrowseOPCItemIDs(type, filter, dataType, in.Byte() % 8, &enumerator);
    Drain(enumerator);
    const std::string name = in.Text();
    std::string id;
    (void)s.Browse2->GetItemID(&name, &id);
    enumerator = nullptr;
    (void)s.Browse2->BrowseAccessPaths(in.Text(), &enumerator);
    Drain(enumerator);
}

// DA 3.0: a branch from a continuation point with the name and vendor filters, and the properties
// of a few items.
void BrowseDA3(TServerSetup& s, TArgs& in) {
    const std::string branch = in.Text();
    std::string point = in.Text();
    const DWORD max = in.Byte();
    const auto filter = static_cast<OPCBROWSEFILTER>(in.Byte() % 5);
    const std::string nameFilter = in.Text(), vendorFilter = in.Text();
    const std::uint8_t flags = in.Byte();
    const std::vector<DWORD> ids = in.Ids();
    BOOL more = 0;
    std::vector<OPCBROWSEELEMENT> elements;
    (void)s.Browse3->Browse(branch, &point, max, filter, nameFilter, vendorFilter, flags & 1,
                            (flags >> 1) & 1, ids, &more, &elements);
    const std::vector<std::string> items = in.Texts();
    std::vector<OPCITEMPROPERTIES> properties;
    (void)s.Browse3->GetProperties(items, (flags >> 2) & 1, in.Ids(), &properties);
}

void ItemProperties(TServerSetup& s, TArgs& in) {
    const std::string item = in.Text();
    std::vector<DWORD> ids;
    std::vector<std::string> descriptions;
    std::vector<VARTYPE> types;
    (void)s.Properties->QueryAvailableProperties(item, &ids, &descriptions, &types);
    const std::vector<DWORD> asked = in.Ids();
    std::vector<VARIANT> data;
    std::vector<HRESULT> errors;
    (void)s.Properties->GetItemProperties(item, asked, &data, &errors);
    std::vector<std::string> newIds;
    (void)s.Properties->LookupItemIDs(item, asked, &newIds, &errors);
}

// Reads by item ID from the cache (the largest age: no device is asked), and item definitions checked
// by a group without adding them.
void ItemsById(TServerSetup& s, TArgs& in) {
    const std::vector<std::string> items = in.Texts();
    const std::vector<DWORD> ages(items.size(), 0xFFFFFFFF);
    std::vector<VARIANT> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;
    (void)s.ItemIO->Read(items, ages, &values, &qualities, &times, &errors);

    std::vector<OPCITEMDEF> defs(items.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
        defs[i].szItemID = items[i];
        defs[i].szAccessPath = in.Text();
        defs[i].vtRequestedDataType = static_cast<VARTYPE>(in.Word());
        defs[i].bActive = 1;
    }
    std::vector<OPCITEMRESULT> results;
    (void)s.Group->ValidateItems(defs, in.Byte() & 1, &results, &errors);
}

// HDA: item IDs checked and turned into handles (released again), a raw read whose time strings are
// parsed before the handle is looked at, and the browser with its filters.
void History(TServerSetup& s, TArgs& in) {
    const std::vector<std::string> items = in.Texts();
    std::vector<HRESULT> errors;
    (void)s.Hda->ValidateItemIDs(items, &errors);
    std::vector<OPCHANDLE> clients(items.size(), 7), servers;
    (void)s.Hda->GetItemHandles(items, clients, &servers, &errors);
    (void)s.Hda->ReleaseItemHandles(servers, &errors);

    OPCHDA_TIME start, end;
    start.bString = 1;
    start.szTime = in.Text();
    end.bString = 1;
    end.szTime = in.Text();
    const DWORD count = in.Word();
    const std::vector<OPCHANDLE> unknown{0xFFFFFFF0u};
    std::vector<OPCHDA_ITEM> values;
    (void)s.HdaRead->ReadRaw(&start, &end, count, in.Byte() & 1, unknown, &values, &errors);

    std::vector<DWORD> attributes = in.Ids();
    std::vector<OPCHDA_OPERATORCODES> operators(attributes.size());
    std::vector<VARIANT> filters(attributes.size());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        operators[i] = static_cast<OPCHDA_OPERATORCODES>(in.Byte() % 8);
        filters[i] = TVariant(in.Text());
    }
    IOPCHDA_Browser* browser = nullptr;
    (void)s.Hda->CreateBrowse(attributes, operators, filters, &browser, &errors);
    if (!browser) return;
    for (int moves = in.Byte() % 4; moves > 0; --moves)
        (void)browser->ChangeBrowsePosition(static_cast<OPCHDA_BROWSEDIRECTION>(in.Byte() % 5), in.Text());
    IEnumString* enumerator = nullptr;
    (void)browser->GetEnum(static_cast<OPCHDA_BROWSETYPE>(in.Byte() % 6), &enumerator);
    Drain(enumerator);
    const std::string node = in.Text();
    std::string id;
    (void)browser->GetItemID(&node, &id);
    (void)browser->GetBranchPosition(&id);
    browser->Release();
}

using TCall = void (*)(TServerSetup&, TArgs&);
constexpr TCall Calls[] = {BrowseDA2, BrowseDA3, ItemProperties, ItemsById, History};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TServerSetup& setup = Setup();
    TArgs in(data, size);
    Calls[in.Byte() % std::size(Calls)](setup, in);
    return 0;
}
