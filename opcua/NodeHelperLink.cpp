/*
 * Runs one helper process on a thread of its own, carrying frames to it and messages and output
 * lines back. Start checks the program files and blocks until the thread reports how the spawn
 * went; from then on the thread sits in Loop while callers send from other threads. The channel is
 * shared under FSendLock and the process pointer under FProcessLock; where both are held,
 * FSendLock comes first. Both are published before Start returns success and withdrawn before the
 * exit callback runs.
 */
#include "opcua/NodeHelperLink.h"

#include <algorithm>
#include <cerrno>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeProcess.h"
#include "opcua/UaHelperChannel.h"
#include "platform/Files.h"
#include "platform/LocalSocket.h"
#include "platform/Threads.h"

namespace orvik::nodelib {

using namespace std::chrono_literals;

bool THelperLink::Start(const std::vector<std::string>& nodeOptions, std::string& error,
                        const std::vector<std::string>& scriptArgs) {
    std::string node, folder;
    GetHelperPaths(node, folder);
    node = platform::FindProgram(node);
    if (node.empty()) {
        error = UaLibTexts::NodeNotFound;
        return false;
    }
    const std::string script = folder + "/helper.js";
    if (!platform::IsReadable(script) || !platform::IsReadable(folder + "/node_modules")) {
        error = fmt::sprintf(UaLibTexts::HelperMissing, script);
        return false;
    }
    // Node takes what stands before the script as its own options and hands what follows to the
    // script, so the order matters: node, nodeOptions, helper.js, the helper's switches,
    // scriptArgs.
    FArgs = {node};
    FArgs.insert(FArgs.end(), nodeOptions.begin(), nodeOptions.end());
    FArgs.insert(FArgs.end(), {script, "--fd", "3", "--client-pki", GetCertificatesRoot() + "/opcuaclient"});
    FArgs.insert(FArgs.end(), scriptArgs.begin(), scriptArgs.end());

    std::promise<std::string> started;
    auto result = started.get_future();
    FThread = platform::StartThread("UaHelperLink", [this, &started] {
        try {
            Run(started);
        } catch (const std::exception& e) {
            // Start waits for the first answer: a throw before it must still give one, or Start hangs.
            try {
                started.set_value(e.what());
            } catch (const std::future_error&) {
            }
            throw;
        } catch (...) {
            try {
                started.set_value(UaLibTexts::NoAnswer);
            } catch (const std::future_error&) {
            }
            throw;
        }
    });
    // An empty text means the helper runs. Any other text is the reason it does not; the thread is
    // then about to end, and the join leaves FThread free again.
    error = result.get();
    if (!error.empty()) {
        FThread.join();
        return false;
    }
    return true;
}

bool THelperLink::Send(const json& message) {
    std::string frame;
    try {
        // A message that cannot be encoded is refused before the channel is touched, so the link
        // stays usable for the next one.
        frame = uahelper::EncodeFrame(message);
    } catch (...) {
        LogException();
        return false;
    }
    return SendFrame(frame);
}

bool THelperLink::SendFrame(const std::string& frame) {
    // Held for the whole frame, so that frames sent from several threads cannot mix on the stream.
    std::lock_guard g(FSendLock);
    if (FChannel < 0 || FBroken.load()) return false;
    // A helper that stops reading for this long is hung; it is killed rather than waited for. A large
    // frame on a busy machine may take longer as a whole, so the limit counts from the last progress.
    auto deadline = TClock::now() + 20s;
    std::size_t done = 0;
    // Each pass offers only the rest: if 6000 of 10000 bytes were taken, the next call gets 4000
    // from offset 6000.
    while (done < frame.size()) {
        const platform::TIoResult sent =
            platform::SendNoWait(FChannel, frame.data() + done, frame.size() - done);
        if (sent.Count > 0) {
            done += sent.Count;
            deadline = TClock::now() + 20s;
            continue;
        }
        if (sent.WouldBlock) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (left.count() <= 0) break;
            platform::TPollItem item{FChannel, platform::pwWrite};
            platform::WaitPoll({&item, 1}, static_cast<int>(std::min<long long>(left.count(), 1000)));
            continue;
        }
        break;
    }
    if (done < frame.size()) {
        // Part of the frame may already be on the stream, so another one could not be told from
        // its missing rest. The mark is never cleared: later sends fail at once.
        FBroken = true;
        Kill();
        return false;
    }
    return true;
}

void THelperLink::Close(std::chrono::milliseconds grace) {
    if (!FThread.joinable()) return;
    // Set before the shutdown, which can bring the reader thread to reap the helper, and read this
    // value, at once.
    FGrace = grace;
    {
        std::lock_guard g(FSendLock);
        // Shut down but not closed: the reader thread still uses this descriptor, and Run closes
        // it after Loop.
        if (FChannel >= 0) platform::ShutdownSocket(FChannel);
    }
    if (FThread.get_id() == std::this_thread::get_id()) {
        FThread.detach();
        return;
    }
    FThread.join();
}

void THelperLink::Kill() {
    std::lock_guard g(FProcessLock);
    // Null before the spawn and after Loop, when there is nothing to kill. Reaping stays with the
    // reader thread, so this does not wait for the helper's end.
    if (FProcess) KillHelper(*FProcess);
}

void THelperLink::Run(std::promise<std::string>& started) {
    THelperProcess helper;
    const std::string error = SpawnHelper(FArgs, helper);
    if (!error.empty()) {
        started.set_value(error);
        return;
    }
    FPid = helper.Process.GetPid();
    {
        std::lock_guard g(FProcessLock);
        FProcess = &helper.Process;
    }
    {
        std::lock_guard g(FSendLock);
        FChannel = helper.Channel;
    }
    // Start is let go only now, when Send, Kill and Pid already have what they need.
    started.set_value(std::string());
    // A loop that failed before it reaped the helper reports a clean exit.
    platform::TExitStatus status{.Exited = true};
    try {
        status = Loop(helper.Process, helper.Channel, helper.Output);
    } catch (...) {
        LogException();
    }
    {
        std::lock_guard g(FProcessLock);
        // The process object is local to Run, so the pointer must not outlive it; the lock lets a
        // Kill under way finish first.
        FProcess = nullptr;
    }
    {
        std::lock_guard g(FSendLock);
        // Closing and clearing are one step under the send lock; otherwise a sender could write to
        // a descriptor number the system has since given to something else.
        platform::CloseFile(FChannel);
        FChannel = -1;
    }
    platform::CloseFile(helper.Output);
    try {
        // Comes last, and only for a helper that was spawned. A Send from inside the callback
        // returns false, as the channel is gone.
        FOnExit(status);
    } catch (...) {
        LogException();
    }
}

platform::TExitStatus THelperLink::Loop(platform::TProcess& process, int channel, int output) {
    uahelper::TFrameReader reader;
    std::string line;
    char buf[65536];
    bool channelOpen = true, outputOpen = true;
    // Logs the complete lines and keeps the rest for the next read: "a\nb" logs "a" and leaves
    // "b", which a call with all set logs too. Trailing blanks and control characters are cut, and
    // empty lines dropped.
    auto flushLine = [&](bool all) {
        std::size_t nl;
        while ((nl = line.find('\n')) != std::string::npos || (all && !line.empty())) {
            std::string text = nl == std::string::npos ? line : line.substr(0, nl);
            line.erase(0, nl == std::string::npos ? line.size() : nl + 1);
            while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
            if (!text.empty()) Log(ServerLogSource, text);
        }
    };
    TClock::time_point closedAt{};
    while (channelOpen || outputOpen) {
        platform::TPollItem items[2] = {{channelOpen ? channel : -1, platform::pwRead},
                                        {outputOpen ? output : -1, platform::pwRead}};
        // Once the channel is gone the helper has a moment to finish its output.
        if (!channelOpen && TClock::now() - closedAt > 2s) break;
        // The 200 ms timeout brings a silent loop round again, so the limit above also ends it
        // when something still holds the output open.
        if (platform::WaitPoll(items, 200) != 0) break;
        constexpr unsigned readable = platform::pwRead | platform::pwHangup | platform::pwError;
        std::size_t n = 0;
        if (channelOpen && (items[0].Ready & readable)) {
            const int error = platform::ReadSome(channel, buf, sizeof buf, n);
            if (error == 0 && n > 0) {
                try {
                    reader.Feed(buf, n);
                } catch (...) {
                    LogApp(ExceptionMessage(std::current_exception()));
                    Kill();
                    channelOpen = false;
                    closedAt = TClock::now();
                }
                json message;
                while (reader.Next(message)) {
                    try {
                        FOnMessage(message);
                    } catch (...) {
                        LogException();
                    }
                }
            } else if (error != EAGAIN) {
                // A read of 0 bytes without an error counts as the end of the stream; EAGAIN only
                // means nothing is there yet.
                channelOpen = false;
                closedAt = TClock::now();
            }
        }
        if (outputOpen && (items[1].Ready & readable)) {
            const int error = platform::ReadSome(output, buf, sizeof buf, n);
            if (error == 0 && n > 0) {
                line.append(buf, n);
                flushLine(false);
            } else if (error != EAGAIN) {
                outputOpen = false;
            }
        }
    }
    flushLine(true);
    // The grace is what Close set, or the initial 3000 ms when the helper ended by itself.
    const platform::TExitStatus status = ReapHelper(process, FGrace.load());
    FPid = -1;
    return status;
}

}  // namespace orvik::nodelib
