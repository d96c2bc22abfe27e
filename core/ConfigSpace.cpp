#include "core/ConfigSpace.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/Exceptions.h"

namespace orvik {

namespace {
class TXmlNodeWriter : public INode {
public:
    TXmlNodeWriter(std::shared_ptr<TXmlDocument> doc, TXmlNode node) : FDoc(std::move(doc)), FNode(node) {}
    INodePtr AppendArray(const std::string& name) override { return AppendNode(name); }
    INodePtr AppendNode(const std::string& name) override {
        return std::make_shared<TXmlNodeWriter>(FDoc, FNode.append_child(name.c_str()));
    }
    void AppendString(const std::string& name, const std::string& value) override {
        if (!value.empty()) Put(name, value.c_str());
    }
    void AppendNumber(const std::string& name, const TVariant& value) override {
        Put(name, VarToStr(value).c_str());
    }
    void AppendBool(const std::string& name, bool value) override { Put(name, value ? "True" : "False"); }
    TXmlNode GetXmlElement() const override { return FNode; }

private:
    // Sets the attribute, replacing one of the name already there. The names set so far are kept
    // as bits of their hashes, so a new name (nearly every one a save writes) is appended without
    // comparing it with each attribute before it; the bits are taken again from the element when
    // it has been written to by other means.
    void Put(const std::string& name, const char* value) {
        if (!FNode) {
            SetAttributeValue(FNode, name, value);  // raises
            return;
        }
        if (FNode.last_attribute() != FLastPut) {
            FNames[0] = FNames[1] = 0;
            for (const pugi::xml_attribute& a : FNode.attributes()) MarkName(a.name());
        }
        const auto [word, bit] = NameBit(name.c_str());
        pugi::xml_attribute attr;
        if (FNames[word] & bit) attr = FNode.attribute(name.c_str());
        if (!attr) {
            attr = FNode.append_attribute(name.c_str());
            FNames[word] |= bit;
        }
        attr.set_value(value);
        FLastPut = FNode.last_attribute();
    }
    static std::pair<int, std::uint64_t> NameBit(const char* name) {
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (const char* p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
        return {static_cast<int>((h >> 6) & 1), std::uint64_t{1} << (h & 63)};
    }
    void MarkName(const char* name) {
        const auto [word, bit] = NameBit(name);
        FNames[word] |= bit;
    }

    std::shared_ptr<TXmlDocument> FDoc;  // keeps the document alive while a node is held
    TXmlNode FNode;
    std::uint64_t FNames[2] = {0, 0};
    pugi::xml_attribute FLastPut;
};

class TXmlConfig : public IConfig {
public:
    TXmlConfig() : FDoc(std::make_shared<TXmlDocument>()) { FRoot = FDoc->append_child("root"); }
    INodePtr GetRootNode() override { return std::make_shared<TXmlNodeWriter>(FDoc, FRoot); }
    void Save(const std::string& fileName) override { SaveXMlDocumnet(*FDoc, fileName); }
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
    void AppendString(const std::string&, const std::string&) override {}
    void AppendNumber(const std::string&, const TVariant&) override {}
    void AppendBool(const std::string&, bool) override {}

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
    void AppendString(const std::string& name, const std::string& value) override { Value()[name] = value; }
    void AppendNumber(const std::string& name, const TVariant& value) override {
        const double d = value.AsDouble();
        // Integral numbers print as integers.
        if (d == static_cast<double>(static_cast<long long>(d)) && d > -9.0e15 && d < 9.0e15)
            Value()[name] = static_cast<long long>(d);
        else
            Value()[name] = d;
    }
    void AppendBool(const std::string& name, bool value) override { Value()[name] = value; }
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
    void Save(const std::string& fileName) override { WriteFileAtomic(fileName, FDoc->dump(2, ' ', false)); }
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
