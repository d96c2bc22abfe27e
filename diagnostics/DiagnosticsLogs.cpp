/*
 * Turns the log socket's binary messages into records and keeps the last ones for display.
 * TPipeLogsSource decodes a message and hands the record to its base class; TLogsConsumer stores
 * records under a lock, and LogLines formats what ExtractLogs returns.
 */
#include "diagnostics/DiagnosticsLogs.h"

#include <cstdio>
#include <cstring>

#include <fmt/printf.h>

#include "foundation/PipeProtocol.h"

namespace orvik::diagnostics {

TPipeLogsSource::TPipeLogsSource(std::string name, TPipeProtocolClient* pipeClient)
    : TLogsSource(std::move(name)), FPipeClient(pipeClient) {
    FPipeClient->SetOnPipeLogMessage(
        [this](std::span<const std::uint8_t> message) { OnPipeLogMessage(message); });
}

void TPipeLogsSource::OnPipeLogMessage(std::span<const std::uint8_t> message) {
    // With no one to take the record, decoding would be wasted.
    if (!GetOnLogDataEvent()) return;
    // The strings are read first: they prove the fixed fields before them are inside the message.
    std::string name, text;
    // The text starts where the name ends, so nameSize from the first read is the offset of the
    // second.
    std::size_t nameSize = 0, textSize = 0;
    if (!ReadPipeString(message, kPipeInfoSize, name, nameSize) ||
        !ReadPipeString(message, kPipeInfoSize + nameSize, text, textSize))
        return;
    double time = 0;
    std::uint64_t bits = 0;
    // The time is a little-endian double in bytes 8 to 15, put together by shifts so the host's
    // byte order does not matter.
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(message[8 + i]) << (8 * i);
    std::memcpy(&time, &bits, sizeof(time));
    if (!TDateTime::IsValidValue(time)) return;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code |= static_cast<std::uint32_t>(message[16 + i]) << (8 * i);
    AddLog(std::make_shared<TPipeLogRecord>(std::move(name), code, TDateTime(time), std::move(text)));
}

void TLogsConsumer::AddLog(const ILogRecordPtr& record) {
    std::lock_guard g(FCritSection);
    // Dropping before adding keeps the size within the depth: at 100, the 101st record pushes out
    // the first.
    if (FDepth != 0 && FLogs.size() >= FDepth) FLogs.pop_front();
    FLogs.push_back(record);
}

void TLogsConsumer::Clear() {
    std::lock_guard g(FCritSection);
    FLogs.clear();
}

std::vector<ILogRecordPtr> TLogsConsumer::ExtractLogs() {
    std::lock_guard g(FCritSection);
    return {FLogs.rbegin(), FLogs.rend()};
}

std::vector<std::string> LogLines(const std::vector<ILogRecordPtr>& records) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const ILogRecordPtr& record : records)
        lines.push_back(fmt::sprintf(kLogLineFormat, record->GetTimeStampAsString(), record->GetLogString()));
    return lines;
}

std::string ReportOSText(const std::string& systemName, const std::string& kernelRelease) {
    int major = 0, minor = 0, patch = 0;
    // Parsing stops at the first mismatch and leaves the rest 0: "6.1.0-13-amd64" gives 6, 1, 0.
    std::sscanf(kernelRelease.c_str(), "%d.%d.%d", &major, &minor, &patch);
    return fmt::sprintf(kReportOSTextFormat, systemName, major, minor, patch, "");
}

}  // namespace orvik::diagnostics
