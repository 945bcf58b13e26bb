/*
 * Implements the byte buffer, the heap-text helpers and MD5 over plain malloc memory. The buffer
 * keeps a spare byte for a closing NUL, which lets its contents be read as text. Among the text
 * helpers, the append functions reallocate their first argument, and replacing and joining are
 * built from them, so ownership passes along at each successful step. Searching ignores case,
 * whereas the prefix and suffix tests compare exact bytes.
 */
#include "openapi/qz_util.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "infra/md5.h"

namespace QZOpenApi {

void free_buffer_init(free_buffer* buf) {
    if (buf) std::memset(buf, 0, sizeof(*buf));
}

// Keeps the allocation for reuse. Elements that own memory must be released beforehand, since this
// just forgets them.
void free_buffer_reset(free_buffer* buf) {
    if (!buf) return;
    buf->length = 0;
    buf->count = 0;
    if (buf->data) buf->data[0] = '\0';
}

void free_buffer_release(free_buffer* buf) {
    if (!buf) return;
    std::free(buf->data);
    free_buffer_init(buf);
}

int free_buffer_append(free_buffer* buf, const void* bytes, int n) {
    if (!buf || n < 0 || buf->length < 0 || buf->length > kFreeBufferMaxBytes) return -1;
    if (n > kFreeBufferMaxBytes - buf->length) return -1;
    const int need = buf->length + n;  // bounded by the cap, so + 1 and + 1024 cannot overflow
    if (need + 1 > buf->capacity) {
        // The division leaves room for the NUL: a need of 1023 gives 1024 bytes, while 1024 gives
        // 2048.
        const int capacity = (need / 1024 + 1) * 1024;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // alive, and the buffer must go on owning it.
        char* grown = static_cast<char*>(std::realloc(buf->data, capacity));
        if (!grown) return -1;
        buf->data = grown;
        buf->capacity = capacity;
    }
    if (n > 0) {
        if (bytes)
            std::memcpy(buf->data + buf->length, bytes, n);
        else
            std::memset(buf->data + buf->length, 0, n);
    }
    buf->length = need;
    buf->data[need] = '\0';
    buf->count++;
    return 0;
}

int free_buffer_reserve(free_buffer* buf, int capacity) {
    if (!buf || capacity < 0 || capacity > kFreeBufferMaxBytes + 1) return -1;
    if (capacity <= buf->capacity) return 0;
    char* grown = static_cast<char*>(std::realloc(buf->data, capacity));
    if (!grown) return -1;
    // A first allocation holds arbitrary bytes; the NUL makes the still empty buffer readable as a
    // text.
    if (!buf->data) grown[0] = '\0';
    buf->data = grown;
    buf->capacity = capacity;
    return 0;
}

char* qz_strdup(const char* s) { return s ? qz_strndup(s, std::strlen(s)) : nullptr; }

char* qz_strndup(const char* s, size_t n) {
    // strnlen looks at no more than n bytes, so s needs no NUL within them.
    if (!s) n = 0;
    else n = strnlen(s, n);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) return nullptr;
    if (n) std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

void qz_free(void* p) { std::free(p); }

size_t qz_strlen(const char* s) { return s ? std::strlen(s) : 0; }

char* qz_str_append_n(char* s, const char* add, size_t n) {
    const size_t old = qz_strlen(s);
    if (!add) n = 0;
    if (n > SIZE_MAX - old - 1) return nullptr;
    // realloc may move the text, so add must not point into s. A null s makes this a plain
    // allocation.
    char* out = static_cast<char*>(std::realloc(s, old + n + 1));
    if (!out) return nullptr;
    if (n) std::memcpy(out + old, add, n);
    out[old + n] = '\0';
    return out;
}

char* qz_str_append(char* s, const char* add) { return qz_str_append_n(s, add, qz_strlen(add)); }

char* qz_str_append_int(char* s, int v) {
    char tmp[16];
    std::snprintf(tmp, sizeof(tmp), "%d", v);
    return qz_str_append(s, tmp);
}

char* qz_str_append_double(char* s, double v) {
    // "%0.6f" of the largest doubles runs to 300+ digits.
    char tmp[512];
    std::snprintf(tmp, sizeof(tmp), "%0.6f", v);
    return qz_str_append(s, tmp);
}

// With "hello", the range -3 to 99 gives the whole text, and 4 to 2 gives "" because end is raised
// to start.
char* qz_substr(const char* s, long start, long end) {
    const long len = static_cast<long>(qz_strlen(s));
    if (start < 0) start = 0;
    if (start > len) start = len;
    if (end > len) end = len;
    if (end < start) end = start;
    return qz_strndup(s ? s + start : "", static_cast<size_t>(end - start));
}

long qz_str_find_from(const char* s, const char* what, long start) {
    if (!s || !what) return -1;
    const long len = static_cast<long>(std::strlen(s));
    const long wlen = static_cast<long>(std::strlen(what));
    if (start < 0) start = 0;
    // A start beyond the text ends the loop at once, and an empty what matches at start itself.
    for (long i = start; i + wlen <= len; ++i) {
        if (strncasecmp(s + i, what, wlen) == 0) return i;
    }
    return -1;
}

char* qz_str_between(const char* s, const char* a, const char* b) {
    const long pa = qz_str_find_from(s, a, 0);
    if (pa < 0) return qz_strdup("");
    // The search for b starts behind a, so both may be the same mark: "|x|" with "|" twice gives
    // "x".
    const long from = pa + static_cast<long>(std::strlen(a));
    const long pb = qz_str_find_from(s, b, from);
    if (pb < 0) return qz_strdup("");
    return qz_substr(s, from, pb);
}

char* qz_str_concat(const char* a, const char* b) {
    char* out = qz_strdup(a ? a : "");
    if (!out) return nullptr;
    char* joined = qz_str_append(out, b);
    // A failed append leaves its input allocated, so it has to be released here.
    if (!joined) qz_free(out);
    return joined;
}

// Copies the stretches between hits and puts b in place of each hit; a null b removes them. The
// search runs over s, not the result, so replacing "a" by "aa" in "aXa" ends with "aaXaa".
char* qz_str_replace_all(const char* s, const char* a, const char* b) {
    if (!s) return qz_strdup("");
    if (!a || !*a) return qz_strdup(s);
    const long alen = static_cast<long>(std::strlen(a));
    char* out = qz_strdup("");
    long pos = 0;
    while (out) {
        const long hit = qz_str_find_from(s, a, pos);
        char* next;
        if (hit < 0) {
            next = qz_str_append(out, s + pos);
            if (!next) qz_free(out);
            return next;
        }
        // On success the append has taken over out; on failure out is still owned here and is
        // freed below, which also ends the loop.
        next = qz_str_append_n(out, s + pos, static_cast<size_t>(hit - pos));
        if (next) {
            char* withB = qz_str_append(next, b);
            if (!withB) qz_free(next);
            next = withB;
        } else {
            qz_free(out);
        }
        out = next;
        pos = hit + alen;
    }
    return nullptr;
}

int qz_str_has_prefix(const char* s, const char* prefix) {
    if (!s || !prefix || !*prefix) return -1;
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0 ? 0 : -1;
}

int qz_str_has_suffix(const char* s, const char* suffix) {
    if (!s || !suffix || !*suffix) return -1;
    const size_t len = std::strlen(s), slen = std::strlen(suffix);
    // Without this test, the comparison would begin before the start of s.
    if (slen > len) return -1;
    return std::memcmp(s + len - slen, suffix, slen) == 0 ? 0 : -1;
}

// The kit's one MD5, shared with the foundation, so the signature and the
// stream keys cannot drift apart.
int qz_md5(const char* text, unsigned char out[16]) {
    if (!text || !out) return -1;
    Korvex::Utils::CMd5 md5;
    md5.update(text, std::strlen(text));
    md5.final(out);
    return 0;
}

int qz_md5_hex_lower(const char* text, char out[33]) {
    unsigned char digest[16];
    if (!out || qz_md5(text, digest) != 0) return -1;
    // Each call writes two digits and a NUL that the next call overwrites; the last one leaves its
    // NUL in out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

}  // namespace QZOpenApi
