#ifndef STREAMSVR_CRYPTO_ENCRYPT_H
#define STREAMSVR_CRYPTO_ENCRYPT_H

#include "streamsvr/mediaframe.h"

// AES-128 of the body of one private frame ("KXAV"), every 16-byte block on
// its own (ECB, as the devices' format requires). key is 16 bytes. Without
// force only I frames (0xFD) and JPEG pictures (0xFB) are processed; others
// are passed on as they are. 0, or -1 (logged) for a frame that is not a
// whole private frame. No state: any thread.
extern "C" {
// The output holds the header unchanged (its total length keeps the plain
// length) and the body padded with zeros to whole blocks. Assist frames
// (0xF1) are never encrypted.
int private_frame_encrypt(Korvex::StreamSvr::CMediaFrame& in, Korvex::StreamSvr::CMediaFrame& out,
                          const unsigned char* key, int force);
// The output is a new frame of exactly the total length.
int private_frame_decrypt(Korvex::StreamSvr::CMediaFrame& in, Korvex::StreamSvr::CMediaFrame& out,
                          const unsigned char* key, int force);
}

#endif
