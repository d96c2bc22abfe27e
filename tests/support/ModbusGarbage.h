#pragma once
// A Modbus slave that misbehaves: for each read request it answers, at random, with a good answer,
// random bytes, a truncated frame, another request's or another unit's answer, a false MBAP length,
// an exception, two answers at once, or nothing. RTU requests (8 bytes ending in their CRC) get RTU
// answers, the others Modbus TCP answers.
#include <mutex>
#include <random>

#include "drivers/modbus/Modbus.h"
#include "tests/support/TestPeers.h"

namespace orvik::test {

class TModbusGarbage {
public:
    explicit TModbusGarbage(unsigned seed) : FRandom(seed) {}

    std::vector<TScriptedTcpPeer::TPart> Answer(const TBytes& request) {
        std::lock_guard guard(FLock);
        const bool rtu = request.size() == 8 && CheckModbusCRC(request);
        if (!rtu && request.size() < 12) return {{0, Random(1 + Next() % 30)}};
        const std::size_t header = rtu ? 0 : 6;
        const std::uint8_t unit = request[header], function = request[header + 1];
        const std::size_t count = static_cast<std::size_t>((request[header + 4] << 8) | request[header + 5]);
        TBytes pdu{unit, function};
        if (function <= 2) {
            pdu.push_back(static_cast<std::uint8_t>((count + 7) / 8));
            for (std::size_t i = 0; i < (count + 7) / 8; ++i)
                pdu.push_back(static_cast<std::uint8_t>(Next()));
        } else {
            pdu.push_back(static_cast<std::uint8_t>(2 * count));
            for (std::size_t i = 0; i < 2 * count; ++i) pdu.push_back(static_cast<std::uint8_t>(Next()));
        }
        const auto frame = [&](TBytes p, std::uint16_t length = 0) {
            if (rtu) return MakeModbusRTUPacket(p);
            TBytes f{request[0],
                     request[1],
                     0,
                     0,
                     static_cast<std::uint8_t>((length ? length : p.size()) >> 8),
                     static_cast<std::uint8_t>(length ? length : p.size())};
            f.insert(f.end(), p.begin(), p.end());
            return f;
        };
        const TBytes good = frame(pdu);
        switch (Next() % 9) {
            case 0:
                return {{0, Random(1 + Next() % 40)}};
            case 1:
                return {{0, TBytes(good.begin(), good.begin() + static_cast<long>(Next() % good.size()))}};
            case 2: {
                TBytes wrong = good;
                wrong[rtu ? 0 : Next() % 2] ^= 0x5A;
                return {{0, wrong}};
            }
            case 3:
                return {{0, frame({unit, static_cast<std::uint8_t>(function | 0x80),
                                   static_cast<std::uint8_t>(Next() % 12)})}};
            case 4:
                return {{0, frame(pdu, static_cast<std::uint16_t>(Next()))}};
            case 5: {
                TBytes two = good;
                two.insert(two.end(), good.begin(), good.end());
                return {{0, two}};
            }
            case 6:
                return {};
            case 7:
                return {{0, frame({unit})}};
            default:
                return {{0, good}};
        }
    }

private:
    unsigned Next() { return static_cast<unsigned>(FRandom()); }
    TBytes Random(std::size_t n) {
        TBytes bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(Next());
        return bytes;
    }

    std::mutex FLock;
    std::mt19937 FRandom;
};

}  // namespace orvik::test
