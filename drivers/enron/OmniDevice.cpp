#include "drivers/enron/OmniDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr std::uint16_t MaxReadRegs = 125;
constexpr std::uint16_t MaxBits = 2000;
// Registers a confirmed write into the first ranges (read whole from one point) is taken to cover.
constexpr std::uint16_t FirstRangesConfirmed = 125;

bool HasField(const std::vector<std::string>& fields, const char* name) {
    return std::find(fields.begin(), fields.end(), name) != fields.end();
}

TModbusFormat OmniFormat(TVarType type, bool modicon) {
    switch (type) {
        case varSingle:
            return modicon ? mf_1032 : mf_3210;
        case varOleStr:
            return mf_01;
        case varLongWord:
            return mf_3210;
        default:
            return mf_10;
    }
}
}  // namespace

// ---- tag ----

std::unique_ptr<TTag> TOmniTag::CloneSelf() const {
    return CloneTag(*this);
}

void ApplyOmniType(TModbusRegister& tag) {
    switch (OmniKindByAddress(tag.FAddr)) {
        case TOmniKind::Bool:
            tag.SetVarType(varBoolean);
            break;
        case TOmniKind::UInt16:
            tag.SetVarType(varWord);
            break;
        case TOmniKind::String8:
        case TOmniKind::String16:
            tag.SetVarType(varOleStr);
            tag.SetRegsCount(OmniItemSize(tag.FAddr, tag.GetRegsCount()));
            break;
        case TOmniKind::UInt32:
            tag.SetVarType(varLongWord);
            break;
        case TOmniKind::Float:
            tag.SetVarType(varSingle);
            break;
        case TOmniKind::Keep:
            break;
    }
}

void TOmniTag::ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                              TGroupList* groups) {
    TEnronTag::ProcessCSVData(fields, values, groups);
    if (HasField(fields, "type")) ApplyOmniType(*this);
    if (HasField(fields, "size") && IsString()) SetRegsCount(OmniItemSize(FAddr, GetRegsCount()));
}

// ---- device ----

void TOmniDevice::SpecificInit() {
    TEnronDevice::SpecificInit();
    FDeviceType = dtOmni;
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    for (const TEnronSpace& space : OmniSpaces())
        AddEnronSpace(space.FStartReg, space.FCount, space.FOffsetAddr, space.FPointSize);
}

std::unique_ptr<TDevice> TOmniDevice::CloneSelf() const {
    return CloneDevice(*this);
}

std::unique_ptr<TTag> TOmniDevice::CreateTag() {
    return std::make_unique<TOmniTag>();
}

std::uint32_t TOmniDevice::BlockImageRegisters(const TEnronBlock& block) const {
    if (!FModicon && block.FStartReg < 501) return FirstRangesConfirmed;
    return TEnronDevice::BlockImageRegisters(block);
}

void TOmniDevice::PostProcessDataFromCSV() {
    TEnronDevice::PostProcessDataFromCSV();
    // An imported row is a coil from point 1000 on, though 1000 itself lies in no space.
    for (TModbusRegister* tag : ModbusTags())
        tag->FSpaceType = tag->FAddr == 1000 || OmniIsCoil(tag->FAddr) ? msRC : msRHR;
}

void TOmniDevice::PrepareReadBlocks() {
    FReadBlocks.Clear();
    std::vector<TEnronBlock*> blocks;
    const auto take = [](TEnronBlock& block, TModbusRegister* tag) {
        block.AddTag(tag);
        for (int i = 0; i < 2; ++i)
            if (tag->GetPeriod(i) < block.GetPeriod(i)) block.SetPeriod(i, tag->GetPeriod(i));
    };
    for (TModbusRegister* tag : ModbusTags()) {
        tag->FDataFormat = OmniFormat(tag->GetVarType(), FModicon);
        if (tag->GetWriteOnly()) continue;
        if (!FSpacesList.FindByAddress(tag->FAddr)) {
            // No image register: the tag is left out and says why.
            MessageString(fmt::sprintf(EnronTexts::TagNoSpace, tag->GetName()));
            tag->SetQuality(QualityConfigError);
            tag->UpdateOnChange();
            continue;
        }
        const std::uint16_t p = GetPointSize(tag->FAddr);
        const bool bits = tag->FSpaceType == msRC || tag->FSpaceType == msRDI;
        const std::uint8_t function = bits ? 1 : 3;
        const std::uint32_t limit = bits ? MaxBits : MaxReadRegs / p;
        const std::uint32_t address = tag->FAddr;
        const std::uint32_t span = std::max<std::uint32_t>(ModbusTagItemCount(*tag) / p, 1);
        const std::uint32_t last = address + span - 1;

        TEnronBlock* target = nullptr;
        for (TEnronBlock* b : blocks)
            if (b->FCmd == function && b->FStartReg <= address && last <= b->FEndReg) {
                target = b;
                break;
            }
        for (auto it = blocks.begin(); !target && it != blocks.end(); ++it) {
            TEnronBlock* b = *it;
            if (b->FCmd != function) continue;
            const std::uint32_t start = b->FStartReg, end = b->FEndReg;
            if (address >= start && last + 1 - start <= limit && CheckModbusBlock(start, last + 1 - start)) {
                b->FCount = static_cast<std::uint16_t>(std::max<std::uint32_t>(b->FCount, last + 1 - start));
            } else if (end >= last && end - address + 1 <= limit &&
                       CheckModbusBlock(address, end - address + 1)) {
                b->FStartReg = static_cast<std::uint16_t>(address);
                b->FCount = static_cast<std::uint16_t>(end - address + 1);
            } else {
                continue;
            }
            b->FEndReg = static_cast<std::uint16_t>(b->FStartReg + b->FCount - 1);
            target = b;
        }
        if (!target) {
            auto block = std::make_unique<TEnronBlock>();
            block->FPointSize = p;
            block->FCmd = function;
            block->FStartReg = static_cast<std::uint16_t>(address);
            block->FCount =
                static_cast<std::uint16_t>(std::max<std::uint32_t>(ModbusTagItemCount(*tag) / p, 1));
            block->FEndReg = static_cast<std::uint16_t>(block->FStartReg + block->FCount - 1);
            block->SetPeriod(0, tag->GetPeriod(0));
            block->SetPeriod(1, tag->GetPeriod(1));
            block->FWriteable = false;
            block->FTryCount = FTryCount;
            block->FTryDelay = FTryDelay;
            block->SetName(SBlockDefaultName + std::to_string(blocks.size() + 1));
            target = block.get();
            blocks.push_back(block.get());
            FReadBlocks.Add(std::move(block));
        }
        take(*target, tag);
    }
    if (FModicon) return;
    // The first three ranges are each read with one request for their first point; the whole
    // answer is kept from there.
    for (TEnronBlock* b : blocks) {
        if (b->FCmd == 1) continue;
        for (const std::uint16_t first : {1, 201, 401})
            if (b->FStartReg <= first + 199) {
                b->FStartReg = first;
                b->FCount = 1;
                b->FEndReg = first;
                break;
            }
    }
}

void TOmniDevice::Stop() {
    TEnronDevice::Stop();
    if (FCheckBlock == FProbeBlock.get()) FCheckBlock = nullptr;
    FProbeBlock.reset();
}

TBlock* TOmniDevice::GetCheckSecondChannelBlock() {
    TChannel* reserve = GetChannel(1);
    if (!reserve) return nullptr;
    FSecondChannelPeriod = std::max(FSecondChannelPeriod, reserve->GetTimeout());
    auto block = std::make_unique<TEnronBlock>();
    block->FStartReg = OmniProbePoint;
    block->FEndReg = OmniProbePoint;
    block->FCount = 1;
    block->FPointSize = 1;
    block->FCmd = 3;
    block->FWriteable = false;
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    FProbeBlock = std::move(block);
    return FProbeBlock.get();
}

bool TOmniDevice::ProcessCheckSecondChannelData(int index) {
    if (!FCheckTask) return false;
    const std::span<const std::uint8_t> answer(FAnswer.data(), FCheckTask->GetRecBuff(FAnswer));
    const TModbusPacket where = GetStrictModbusPacket(answer, GetFraming(index), FMTPCId[index & 1]);
    if (!where || where.Length < 2) return false;
    const auto packet = answer.subspan(where.Offset, where.Length);
    return packet[0] == GetUnitID() && (packet[1] & 0x7F) == 3;
}

// ---- writes ----

void TOmniDevice::GenerateWriteBlocksList() {
    std::vector<TModbusRegister*> registers, bits;
    for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TModbusRegister*>(FWriteTags.GetItem(static_cast<long>(i))))
            (tag->FSpaceType == msRC ? bits : registers).push_back(tag);
    FWriteTags.Clear();
    QuickSortTags(registers, true);
    QuickSortTags(bits, true);
    PrepareTemporaryBlocks(registers, bits, true);
    if (!FPollAfterWrite) return;
    const auto readable = [](std::vector<TModbusRegister*>& tags) {
        std::erase_if(tags, [](TModbusRegister* tag) { return tag->GetWriteOnly(); });
        QuickSortTags(tags, false);
    };
    readable(registers);
    readable(bits);
    PrepareTemporaryBlocks(registers, bits, false);
}

namespace {
// The write value of a register tag into the scratch image at its image register.
void EncodeValue(TModbusSpace& scratch, const TModbusRegister& tag, std::uint16_t image) {
    const TVariant v = tag.GetWriteValue();
    const TModbusFormat f = tag.FDataFormat;
    switch (tag.GetVarType()) {
        case varSmallint:
            scratch.ShortToSpace(static_cast<std::int16_t>(v.AsInt64()), image, f, msRHR);
            break;
        case varInteger:
            scratch.IntToSpace(static_cast<std::int32_t>(v.AsInt64()), image, f, msRHR);
            break;
        case varLongWord:
            scratch.DWordToSpace(static_cast<std::uint32_t>(v.AsInt64()), image, f, msRHR);
            break;
        case varInt64:
            scratch.Int64ToSpace(image, msRHR, f, v.AsInt64());
            break;
        case varUInt64:
            scratch.UInt64ToSpace(image, msRHR, f, v.AsUInt64());
            break;
        case varSingle:
            scratch.FloatToSpace(image, msRHR, f, static_cast<float>(v.AsDouble()));
            break;
        case varDouble:
        case varDate:
            scratch.DoubleToSpace(image, msRHR, f, v.AsDouble());
            break;
        case varOleStr:
            scratch.StringToSpace(VarToStr(v), image, tag.FStringType, f, msRHR,
                                  static_cast<std::uint32_t>(std::max(tag.GetRegsCount(), 0)));
            break;
        default:
            scratch.WordToSpace(static_cast<std::uint16_t>(v.AsInt64()), image, f, msRHR);
            break;
    }
}
}  // namespace

void TOmniDevice::PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& registerTags,
                                         const std::vector<TModbusRegister*>& bitTags, bool write) {
    auto scratch = std::make_unique<TModbusSpace>();
    const auto newBlock = [&](std::uint8_t function, std::uint16_t start, std::uint16_t pointSize) {
        auto block = std::make_unique<TEnronBlock>();
        block->FTemporary = true;
        block->FWriteable = write;
        block->FCmd = function;
        block->FStartReg = start;
        block->FCount = 1;
        block->FEndReg = start;
        block->FPointSize = pointSize;
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        return block;
    };
    const auto refuse = [&](TModbusRegister* tag, const std::string& text) {
        MessageString(text);
        SetErrorForTagWriteOperation(tag, HR_E_FAIL);
    };
    std::vector<std::unique_ptr<TEnronBlock>> made;

    // Registers.
    {
        std::unique_ptr<TEnronBlock> block;
        const auto finish = [&] {
            if (!block) return;
            const std::uint32_t regs = std::uint32_t{block->FCount} * block->FPointSize;
            if (write) {
                const auto image = CalcAddressInModbusSpace(block->FStartReg);
                std::vector<std::uint8_t> buff(2 * regs);
                scratch->SpaceToBuff(*image, regs, msRHR, buff);
                block->SetWriteBuff(buff);
                block->FCmd = regs == 1 ? 6 : 16;
            }
            made.push_back(std::move(block));
        };
        for (TModbusRegister* tag : registerTags) {
            const std::uint16_t address = write ? tag->FWriteAddr : tag->FAddr;
            const auto image = CalcAddressInModbusSpace(address);
            if (!image) {
                if (write) refuse(tag, fmt::sprintf(EnronTexts::TagNoSpace, tag->GetName()));
                continue;
            }
            const std::uint16_t p = GetPointSize(address);
            const std::uint32_t span = std::max<std::uint32_t>(ModbusTagItemCount(*tag) / p, 1);
            if (write) {
                try {
                    const bool inWord =
                        tag->IsBitInRegister() || (tag->GetVarType() == varWord && tag->FEnableBits);
                    if (inWord) {
                        // Bits merge into the word last read; a word never read would clear the others.
                        const auto readImage = CalcAddressInModbusSpace(tag->FAddr);
                        if (!readImage ||
                            FModbusSpace->QualityFromSpace(*readImage, 1, msRHR) != OPC_QUALITY_GOOD) {
                            refuse(tag, fmt::sprintf(STagRegisterNotRead, tag->GetName()));
                            continue;
                        }
                        const std::uint16_t lastRead =
                            FModbusSpace->WordFromSpace(*readImage, msRHR, tag->FDataFormat);
                        std::optional<std::uint16_t> word;
                        if (tag->IsBitInRegister())
                            word = MergeRegisterValue(tag->GetWriteValue().AsBool() ? 1 : 0, true,
                                                      tag->FWriteBitAddr, tag->FWriteBitAddr, lastRead);
                        else
                            word = MergeRegisterValue(tag->GetWriteValue().AsInt64(), true, tag->FFirstBit,
                                                      tag->FLastBit, lastRead);
                        if (!word) {
                            refuse(tag, fmt::sprintf(STagWriteFailed, tag->GetName(),
                                                     VarToStr(tag->GetWriteValue())));
                            continue;
                        }
                        scratch->WordToSpace(*word, *image, tag->FDataFormat, msRHR);
                    } else {
                        EncodeValue(*scratch, *tag, *image);
                    }
                } catch (const std::exception& e) {
                    refuse(tag, fmt::sprintf(STagWriteFailed, tag->GetName(), e.what()));
                    continue;
                }
            }
            const std::uint32_t limit = (write ? EnronMaxWriteRegisters : MaxReadRegs) / p;
            const std::uint32_t last = address + span - 1;
            if (block) {
                const std::uint32_t end = std::max<std::uint32_t>(block->FEndReg, last);
                if (address > std::uint32_t{block->FEndReg} + 1 || p != block->FPointSize ||
                    end - block->FStartReg + 1 > limit ||
                    !CheckModbusBlock(block->FStartReg, end - block->FStartReg + 1))
                    finish();
            }
            if (!block) {
                block = newBlock(write ? 16 : 3, address, p);
                block->FEndReg = static_cast<std::uint16_t>(last);
            }
            block->FEndReg = static_cast<std::uint16_t>(std::max<std::uint32_t>(block->FEndReg, last));
            block->FCount = static_cast<std::uint16_t>(block->FEndReg - block->FStartReg + 1);
            block->AddTag(tag);
        }
        finish();
    }
    // Coils.
    {
        std::unique_ptr<TEnronBlock> block;
        const auto finish = [&] {
            if (!block) return;
            if (write) {
                const auto image = CalcAddressInModbusSpace(block->FStartReg);
                std::vector<std::uint8_t> buff(block->FCount / 8 + 1);
                scratch->SpaceToBuff(*image, block->FCount, msRC, buff);
                block->SetWriteBuff(buff);
                block->FCmd = block->FCount == 1 ? 5 : 15;
            }
            made.push_back(std::move(block));
        };
        for (TModbusRegister* tag : bitTags) {
            const std::uint16_t address = write ? tag->FWriteAddr : tag->FAddr;
            const auto image = CalcAddressInModbusSpace(address);
            if (!image) {
                if (write) refuse(tag, fmt::sprintf(EnronTexts::TagNoSpace, tag->GetName()));
                continue;
            }
            if (write) {
                try {
                    scratch->BitToSpace(tag->GetWriteValue().AsBool(), *image, tag->FDataFormat, msRC, 0);
                } catch (const std::exception& e) {
                    refuse(tag, fmt::sprintf(STagWriteFailed, tag->GetName(), e.what()));
                    continue;
                }
            }
            if (block && (address > std::uint32_t{block->FEndReg} + 1 ||
                          std::max<std::uint32_t>(block->FEndReg, address) - block->FStartReg + 1 > MaxBits))
                finish();
            if (!block) block = newBlock(write ? 15 : 1, address, 1);
            block->FEndReg = std::max(block->FEndReg, address);
            block->FCount = static_cast<std::uint16_t>(block->FEndReg - block->FStartReg + 1);
            block->AddTag(tag);
        }
        finish();
    }
    for (auto& block : made) (write ? FWriteBlocks : FReadBlocks).Add(std::move(block));
}

void RegisterOmniDevice() {
    RegisterDeviceCreator(dtOmni, [] { return std::make_unique<TOmniDevice>(); });
}

}  // namespace orvik
