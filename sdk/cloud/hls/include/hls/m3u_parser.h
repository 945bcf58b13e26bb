#ifndef HLS_M3U_PARSER_H
#define HLS_M3U_PARSER_H

#include <mutex>
#include <string>
#include <vector>

namespace QZHLS {

// One key frame inside a slice ("#EXT-X-IF" I, "#EXT-X-PF" P).
struct HLSKeyPoint {
    double time = 0;   // seconds
    int offset = 0;    // byte offset of the frame in the slice
    int type = 0;      // 0 I, 1 P
    int length = -1;   // bytes; -1 when the tag gave none (the frame runs to the slice's end)
};

// How a slice is encrypted ("#EXT-X-KEY").
enum HLSKeyMethod { HLS_KEY_NONE = 0, HLS_KEY_AES128 = 1, HLS_KEY_UNSUPPORTED = 2 };

struct HLSSlice {
    std::string url;         // as written in the playlist
    float duration = 0;      // "#EXTINF"
    double startTime = 0;    // parse start time + whole seconds of the slices before
    std::vector<HLSKeyPoint> keyPoints;
    int keyMethod = HLS_KEY_NONE;
    std::string keyUri;      // the key's address as written
    unsigned char iv[16] = {};  // the IV attribute, else the slice's media sequence number
};

// An m3u8 playlist as the slices to fetch, with the read position kept
// across refreshes of a live list by media sequence numbers. Used by one
// client's state-machine thread; getDuration may be asked from any thread.
class CM3uParser {
public:
    enum { kNoText = 1, kNotRefreshed = 2 };

    // Parses text (null: *result = kNoText); the slice list is replaced. An
    // unchanged "#EXT-X-MEDIA-SEQUENCE" gives false with kNotRefreshed.
    bool AddIndex(const char* text, float startTime, int* result);
    // The next slice to fetch; false past the end.
    bool NextSlice(HLSSlice* slice);
    // Appends the (slice, key point) pair where a seek to seekTime starts and,
    // when that key point is a P frame, the pair of the I frame before it.
    bool SeekSlice(float seekTime, std::vector<HLSSlice>* slices, std::vector<HLSKeyPoint>* keys);
    void dumpIndex();
    // Sum of the slice durations of the list parsed last, whole seconds.
    int getDuration() const;
    bool ended() const { return m_ended; }
    int targetDuration() const { return m_targetDuration; }
    size_t sliceCount() const;
    int cpos() const { return m_cpos; }
    int mediaSequence() const { return m_mediaSequence; }
    int sliceSequence() const { return m_sliceSequence; }

    static std::vector<std::string> split(const std::string& text, const std::string& separator);

private:
    void updateSeq();

    mutable std::mutex m_mutex;  // the slice list, for getDuration
    std::vector<HLSSlice> m_slices;
    int m_cpos = 0;  // 0 <= m_cpos; NextSlice checks it against the list
    bool m_ended = false;
    int m_mediaSequence = -1;
    int m_sliceSequence = -1;
    int m_targetDuration = 0;
};

}  // namespace QZHLS

#endif
