#include "core/ConfigSpace.h"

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
        if (!value.empty()) SetAttributeValue(FNode, name, value);
    }
    void AppendNumber(const std::string& name, const TVariant& value) override {
        SetAttributeValue(FNode, name, VarToStr(value));
    }
    void AppendBool(const std::string& name, bool value) override { SetAttributeValue(FNode, name, value); }
    TXmlNode GetXmlElement() const override { return FNode; }

private:
    std::shared_ptr<TXmlDocument> FDoc;  // keeps the document alive while a node is held
    TXmlNode FNode;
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
