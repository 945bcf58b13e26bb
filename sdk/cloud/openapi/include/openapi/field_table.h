// Field tables: a description of a plain record (ints, bools, heap texts,
// doubles, nested records and growable arrays of them) member by member, and
// one generic mapper between such records and cJSON objects.
//
// A table is built once (see the kinds' constructors) and then only read, so
// any number of threads may map records with one table at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openapi/qz_util.h"

struct cJSON;

namespace QZOpenApi {

enum field_type {
    FIELD_INT = 0,      // int32_t
    FIELD_BOOL = 1,     // int holding 0 or 1
    FIELD_TEXT = 2,     // char* heap text (malloc), null allowed
    FIELD_DOUBLE = 3,   // double
    FIELD_INT64 = 4,    // int64_t, exact over the whole range (ids, sizes)
    FIELD_STRUCT = 100  // nested record, inline
};

struct field_table;

struct field_entry {
    int position;           // byte offset in the record
    int type;               // field_type
    int array;              // non-zero: the member is a free_buffer of elements
    const char* name;       // JSON member name (not owned; must outlive the table)
    field_table* sub;       // FIELD_STRUCT: the nested record's table (owned)
    const char* def;        // FIELD_TEXT: written for a null member (not owned)
};

struct field_table {
    int size;             // record size in bytes
    free_buffer entries;  // field_entry elements; count = number of entries
};

field_table* field_table_new(int record_size);
void field_table_free(field_table* table);  // also frees the sub-tables
// Append an entry; return 0, or -1 on bad arguments (a member that does not
// fit inside the record, an unknown type) or no memory.
int field_table_add(field_table* table, int position, int type, const char* name, int array);
int field_table_add_with_default(field_table* table, int position, int type, const char* name, int array,
                                 const char* def);
// Appends a FIELD_STRUCT entry and returns its new, empty sub-table for the
// caller to fill; null on failure.
field_table* field_table_add_struct(field_table* table, int position, int struct_size, const char* name,
                                    int array);
field_table* field_table_get_sub(const field_table* table, const char* name);  // exact name
void* field_table_alloc(const field_table* table);  // zero-filled record; release with free()

// New cJSON object with one member per entry, in entry order. Null on a null
// argument or no memory.
cJSON* struct_to_json(const void* record, const field_table* table);
// Fills the record from the object (member names match without regard to
// case; members of the wrong type or out of range are skipped). Returns the
// number of entries visited, or -1 on a null argument.
int struct_from_json(void* record, const field_table* table, const cJSON* object);
char* struct_to_json_text(const void* record, const field_table* table);  // formatted; free with qz_free
int struct_from_json_text(void* record, const field_table* table, const char* text);
// Parses JSON like cJSON_ParseWithLength, but keeps every integer literal of
// more than 15 digits as a raw node (cJSON_Raw) holding its literal text: a
// double cannot hold such a number exactly, and a raw node prints back as it
// came. FIELD_INT64 and FIELD_DOUBLE members read raw nodes. Null when the
// text is not JSON. Release with cJSON_Delete.
cJSON* qz_json_parse_exact(const char* text, size_t length);
// Deep copy through JSON into a zero-filled destination. 0 or -1.
int struct_copy(void* dst, const void* src, const field_table* table);
// Frees what the record owns and zeroes those members; the record stays.
void struct_free_fields(void* record, const field_table* table);

}  // namespace QZOpenApi
