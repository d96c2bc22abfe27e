#pragma once
// IEC 61107 mode C at the byte level: the frames the driver sends, the block check character, the
// helpers that take a meter's answer apart, and the four blocks of a session (sign-on with the
// option select, password, read, break). Building a request and judging an answer are pure: a block
// asks its session (the device) only for the address, the password and the mode.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/Blocks.h"

namespace orvik {

namespace IEC61107 {
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;

// Results of a block's answer.
inline constexpr std::uint8_t ResultDone = 0;      // done and good
inline constexpr std::uint8_t ResultBad = 1;       // bad answer
inline constexpr std::uint8_t ResultNextStep = 2;  // this step done: send the block again
inline constexpr std::uint8_t ResultRefused = 3;   // the meter refused: give the block up

// Request bytes are assembled in a scratch area of this size; longer commands are not supported.
inline constexpr std::size_t ScratchSize = 16384;
}  // namespace IEC61107

enum TIEC61107Mode : std::uint8_t { iecRead = 0, iecProg = 1 };

using TIEC61107Bytes = std::vector<std::uint8_t>;

// What a block needs of its device.
class IIEC61107Session {
public:
    virtual ~IIEC61107Session() = default;
    // The address of the sign-on: the "ID" tag's current value.
    virtual std::string GetCurrentAddress() = 0;
    virtual std::string GetPassword() const = 0;
    virtual TIEC61107Mode GetMode() const = 0;
};

class TIEC61107Block;
// Turns a block's answer lines into tag values.
using TDataProcessMethod = std::function<void(TIEC61107Block& block, const std::vector<std::string>& lines)>;

class TIEC61107Helper {
public:
    TIEC61107Helper() = delete;

    // The block check character: the 8-bit sum of the bytes after the first SOH or STX up to the
    // end of the range, AND 7F; 0 when the range holds neither. An arithmetic sum, as these meters
    // compute it, not the exclusive-or of the standard.
    static std::uint8_t CalcCRC(std::span<const std::uint8_t> data);
    // At least 3 bytes and the last one is the BCC of those before it.
    static bool CheckCRC(std::span<const std::uint8_t> data);

    // The bytes between the first STX and the next ETX as UTF-8 (from the project code page); empty
    // when there are none.
    static std::string ExtractDataString(std::span<const std::uint8_t> data);
    // An error answer "(ERR12)" gives "ERR12"; any other text gives an empty string.
    static std::string CheckErrorResponse(const std::string& answer);
    // "NAME(value)": false when there is no "(" that is not the last character and no ")" after it.
    static bool ExtractDataPair(const std::string& line, std::string& name, std::string& value);
    // At least one line; otherwise every tag of the block gets Null.
    static bool PreCheck(const std::vector<std::string>& lines, TIEC61107Block& block);
    // The first line as a pair named after the block's command; otherwise every tag gets Null.
    static bool CheckAndExtractSingleParam(const std::vector<std::string>& lines, TIEC61107Block& block,
                                           std::string& name, std::string& value);
    // A hex dump made readable: 06 ACK, 15 NACK, 01 SOH, 02 STX, 03 ETX, 04 ETO, as plain text
    // replacements in that order.
    static std::string RawPacketToIECData(const std::string& text);
    static std::string PacketToString(std::span<const std::uint8_t> data);

    // ---- frames ----
    // "/?<address>!" CR LF.
    static TIEC61107Bytes MakeSignOn(const std::string& address);
    // ACK '0' <baud character> <mode character> CR LF.
    static TIEC61107Bytes MakeOptionSelect(std::uint8_t baud, TIEC61107Mode mode);
    // SOH <command> STX <text> ETX BCC, e.g. command "R1" and text "VOLTA()".
    static TIEC61107Bytes MakeCommandFrame(const std::string& command, const std::string& text);
    // SOH "B0" ETX BCC.
    static TIEC61107Bytes MakeBreak();
};

// A frame of the given command: SOH, the command, STX, ..., ETX, BCC. When the shape and the BCC
// are right but the command or the STX is not, the quality becomes 12; otherwise it is left alone.
bool PrecheckCommandReply(std::span<const std::uint8_t> data, const std::string& command,
                          std::uint16_t& quality);

class TIEC61107Block : public TBlock {
public:
    explicit TIEC61107Block(IIEC61107Session* device);

    // Builds the request into the write buffer.
    virtual void PrepareReadBuffer() = 0;
    // Back to the first step.
    virtual void Reset() {}
    // Called right before the request is handed out for sending; blocks whose request carries the
    // date rebuild it here.
    virtual void PrepareSend() {}
    // Decodes one answer: the result code, and the quality for the block's tags.
    virtual std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) = 0;

    // The block's request built, enabled, and both periods at the largest value, so that binding
    // tags lowers them.
    void Start() override;
    // Tags are bound again at the next start.
    void Stop() override;
    void SetNullForTags();

    IIEC61107Session* FDevice;
    TDataProcessMethod FDataProcess;
    std::string FCommand;
    std::string FErrorMessage;

protected:
    void SetRequest(const TIEC61107Bytes& bytes);
};

// The session blocks; the nested namespace keeps their names apart from other meters' blocks.
namespace IEC61107Blocks {

class TStartBlock : public TIEC61107Block {
public:
    enum TStep : std::uint8_t { stConnect, stSpeed };
    explicit TStartBlock(IIEC61107Session* device);

    void PrepareReadBuffer() override;
    void Reset() override { FCurrentStep = stConnect; }
    void Start() override;
    std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) override;
    // While in stSpeed the option select message stands for the sign-on.
    std::uint32_t GetWriteBuffSize() const override;
    std::size_t GetWriteBuff(std::span<std::uint8_t> data) const override;
    std::span<const std::uint8_t> GetWriteBuffPointer() const override;

    TStep FCurrentStep = stConnect;
    TIEC61107Bytes FSpeedBuff;

private:
    std::uint8_t ProcessConnectData(std::span<const std::uint8_t> data, std::uint16_t& quality);
    std::uint8_t ProcessSpeedData(std::span<const std::uint8_t> data, std::uint16_t& quality);
};

class TPasswordBlock : public TIEC61107Block {
public:
    using TIEC61107Block::TIEC61107Block;
    void PrepareReadBuffer() override;
    std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) override;
};

class TReadWriteBlock : public TIEC61107Block {
public:
    using TIEC61107Block::TIEC61107Block;
    void PrepareReadBuffer() override;
    std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) override;
};

class TStopBlock : public TIEC61107Block {
public:
    using TIEC61107Block::TIEC61107Block;
    void PrepareReadBuffer() override;
    std::uint8_t ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) override;
};

}  // namespace IEC61107Blocks

}  // namespace orvik
