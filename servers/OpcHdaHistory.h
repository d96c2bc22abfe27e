#pragma once
// The item server's history side for OPC HDA: raw reads and subscription cycles over the devices'
// archives, and the attribute values of an item. A read becomes one history operation per run of
// consecutive items of one device, queued inside the OPC write section; the device-processing thread
// serves them; the reader waits, never longer than the item server's wait limit, and takes what is
// still queued off its devices before it frees it.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "com/OpcHda.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {

class IDispatcher;

namespace OpcHdaTexts {
inline constexpr const char* ReadRawLog = "Запрос архива с \"%s\" по \"%s\", количество строк %d";
inline constexpr const char* AdviseRawLog = "Запрос на подписку архивов с \"%s\" с интервалом %d мс";
inline constexpr const char* OnReadCompleteError =
    "Ошибка в асинхронной задаче при вызове функции OnReadComplete: %s";
inline constexpr const char* OnDataChangeError =
    "Ошибка в асинхронной задаче при вызове функции OnDataChange: %s";
inline constexpr const char* OnReadAttributeCompleteError =
    "Ошибка в асинхронной задаче при вызове функции OnReadAttributeComplete: %s";
inline constexpr const char* OnCancelCompleteError =
    "Ошибка в асинхронной задаче при вызове функции OnCancelComplete: %s";
inline constexpr const char* ThreadError = "Ошибка в потоке обработки HDA асинхронных задач: ";
inline constexpr const char* DeinitThreadError = "DeinitAsynchThread error: ";
inline constexpr const char* AttrDataTypeName = "Item data type";
inline constexpr const char* AttrDataTypeDesc = "Тип данных тега";
inline constexpr const char* AttrDescriptionName = "Item description";
inline constexpr const char* AttrDescriptionDesc = "Описание тега";
inline constexpr const char* AttrItemIdName = "Item Id";
inline constexpr const char* AttrItemIdDesc = "Item Id";
}  // namespace OpcHdaTexts

// An item of a request: the server handle the client was given and the item ID it was given for.
// The handle names a position in one run's tag list; when the tag there is no longer that item
// (the list was built again), the item is looked up again by its ID.
struct THDAItemRef {
    std::uint32_t Handle = 0;
    std::string ItemID;
};

// What ends a wait for the devices early besides the item server's limit (either may be null):
// the request's cancel flag and its thread's stop flag. Pump serves the main loop while waiting.
struct THDAWait {
    const std::atomic<bool>* Cancel = nullptr;
    const std::atomic<bool>* Stop = nullptr;
    IDispatcher* Pump = nullptr;
};

// The interface's time record as a local date-time; 0 = not given (a null record, a zero FILETIME,
// a text that is not an absolute time in the process's format, relative texts included). A text
// read as a time is written back into the record's FILETIME as UTC.
TDateTime OPCHDATimeToDateTime(OPCHDA_TIME* time);
// A local date-time as the interface's UTC FILETIME.
FILETIME HDALocalTimeToFileTime(TDateTime local);

// A raw read (start/end 0 = open, numValues 0 = no maximum). Records and errors run in parallel
// with items; each record's client handle is left as it is. Items whose tag keeps no history answer
// OPC_S_NODATA without being queued; items the devices did not finish in time E_FAIL. S_OK or
// S_FALSE.
HRESULT GetHistoricalData(DWORD numValues, bool bounds, TDateTime start, TDateTime end,
                          std::span<const THDAItemRef> items, std::span<OPCHDA_ITEM> records,
                          std::span<HRESULT> errors, const THDAWait& wait);
// One cycle of a subscription: each item's values newer than its last time; lastTimes advance.
HRESULT GetAdwisedData(std::span<TDateTime> lastTimes, std::span<const THDAItemRef> items,
                       std::span<OPCHDA_ITEM> records, std::span<HRESULT> errors, const THDAWait& wait);
// The current values of the attributes data type (1), description (2) and item ID (13) of the item;
// OPC_E_INVALIDHANDLE when it is not in the tag list, else S_FALSE whatever the attributes gave.
HRESULT GetAttributeValues(const THDAItemRef& item, std::span<const DWORD> attributeIDs,
                           std::span<HRESULT> errors, std::span<OPCHDA_ATTRIBUTE> attributes);
// Whether the attribute ID is one of those served.
bool IsServedHDAAttribute(DWORD attributeID);

}  // namespace orvik
