#include "core/ConfigSpace.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// Calls put with the text of the number: flags and integers are made in place.
template <class Put>
void WithNumberText(const TVariant& value, Put put) {
    char buffer[24];
    if (const std::string_view text = VarOrdinalText(value, buffer); !text.empty())
        put(text);
    else
        put(VarToStr(value));
}

// A node writing into a DOM element.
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
    void AppendStringEvenEmpty(std::string_view name, std::string_view value) override { Put(name, value); }
    void AppendNumber(std::string_view name, const TVariant& value) override {
        WithNumberText(value, [&](std::string_view text) { Put(name, text); });
    }
    void AppendBool(std::string_view name, bool value) override { Put(name, value ? "True" : "False"); }
    TXmlNode GetXmlElement() const override { return FNode; }
    bool AppendXmlCopy(const TXmlNode& element) override {
        if (!FNode) return false;
        FNode.append_copy(element);
        return true;
    }

    // Sets the attribute, replacing one of the name already there. The names set are taken again
    // from the element when it has been written to by other means.
    void Put(std::string_view name, std::string_view value) {
        if (!FWritable) {
            SetAttributeValue(FNode, name, value);  // raises
            return;
        }
        if (FNode.last_attribute() != FLastPut) {
            FNames.Clear();
            for (const pugi::xml_attribute& a : FNode.attributes()) FNames.Add(a.name());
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
        if (FNames.MayHold(name)) {
            if (pugi::xml_attribute found = FNode.attribute(key)) {
                found.set_value(value.data(), value.size());
                return;
            }
        }
        FLastPut = FNode.append_attribute(key);
        FNames.Add(name);
        FLastPut.set_value(value.data(), value.size());
    }

private:
    std::shared_ptr<TXmlDocument> FDoc;  // keeps the document alive while a node is held
    TXmlNode FNode;
    bool FWritable;
    TXmlNameSet FNames;
    pugi::xml_attribute FLastPut;
};

// The XML form is written from a write tree; a DOM of it is made only when someone asks for one
// (tests, a caller reading the result back), and from then on takes every write instead.
class TXmlConfigState {
public:
    explicit TXmlConfigState(std::string_view rootName = "root", bool part = false)
        : FTree(std::make_unique<TXmlWriteTree>(rootName, part)) {}
    TXmlWriteTree* Tree() { return FTree.get(); }  // null once the DOM is made
    TXmlDocument& Document() {
        if (!FDoc) {
            FDoc = std::make_shared<TXmlDocument>();
            if (FTree) FTree->BuildDocument(*FDoc, FNodes);
            FTree.reset();
        }
        return *FDoc;
    }
    // A part's tree, handed to the document it joins; the part is spent.
    std::unique_ptr<TXmlWriteTree> TakeTree() { return std::move(FTree); }
    const std::shared_ptr<TXmlDocument>& DocumentHolder() {
        Document();
        return FDoc;
    }
    TXmlNode Node(TXmlWriteTree::TElement element) {
        Document();
        return FNodes[element];
    }

private:
    std::unique_ptr<TXmlWriteTree> FTree;
    std::shared_ptr<TXmlDocument> FDoc;
    std::vector<TXmlNode> FNodes;  // the DOM's node of each element of the tree
};

class TXmlTreeNode : public INode {
public:
    TXmlTreeNode(std::shared_ptr<TXmlConfigState> state, TXmlWriteTree::TElement element)
        : FState(std::move(state)), FElement(element) {}
    INodePtr AppendArray(const std::string& name) override { return AppendNode(name); }
    INodePtr AppendNode(const std::string& name) override {
        if (TXmlWriteTree* tree = FState->Tree())
            return std::make_shared<TXmlTreeNode>(FState, tree->AppendChild(FElement, name));
        return Dom().AppendNode(name);
    }
    void AppendString(std::string_view name, std::string_view value) override {
        if (!value.empty()) Put(name, value);
    }
    void AppendStringEvenEmpty(std::string_view name, std::string_view value) override { Put(name, value); }
    void AppendNumber(std::string_view name, const TVariant& value) override {
        WithNumberText(value, [&](std::string_view text) { Put(name, text); });
    }
    void AppendBool(std::string_view name, bool value) override { Put(name, value ? "True" : "False"); }
    TXmlNode GetXmlElement() const override { return FState->Node(FElement); }
    bool AppendXmlCopy(const TXmlNode& element) override {
        if (TXmlWriteTree* tree = FState->Tree()) {
            tree->AppendCopy(FElement, element);
            return true;
        }
        return Dom().AppendXmlCopy(element);
    }
    INodePtr MakePart(const std::string& name) override {
        return std::make_shared<TXmlTreeNode>(std::make_shared<TXmlConfigState>(name, true),
                                              TXmlWriteTree::Root);
    }
    bool AppendPart(const INodePtr& part) override {
        auto* node = dynamic_cast<TXmlTreeNode*>(part.get());
        if (!node || node->FElement != TXmlWriteTree::Root || node->FState == FState) return false;
        if (TXmlWriteTree* tree = FState->Tree(); tree && node->FState->Tree()) {
            tree->AppendTree(FElement, node->FState->TakeTree());
            return true;
        }
        // A DOM was asked of one side: the part goes in as a copy of its own.
        return AppendXmlCopy(node->FState->Document().first_child());
    }

private:
    void Put(std::string_view name, std::string_view value) {
        if (TXmlWriteTree* tree = FState->Tree())
            tree->SetAttribute(FElement, name, value);
        else
            Dom().Put(name, value);
    }
    TXmlNodeWriter& Dom() {
        if (!FDom) FDom = std::make_unique<TXmlNodeWriter>(FState->DocumentHolder(), FState->Node(FElement));
        return *FDom;
    }

    std::shared_ptr<TXmlConfigState> FState;
    TXmlWriteTree::TElement FElement;
    std::unique_ptr<TXmlNodeWriter> FDom;
};

class TXmlConfig : public IConfig {
public:
    TXmlConfig() : FState(std::make_shared<TXmlConfigState>()) {}
    INodePtr GetRootNode() override { return std::make_shared<TXmlTreeNode>(FState, TXmlWriteTree::Root); }
    void Save(const std::string& fileName, unsigned mode) override {
        if (const TXmlWriteTree* tree = FState->Tree())
            tree->Save(fileName, mode);
        else
            SaveXMlDocumnet(FState->Document(), fileName, mode);
    }
    std::string GetAsText() override {
        if (const TXmlWriteTree* tree = FState->Tree()) return tree->Text();
        return XmlDocumentText(FState->Document());
    }
    TXmlDocument& Doc() { return FState->Document(); }

private:
    std::shared_ptr<TXmlConfigState> FState;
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
