/*
 * Maps plain C records to and from cJSON trees by walking a table whose entries give each member's
 * byte position, type and JSON name. A table is built first with the add functions, and a nested
 * record gets a table of its own that the parent owns; filling, printing, copying and releasing a
 * record then walk those entries in the order they were added. Text input is parsed so that
 * integers of more than 15 digits stay literal text instead of being rounded to a double. Texts
 * and array buffers inside a record are heap memory the record owns, so a record must be
 * zero-filled before its first fill and given to struct_free_fields with the same table at the
 * end.
 */
#include "openapi/field_table.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace QZOpenApi {
namespace {

// Bytes one value takes, which for an array member is one element of its buffer. A bool is stored
// as an int. The result 0 marks a type without storage, which appendEntry refuses.
int elementWidth(const field_entry& e) {
    switch (e.type) {
        case FIELD_INT:
        case FIELD_BOOL: return static_cast<int>(sizeof(int));
        case FIELD_DOUBLE: return static_cast<int>(sizeof(double));
        case FIELD_INT64: return static_cast<int>(sizeof(int64_t));
        case FIELD_TEXT: return static_cast<int>(sizeof(char*));
        case FIELD_STRUCT: return e.sub ? e.sub->size : 0;
        default: return 0;
    }
}

// An array member occupies a whole free_buffer inside the record, whatever its element type; the
// elements live in that buffer's own allocation.
int memberWidth(const field_entry& e) { return e.array ? static_cast<int>(sizeof(free_buffer)) : elementWidth(e); }

// The entries lie in a growable buffer, so the pointer is valid just until the next entry is added
// to the same table.
field_entry* entryAt(const field_table* table, int i) {
    return reinterpret_cast<field_entry*>(table->entries.data) + i;
}

// position counts bytes, hence the step through char*. There is no bounds check here; appendEntry
// has already made sure that the member lies inside a record of the table's size.
template <typename T>
T* at(void* record, int position) {
    return reinterpret_cast<T*>(static_cast<char*>(record) + position);
}
template <typename T>
const T* at(const void* record, int position) {
    return reinterpret_cast<const T*>(static_cast<const char*>(record) + position);
}

// Stores the entry by copying its bytes, so name and default are kept as pointers and must outlive
// the table.
int appendEntry(field_table* table, const field_entry& e) {
    if (!table || !e.name || e.position < 0) return -1;
    if (e.type != FIELD_INT && e.type != FIELD_BOOL && e.type != FIELD_TEXT && e.type != FIELD_DOUBLE &&
        e.type != FIELD_INT64 && e.type != FIELD_STRUCT)
        return -1;
    const int width = memberWidth(e);
    // Subtracting on the right keeps a large position from overflowing. With size 16 and width 8,
    // position 8 passes and 9 is refused; a record smaller than the width makes the right side
    // negative and refuses any position.
    if (width <= 0 || e.position > table->size - width) return -1;
    return free_buffer_append(&table->entries, &e, sizeof(e));
}

// A JSON number as int32: integral part of a finite value that fits, else
// the member is left alone.
bool toInt32(const cJSON* item, int* out) {
    const double d = item->valuedouble;
    // The open bounds leave room for a fraction that the cast cuts off: 2147483647.9 becomes
    // 2147483647 and -2147483648.9 becomes -2147483648. Casting a value outside them would be
    // undefined.
    if (!std::isfinite(d) || !(d > -2147483649.0 && d < 2147483648.0)) return false;
    *out = static_cast<int>(d);
    return true;
}

// A JSON number as int64: a raw literal (qz_json_parse_exact) read exactly,
// or the integral part of a finite double inside the range.
bool toInt64(const cJSON* item, int64_t* out) {
    if (cJSON_IsRaw(item)) {
        const char* s = item->valuestring;
        if (!s || !*s) return false;
        // strtoll reports overflow through errno alone, so it must be cleared first. A literal
        // beyond the int64 range then leaves the member as it was.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(s, &end, 10);
        if (errno != 0 || *end != '\0') return false;
        *out = v;
        return true;
    }
    if (!cJSON_IsNumber(item)) return false;
    const double d = item->valuedouble;
    // The upper bound, 2 to the 63rd, is itself one too many for int64 and is excluded, while the
    // lower bound fits exactly and is allowed.
    if (!std::isfinite(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    *out = static_cast<int64_t>(d);
    return true;
}

// A JSON number as double; raw literals are numbers too.
bool toDouble(const cJSON* item, double* out) {
    if (cJSON_IsNumber(item)) {
        *out = item->valuedouble;
        return true;
    }
    // An integer of 16 or more digits arrives as a raw literal even when the member is a double,
    // so it is converted here, with the rounding a double brings.
    if (!cJSON_IsRaw(item) || !item->valuestring) return false;
    char* end = nullptr;
    const double d = std::strtod(item->valuestring, &end);
    if (end == item->valuestring || *end != '\0') return false;
    *out = d;
    return true;
}

// cJSON keeps numbers as doubles, which would turn 1234567890123456789 into 1234567890123456768. A
// raw item carries the digits unchanged, and toInt64 reads them back the same way.
cJSON* int64ToJson(int64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(v));
    return cJSON_CreateRaw(text);
}

// A null item means its creation failed; the false result makes arrayToJson drop the whole array
// rather than return a shortened one.
bool addItem(cJSON* array, cJSON* item) {
    if (!item) return false;
    cJSON_AddItemToArray(array, item);
    return true;
}

cJSON* arrayToJson(const free_buffer& buf, const field_entry& e) {
    cJSON* arr = cJSON_CreateArray();
    if (!arr) return nullptr;
    const int width = elementWidth(e);
    int count = buf.count;
    // Never trust the count beyond the bytes actually stored.
    if (count < 0 || width <= 0) count = 0;
    // Whole elements in the buffer limit the count: 10 bytes of 4-byte ints with a count of 5
    // yield 2 elements.
    if (buf.data == nullptr) count = 0;
    else if (count > buf.length / width) count = buf.length / width;
    for (int i = 0; i < count; ++i) {
        const char* elem = buf.data + static_cast<size_t>(i) * width;
        bool ok = true;
        switch (e.type) {
            case FIELD_INT: ok = addItem(arr, cJSON_CreateNumber(*reinterpret_cast<const int*>(elem))); break;
            case FIELD_DOUBLE: ok = addItem(arr, cJSON_CreateNumber(*reinterpret_cast<const double*>(elem))); break;
            case FIELD_INT64: ok = addItem(arr, int64ToJson(*reinterpret_cast<const int64_t*>(elem))); break;
            case FIELD_TEXT: {
                const char* s = *reinterpret_cast<char* const*>(elem);
                ok = addItem(arr, cJSON_CreateString(s ? s : ""));
                break;
            }
            case FIELD_STRUCT: ok = addItem(arr, struct_to_json(elem, e.sub)); break;
            default: break;
        }
        if (!ok) {
            cJSON_Delete(arr);
            return nullptr;
        }
    }
    return arr;
}

// Adds the usable elements behind what the buffer already holds and skips those of the wrong type,
// so [1, "x", 3] read as ints stores 1 and 3. One append per element keeps the buffer's count
// equal to its number of elements.
void arrayFromJson(free_buffer* buf, const field_entry& e, const cJSON* arr) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, arr) {
        switch (e.type) {
            case FIELD_INT: {
                int v;
                if (cJSON_IsNumber(item) && toInt32(item, &v)) free_buffer_append(buf, &v, sizeof(v));
                break;
            }
            case FIELD_DOUBLE: {
                double v;
                if (toDouble(item, &v)) free_buffer_append(buf, &v, sizeof(v));
                break;
            }
            case FIELD_INT64: {
                int64_t v;
                if (toInt64(item, &v)) free_buffer_append(buf, &v, sizeof(v));
                break;
            }
            case FIELD_TEXT:
                if (cJSON_IsString(item)) {
                    char* copy = qz_strdup(item->valuestring);
                    // The buffer receives the pointer, not the characters, and owns the text from
                    // then on. If the append fails, the text still belongs to this function and is
                    // released here.
                    if (copy && free_buffer_append(buf, &copy, sizeof(copy)) != 0) qz_free(copy);
                }
                break;
            case FIELD_STRUCT:
                if (cJSON_IsObject(item) && e.sub) {
                    void* elem = field_table_alloc(e.sub);
                    if (!elem) break;
                    struct_from_json(elem, e.sub, item);
                    // The element's bytes are copied, so the texts and buffers it points to now
                    // belong to the copy. That is why success frees just the temporary block,
                    // while failure must release the fields as well.
                    if (free_buffer_append(buf, elem, e.sub->size) != 0) struct_free_fields(elem, e.sub);
                    std::free(elem);
                }
                break;
            default: break;  // bool arrays take nothing
        }
    }
}

// Releases what the elements own before the buffer itself, since the pointers to it are stored in
// the buffer. The count is limited to whole stored elements, as in arrayToJson.
void freeArray(free_buffer* buf, const field_entry& e) {
    const int width = elementWidth(e);
    if (buf->data && width > 0) {
        const int count = buf->count < buf->length / width ? buf->count : buf->length / width;
        for (int i = 0; i < count; ++i) {
            char* elem = buf->data + static_cast<size_t>(i) * width;
            if (e.type == FIELD_TEXT) qz_free(*reinterpret_cast<char**>(elem));
            else if (e.type == FIELD_STRUCT) struct_free_fields(elem, e.sub);
        }
    }
    free_buffer_release(buf);
}

}  // namespace

// The zero fill leaves the entries as a valid empty buffer. Size 0 is accepted, but no member can
// be added to such a table.
field_table* field_table_new(int record_size) {
    if (record_size < 0) return nullptr;
    auto* t = static_cast<field_table*>(std::calloc(1, sizeof(field_table)));
    if (t) t->size = record_size;
    return t;
}

void field_table_free(field_table* table) {
    if (!table) return;
    // Entries other than nested records have a null sub, for which the call returns at once.
    // Pointers obtained from field_table_add_struct become invalid here too.
    for (int i = 0; i < table->entries.count; ++i) field_table_free(entryAt(table, i)->sub);
    free_buffer_release(&table->entries);
    std::free(table);
}

int field_table_add(field_table* table, int position, int type, const char* name, int array) {
    return field_table_add_with_default(table, position, type, name, array, nullptr);
}

int field_table_add_with_default(field_table* table, int position, int type, const char* name, int array,
                                 const char* def) {
    if (type == FIELD_STRUCT) return -1;  // nested records come through field_table_add_struct
    field_entry e{position, type, array, name, nullptr, def};
    return appendEntry(table, e);
}

// The returned table is for adding the nested members and stays owned by the parent; the caller
// must not free it. On failure the new table is released again and the parent is unchanged.
field_table* field_table_add_struct(field_table* table, int position, int struct_size, const char* name,
                                    int array) {
    field_table* sub = field_table_new(struct_size);
    if (!sub || struct_size <= 0) {
        field_table_free(sub);
        return nullptr;
    }
    field_entry e{position, FIELD_STRUCT, array, name, sub, nullptr};
    if (appendEntry(table, e) != 0) {
        field_table_free(sub);
        return nullptr;
    }
    return sub;
}

// Names are compared with exact case, unlike the lookup of JSON members. Null also comes back for
// a member that exists but is not a nested record.
field_table* field_table_get_sub(const field_table* table, const char* name) {
    if (!table || !name) return nullptr;
    for (int i = 0; i < table->entries.count; ++i) {
        const field_entry* e = entryAt(table, i);
        if (std::strcmp(e->name, name) == 0) return e->sub;
    }
    return nullptr;
}

void* field_table_alloc(const field_table* table) {
    if (!table) return nullptr;
    // calloc may return null for zero bytes, which would look like lack of memory, so an empty
    // record gets one byte.
    return std::calloc(1, table->size > 0 ? table->size : 1);
}

cJSON* struct_to_json(const void* record, const field_table* table) {
    if (!record || !table) return nullptr;
    cJSON* obj = cJSON_CreateObject();
    if (!obj) return nullptr;
    for (int i = 0; i < table->entries.count; ++i) {
        const field_entry& e = *entryAt(table, i);
        cJSON* item = nullptr;
        if (e.array) {
            if (e.type == FIELD_BOOL) continue;  // bool arrays are never written
            item = arrayToJson(*at<free_buffer>(record, e.position), e);
        } else {
            switch (e.type) {
                case FIELD_INT: item = cJSON_CreateNumber(*at<int>(record, e.position)); break;
                case FIELD_BOOL: item = cJSON_CreateBool(*at<int>(record, e.position) != 0); break;
                case FIELD_DOUBLE: item = cJSON_CreateNumber(*at<double>(record, e.position)); break;
                case FIELD_INT64: item = int64ToJson(*at<int64_t>(record, e.position)); break;
                case FIELD_TEXT: {
                    const char* s = *at<char*>(record, e.position);
                    // A null text is written as the entry's default, or as "" without one. The
                    // default does not apply to array elements, whose null texts become "".
                    item = cJSON_CreateString(s ? s : (e.def ? e.def : ""));
                    break;
                }
                case FIELD_STRUCT: item = struct_to_json(at<char>(record, e.position), e.sub); break;
                default: continue;
            }
        }
        // One member that cannot be created discards the whole object, so callers get either a
        // complete object or null.
        if (!item) {
            cJSON_Delete(obj);
            return nullptr;
        }
        cJSON_AddItemToObject(obj, e.name, item);
    }
    return obj;
}

// Members that are absent or of the wrong JSON type keep their present value. The result counts
// the table's entries, not the members found: a table of three entries gives 3 even for an empty
// object.
int struct_from_json(void* record, const field_table* table, const cJSON* object) {
    if (!record || !table || !object) return -1;
    int visited = 0;
    for (int i = 0; i < table->entries.count; ++i, ++visited) {
        const field_entry& e = *entryAt(table, i);
        const cJSON* item = cJSON_GetObjectItem(object, e.name);  // case-insensitive, first match
        if (!item) continue;
        if (e.array) {
            if (cJSON_IsArray(item)) arrayFromJson(at<free_buffer>(record, e.position), e, item);
            continue;
        }
        switch (e.type) {
            case FIELD_INT:
                if (cJSON_IsNumber(item)) toInt32(item, at<int>(record, e.position));
                break;
            case FIELD_DOUBLE: toDouble(item, at<double>(record, e.position)); break;
            case FIELD_INT64: toInt64(item, at<int64_t>(record, e.position)); break;
            case FIELD_BOOL:
                if (cJSON_IsBool(item)) *at<int>(record, e.position) = cJSON_IsTrue(item) ? 1 : 0;
                break;
            case FIELD_TEXT:
                if (cJSON_IsString(item)) {
                    char* copy = qz_strdup(item->valuestring);
                    if (copy) {
                        char** slot = at<char*>(record, e.position);
                        qz_free(*slot);  // a repeated fill replaces rather than leaks
                        *slot = copy;
                    }
                }
                break;
            case FIELD_STRUCT:
                // A nested record lies inline in its parent, so it is filled in place.
                if (cJSON_IsObject(item)) struct_from_json(at<char>(record, e.position), e.sub, item);
                break;
            default: break;
        }
    }
    return visited;
}

// The tree is deleted before returning; the text is a separate allocation made by cJSON and
// belongs to the caller.
char* struct_to_json_text(const void* record, const field_table* table) {
    cJSON* obj = struct_to_json(record, table);
    if (!obj) return nullptr;
    char* text = cJSON_Print(obj);
    cJSON_Delete(obj);
    return text;
}

int struct_from_json_text(void* record, const field_table* table, const char* text) {
    if (!record || !table || !text) return -1;
    cJSON* obj = qz_json_parse_exact(text, std::strlen(text));
    if (!obj) return -1;
    // Valid JSON that is not an object, such as [1], is refused with the record untouched. An
    // object that matches no member still gives 0.
    const int rc = cJSON_IsObject(obj) ? 0 : -1;
    if (rc == 0) struct_from_json(record, table, obj);
    cJSON_Delete(obj);
    return rc;
}

namespace {

// Number literals outside strings, in document order: [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> numberLiterals(const char* text, size_t length) {
    // Outside strings, a minus or a digit can start nothing but a number in valid JSON. In
    // {"a1":12} the 1 of the key is skipped and the single result is [6, 8).
    std::vector<std::pair<size_t, size_t>> out;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;  // the escaped character never ends the string
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // strchr also finds the terminator of its set, so a NUL byte needs the separate test
            // to end the literal.
            size_t j = i + 1;
            while (j < length && std::strchr("0123456789+-.eE", text[j]) && text[j] != '\0') ++j;
            out.emplace_back(i, j);
            i = j - 1;
        }
    }
    return out;
}

bool isLongInteger(const char* text, size_t begin, size_t end) {
    size_t digits = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] >= '0' && text[i] <= '9') ++digits;
        else if (!(i == begin && text[i] == '-')) return false;
    }
    // An integer of up to 15 digits fits a double exactly; from 16 digits on it may not. Literals
    // with a fraction or exponent were already turned down above.
    return digits > 15;
}

// Walks the tree in document order, pairing each number node with its literal.
void keepLongIntegers(cJSON* node, const char* text, const std::vector<std::pair<size_t, size_t>>& literals,
                      size_t* next) {
    if (cJSON_IsNumber(node)) {
        if (*next >= literals.size()) return;
        // The literal is consumed before its length is tested, because each number node must use
        // up one entry or all later pairs would shift.
        const auto lit = literals[(*next)++];
        if (!isLongInteger(text, lit.first, lit.second)) return;
        const size_t n = lit.second - lit.first;
        // cJSON_Delete releases valuestring with cJSON's own allocator, so the text has to come
        // from there.
        char* raw = static_cast<char*>(cJSON_malloc(n + 1));
        if (!raw) return;  // stays a (rounded) number
        std::memcpy(raw, text + lit.first, n);
        raw[n] = '\0';
        node->type = cJSON_Raw;
        node->valuestring = raw;
        return;
    }
    for (cJSON* child = node->child; child; child = child->next) keepLongIntegers(child, text, literals, next);
}

}  // namespace

cJSON* qz_json_parse_exact(const char* text, size_t length) {
    if (!text) return nullptr;
    const char* end = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(text, length, &end, 0);
    if (!root) return nullptr;
    // Text after the first JSON value is tolerated by the parser. The scan stops where parsing
    // stopped, so digits beyond it cannot be paired with nodes.
    const size_t parsed = end && end >= text ? static_cast<size_t>(end - text) : length;
    const auto literals = numberLiterals(text, parsed < length ? parsed : length);
    size_t next = 0;
    keepLongIntegers(root, text, literals, &next);
    return root;
}

// Copies through a JSON tree, which gives dst its own texts and array buffers. Being filled by
// struct_from_json, dst must be initialised, and a null text in src arrives as the default or "".
int struct_copy(void* dst, const void* src, const field_table* table) {
    if (!dst || !src || !table) return -1;
    cJSON* obj = struct_to_json(src, table);
    if (!obj) return -1;
    struct_from_json(dst, table, obj);
    cJSON_Delete(obj);
    return 0;
}

// Releases what the record owns but not the record's own memory. Pointers and values are zeroed,
// so a second call does no harm and the record can be filled again.
void struct_free_fields(void* record, const field_table* table) {
    if (!record || !table) return;
    for (int i = 0; i < table->entries.count; ++i) {
        const field_entry& e = *entryAt(table, i);
        if (e.array) {
            freeArray(at<free_buffer>(record, e.position), e);
            continue;
        }
        switch (e.type) {
            case FIELD_INT:
            case FIELD_BOOL: *at<int>(record, e.position) = 0; break;
            case FIELD_DOUBLE: *at<double>(record, e.position) = 0; break;
            case FIELD_INT64: *at<int64_t>(record, e.position) = 0; break;
            case FIELD_TEXT: {
                char** slot = at<char*>(record, e.position);
                qz_free(*slot);
                *slot = nullptr;
                break;
            }
            case FIELD_STRUCT: struct_free_fields(at<char>(record, e.position), e.sub); break;
            default: break;
        }
    }
}

}  // namespace QZOpenApi
