#pragma once
// The driver base of the meters read over IEC 61107 mode C. Every polling round is one session:
// sign-on and option select, P1 password, one R1 read per due block, B0 break. The meter's
// parameters form a fixed catalogue; a user tag binds to a parameter by its full name and is read
// with the parameter's block. Descendants supply the catalogue and the clock correction.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/DeviceImportCSVUnit.h"
#include "drivers/electric/IEC61107Blocks.h"

namespace orvik {

namespace IEC61107Texts {
inline constexpr const char* ReadError = "При чтении параметра \"%s\" возникла ошибка \"%s\"";
inline constexpr const char* FixTagDesc = "Команда фиксации данных в счетчике";
inline constexpr const char* FixTimeTagDesc = "Дата и время фиксации данных в счетчике";
inline constexpr const char* DuplicateParam = "IEC 61107 parameter \"%s\" is already in the catalogue";
}  // namespace IEC61107Texts

class TIEC61107Block;

class TIEC61107Param {
public:
    void SetGroupAndName(const std::string& group, const std::string& name);

    std::string FGroupName;
    std::string FIntName;
    std::string FFullName;
    std::string FDescription;
    TVarType FType = varDouble;
    std::int32_t FParamIndex = -1;  // answer line or field; -1 the whole single value
    TIEC61107Block* FBlock = nullptr;
    bool FReadOnly = true;
};

class TIEC61107Tag : public TSimpleTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    void BindParam(const TIEC61107Param* param, bool newTag);

    std::string FParamName;
    const TIEC61107Param* FParam = nullptr;  // set when polling starts
};

class TIEC61107Device : public TImportCSVDevice, public IIEC61107Session {
public:
    enum TPollState : std::uint8_t { psStart, psPassword, psPoll, psStop, psCorrTime, psFinished };

    // Defaults of a new device.
    static constexpr std::uint32_t NewTryDelay = 10000;
    static constexpr std::uint32_t NewTryCount = 3;
    static constexpr std::uint32_t NewSilenceTime = 1500;
    // Defaults of a device element without the keys.
    static constexpr std::uint32_t LoadedTryDelay = 1000;
    static constexpr std::uint32_t LoadedTryCount = 3;
    static constexpr std::uint32_t LoadedSilenceTime = 5000;
    // Up to this long after the last answer a new sign-on may go out at once.
    static constexpr std::int64_t StartWindow = 5000;

    ~TIEC61107Device() override;

    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void GetIDString(std::string& text) override { text = FAddress; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TIEC61107Tag>(); }
    void Start(bool manual) override;
    void Stop() override;
    void ProcessEnableTag() override;

    // ---- session ----
    std::string GetCurrentAddress() override;
    std::string GetPassword() const override { return FPassword; }
    TIEC61107Mode GetMode() const override { return FMode; }

    // ---- catalogue ----
    TIEC61107Param* CreateParam(const std::string& name, const std::string& group,
                                const std::string& description, TVarType type, bool readOnly,
                                std::int32_t index);
    IEC61107Blocks::TReadWriteBlock* CreateReadWriteBlock(const std::string& command);
    const TIEC61107Param* FindParam(const std::string& fullName) const;
    // The parameters of the group (exact name), as (name, parameter), sorted by name without regard
    // to case.
    std::vector<std::pair<std::string, const TIEC61107Param*>> GetParamsList(const std::string& group) const;
    const std::vector<std::string>& GetParamsGroups() const { return FParamsGroups; }
    std::size_t GetParamsCount() const { return FParamsList.size(); }
    const std::vector<TIEC61107Param*>& GetParamsInOrder() const { return FParamsOrder; }
    static TDataProcessMethod ProcessArrayMethod();
    static TDataProcessMethod ProcessSimpleStringMethod();

    TPollState GetState() const { return FCurrentState; }
    TPollState GetOldState() const { return FOldState; }
    const std::vector<TBlock*>& GetActiveBlocks() const { return FActiveBlocks; }
    TIEC61107Block* GetStartBlock() const { return FStartBlock; }
    TIEC61107Block* GetStopBlock() const { return FStopBlock; }
    TIEC61107Block* GetPasswordBlock() const { return FPasswordBlock; }

    // Settings, named as the system names them.
    std::string FAddress;
    std::uint32_t FSilenceTime = NewSilenceTime;
    TIEC61107Mode FMode = iecProg;
    std::string FPassword;
    std::uint32_t FTryDelay = NewTryDelay;
    std::uint32_t FTryCount = NewTryCount;
    // Tick (ms) of the last answer that carried bytes; 0 at start.
    std::int64_t FLastInDataTime = 0;

protected:
    virtual void GenerateParams() = 0;
    virtual void PrepareInternalBlocks();
    virtual void PrepareSystemTagsTimeCorrection() = 0;
    // The block of the current clock-correction step.
    virtual TIEC61107Block* ProcessCorrectTime() = 0;
    virtual bool EnablePollStart();

    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override {}
    bool EnableReadData() override;
    TBlock* SelectReadBlock() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;

    void ProcessUnsuccessPoll(TIEC61107Block* block, std::uint16_t quality);
    // With a block, its tags (64 for a Null value at 192); without, every user tag.
    void SetTagsQuality(std::uint16_t quality, TBlock* block);
    void UpdateTags(TBlock* block);
    void SetAllBadNotConnected();
    void InitActiveBlocks();
    TBlock* ProcessStartState();
    // Takes an owned internal block, appended to the internal list.
    template <typename T>
    T* AddInternalBlock(std::unique_ptr<T> block) {
        T* raw = block.get();
        FInternalBlocks.push_back(std::move(block));
        return raw;
    }

    TIEC61107Block* FStartBlock = nullptr;
    TIEC61107Block* FCheckReserveBlock = nullptr;
    TIEC61107Block* FStopBlock = nullptr;
    TIEC61107Block* FPasswordBlock = nullptr;
    std::vector<TBlock*> FActiveBlocks;
    TSystemTag* FFix = nullptr;
    TSystemTag* FFixTime = nullptr;
    TPollState FCurrentState = psStart;
    TPollState FOldState = psPoll;
    std::vector<std::string> FParamsGroups;
    std::map<std::string, std::unique_ptr<TIEC61107Param>> FParamsList;
    std::vector<TIEC61107Param*> FParamsOrder;
    std::vector<std::unique_ptr<TIEC61107Block>> FInternalBlocks;

private:
    bool IsReadBlock(const TBlock* block) const { return FReadBlocks.IndexOf(block) >= 0; }
    bool IsBlockDue(TBlock* block, std::int64_t now) const;
    void UncountSent();
};

}  // namespace orvik
