#pragma once
// The base of the drivers whose requests carry one configured address (FID, saved as "id"): the
// ID tag shows it, and a client that writes the tag readdresses the device at run time. Their tags
// are simple tags, their answers short, their read blocks saved in order.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/DeviceTagsCommon.h"
#include "core/DevicesUnit.h"
#include "core/SettingsTable.h"

namespace orvik {

// TAddress: the address field of the requests; IDType: the ID tag's type, as wide.
template <typename TAddress, TVarType IDType>
class TAddressedDevice : public TDevice {
public:
    static constexpr std::uint32_t MaxReceiveSize = 100;

    // The address row, one for every addressed kind: held to the width of the requests' field.
    static const TSettingsTable<TDevice>& Settings() {
        using R = TSettingRows<TDevice, TAddressedDevice>;
        static const typename R::TTable table =
            R::Table(&TDevice::Settings(), {
                                               R::Int("id", R::template Field<&TAddressedDevice::FID>(), 1)
                                                   .Clamped(0, std::numeric_limits<TAddress>::max()),
                                           });
        return table;
    }
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }

    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    void LoadSettings(const TXmlNode& node) override {
        TDevice::LoadSettings(node);
        Settings().Load(this, node);
    }
    void SaveSettings(INode& writer) override {
        TDevice::SaveSettings(writer);
        Settings().Save(this, writer);
        if (INodePtr blocks = writer.AppendArray("blocks"))
            for (TBlock* block : FReadBlocks) {
                if (block->FTemporary) continue;
                if (INodePtr node = blocks->AppendNode("block")) block->SaveSettings(*node);
            }
        SaveGroupedTags(writer, FTags);
    }

    // The address in requests: the ID tag's value, else the configured one.
    TAddress GetRequestAddress() {
        return static_cast<TAddress>(GetIDTagNumber().value_or(FID) & std::numeric_limits<TAddress>::max());
    }

    TAddress FID = 1;  // configured address; what is saved

protected:
    void SpecificInit() override { FMaxReceiveSize = MaxReceiveSize; }
    void MakeSystemTags() override {
        TDevice::MakeSystemTags();
        MakeIDTag(IDType);
        PrepareBlocksTags();
    }
    void InitSystemTagsState() override {
        TDevice::InitSystemTagsState();
        if (FIDTag) FIDTag->InitValues(TVariant(FID));
    }
};

}  // namespace orvik
