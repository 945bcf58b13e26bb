// What the simulated encoders hand out, as a caller of their start() sees
// it: the pieces kept in order, joined back into whole private frames, and
// the test clock stepped one frame period at a time.
#ifndef DEVICESIM_TESTS_ENCODER_CAPTURE_H
#define DEVICESIM_TESTS_ENCODER_CAPTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "infra/clock.h"
#include "streamframe/mediaframe.h"
#include "testsupport/wait.h"

namespace devicesimtest {

using Korvex::Memory::CPacket;
using Korvex::Stream::CMediaFrame;

struct JoinedFrame {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, CMediaFrame::kHeaderSize> header{};  // of the first piece
    int pieces = 0;
    bool lengthsAgree = true;  // every piece's whole-length word equals the joined size
};

class Capture {
public:
    void onPiece(int channel, CPacket& piece)
    {
        std::function<void(int, CPacket&)> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_channels.push_back(channel);
            m_pieces.push_back(piece);
            CMediaFrame frame(piece);
            if (frame.endsFrame()) {
                ++m_frames;
            }
            hook = m_onPiece;
        }
        if (hook) {
            hook(channel, piece);
        }
    }
    Korvex::Media::EncodeProc proc() { return Korvex::Media::EncodeProc(&Capture::onPiece, this); }

    int frames()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    std::vector<int> channels()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_channels;
    }
    std::vector<CPacket> pieces()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pieces;
    }
    // Runs on the encoder's thread after a piece was kept.
    void setHook(std::function<void(int, CPacket&)> hook)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onPiece = std::move(hook);
    }

    // The pieces joined by their begin and end flags. A piece that begins
    // nothing while no frame is open, or a frame begun again before its end,
    // fails the test.
    std::vector<JoinedFrame> join()
    {
        std::vector<JoinedFrame> out;
        bool open = false;
        for (const CPacket& p : pieces()) {
            CMediaFrame piece(p);
            const uint8_t* h = piece.header();
            EXPECT_NE(nullptr, h);
            if (h == nullptr) {
                return out;
            }
            if (piece.beginsFrame()) {
                EXPECT_FALSE(open) << "a frame begins before the last one ended";
                out.emplace_back();
                std::memcpy(out.back().header.data(), h, CMediaFrame::kHeaderSize);
                open = true;
            } else {
                EXPECT_TRUE(open) << "a later piece without a first one";
                if (!open) {
                    continue;
                }
            }
            JoinedFrame& f = out.back();
            f.bytes.insert(f.bytes.end(), p.getBuffer(), p.getBuffer() + p.size());
            ++f.pieces;
            if (piece.getFrameLength() != 0 && !piece.endsFrame()) {
                f.lengthsAgree = f.lengthsAgree && piece.getFrameLength() >= f.bytes.size();
            }
            if (piece.endsFrame()) {
                f.lengthsAgree = f.lengthsAgree && piece.getFrameLength() == f.bytes.size();
                open = false;
            }
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<CPacket> m_pieces;
    std::vector<int> m_channels;
    int m_frames = 0;
    std::function<void(int, CPacket&)> m_onPiece;
};

// The instances the kit would look up.
inline Korvex::Component::TComPtr<Korvex::Media::IDevVideoEnc> videoEncoder(int channel, int stream)
{
    return Korvex::Component::getComponentInstance<Korvex::Media::IDevVideoEnc>(
        Korvex::Component::ClassID(), Korvex::Component::defaultServerInfo(), channel, 0, stream);
}

inline Korvex::Component::TComPtr<Korvex::Media::IDevAudioEnc> audioEncoder(int input, int stream)
{
    return Korvex::Component::getComponentInstance<Korvex::Media::IDevAudioEnc>(
        Korvex::Component::ClassID(), Korvex::Component::defaultServerInfo(), input, stream);
}

// Advances the test clock one period (rounded up to a microsecond) at a time
// until periods() has moved count times, waiting for each.
template <class Periods>
bool stepPeriods(Korvex::Ravud::CTestClock& clock, uint64_t periodMicros, int count, Periods periods)
{
    for (int i = 0; i < count; ++i) {
        const uint64_t before = periods();
        clock.advanceMicros(periodMicros);
        if (!testsupport::waitUntil([&] { return periods() > before; })) {
            return false;
        }
    }
    return true;
}

}  // namespace devicesimtest

#endif
