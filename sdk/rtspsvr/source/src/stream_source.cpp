/*
 * Joins pieces of private frames into whole ones, finds the index of an audio frame's track, tells
 * whether a frame's encoding differs from the known facts, and can dump frames to a file.
 * joinPiece() gathers one frame at a time in m_piece. The two init methods hand a frame to
 * m_maker, which is built on m_facts, and parseAudioIndex() and checkEncodeChange() compare later
 * frames with m_facts. The dump settings are shared by all sources under one lock, while the open
 * dump file belongs to the single source.
 */
#include "rtspsvr_source/stream_source.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "streamframe/mediaframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The dump settings the console sets for every source; frames of encoder
// threads read them.
struct DumpSettings {
    std::mutex lock;
    std::string content;
    std::string folder;
    bool on = false;
};

// Allocated once and never freed, so a frame thread still running at process exit cannot meet a
// destroyed mutex.
DumpSettings& dumpSettings()
{
    static DumpSettings* settings = new DumpSettings;
    return *settings;
}

// Makes folder and every missing parent; false when one cannot be made.
bool makeFolders(const std::string& folder)
{
    if (folder.size() > 4095) {
        return false;
    }
    // Starts at 1, so a leading slash is not taken for a folder of its own, and runs up to size(),
    // so the last part is made too: "/a/b" makes "/a" and then "/a/b".
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i < folder.size() && folder[i] != '/' && folder[i] != '\\') {
            continue;
        }
        const std::string prefix = folder.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Bytes of the private frame header that a frame must hold.
unsigned headerBytes(const Memory::CPacket& frame)
{
    // Byte 22 holds the length of the extension area behind the 24 fixed bytes, so 8 there gives
    // 32. A frame too short to hold that byte yields 24, more than its own size, and so fails the
    // caller's size check.
    return frame.size() > 22 ? 24u + frame.getBuffer()[22] : 24u;
}

}  // namespace

CStreamSource::CStreamSource() : m_maker(m_facts) {}

CStreamSource::~CStreamSource()
{
    if (m_dumpFile != nullptr) {
        fclose(m_dumpFile);
    }
}

// A null or a text of 256 bytes or more clears both settings, and dumpFrame() opens no file for an
// empty content. A file already open goes on being written, as the content is compared only before
// opening.
bool CStreamSource::SetWriteConfig(const char* content, const char* folder)
{
    DumpSettings& s = dumpSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    const bool ok = content != nullptr && folder != nullptr && strlen(content) < 256 && strlen(folder) < 256;
    s.content = ok ? content : "";
    s.folder = ok ? folder : "";
    SVR_INFO("SetWriteConfig sm_content=[%s], sm_direct=[%s] \n", s.content.c_str(), s.folder.c_str());
    return ok;
}

void CStreamSource::SetWriteOption(bool on)
{
    DumpSettings& s = dumpSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.on = on;
    SVR_INFO("SetWriteOption sm_option=%d \n", on ? 1 : 0);
}

int CStreamSource::init_video_encode_info(const Memory::CPacket& frame)
{
    if (m_maker.initVideoInfo(frame.getBuffer(), static_cast<int>(frame.size())) < 0) {
        SVR_ERR("init_video_encode_info failed \n");
        return -1;
    }
    return 0;
}

int CStreamSource::init_audio_encode_info(const Memory::CPacket& frame)
{
    if (m_maker.initAudioInfo(frame.getBuffer(), static_cast<int>(frame.size())) < 0) {
        SVR_ERR("init_audio_encode_info failed \n");
        return -1;
    }
    return 0;
}

// Returns 1 once m_piece holds a whole frame, 0 while more pieces are due and -1 when the piece is
// refused.
int CStreamSource::joinPiece(const Memory::CPacket& piece)
{
    Stream::CMediaFrame header(piece);
    if (header.header() == nullptr) {
        SVR_ERR("invalid packet failed!\n");
        return -1;
    }
    const bool first = header.beginsFrame();
    const bool last = header.endsFrame();
    if (first && last) {
        m_piece = piece;
        return 1;
    }
    if (first) {
        const uint32_t whole = header.getFrameLength();
        if (whole == 0) {
            SVR_ERR("bad packet info->length = 0!\n");
            SVR_ERR("Create packet failed!\n");
            m_piece.reset();
            return -1;
        }
        // The announced length sizes the allocation below, so it is bounded first; it also cannot
        // be less than the first piece already brings.
        if (whole > kMaxJoinedFrame || whole < piece.size()) {
            SVR_ERR("bad packet info->length = %u, piece %u!\n", whole, static_cast<unsigned>(piece.size()));
            m_piece.reset();
            return -1;
        }
        Memory::CPacket joined(whole, piece.getExtSize());
        if (!joined.valid() || joined.getExtSize() < Stream::CMediaFrame::kHeaderSize) {
            SVR_ERR("Create packet failed!\n");
            m_piece.reset();
            return -1;
        }
        joined.resize(0);
        joined.putBuffer(piece.getBuffer(), piece.size());
        memcpy(joined.getExtBuffer(), piece.getExtBuffer(), piece.getExtSize());
        // Must follow the copy of the piece's header, which still says that the frame goes on
        // after this piece.
        Stream::CMediaFrame(joined).setFrameFlags(true, true);
        m_piece = joined;
        return 0;
    }
    // A middle or last piece has nothing to join when its first piece was missed or the frame was
    // dropped.
    if (!m_piece.valid() || m_piece.size() == 0) {
        SVR_ERR("invalid packet failed!\n");
        return -1;
    }
    // A piece that does not fit the announced length drops the frame (the
    // body's capacity may be larger than asked for).
    const size_t whole = Stream::CMediaFrame(m_piece).getFrameLength();
    // With 1000 bytes announced and 900 held, a piece of 100 still fits and one of 101 drops the
    // frame.
    if (piece.size() > whole - m_piece.size() ||
        m_piece.putBuffer(piece.getBuffer(), piece.size()) != piece.size()) {
        SVR_ERR("piece of %u bytes beyond the frame length %u, frame dropped\n", static_cast<unsigned>(piece.size()),
                static_cast<unsigned>(whole));
        m_piece.reset();
        return -1;
    }
    return last ? 1 : 0;
}

// Maps the frame's audio channel to its entry in m_facts. Only indexes 0 and 1 are given out; a
// channel that is unknown or sits further back is logged and treated as index 0. A frame that is
// too short or cannot be parsed gives -1.
int CStreamSource::parseAudioIndex(const Memory::CPacket& frame)
{
    if (frame.size() < headerBytes(frame)) {
        SVR_ERR("header_len:%d > media_frame.size:%d\n", static_cast<int>(headerBytes(frame)),
                static_cast<int>(frame.size()));
        return -1;
    }
    AudioEncodeInfo parsed;
    parsed.reset();
    if (parseAudioInfo(frame.getBuffer(), this, static_cast<int>(frame.size()), &parsed) < 0) {
        SVR_ERR("parser audio info failed!\n");
        return -1;
    }
    int channel = -1;
    for (const AudioEncodeEntry& e : parsed.entries) {
        if (e.channel >= 0) {
            channel = e.channel;
            break;
        }
    }
    for (int i = 0; i < kMaxAudioEntries; ++i) {
        if (m_facts.audio.entries[i].present && m_facts.audio.entries[i].channel == channel) {
            if (i <= 1) {
                return i;
            }
            break;
        }
    }
    SVR_ERR("parseAudioInfo channel:%d\n", channel);
    return 0;
}

// Returns 0 for no change, 1 for a changed or unreadable encoding and 2 when the header's flag is
// 3. A flag of 0 skips the parsing altogether.
int CStreamSource::checkEncodeChange(const Memory::CPacket& frame)
{
    Stream::CMediaFrame header(frame);
    const int flag = header.getNewFormat();
    if (flag == 0) {
        return 0;
    }
    if (flag == 3) {
        return 2;
    }
    const int length = static_cast<int>(frame.size());
    if (header.getKind() == 'A') {
        AudioEncodeInfo parsed;
        parsed.reset();
        if (parseAudioInfo(frame.getBuffer(), this, length, &parsed) < 0) {
            SVR_WARN("parser audio failed!\n");
            return 1;
        }
        for (const AudioEncodeEntry& p : parsed.entries) {
            if (p.channel == -1) {
                continue;
            }
            for (const AudioEncodeEntry& mine : m_facts.audio.entries) {
                // Only channels known on both sides are compared, so a channel that m_facts lacks
                // does not count as a change.
                if (mine.channel == p.channel && (mine.encodeType != p.encodeType || mine.sampleRate != p.sampleRate)) {
                    SVR_WARN(" <audio encode exchange!\n");
                    return 1;
                }
            }
        }
        return 0;
    }
    VideoEncodeInfo parsed{};
    if (parseVideoInfo(frame.getBuffer(), &parsed, this, length) < 0) {
        SVR_WARN("parser video failed!\n");
        return 1;
    }
    if (parsed.encodeType == m_facts.video.encodeType && parsed.width == m_facts.video.width &&
        parsed.height == m_facts.video.height) {
        return 0;
    }
    SVR_WARN("video encode exchange!\n");
    return 1;
}

// Runs under the shared lock, file writes included, so dumping sources wait for one another. Once
// the option is off, a source closes its file at its next frame.
void CStreamSource::dumpFrame(const std::string& sourceId, int channel, int stream, const Memory::CPacket& frame)
{
    DumpSettings& s = dumpSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.on) {
        if (m_dumpFile != nullptr) {
            fclose(m_dumpFile);
            m_dumpFile = nullptr;
        }
        return;
    }
    if (m_dumpFile == nullptr) {
        if (s.content.empty() || sourceId != s.content) {
            return;
        }
        // A folder that cannot be made ends the dump quietly: the file below
        // cannot be opened either.
        makeFolders(s.folder);
        char path[4200];
        // The object's address keeps two sources with the same channel and stream apart. Switching
        // the dump off and on again reopens the same name and so overwrites the earlier dump.
        snprintf(path, sizeof(path), "%s/realmonitor_%d_%d_%p.kav", s.folder.c_str(), channel + 1, stream,
                 static_cast<const void*>(this));
        m_dumpFile = fopen(path, "wbe");
        if (m_dumpFile == nullptr) {
            SVR_ERR("creat debug file error, path = %s \n", path);
            s.on = false;
            return;
        }
    }
    // Flushing after each frame brings a write error to light at once; it switches dumping off for
    // all sources, not just this one.
    if (fwrite(frame.getBuffer(), 1, frame.size(), m_dumpFile) != frame.size() || fflush(m_dumpFile) != 0) {
        SVR_ERR("write debug file fail \n");
        s.on = false;
    }
}

}  // namespace StreamApp
}  // namespace Korvex
