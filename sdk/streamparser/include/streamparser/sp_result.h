// Internal result codes of the stream parser library; 0 is success.
#ifndef STREAMPARSER_SP_RESULT_H
#define STREAMPARSER_SP_RESULT_H

namespace Korvex {
namespace StreamParser {

enum {
    SP_OK = 0,
    SP_ERR_HANDLE = 1,         // invalid handle
    SP_ERR_NO_PARSER = 3,      // no parser for the stream
    SP_ERR_THREAD = 4,         // thread start failed
    SP_ERR_ARGUMENT = 6,       // invalid argument or position, or a frame refused by the index
    SP_ERR_FILE_READ = 8,      // read failure of a file parser
    SP_ERR_FORMAT = 9,         // stream format error
    SP_ERR_READ = 10,          // read failure
    SP_ERR_OPEN = 11,          // file open failure
    SP_ERR_OVERFLOW = 12,      // data does not fit the buffer
    SP_ERR_MEMORY = 13,        // out of memory
    SP_ERR_NO_FRAME = 14,      // no frame or index entry available
    SP_ERR_NOT_DETECTED = 15,  // stream type not detected yet
    SP_ERR_INDEX_RANGE = 17    // index number out of range
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
