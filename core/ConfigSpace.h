#pragma once
// The writer interfaces every persisted class saves itself through, with an XML form (the
// configuration file) and a JSON form (the export).
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Variants.h"
#include "foundation/XmlUnit.h"

namespace orvik {

inline constexpr const char* SNotXmlConfig = "not an XML configuration document";

class INode;
using INodePtr = std::shared_ptr<INode>;

class INode {
public:
    virtual ~INode() = default;
    virtual INodePtr AppendArray(const std::string& name) = 0;
    virtual INodePtr AppendNode(const std::string& name) = 0;
    // An empty text is left out in the XML form.
    virtual void AppendString(std::string_view name, std::string_view value) = 0;
    // Written also when empty, where leaving it out would say something else.
    virtual void AppendStringEvenEmpty(std::string_view name, std::string_view value) {
        AppendString(name, value);
    }
    virtual void AppendNumber(std::string_view name, const TVariant& value) = 0;
    virtual void AppendBool(std::string_view name, bool value) = 0;
    // The element this node writes into in the XML form (made on asking), null in the JSON form.
    virtual TXmlNode GetXmlElement() const { return TXmlNode(); }
    // Appends a copy of an element kept from a read file, written back exactly as it was read;
    // false in the JSON form, which writes it by other means.
    virtual bool AppendXmlCopy(const TXmlNode&) { return false; }
    // A node named name, of this form but of a document of its own, to be written apart (on another
    // thread, say) and joined with AppendPart; null where the form has none (JSON).
    virtual INodePtr MakePart(const std::string& /*name*/) { return nullptr; }
    // Appends a part MakePart made, with all written into it, as the last child; false if it cannot.
    virtual bool AppendPart(const INodePtr& /*part*/) { return false; }
};

class IConfig {
public:
    virtual ~IConfig() = default;
    virtual INodePtr GetRootNode() = 0;
    // Files holding secrets are written with a stricter mode.
    virtual void Save(const std::string& fileName, unsigned mode = 0660) = 0;
    virtual std::string GetAsText() = 0;
};
using IConfigPtr = std::shared_ptr<IConfig>;

// A document with one element "root".
IConfigPtr CreateXmlConfig();
// The XML document of an XML config, made when first asked for; later writes go into it (for
// tests and callers reading the result back).
TXmlDocument& XmlConfigDocument(IConfig& config);
// A node writing into an existing element (templates, tests).
INodePtr CreateXmlNode(TXmlNode element);

// A JSON object as the root; arrays hold objects and objects hold values.
IConfigPtr CreateJsonConfig();

}  // namespace orvik
