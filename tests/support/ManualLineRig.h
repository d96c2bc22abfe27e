#pragma once
// A device on a line the test plays by hand: it steps the device until a request is queued,
// shows the request as text and answers it; and the lines and set-up pieces of the drivers' own
// fixtures.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "core/GroupUnit.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik::test {

class TConnectedLine : public TManualChannel {
public:
    TConnectedLine() { SetConnectedState(csConnected); }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TConnectedLine>();
    }
    // The request queued first (write queue first), empty when none is.
    std::string Peek() {
        for (TTasksQueue* q : {&GetWriteQueue(), &GetReadQueue()})
            if (!q->GetIsEmpty()) {
                const auto data = q->GetItem(0)->GetSendData();
                return {data.begin(), data.end()};
            }
        return {};
    }
};

// A connected line whose Serve answers the first queued task and gives back its request (empty
// when nothing was queued).
class TServedLine : public TConnectedLine {
public:
    std::unique_ptr<TUniqueObject> CreateUnique() const override { return std::make_unique<TServedLine>(); }
    std::vector<std::uint8_t> Serve(const std::vector<std::uint8_t>& answer) {
        std::vector<std::uint8_t> request;
        TManualChannel::Serve(answer, &request);
        return request;
    }
};

// A connected line that answers the first queued task (write queue first) through the test's
// responder (an empty answer is silence) and keeps every request, as text or bytes.
template <typename TRequest>
class TAnsweringLine : public TConnectedLine {
public:
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TAnsweringLine>();
    }
    bool Answer(const std::function<std::vector<std::uint8_t>(const TRequest&)>& responder) {
        for (TTasksQueue* q : {&GetWriteQueue(), &GetReadQueue()}) {
            if (q->GetIsEmpty()) continue;
            TChannelTask* task = q->GetItem(0);
            q->Delete(0);
            const TRequest request(task->GetSendData().begin(), task->GetSendData().end());
            requests.push_back(request);
            task->SetRecBuff(responder(request));
            task->SetFinished(true);
            return true;
        }
        return false;
    }
    std::vector<TRequest> requests;
};

// The device made ready under its name, in a single group "G", on the line.
inline void JoinGroupOnLine(TDevice& device, const std::string& name, TChannel& line) {
    device.Init();
    device.SetName(name);
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    device.GetGroups().Add(group.release());
    device.SetChannel(0, &line);
}

// The device's system tag of that name; null when it has none.
inline TTag* SystemTag(TDevice& device, const std::string& name) {
    TTagsList& tags = device.GetSystemTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (TTag* tag = tags.GetItem(static_cast<long>(i)); tag->GetName() == name) return tag;
    return nullptr;
}

// Drops what is still queued on the line and stops the device.
inline void StopOnLine(TDevice& device, TChannel& line) {
    line.GetReadQueue().Clear();
    line.GetWriteQueue().Clear();
    device.Stop();
}

template <typename TDev>
class TDeviceRig {
public:
    explicit TDeviceRig(const std::string& name = "Dev") {
        Device.Init();
        Device.SetName(name);
        Device.SetChannel(0, &Line);
        Device.UpdateTagsNames();
    }
    ~TDeviceRig() { Device.Stop(); }
    void Start() { Device.Start(true); }
    // Steps until a request is queued; its text (empty when none came).
    std::string Poll() {
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device.ProcessQueue();
        return Line.Peek();
    }
    // Answers the queued request and lets the device take the answer.
    void Reply(const std::string& answer) {
        Line.Serve(std::vector<std::uint8_t>(answer.begin(), answer.end()));
        Device.ProcessQueue();
    }
    // Every request the device sends while each gets the same answer, until none is queued.
    std::vector<std::string> AnswerAll(const std::string& answer, int limit = 20) {
        std::vector<std::string> sent;
        for (int i = 0; i < limit; ++i) {
            const std::string request = Poll();
            if (request.empty()) break;
            sent.push_back(request);
            Reply(answer);
        }
        return sent;
    }
    TTag* Tag(const std::string& name) {
        for (std::size_t i = 0; i < Device.GetTags().GetCount(); ++i)
            if (TTag* tag = Device.GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }

    TConnectedLine Line;
    TDev Device;
};

}  // namespace orvik::test
