// Feeds a reply body through the result-envelope parse into a record that
// uses every field type, then writes, copies and frees the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "openapi/field_table.h"
#include "openapi/qzopenapi.h"
#include "openapi/qzopenapi_kinds.h"

using namespace QZOpenApi;

namespace {

// Used both embedded in Device and as the element of its channels array, so one description has to
// fit both places.
struct Channel {
    int channelNo;
    char* name;
    free_buffer picUrls;  // texts
    double ratio;
};

// Filled through byte offsets, not by member name: a member's type has to agree with the FIELD_
// kind given for it in makeTable(). Single bools are stored in an int.
struct Device {
    int count;
    int online;
    char* deviceId;
    char* tag;
    double size;
    Channel first;
    free_buffer ids;       // ints
    free_buffer sizes;     // doubles
    free_buffer names;     // texts
    free_buffer channels;  // Channel records
    free_buffer flags;     // bools
};

// Ties JSON keys to offsets in Device. The argument after the key is 1 for the free_buffer
// members, which hold arrays, and 0 for single values.
field_table* makeTable() {
    field_table* t = field_table_new(sizeof(Device));
    field_table_add(t, offsetof(Device, count), FIELD_INT, "count", 0);
    field_table_add(t, offsetof(Device, online), FIELD_BOOL, "online", 0);
    field_table_add(t, offsetof(Device, deviceId), FIELD_TEXT, "deviceId", 0);
    field_table_add_with_default(t, offsetof(Device, tag), FIELD_TEXT, "tag", 0, "none");
    field_table_add(t, offsetof(Device, size), FIELD_DOUBLE, "size", 0);
    // Offsets here count from the start of a Channel, not of the Device; the nested table's own
    // offset in Device is given to field_table_add_struct.
    auto describeChannel = [](field_table* c) {
        field_table_add(c, offsetof(Channel, channelNo), FIELD_INT, "channelNo", 0);
        field_table_add(c, offsetof(Channel, name), FIELD_TEXT, "name", 0);
        field_table_add(c, offsetof(Channel, picUrls), FIELD_TEXT, "picUrls", 1);
        field_table_add(c, offsetof(Channel, ratio), FIELD_DOUBLE, "ratio", 0);
    };
    describeChannel(field_table_add_struct(t, offsetof(Device, first), sizeof(Channel), "first", 0));
    field_table_add(t, offsetof(Device, ids), FIELD_INT, "ids", 1);
    field_table_add(t, offsetof(Device, sizes), FIELD_DOUBLE, "sizes", 1);
    field_table_add(t, offsetof(Device, names), FIELD_TEXT, "names", 1);
    describeChannel(field_table_add_struct(t, offsetof(Device, channels), sizeof(Channel), "channels", 1));
    field_table_add(t, offsetof(Device, flags), FIELD_BOOL, "flags", 1);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and reused, as it describes the layout and holds nothing from an
    // input.
    static field_table* const table = makeTable();
    if (size > 1 << 20) return 0;

    qzopenapi_response resp{};
    // The extra byte is for the terminating NUL, while body_length leaves it out. The 1 MiB limit
    // keeps the length within int.
    resp.body = static_cast<char*>(std::malloc(size + 1));
    if (!resp.body) return 0;
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(resp.body, data, size);
    resp.body[size] = '\0';
    resp.body_length = static_cast<int>(size);

    // Zeroed so that struct_free_fields() below meets null members, not stack garbage, when the
    // parse stops early or fails.
    Device dev{};
    if (qzopenapi_response_parse(&resp, &dev, table) == 0) {
        char* text = struct_to_json_text(&dev, table);
        // The copy is freed while dev is still in use and dev is freed later, so a text shared
        // between the two would show up as a double free.
        Device copy{};
        struct_copy(&copy, &dev, table);
        struct_free_fields(&copy, table);
        if (text) {
            // Round trip: the text just written is read into a fresh record, which owns its own
            // fields and is freed on its own.
            Device again{};
            struct_from_json_text(&again, table, text);
            struct_free_fields(&again, table);
        }
        qz_free(text);
    }
    // Runs after a failed parse too, since fields may have been filled before the failure. resp
    // itself is on the stack, so its members are released one by one.
    struct_free_fields(&dev, table);
    qz_free(resp.body);
    qz_free(resp.id);
    qz_free(resp.code);
    qz_free(resp.msg);

    // The same bytes through a kind's own parse operation.
    auto* kind = qzopenapi_api_init_UserTokenByAccountResponse();
    if (kind) {
        kind->base.body = static_cast<char*>(std::malloc(size + 1));
        if (kind->base.body) {
            if (size) std::memcpy(kind->base.body, data, size);
            kind->base.body[size] = '\0';
            kind->base.body_length = static_cast<int>(size);
            kind->base.op_parse(&kind->base);
        }
        // Reached even when the body could not be allocated. The body is not freed here but left
        // to op_free along with the record.
        kind->base.op_free(&kind->base);
    }
    return 0;
}
