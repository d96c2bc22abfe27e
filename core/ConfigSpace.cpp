#include "core/ConfigSpace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/Exceptions.h"

namespace orvik {

namespace {
class TXmlNodeWriter : public INode {
public:
    TXmlNodeWriter(std::shared_ptr<TXmlDocument> doc, TXmlNode node)
        : FDoc(std::move(doc)), FNode(node), FWritable(static_cast<bool>(node)) {}
    INodePtr AppendArray(const std::string& name) override { return AppendNode(name); }
    INodePtr AppendNode(const std::string& name) override {
        return std::make_shared<TXmlNodeWriter>(FDoc, FNode.append_child(name.c_str()));
    }
    void AppendString(std::string_view name, std::string_view value) override {
        if (!value.empty()) Put(name, value);
    }
    void AppendNumber(std::string_view name, const TVariant& value) override {
        char buffer[24];
        if (const std::string_view text = VarOrdinalText(value, buffer); !text.empty())
            Put(name, text);
        else
            Put(name, VarToStr(value));
    }
    void AppendBool(std::string_view name, bool value) override { Put(name, value ? "True" : "False"); }
    TXmlNode GetXmlElement() const override { return FNode; }

private:
    // Sets the attribute, replacing one of the name already there. The names set so far are kept
    // as two bits each of 256, so a new name (nearly every one a save writes) is mostly appended
    // without comparing it with each attribute before it (a tag has some thirty); the bits are
    // taken again from the element when it has been written to by other means.
    void Put(std::string_view name, std::string_view value) {
        if (!FWritable) {
            SetAttributeValue(FNode, name, value);  // raises
            return;
        }
        if (FNode.last_attribute() != FLastPut) {
            std::fill(std::begin(FNames), std::end(FNames), 0);
            for (const pugi::xml_attribute& a : FNode.attributes()) MarkName(a.name());
            FLastPut = FNode.last_attribute();
        }
        // The document takes names ended by a zero; keys are short.
        char shortKey[64];
        std::string longKey;
        const char* key = shortKey;
        if (name.size() < sizeof shortKey) {
            std::memcpy(shortKey, name.data(), name.size());
            shortKey[name.size()] = '\0';
        } else {
            longKey = name;
            key = longKey.c_str();
        }
        const TNameBits bits = NameBits(name);
        if (Marked(bits)) {
            if (pugi::xml_attribute found = FNode.attribute(key)) {
                found.set_value(value.data(), value.size());
                return;
            }
        }
        FLastPut = FNode.append_attribute(key);
        Mark(bits);
        FLastPut.set_value(value.data(), value.size());
    }
    struct TNameBits {
        unsigned First, Second;
    };
    // One bit from the first two letters, one from the length and the last letter: no walk of
    // the name, and the keys of one element rarely share both.
    static TNameBits NameBits(std::string_view name) {
        if (name.empty()) return {0, 0};
        const auto first = static_cast<unsigned char>(name.front());
        const auto second = static_cast<unsigned char>(name.size() > 1 ? name[1] : '\0');
        const auto last = static_cast<unsigned char>(name.back());
        return {(first * 31u + second) & 255u,
                (static_cast<unsigned>(name.size()) * 37u + last * 7u + first) & 255u};
    }
    bool Marked(TNameBits bits) const {
        return ((FNames[bits.First >> 6] >> (bits.First & 63u)) & 1u) &&
               ((FNames[bits.Second >> 6] >> (bits.Second & 63u)) & 1u);
    }
    void Mark(TNameBits bits) {
        FNames[bits.First >> 6] |= std::uint64_t{1} << (bits.First & 63u);
        FNames[bits.Second >> 6] |= std::uint64_t{1} << (bits.Second & 63u);
    }
    void MarkName(const char* name) { Mark(NameBits(name)); }

    std::shared_ptr<TXmlDocument> FDoc;  // keeps the document alive while a node is held
    TXmlNode FNode;
    bool FWritable;
    std::uint64_t FNames[4] = {0, 0, 0, 0};
    pugi::xml_attribute FLastPut;
};

class TXmlConfig : public IConfig {
public:
    TXmlConfig() : FDoc(std::make_shared<TXmlDocument>()) { FRoot = FDoc->append_child("root"); }
    INodePtr GetRootNode() override { return std::make_shared<TXmlNodeWriter>(FDoc, FRoot); }
    void Save(const std::string& fileName, unsigned mode) override { SaveXMlDocumnet(*FDoc, fileName, mode); }
    std::string GetAsText() override { return XmlDocumentText(*FDoc); }
    TXmlDocument& Doc() { return *FDoc; }

private:
    std::shared_ptr<TXmlDocument> FDoc;
    TXmlNode FRoot;
};

using json = nlohmann::ordered_json;

// Every operation does nothing unless the kind of node has it: only arrays hold objects and only
// objects hold values.
class TJsonNode : public INode {
public:
    TJsonNode(std::shared_ptr<json> doc, json::json_pointer path)
        : FDoc(std::move(doc)), FPath(std::move(path)) {}
    INodePtr AppendArray(const std::string&) override { return nullptr; }
    INodePtr AppendNode(const std::string&) override { return nullptr; }
    void AppendString(std::string_view, std::string_view) override {}
    void AppendNumber(std::string_view, const TVariant&) override {}
    void AppendBool(std::string_view, bool) override {}

protected:
    // Resolved on every call: appending to a parent moves its members in memory.
    json& Value() { return (*FDoc)[FPath]; }
    std::shared_ptr<json> FDoc;
    json::json_pointer FPath;
};

class TJsonArrayNode;

class TJsonObjectNode : public TJsonNode {
public:
    using TJsonNode::TJsonNode;
    INodePtr AppendArray(const std::string& name) override;
    void AppendString(std::string_view name, std::string_view value) override {
        Value()[std::string(name)] = std::string(value);
    }
    void AppendNumber(std::string_view name, const TVariant& value) override {
        const double d = value.AsDouble();
        // Integral numbers print as integers.
        if (d == static_cast<double>(static_cast<long long>(d)) && d > -9.0e15 && d < 9.0e15)
            Value()[std::string(name)] = static_cast<long long>(d);
        else
            Value()[std::string(name)] = d;
    }
    void AppendBool(std::string_view name, bool value) override { Value()[std::string(name)] = value; }
};

class TJsonArrayNode : public TJsonNode {
public:
    using TJsonNode::TJsonNode;
    INodePtr AppendNode(const std::string&) override {
        json& array = Value();
        array.push_back(json::object());
        return std::make_shared<TJsonObjectNode>(FDoc, FPath / (array.size() - 1));
    }
};

INodePtr TJsonObjectNode::AppendArray(const std::string& name) {
    // A second array of one name joins the first: repeated children of one element all stay.
    json& object = Value();
    if (!object.contains(name) || !object[name].is_array()) object[name] = json::array();
    return std::make_shared<TJsonArrayNode>(FDoc, FPath / name);
}

class TJsonConfig : public IConfig {
public:
    TJsonConfig() : FDoc(std::make_shared<json>(json::object())) {}
    INodePtr GetRootNode() override { return std::make_shared<TJsonObjectNode>(FDoc, json::json_pointer()); }
    void Save(const std::string& fileName, unsigned mode) override {
        WriteFileAtomic(fileName, FDoc->dump(2, ' ', false), mode);
    }
    std::string GetAsText() override { return FDoc->dump(2, ' ', true); }

private:
    std::shared_ptr<json> FDoc;
};
}  // namespace

IConfigPtr CreateXmlConfig() {
    return std::make_shared<TXmlConfig>();
}

TXmlDocument& XmlConfigDocument(IConfig& config) {
    auto* xml = dynamic_cast<TXmlConfig*>(&config);
    if (!xml) throw Exception(SNotXmlConfig);
    return xml->Doc();
}

INodePtr CreateXmlNode(TXmlNode element) {
    return std::make_shared<TXmlNodeWriter>(nullptr, element);
}

IConfigPtr CreateJsonConfig() {
    return std::make_shared<TJsonConfig>();
}

}  // namespace orvik
