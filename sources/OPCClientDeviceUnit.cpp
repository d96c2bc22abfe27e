/*
 * Binds a device to a foreign OPC server's connection and moves its write tasks through that
 * connection. The binding is an identity that FindServer looks up on each use, so a connection
 * that is not found is handled as none. Writers' tasks and tasks packed from hand-written tags
 * share one queue of plain pointers, while FManualTasks owns the packed ones. ProcessWriteQueue
 * hands new tasks over and completes the finished ones on a later pass, under the write section
 * and the connection's lock.
 */
#include "sources/OPCClientDeviceUnit.h"

#include <algorithm>

#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// ---- the group ----

const TSettingsTable<TGroup>& TOPCClientGroup::Settings() {
    using R = TSettingRows<TGroup, TOPCClientGroup>;
    // Built once, on the first call. Naming the base's table as its parent forms the chain that
    // Includes checks before the casts in Assign and CreateGroup.
    static const R::TTable table =
        R::Table(&TGroup::Settings(),
                 {
                     R::Int(OPCClientDeviceKeys::UpdateRate, R::Field<&TOPCClientGroup::FUpdateRate>(), 0)
                         .Range(0, 0xFFFFFFFF),
                     R::Real(OPCClientDeviceKeys::Deadband, R::Field<&TOPCClientGroup::FDeadBand>(), 0),
                 });
    return table;
}

void TOPCClientGroup::LoadSettings(const TXmlNode& node) {
    TGroup::LoadSettings(node);
    // A missing attribute loads as the table's 0, not as DefaultUpdateRate.
    Settings().Load(this, node);
}

void TOPCClientGroup::SaveSettings(INode& node) {
    TGroup::SaveSettings(node);
    Settings().Save(this, node);
}

void TOPCClientGroup::SetDefaultSettings(const TOPCClientDevice& device) {
    FUpdateRate = device.FDefUpdateRate;
    FDeadBand = device.FDefDeadband;
}

void TOPCClientGroup::SetSettingsFromParent(const TOPCClientGroup& parent) {
    // Copying through the table hands down a newly added row without a change here.
    Settings().Copy(this, &parent);
}

// ---- the device: settings ----

void TOPCClientDevice::SpecificInit() {
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | CHANGE_TAGS_GROUP_SETTINGS;
    FTask.reset();
    FCheckTask.reset();
    FOPCServerID.clear();
    // A device that is created but not loaded keeps this value; loading one without the attribute
    // makes it 0.
    FDefUpdateRate = TOPCClientGroup::DefaultUpdateRate;
    FDefDeadband = 0;
    FManualTasks.clear();
}

void TOPCClientDevice::MakeSystemTags() {
    const auto read = TTagAccessType::atRead;
    FConnectedTag = CreateSystemTag("Connected", DeviceTexts::ConnectedTagDesc, nullptr, nullptr, read,
                                    TVariant(false), varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr, read,
                               TVariant(FDescription), varOleStr);
}

// The filter for both Assign and SaveSettings: tags without a group or in a hidden one are neither
// copied nor saved.
bool TOPCClientDevice::IsVisibleTag(const TTag* tag) {
    return tag->GetGroup() && tag->GetGroup()->GetVisible();
}

void TOPCClientDevice::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    // The static_cast depends on the table check above; without it a source of another class would
    // be read as this one.
    const auto* s = static_cast<const TOPCClientDevice*>(&source);
    FOPCServerID = s->FOPCServerID;
    CopyUserTags(*s, IsVisibleTag);
}

std::unique_ptr<TGroupList> TOPCClientDevice::CreateGroupsList(bool ownsObjects) {
    // The lambda keeps a plain pointer to the device, so the list must not make groups after the
    // device is gone.
    return std::make_unique<TOPCClientGroupList>(ownsObjects, [this] { return CreateGroupInternal(); });
}

// The caller gets the group unlisted and owns it. With a device default of 500 and a parent at
// 250, the new group gets 250; without a parent it gets 500.
std::unique_ptr<TGroup> TOPCClientDevice::CreateGroup(TGroup* parent) {
    std::unique_ptr<TOPCClientGroup> group = CreateGroupInternal();
    group->SetParent(parent);
    // A parent of the OPC client groups' class hands its settings down.
    if (parent && parent->GetSettingsTable().Includes(TOPCClientGroup::Settings()))
        group->SetSettingsFromParent(*static_cast<const TOPCClientGroup*>(parent));
    else
        group->SetDefaultSettings(*this);
    return group;
}

// The result is not owned. It is null when the device is unbound, no configuration is set or the
// identity finds no connection.
TOPCServerClient* TOPCClientDevice::FindServer() const {
    if (FOPCServerID.empty()) return nullptr;
    TConfiguration* config = Configuration();
    return config ? config->GetOPCServers().Find(FOPCServerID) : nullptr;
}

void TOPCClientDevice::GetChannel1Name(std::string& text) {
    const TOPCServerClient* server = FindServer();
    // Overwritten even when unbound, so a reused string does not keep the previous device's name.
    text = server ? server->FName : std::string();
}

const TSettingsTable<TDevice>& TOPCClientDevice::Settings() {
    using R = TSettingRows<TDevice, TOPCClientDevice>;
    static const R::TTable table =
        R::Table(&TImportCSVDevice::Settings(),
                 {
                     R::Int(OPCClientDeviceKeys::UpdateRate, R::Field<&TOPCClientDevice::FDefUpdateRate>(), 0)
                         .Range(0, 0xFFFFFFFF),
                     R::Real(OPCClientDeviceKeys::Deadband, R::Field<&TOPCClientDevice::FDefDeadband>(), 0),
                 });
    return table;
}

void TOPCClientDevice::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    // The connection is held by its identity but saved by its name, which the loader looks up.
    if (const TOPCServerClient* server = FindServer())
        writer.AppendString(OPCClientDeviceKeys::OpcName, server->FName);
    Settings().Save(this, writer);
    SaveUserTags(writer, IsVisibleTag);
}

void TOPCClientDevice::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    // Cleared before the lookup, so a name that matches no connection leaves the device unbound
    // instead of on its old one.
    FOPCServerID.clear();
    if (TConfiguration* config = Configuration())
        if (const TOPCServerClient* server =
                config->GetOPCServers().FindByName(GetAttributeValue(node, OPCClientDeviceKeys::OpcName, "")))
            FOPCServerID = server->GetGuidString();
    Settings().Load(this, node);
    // Groups come before tags, because a tag refers to its group by name.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    LoadUserTags(node);
}

// ---- the device: run ----

void TOPCClientDevice::InitVariablesOnStart() {
    FChannelWasConnected = true;
    FWriteTasks.Clear();
    FWriteTags.Clear();
    FManualTasks.clear();
    if (FDescTag) {
        FDescTag->InitValues(TVariant(std::string()));
        FDescTag->SetValue(TVariant(FDescription));
    }
    FSecondChannelTime = 0;
    FSecondChannelFail = false;
    FOldConnected = false;
    if (FConnectedTag) FConnectedTag->InitValues(TVariant(false));
}

// Besides answering, it publishes the state in the Connected tag.
bool TOPCClientDevice::ChannelsConnected() {
    TOPCServerClient* server = FindServer();
    const bool connected = server && server->GetConnected();
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
    return connected;
}

void TOPCClientDevice::ClearOnChannelsDisconnect() {
    // This waits for the section, unlike ProcessWriteQueue, which gives up the step when it is
    // held.
    TOPCWriteSectionGuard section;
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(false));
    // The connection's operations go first: a queued one must never point at a task its writer
    // frees once it is ready.
    if (TOPCServerClient* server = FindServer()) server->FinishAllOperations(true);
    RemoveWriteTasks();
}

void TOPCClientDevice::RemoveWriteTasks() {
    // The base goes first, while the queued pointers are still valid: clearing FManualTasks
    // earlier would free tasks that FWriteTasks still points to.
    TImportCSVDevice::RemoveWriteTasks();
    FManualTasks.clear();
    FWriteTags.Clear();
}

// Counts just the tasks handed to the connection and not answered; queued or finished ones do not
// make the device busy.
bool TOPCClientDevice::IsActiveWriteBlocks() {
    for (TDeviceWriteTask* task : FWriteTasks)
        if (auto* own = dynamic_cast<TOPCWriteTask*>(task); own && own->GetTaskState() == otsInProcess)
            return true;
    return false;
}

std::unique_ptr<TDeviceWriteTask> TOPCClientDevice::CreateWriteTask(const std::atomic<bool>* cancelFlag) {
    return std::make_unique<TOPCWriteTask>(cancelFlag);
}

// Uses the read step to publish the values the connection stored, then declines the read.
bool TOPCClientDevice::EnableReadData() {
    UpdateTags();
    return false;
}

void TOPCClientDevice::UpdateTags() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) FTags.GetItem(static_cast<long>(i))->UpdateOnChange();
}

void TOPCClientDevice::PrepareWriteTaksFromWriteTags() {
    if (FWriteTags.GetIsEmpty()) return;
    std::unique_ptr<TDeviceWriteTask> task = CreateWriteTask(nullptr);
    // The position in the list becomes the operation index, so results keep the order in which the
    // tags were added.
    for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
        task->AddTag(FWriteTags.GetItem(static_cast<long>(i)), static_cast<std::uint32_t>(i));
    FWriteTags.Clear();
    // Queued before the move below, which leaves the local pointer empty.
    FWriteTasks.Add(task.get());
    FManualTasks.push_back(std::move(task));
}

void TOPCClientDevice::RemoveWriteTask(TDeviceWriteTask* task) {
    FWriteTasks.Remove(task);
    // Finds nothing for a writer's task, which is then just dequeued; for the device's own task
    // the pointer is dead after this.
    std::erase_if(FManualTasks, [task](const auto& own) { return own.get() == task; });
}

void TOPCClientDevice::CompleteTask(TOPCServerClient& server, TOPCWriteTask* task) {
    // The connection lets go of the task first, since both branches below may end its life.
    server.FinishWriteTask(task, false);
    const bool own = std::any_of(FManualTasks.begin(), FManualTasks.end(),
                                 [task](const auto& t) { return t.get() == task; });
    if (own) {
        task->SetReady(true);
        RemoveWriteTask(task);
    } else {
        // A writer's task may be freed the moment it is ready: out of the queue first.
        FWriteTasks.Remove(task);
        task->SetReady(true);
    }
}

void TOPCClientDevice::ProcessWriteQueue() {
    // Called for the Connected tag, ahead of the early returns, so the tag is refreshed even on a
    // step that does no writing.
    ChannelsConnected();
    TOPCWriteSectionGuard section{TOPCWriteSectionGuard::TTry{}};
    if (!section.Held()) return;  // a client write holds it: next step
    TOPCServerClient* server = FindServer();
    if (!server || !server->GetConnected()) {
        if (server) server->FinishAllOperations(true);
        RemoveWriteTasks();
        return;
    }
    // Never wait for the connection here: its thread may hold the lock across a server call that
    // waits for this very thread.
    ICritSection connection;
    if (!server->TryLock(connection)) return;
    std::size_t i = 0;
    // i advances past tasks that stay. A removed task's successor moves into slot i, so advancing
    // there as well would skip it.
    while (i < FWriteTasks.GetCount()) {
        TDeviceWriteTask* queued = FWriteTasks.GetItem(i);
        auto* task = dynamic_cast<TOPCWriteTask*>(queued);
        if (!task) {
            // Not a task these devices make: it cannot reach the connection.
            FWriteTasks.Delete(i);
            queued->SetResultForAll(HR_E_FAIL);
            queued->SetReady(true);
            continue;
        }
        switch (task->GetTaskState()) {
            case otsNone: {
                TTagsList& tags = task->GetTags();
                // Runs from the end, so a deletion does not shift the tags still to be checked.
                for (long j = static_cast<long>(tags.GetCount()) - 1; j >= 0; --j) {
                    TTag* tag = tags.GetItem(j);
                    if (IsTagValid(tag)) continue;
                    // The result is found by tag, since results outlast the deleted tags: of three
                    // tags with the last invalid, two are sent and result 2 holds the failure.
                    const long index = task->IndexOfTag(tag);
                    if (index >= 0) task->GetWriteTask(static_cast<std::size_t>(index)).Error = HR_E_FAIL;
                    tags.Delete(j);
                }
                // Nothing is left to send, so the task completes in this pass without reaching the
                // connection.
                if (tags.GetIsEmpty()) {
                    CompleteTask(*server, task);
                    continue;
                }
                // The task stays queued even if the connection refuses it at once; it is then
                // otsFinished and completes on the next pass.
                server->AddWriteOperation(task);
                ++i;
                break;
            }
            case otsFinished:
                CompleteTask(*server, task);
                continue;
            case otsInProcess:
            case otsActive:
                ++i;
                break;
        }
    }
}

}  // namespace orvik
