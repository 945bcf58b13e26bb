// Heap-text helpers, the growable byte buffer and MD5 of the Open API client.
// Every text result is a malloc'ed text the caller releases with qz_free.
// All functions are reentrant; none keeps state between calls.
#pragma once

#include <cstddef>

namespace QZOpenApi {

// Growable byte buffer. data is always followed by a NUL byte once anything
// was appended. Also the storage of array members of records.
struct free_buffer {
    char* data;
    int length;    // bytes in use
    int capacity;  // bytes allocated
    int count;     // number of appends (elements, for array members)
};

// Upper bound of one buffer; appends beyond it fail rather than wrap.
constexpr int kFreeBufferMaxBytes = 256 * 1024 * 1024;

void free_buffer_init(free_buffer* buf);
void free_buffer_reset(free_buffer* buf);
void free_buffer_release(free_buffer* buf);
// Appends n bytes (n zero bytes when bytes is null). Grows the capacity, when
// length + n + 1 exceeds it, to the smallest multiple of 1024 above length + n.
// Returns 0, or -1 on a null buffer, negative n, the size cap or no memory.
int free_buffer_append(free_buffer* buf, const void* bytes, int n);
// Grows the capacity to at least capacity bytes (up to the cap plus the NUL);
// contents stay. Lets a reader of a stream grow geometrically. 0 or -1.
int free_buffer_reserve(free_buffer* buf, int capacity);

char* qz_strdup(const char* s);               // null gives null
char* qz_strndup(const char* s, size_t n);    // first n bytes (fewer at a NUL) plus NUL
void qz_free(void* p);                        // null is ignored
size_t qz_strlen(const char* s);              // null gives 0
// Append to a heap text (null counts as empty), reallocating. Return the new
// text (the old pointer is no longer valid), or null when memory ran out, in
// which case the old text is left as it was.
char* qz_str_append_n(char* s, const char* add, size_t n);
char* qz_str_append(char* s, const char* add);
char* qz_str_append_int(char* s, int v);        // "%d"
char* qz_str_append_double(char* s, double v);  // "%0.6f"
// Bytes [start, end) with both ends clamped into the text; "" for null.
char* qz_substr(const char* s, long start, long end);
// Case-insensitive position of what at or after start; -1 when absent.
long qz_str_find_from(const char* s, const char* what, long start);
// Text between the first a and the next b after it; "" when either is missing.
char* qz_str_between(const char* s, const char* a, const char* b);
char* qz_str_concat(const char* a, const char* b);
// Every case-insensitive occurrence of a replaced by b (a must be non-empty).
char* qz_str_replace_all(const char* s, const char* a, const char* b);
int qz_str_has_prefix(const char* s, const char* prefix);  // 0 yes, -1 no (also for "")
int qz_str_has_suffix(const char* s, const char* suffix);  // 0 yes, -1 no (also for "")

// MD5 (RFC 1321) of a NUL-terminated text. Returns 0, or -1 on null arguments.
int qz_md5(const char* text, unsigned char out[16]);
// 32 lower-case hexadecimal digits plus NUL into out[33].
int qz_md5_hex_lower(const char* text, char out[33]);

}  // namespace QZOpenApi
