// The log socket's reading side: received packets (control packets, data, chunks of long messages)
// joined back into messages under a small size limit so that dropping an oversized one is reached.
// Input: records of a kind byte (0 start packet, 1 end packet, else data) and, for data, a length
// byte and that many bytes.
#include <algorithm>
#include <cstring>

#include "foundation/PipeProtocol.h"
#include "foundation/Pipes.h"
#include "fuzz/FuzzSupport.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRoot();
    fuzz::TFuzzInput in(data, size);
    TPipeReassembler reassembler(1024);
    TPipeStream packet;
    while (in.RestSize() > 0) {
        const std::uint8_t kind = in.Byte();
        std::vector<std::uint8_t> bytes;
        if (kind == 0) {
            bytes = MakeControlPacket(TPipeControl::Start);
        } else if (kind == 1) {
            bytes = MakeControlPacket(TPipeControl::End);
        } else {
            // Lengths scale up so that a few records cross the limit.
            const std::size_t scale = (kind & 7u) + 1u;
            const std::size_t length = std::min<std::size_t>(in.Byte() * scale, in.RestSize());
            bytes.assign(in.Rest(), in.Rest() + length);
            for (std::size_t i = 0; i < length; ++i) in.Byte();
        }
        packet.Clear();
        packet.SetSize(bytes.size());
        if (!bytes.empty()) std::memcpy(packet.Memory().data(), bytes.data(), bytes.size());
        try {
            reassembler.Feed(packet, [](TPipeStream& message) {
                const std::vector<std::uint8_t> all = message.ReadAll();
                (void)GetControlPacket(all);
            });
        } catch (const EPipeException&) {
            // A spool file that cannot be written drops the message; the reader goes on.
        }
    }
    return 0;
}
