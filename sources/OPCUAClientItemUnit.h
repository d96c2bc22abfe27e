#pragma once
// The browse tree of a foreign OPC UA server: branches and items read from the library's browse
// XML, each with the node it stands for, and the questions a browse may put to the user.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/OpcClientCore.h"
#include "foundation/Variants.h"
#include "foundation/XmlUnit.h"
#include "opcua/UaBrowse.h"

namespace orvik {

namespace OPCUABrowseTexts {
inline constexpr const char* Caption = "Получение списка тегов";
inline constexpr const char* UntrustedHead = "Недостоверный сертификат \"";
inline constexpr const char* UntrustedTail = "\".\n\rДобавить его в список доверенных?";
}  // namespace OPCUABrowseTexts

// The full certificate question for a description.
std::string UntrustedCertificateQuestion(const std::string& description);

// A question of a browse to the user. Message: an error to read (answer ignored); Certificate: Yes
// (true) or No. The window side fills it with a message box owned by the main window, reached by a
// blocking call to the main thread; unset, a message goes to the application log and a
// certificate is never trusted.
enum class TBrowseQuestion : std::uint8_t { Message, Certificate };
using TBrowseQuestionHook =
    std::function<bool(TBrowseQuestion kind, const std::string& caption, const std::string& text)>;
void SetBrowseQuestionHook(TBrowseQuestionHook hook);
TBrowseQuestionHook GetBrowseQuestionHook();

// The node fields of a branch or item.
struct TUaNodeFields {
    std::uint16_t Index = 0;
    std::uint32_t IdType = UaIdNumeric;
    TVariant Ident;
};

class TOPCUAItemsGroup : public TOPCItemsGroup {
public:
    TOPCUAItemsGroup(std::string browseID, TOPCItemsGroup* parent, const TUaNodeFields& node);
    // The library's node id of the branch; the caller clears it.
    void GetNodeId(TUaNodeId& id) const;
    // A branch of a "group" element, or none when it breaks a rule; oneLevel 0 (whole tree) drops
    // an element without children.
    static std::unique_ptr<TOPCUAItemsGroup> LoadGroupNode(const TXmlNode& node, std::uint32_t oneLevel);

    std::uint16_t FIndex;
    std::uint32_t FIdType;
    TVariant FIdent;
};

class TOPCUAItem : public TOPCItem {
public:
    TOPCUAItem(std::string browseID, std::string itemID, std::string description, std::uint16_t dataType,
               TTagAccessType access, const TUaNodeFields& node);
    static std::unique_ptr<TOPCUAItem> LoadValueNode(const TXmlNode& node);
    // "index", "idtype" and "ident" of an element; false when they break a rule.
    static bool GetNodeIdInfo(const TXmlNode& node, TUaNodeFields& fields);

    std::uint16_t FIndex;
    std::uint32_t FIdType;
    TVariant FIdent;
};

// The tag value type of a browsed "type" code; false for a code that gives no item.
bool UaBrowseTypeToVarType(std::int64_t code, std::uint16_t& varType);

}  // namespace orvik
