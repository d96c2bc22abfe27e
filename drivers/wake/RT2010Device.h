#pragma once
// The RT-2010 heating controller over WAKE: two regulators, a clock, nine sensors, holidays,
// set-point schedules and return-water graphs. Writes always carry a whole record, built from the
// local copy of the controller's memory, so a record is written only after it has been read.
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "drivers/wake/RT2010Records.h"
#include "drivers/wake/WAKEDevice.h"

namespace orvik {

class TRT2010Block : public TWAKEBlock {
public:
    void Assign(const TBlock& source) override;
    std::uint32_t FChannel = 0;  // the record's target (see RT2010Target)
};

class TRT2010Param : public TWAKEParam {};

class TRT2010Device : public TWAKEDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = RT2010Texts::TypeText; }
    void Start(bool manual) override;

    const TRT2010Memory& GetMemory() const { return FMemory; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    std::optional<std::vector<std::uint8_t>> PrepareReadBlock(TWAKEBlock* block) override;
    std::uint16_t ProcessData(const TWakeAnswer& answer, TWAKEBlock* block) override;
    void FillBlocksToWrite() override;

private:
    // Builds the write for one tag; false when it is refused (its result set to E_FAIL).
    bool FillWrite(TTag* tag);

    TRT2010Memory FMemory{};
    // Read blocks that got a good answer this run: their records may be written back.
    std::unordered_set<const TBlock*> FReadDone;
};

void RegisterRT2010();

}  // namespace orvik
