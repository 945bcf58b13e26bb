// File parsers of formats whose frames cannot be used as they lie in the
// file: AAC in AVI (the ADTS header exists only in what indexing reported),
// KAER frames spread over packets, KXPS packs around the elementary stream,
// ZLAV's encrypted bodies, and the maker's old formats (an HB frame ends the
// parse). Read-back rebuilds the frame as indexing reported it.
#ifndef STREAMPARSER_SPECIAL_FILES_H
#define STREAMPARSER_SPECIAL_FILES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "streamparser/file_parse_base.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_aes.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

class CAVIFile : public CFileParseBase {
public:
    CAVIFile();
    // Damaged frames are passed over (0). The ADTS header of the first AAC
    // frame is kept for the read-backs.
    int OnFrame(SPFrameInfo* info) override;
    // AAC frames come back behind the kept header, its length field set to
    // the indexed body length; 13 no memory.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;

private:
    std::mutex m_mutex;
    uint8_t m_header[7] = {};
    bool m_haveHeader = false;
    std::vector<uint8_t> m_out;
};

// Read-back by a fresh stream parser over the bytes at the frame's offset:
// the frame is rebuilt by the same code that indexed it.
class CReparseFile : public CFileParseBase {
public:
    // makeParser: a new stream parser of the format (owned by the caller).
    // slack: how many bytes past the indexed frame length the frame may
    // take in the file.
    CReparseFile(IStreamAnalzyer* parser, std::function<IStreamAnalzyer*()> makeParser,
                 std::function<int64_t(int32_t)> slack);
    // 6 null record; the index's codes; 10 when the file holds fewer bytes
    // than the frame; 9 when the bytes there no longer give the indexed
    // frame; 13 no memory. Valid until the next read-back.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;

private:
    std::function<IStreamAnalzyer*()> m_makeParser;
    std::function<int64_t(int32_t)> m_slack;
    std::vector<uint8_t> m_read;
    std::vector<uint8_t> m_out;
};

class CKaerFile : public CReparseFile {
public:
    CKaerFile();
};

class CKXPSFile : public CReparseFile {
public:
    CKXPSFile();
};

// ZLAV: KXAV's frame layout under other magic words, and its decryption.
class CZLAVFile : public CFileParseBase {
public:
    CZLAVFile();
    int32_t SetKey(int keyType, const uint8_t* key, int32_t length) override;

protected:
    void OnReadBack(uint8_t* copy, SPFrameInfo* frame) override;

private:
    CSPAes m_aes;
};

// STAR: frames that hold frames of other formats, told by their stream
// type; a read-back unpacks them as indexing did. A ZEV program-stream frame
// may hold several frames, each indexed at the STAR frame's place; its
// read-back demultiplexes the STAR frame again from the state indexing had
// before it and takes the entry's own frame. The summary carries only the
// file's length.
class CStarFile : public CFileParseBase {
public:
    CStarFile();
    int OnFrame(SPFrameInfo* info) override;
    // The base read's errors; 13 no memory; 9 when the frame no longer
    // unpacks.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;

protected:
    bool CountsInSummary() const override { return false; }

private:
    struct ZevPsEntry {
        int32_t unit;   // into m_zevPsUnits
        int32_t place;  // among the frames of its STAR frame
    };

    int32_t ReadZevPsFrame(int32_t number, SPFrameInfo* frame);

    std::vector<uint8_t> m_out;
    // Indexing thread: entries added so far, the last STAR frame seen.
    int32_t m_indexed = 0;
    int64_t m_lastUnit = 0;
    // Shared with read-backs.
    std::mutex m_mutex;
    std::vector<CMPEG2PSDemux::UnitState> m_zevPsUnits;
    std::unordered_map<int32_t, ZevPsEntry> m_zevPsEntries;
    // Read-back only.
    std::unique_ptr<CZevPsStream> m_zevPsReader;
};

class CKXOldFile : public CFileParseBase {
public:
    CKXOldFile();
    // An HB frame is not indexed and ends the parse after the current block.
    int OnFrame(SPFrameInfo* info) override;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
