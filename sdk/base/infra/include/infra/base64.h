#ifndef INFRA_BASE64_H
#define INFRA_BASE64_H

namespace Korvex {
namespace Utils {

// Base64 with the standard alphabet and '=' padding (RFC 4648). Any thread.

// Size of the encoding of n bytes, terminating NUL included.
int base64EncodeLen(int n);
// Encodes n bytes into out (base64EncodeLen(n) bytes) and terminates it.
// Returns the characters written including the NUL; -1 for a null buffer or
// a negative n.
int base64Encode(char* out, const char* in, int n);
// Size of the buffer that base64Decode needs for in (NUL included); counts
// only the leading run of alphabet characters. 1 for a null text.
int base64DecodeLen(const char* in);
// Decodes the leading run of alphabet characters of in (stopping at '=',
// white space or any other character), writes the bytes and a NUL after them.
// Returns the number of bytes; -1 for a null buffer or text.
int base64Decode(char* out, const char* in);

}  // namespace Utils
}  // namespace Korvex

#endif
