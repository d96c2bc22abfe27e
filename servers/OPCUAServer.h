#pragma once
// The OPC UA server hub: hands the first configured server's settings and one node per tag to the
// OPC UA library at the start of polling, turns client writes into device write tasks, counts the
// client sessions and stops the library at the end of polling. It has no thread of its own: the
// callbacks arrive on the library's threads.
// The server settings it reads (TOPCUAServer) live in core/OPCUAServerSettings.h.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/WriteTaskUnit.h"
#include "foundation/ListUnit.h"
#include "foundation/Variants.h"
#include "opcua/OPCUAValue.h"

namespace orvik {

class TTag;
class TDevice;

namespace OPCUAHubTexts {
inline constexpr const char* Starting = "Запуск потока OPC UA";
inline constexpr const char* Started = "Поток OPC UA успешно запущен";
inline constexpr const char* NoServers =
    "Не удалось запустить поток OPC UA, нет сконфигураированных серверов ";
inline constexpr const char* AddTagError = "Ошибка добавления тега \"%s\" в OPC UA пространство";
inline constexpr const char* UnsupportedType = "Неподдерживаемый тип данных: \"%s\", Тег \"%s\"";
inline constexpr const char* WriteInfo = "Запись значения %s в тег %s, источник OPC UA";
inline constexpr const char* TooManyWrites =
    "Превышено максимальное количество запросов на присвоение в устройстве \"%s\"";
inline constexpr const char* ClientConnected = "OPC UA client connected";
inline constexpr const char* ClientConnectedNamed = "OPC UA client connected, session name is \"%s\"";
inline constexpr const char* ClientDisconnected = "OPC UA client disconnected";
inline constexpr const char* ClientDisconnectedNamed = "OPC UA client disconnected, session name is \"%s\"";
inline constexpr const char* PortZero = "OPC UA сервер не запущен: порт 0 недопустим";
inline constexpr const char* DefaultPassword =
    "Внимание: учётная запись OPC UA \"%s\" использует пароль по умолчанию, смените его в настройках сервера";
inline constexpr const char* ErrorPrefix = "OPC UA: ";
}  // namespace OPCUAHubTexts

// A device holding this many unserved write tasks takes no more client writes.
inline constexpr std::size_t OPCUAMaxPendingWrites = 32;
// The status a refused or failed client write is answered with when nothing more is known.
inline constexpr std::uint32_t OPCUAWriteRefused = 0x80000000u;
// The status a client's write is answered with once its device is done with it. BadDeviceFailure for
// a device's refusal; BadTimeout for silence, which a client takes as worth another try;
// BadNoCommunication for a channel that is down (BadNotConnected would tell a client the node was
// never linked to its source).
std::uint32_t OPCUAWriteStatus(TWriteOutcome outcome);

// The library's type code of a tag's node (Double for a scaled tag); false in supported when the
// tag's type has no code, in which case String is given.
// The node type of a Boolean or number type; none for texts, dates and the rest.
std::optional<std::uint32_t> OPCUANumberTypeCode(std::uint16_t varType);
std::uint32_t GetOPCUATypeCode(const TTag& tag, bool* supported = nullptr);

class TOPCUaServerThread {
public:
    TOPCUaServerThread();
    ~TOPCUaServerThread();
    TOPCUaServerThread(const TOPCUaServerThread&) = delete;
    TOPCUaServerThread& operator=(const TOPCUaServerThread&) = delete;

    // The last step of a run's start and the first of its stop. Stop is safe without a Start.
    void Start();
    void Stop();

    // Client writes, on the library's write threads (writes to different devices may come at the
    // same time); each record's Status tells the client how it went.
    void OnTagWrite(std::uint32_t count, TItemValue* records);
    // A node the library accepted but could not make: logged, and the tag has no node.
    void OnAddTagError(std::uint32_t key);

    // Nodes made by the last Start (tests, diagnostics).
    std::size_t GetNodesCount() const;

private:
    void PrepareTagsForOPCUA(std::uint32_t initResult);
    void RemoveFinishedWriteTasks();
    TTag* TagByKey(std::uint32_t key) const;

    // Always false: the address every task of the hub is given. It lives as long as the process,
    // since a task may still be queued on a device when the hub is gone.
    static std::atomic<bool> FCancelTasks;
    std::mutex FNoWaitLock;
    std::vector<std::unique_ptr<TDeviceWriteTask>> FNoWaitWriteTasks;
    mutable std::mutex FNodesLock;
    std::vector<TTag*> FNodes;  // node key -> tag, for one run; not owned
    std::atomic<bool> FStopping{false};
    bool FStarted = false;  // the library was initialised
};

// The open sessions, counted per session name; the count never goes below 0.
void OPCUAClientConnect(const std::string& sessionName);
void OPCUAClientDisconnect(const std::string& sessionName);

// Registers the run hooks (hub start and stop), the tags' value push, the certificate check and the
// library's log hook.
void RegisterOPCUAServer();
// The certificate check of the program start: the server's certificate in the certificate root,
// made when missing (2048-bit key).
void CheckOPCUACertificates();

}  // namespace orvik
