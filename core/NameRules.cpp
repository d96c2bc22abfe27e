/*
 * Decides whether a name may be given to an object, from one constant rule per kind. The full
 * check looks at blanks and dots first, for the kinds whose rule asks it, then hands over to the
 * length check that stored names go through alone.
 */
#include "core/NameRules.h"

#include <fmt/printf.h>

namespace orvik {

namespace {

struct TNameRule {
    const char* TooLong;
    bool FullNameStep;  // a step of a tag's full name: no ".", something besides blanks
    // Null when FullNameStep is false; it is read only behind that flag, as a std::string cannot
    // be built from null.
    const char* Invalid;
};

const TNameRule& RuleOf(TNameKind kind) {
    // Static storage keeps the returned references valid after the call.
    static constexpr TNameRule Device{NameRulesTexts::DeviceTooLong, true, NameRulesTexts::InvalidName};
    static constexpr TNameRule Group{NameRulesTexts::GroupTooLong, true, NameRulesTexts::InvalidName};
    static constexpr TNameRule Tag{NameRulesTexts::TagTooLong, true, NameRulesTexts::InvalidTagName};
    static constexpr TNameRule Channel{NameRulesTexts::ChannelTooLong, false, nullptr};
    static constexpr TNameRule Broker{NameRulesTexts::BrokerTooLong, false, nullptr};
    static constexpr TNameRule OPCServer{NameRulesTexts::OPCServerTooLong, false, nullptr};
    static constexpr TNameRule Account{NameRulesTexts::AccountTooLong, false, nullptr};
    switch (kind) {
        case TNameKind::nkDevice:
            return Device;
        case TNameKind::nkGroup:
            return Group;
        case TNameKind::nkTag:
            return Tag;
        case TNameKind::nkChannel:
            return Channel;
        case TNameKind::nkBroker:
            return Broker;
        case TNameKind::nkOPCServer:
            return OPCServer;
        case TNameKind::nkAccount:
            return Account;
    }
    // Reached only by a value outside the enumeration, which gets the device rule.
    return Device;
}

}  // namespace

std::string StoredNameRefusal(TNameKind kind, std::string_view name) {
    // Bytes are counted, not letters: 2048 two-byte letters make exactly 4096 and still fit.
    if (name.size() <= MaxNameBytes) return {};
    return fmt::sprintf(RuleOf(kind).TooLong, MaxNameBytes, name.size());
}

std::string NameRefusal(TNameKind kind, std::string_view name) {
    const TNameRule& rule = RuleOf(kind);
    // Content is judged before length, so 5000 blanks given to a device are an invalid name, not a
    // long one.
    if (rule.FullNameStep && (name.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos ||
                              name.find('.') != std::string_view::npos))
        return rule.Invalid;
    return StoredNameRefusal(kind, name);
}

}  // namespace orvik
