// The pictures that the play library stand-in shows, kept as their luma, and
// ffmpeg's decode of a file to tell which of its frames each one is.
// Header only; link kxplay.
#pragma once

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kxplay/kxplay.h"
#include "testsupport/files.h"

namespace testsupport {

// Register sink() with KxRenderSink_Register and give it to the player as
// its window; the luma of every picture shown is kept in order.
class ShownPictures {
public:
    ShownPictures() : m_sink{&ShownPictures::keep, nullptr, this} {}
    KxRenderSink* sink() { return &m_sink; }
    size_t size()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_luma.size();
    }
    std::vector<std::vector<uint8_t>> luma()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_luma;
    }
    // The pictures shown from the first-th on: a wait that polls looks at each
    // once, instead of copying and matching them all on every poll.
    std::vector<std::vector<uint8_t>> lumaFrom(size_t first)
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (first >= m_luma.size()) return {};
        return std::vector<std::vector<uint8_t>>(m_luma.begin() + static_cast<long>(first), m_luma.end());
    }

private:
    static void keep(const KxRenderFrame* f, void* user)
    {
        ShownPictures* self = static_cast<ShownPictures*>(user);
        std::vector<uint8_t> y(static_cast<size_t>(f->width * f->height));
        for (int row = 0; row < f->height; ++row) {
            memcpy(y.data() + row * f->width, f->planes[0] + row * f->strides[0], static_cast<size_t>(f->width));
        }
        std::lock_guard<std::mutex> lk(self->m_lock);
        self->m_luma.push_back(std::move(y));
    }

    KxRenderSink m_sink;
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_luma;
};

// ffmpeg's pictures of a file's video in presentation order, as luma planes
// of width x height; empty when ffmpeg failed.
class FfmpegPictures {
public:
    bool load(const std::string& media, const std::string& scratchYuv, int width, int height)
    {
        m_lumaSize = static_cast<size_t>(width * height);
        const std::string command = "ffmpeg -nostdin -v error -y -i '" + media + "' -an -f rawvideo -pix_fmt yuv420p '" +
                                    scratchYuv + "'";
        if (system(command.c_str()) != 0) return false;
        m_raw = readFile(scratchYuv);
        return !m_raw.empty() && m_raw.size() % frameSize() == 0;
    }
    size_t count() const { return m_raw.size() / frameSize(); }
    // The frame number of a shown picture, -1 when it is none of them.
    int indexOf(const std::vector<uint8_t>& y) const
    {
        if (y.size() != m_lumaSize) return -1;
        for (size_t i = 0; i < count(); ++i) {
            if (memcmp(y.data(), m_raw.data() + i * frameSize(), m_lumaSize) == 0) return static_cast<int>(i);
        }
        return -1;
    }
    std::vector<int> indexesOf(const std::vector<std::vector<uint8_t>>& shown) const
    {
        std::vector<int> out;
        for (const auto& y : shown) out.push_back(indexOf(y));
        return out;
    }

private:
    size_t frameSize() const { return m_lumaSize * 3 / 2; }
    size_t m_lumaSize = 1;
    std::vector<uint8_t> m_raw;
};

}  // namespace testsupport
