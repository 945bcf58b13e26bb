/*
 * Implements CFile and CLfsFile as thin wrappers around one template, FileRecord, whose traits
 * supply the 32-bit or 64-bit types and the matching seek and tell calls. The record owns a C
 * stream and, after load(), a buffer with the whole file. It reaches the stream through an
 * IFileSystem and keeps its own copy of position and length, which reads, writes and seeks bring
 * up to date. A file must be open before data can move; without a stream the operations return an
 * error value or do nothing.
 */
#include "infra/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "infra/file_system.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

// What the 32-bit and the 64-bit file differ in.
struct File32Traits {
    typedef uint32_t Pos;
    typedef int32_t Offset;
    typedef int Count;
    static const size_t kMaxPiece = INT_MAX;
    // Also selects the transfer style: false means a single piece per call, with short writes
    // logged in write(); true means many pieces, with logging in transferPieces().
    static const bool kLogPieces = false;
    static int seek(IFileSystem* fs, FILE* s, Offset offset, int whence)
    {
        return fs->fseek(s, offset, whence);
    }
    static int64_t tell(IFileSystem* fs, FILE* s) { return fs->ftell(s); }
    // Sizes that do not fit are capped: a file of 5,000,000,000 bytes is reported as
    // 4,294,967,295.
    static Pos fromSize(int64_t size) { return size > int64_t(UINT32_MAX) ? UINT32_MAX : Pos(size); }
};

struct File64Traits {
    typedef uint64_t Pos;
    typedef int64_t Offset;
    typedef int64_t Count;
    static const size_t kMaxPiece = INT_MAX;
    static const bool kLogPieces = true;
    static int seek(IFileSystem* fs, FILE* s, Offset offset, int whence)
    {
        return fs->fseek64(s, offset, whence);
    }
    static int64_t tell(IFileSystem* fs, FILE* s) { return fs->ftell64(s); }
    static Pos fromSize(int64_t size) { return Pos(size); }
};

// State and operations shared by both file classes. m_position mirrors the stream's position,
// which lets seek() skip needless calls. m_length is a cached size in which 0 also stands for "not
// known yet", so getLength() measures again in that case.
template <class Traits>
struct FileRecord {
    typedef typename Traits::Pos Pos;
    typedef typename Traits::Offset Offset;
    typedef typename Traits::Count Count;

    FILE* m_stream = nullptr;
    // Owned by the record and filled by load(); close() and unload() free it, which ends the life
    // of the pointer load() returned.
    uint8_t* m_buffer = nullptr;
    Pos m_length = 0;
    Pos m_position = 0;
    // Fetched anew by open() and left alone while the stream is open, so a stream is closed
    // through the same object that opened it.
    IFileSystem* m_opt = FileDefaultOpt::instance();

    Pos streamPosition()
    {
        const int64_t position = Traits::tell(m_opt, m_stream);
        return position < 0 ? 0 : Pos(position);
    }

    void refreshFromStream()
    {
        // Asked from the stream rather than computed, because in append mode a write lands at the
        // end of the file wherever the position was before.
        m_position = streamPosition();
        if (m_position > m_length) {
            m_length = m_position;
        }
    }

    bool open(const char* name, unsigned int flags)
    {
        // Reopening drops the previous stream and any loaded buffer first, even if the new open
        // then fails.
        close();
        unload();
        m_opt = FileDefaultOpt::instance();
        const bool create = (flags & fileCreate) != 0;
        const bool keep = (flags & fileKeep) != 0;
        const char* mode = nullptr;
        // Write access without fileKeep truncates the file, and with it appends. For read-write
        // access, leaving out fileCreate requires an existing file, while fileCreate truncates
        // unless fileKeep is also given. The "e" in a mode sets close-on-exec, so programs started
        // later do not inherit the descriptor.
        switch (flags & fileAccessMask) {
        case fileAccessRead:
            mode = (flags & fileNoInherit) ? "rbe" : "rb";
            break;
        case fileAccessWrite:
            if (keep) {
                mode = (flags & fileNoInherit) ? "abe" : "ab";
            } else {
                mode = (flags & fileNoInherit) ? "wbe" : "wb";
            }
            break;
        case fileAccessReadWrite:
            if (!create) {
                mode = (flags & fileNoInherit) ? "rb+e" : "rb+";
            } else if (!keep) {
                mode = (flags & fileNoInherit) ? "wb+e" : "wb+";
            } else {
                mode = (flags & fileNoInherit) ? "ab+e" : "ab+";
            }
            break;
        default:
            logError("[%s:%d] tid:%d, open(): access %u of flags 0x%x is not 0, 1 or 2\n",
                     sourceBaseName(__FILE__), __LINE__, getCurrentThreadId(),
                     flags & fileAccessMask, flags);
            return false;
        }
        m_stream = m_opt->fopen(name, mode);
        if (m_stream == nullptr) {
            return false;
        }
        m_position = streamPosition();
        m_length = 0;
        FileInfo info;
        // A file created without fileKeep has just been truncated, so its length is 0 without
        // asking. If stat fails, the length also stays 0 and is measured on demand.
        if (!(create && !keep) && m_opt->stat(name, info) == 0) {
            m_length = Traits::fromSize(info.size);
        }
        return true;
    }

    void close()
    {
        if (m_stream == nullptr) {
            return;
        }
        m_opt->fclose(m_stream);
        m_stream = nullptr;
        std::free(m_buffer);
        m_buffer = nullptr;
        m_length = 0;
        m_position = 0;
        m_opt = FileDefaultOpt::instance();
    }

    void unload()
    {
        close();
        // close() returns early when no stream is open, so the buffer is released here as well;
        // freeing null does nothing.
        std::free(m_buffer);
        m_buffer = nullptr;
    }

    // Reads into a buffer of the whole length; null (logged) when short.
    uint8_t* load(const char* name, const char* shortFormat)
    {
        if (!open(name, fileKeep)) {
            return nullptr;
        }
        // stat gave no size, so the length is measured by seeking to the end. If it is still 0,
        // load() returns null: an empty file yields no buffer.
        if (m_length == 0) {
            measureLength();
            seek(0, SEEK_SET);
        }
        if (m_length == 0 || m_length > SIZE_MAX) {
            return nullptr;
        }
        m_buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_length)));
        if (m_buffer == nullptr) {
            return nullptr;
        }
        seek(0, SEEK_SET);
        const Count got = read(m_buffer, static_cast<size_t>(m_length));
        // The negative check comes first because -1 converted to the unsigned Pos would look like
        // a huge count. For CFile one read moves at most INT_MAX bytes, so a longer file ends up
        // here as short.
        if (got < 0 || Pos(got) < m_length) {
            // The format comes from the wrapper class because the types of m_length and got differ
            // between the two records.
            logError(shortFormat, sourceBaseName(__FILE__), __LINE__, static_cast<void*>(this),
                     getCurrentThreadId(), name, m_length, got, std::strerror(errno));
            unload();
            return nullptr;
        }
        return m_buffer;
    }

    Count read(void* buffer, size_t len)
    {
        if (m_stream == nullptr) {
            return -1;
        }
        const size_t done = transferPieces(buffer, len, true);
        m_position += Pos(done);
        return Count(done);
    }

    Count write(const void* buffer, size_t len)
    {
        if (m_stream == nullptr) {
            return -1;
        }
        // The cast is only there to share one function: with reading false, the buffer is passed
        // to fwrite and not modified.
        const size_t done = transferPieces(const_cast<void*>(buffer), len, false);
        if (!Traits::kLogPieces && done < len) {
            logError("fwrite failed, expected:%lu, actual:%lu,errno=%d, errmsg:%s\n",
                     static_cast<unsigned long>(len), static_cast<unsigned long>(done), errno,
                     std::strerror(errno));
        }
        refreshFromStream();
        return Count(done);
    }

    // Moves at most kMaxPiece bytes per C runtime call, each piece going on
    // where the previous one ended; stops at a piece that moves nothing. The
    // 32-bit file moves one piece: its count cannot say more.
    size_t transferPieces(void* buffer, size_t len, bool reading)
    {
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        // Asked for 3,000,000,000 bytes, CFile tries 2,147,483,647 and returns at most that;
        // CLfsFile goes on with a second piece of 852,516,353.
        if (!Traits::kLogPieces && len > Traits::kMaxPiece) {
            len = Traits::kMaxPiece;
        }
        while (done < len) {
            const size_t piece = len - done < Traits::kMaxPiece ? len - done : Traits::kMaxPiece;
            const size_t moved = reading ? m_opt->fread(bytes + done, 1, piece, m_stream)
                                         : m_opt->fwrite(bytes + done, 1, piece, m_stream);
            // A CLfsFile read that starts at the end of the file also comes through here, so it
            // logs a message and returns 0.
            if (moved == 0) {
                if (Traits::kLogPieces) {
                    logError(reading ? RAVUD_WHERE_FMT
                                 "fread get error,total %jd has read %jd,expected %zu return %zu\n"
                                     : RAVUD_WHERE_FMT
                                 "fwrite get error,total %jd has write %jd,expected %zu return %zu",
                             RAVUD_WHERE_ARGS(this), static_cast<intmax_t>(len),
                             static_cast<intmax_t>(done), piece, moved);
                }
                break;
            }
            done += moved;
            if (moved < piece) {
                break;  // end of file or a short write: nothing more comes
            }
        }
        return done;
    }

    void flush()
    {
        if (m_stream == nullptr) {
            return;
        }
        m_opt->fflush(m_stream);
        refreshFromStream();
    }

    // The result 0 stands both for the start of the file and for a failed seek; after a failure
    // m_position keeps its old value.
    Pos seek(Offset offset, int whence)
    {
        if (m_stream == nullptr) {
            return 0;
        }
        if (whence != SEEK_END) {
            // Worked out in 64-bit signed arithmetic so that a negative offset cannot wrap:
            // position 100 with offset -100 gives 0. SEEK_END is left out because its target
            // depends on the file's real size.
            const int64_t target = whence == SEEK_CUR ? int64_t(m_position) + offset : offset;
            if (target == int64_t(m_position)) {
                return m_position;
            }
        }
        if (Traits::seek(m_opt, m_stream, offset, whence) != 0) {
            return 0;
        }
        m_position = streamPosition();
        return m_position;
    }

    void measureLength()
    {
        if (Traits::seek(m_opt, m_stream, 0, SEEK_END) == 0) {
            m_length = streamPosition();
            // Returns the stream to the remembered position, so measuring goes unnoticed by the
            // next read or write.
            Traits::seek(m_opt, m_stream, Offset(m_position), SEEK_SET);
        }
    }

    Pos getLength()
    {
        if (m_stream == nullptr) {
            return 0;
        }
        // A length other than 0 is taken from the cache, so growth caused by another process is
        // not noticed.
        if (m_length == 0) {
            measureLength();
        }
        return m_length;
    }

    char* gets(char* buffer, int size)
    {
        if (m_stream == nullptr) {
            return nullptr;
        }
        char* line = m_opt->fgets(buffer, size, m_stream);
        if (line == nullptr) {
            return nullptr;
        }
        // fgets keeps the newline, so reading "abc\n" moves the position by 4.
        m_position += Pos(std::strlen(line));
        return line;
    }

    int puts(const char* text)
    {
        if (m_stream == nullptr) {
            return 0;
        }
        const int result = m_opt->fputs(text, m_stream);
        if (result != EOF) {
            // fputs reports success but not a byte count, so the length of the text is added
            // instead.
            m_position += Pos(std::strlen(text));
            if (m_position > m_length) {
                m_length = m_position;
            }
        }
        return result;
    }

    int transfer(long argument, size_t count)
    {
        if (m_stream == nullptr) {
            return -1;
        }
        // Works on the descriptor beneath the stream, so a positive result is added to the
        // position by hand as the number of bytes moved.
        const int result = m_opt->transfer(::fileno(m_stream), argument, count);
        if (result > 0) {
            m_position += Pos(result);
            if (m_position > m_length) {
                m_length = m_position;
            }
        }
        return result;
    }
};

CFile::CFile() : m_internal(new FileRecord<File32Traits>) {}

CFile::~CFile()
{
    // Closes the stream and frees the buffer; deleting the record alone would release neither.
    m_internal->unload();
    delete m_internal;
}

bool CFile::open(const char* name, unsigned int flags)
{
    RAVUD_ASSERT(m_internal->m_opt);
    return m_internal->open(name, flags);
}

void CFile::close() { m_internal->close(); }

uint8_t* CFile::load(const char* name)
{
    // A buffer from an earlier load() has to be released with unload() or close() before the next
    // one.
    RAVUD_ASSERT(!m_internal->m_buffer);
    return m_internal->load(name, RAVUD_WHERE_FMT "CFile::load(): filename(%s), length(%d), ret(%d), %s\n");
}

void CFile::unload() { m_internal->unload(); }
int CFile::read(void* buffer, size_t len) { return m_internal->read(buffer, len); }
int CFile::write(const void* buffer, size_t len) { return m_internal->write(buffer, len); }
void CFile::flush() { m_internal->flush(); }
uint32_t CFile::seek(int32_t offset, int whence) { return m_internal->seek(offset, whence); }
uint32_t CFile::getPosition() { return m_internal->m_stream != nullptr ? m_internal->m_position : 0; }
uint32_t CFile::getLength() { return m_internal->getLength(); }
char* CFile::gets(char* buffer, int size) { return m_internal->gets(buffer, size); }
int CFile::puts(const char* text) { return m_internal->puts(text); }
bool CFile::isOpen() { return m_internal->m_stream != nullptr; }
int CFile::transfer(long argument, size_t count) { return m_internal->transfer(argument, count); }

CLfsFile::CLfsFile() : m_internal(new FileRecord<File64Traits>) {}

CLfsFile::~CLfsFile()
{
    m_internal->unload();
    delete m_internal;
}

bool CLfsFile::open(const char* name, unsigned int flags)
{
    RAVUD_ASSERT(m_internal->m_opt);
    return m_internal->open(name, flags);
}

void CLfsFile::close() { m_internal->close(); }

uint8_t* CLfsFile::load(const char* name)
{
    RAVUD_ASSERT(!m_internal->m_buffer);
    return m_internal->load(
        name, RAVUD_WHERE_FMT "CLfsFile::load(): filename(%s), length(%ju), ret(%jd), %s\n");
}

void CLfsFile::unload() { m_internal->unload(); }
int64_t CLfsFile::read(void* buffer, size_t len) { return m_internal->read(buffer, len); }
int64_t CLfsFile::write(const void* buffer, size_t len) { return m_internal->write(buffer, len); }
void CLfsFile::flush() { m_internal->flush(); }
uint64_t CLfsFile::seek(int64_t offset, int whence) { return m_internal->seek(offset, whence); }
uint64_t CLfsFile::getPosition()
{
    return m_internal->m_stream != nullptr ? m_internal->m_position : 0;
}
uint64_t CLfsFile::getLength() { return m_internal->getLength(); }

char* CLfsFile::gets(char* buffer, size_t size)
{
    // The record's gets() takes an int, so 2,147,483,647 is the largest size that can be passed
    // on.
    if (size >= (size_t(1) << 31)) {
        logError(RAVUD_WHERE_FMT "Bytes need to be seeked has been over the KORVEX_MAX_INT_VALUE.\n",
                 RAVUD_WHERE_ARGS(this));
        return nullptr;
    }
    return m_internal->gets(buffer, static_cast<int>(size));
}

int CLfsFile::puts(const char* text) { return m_internal->puts(text); }
bool CLfsFile::isOpen() { return m_internal->m_stream != nullptr; }
int64_t CLfsFile::transfer(long argument, size_t count)
{
    // The record counts in int, so one call reports at most INT_MAX bytes in spite of the wider
    // return type.
    return m_internal->transfer(argument, count);
}

}  // namespace Ravud
}  // namespace Korvex
