// HLS recordings for the download suites and benchmarks (header only):
// ffmpeg's transport stream slices, or slices of a private-frame stream,
// served plain or with every slice AES-128-CBC encrypted under one key (IV:
// the slice's media sequence number, as a playlist without IV says).
#ifndef TESTSUPPORT_HLS_VOD_H
#define TESTSUPPORT_HLS_VOD_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct HlsVod {
    std::string playlist;      // file name of the playlist in its folder
    int slices = 0;
    double seconds = 0;        // the sum of the slices' durations
    long long plainBytes = 0;  // the slices' bytes before encryption
};

inline std::vector<uint8_t> aes128CbcPkcs7(const std::vector<uint8_t>& key, uint64_t sequence,
                                           const std::vector<uint8_t>& plain)
{
    uint8_t iv[16] = {0};
    for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(sequence >> (8 * i));
    std::vector<uint8_t> out(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the playlist of the slices (each `duration` seconds, files
// <prefix>NNN<ext> in folder), encrypting them when key has 16 bytes (its
// file is key.bin beside them, named in the playlist by keyUri).
inline HlsVod writeHlsPlaylist(const std::filesystem::path& folder, const std::vector<std::vector<uint8_t>>& slices,
                               const std::vector<double>& durations, const std::string& prefix,
                               const std::string& ext, const std::vector<uint8_t>& key,
                               const std::string& keyUri = "key.bin")
{
    HlsVod vod;
    vod.playlist = "index.m3u8";
    std::ostringstream m3u;
    double longest = 1;
    for (double d : durations) longest = d > longest ? d : longest;
    m3u << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << static_cast<int>(longest + 0.999)
        << "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    if (key.size() == 16) {
        writeBytes(folder / "key.bin", key);
        m3u << "#EXT-X-KEY:METHOD=AES-128,URI=\"" << keyUri << "\"\n";
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s%03d%s", prefix.c_str(), static_cast<int>(i), ext.c_str());
        writeBytes(folder / name, key.size() == 16 ? aes128CbcPkcs7(key, i, slices[i]) : slices[i]);
        vod.plainBytes += static_cast<long long>(slices[i].size());
        vod.seconds += durations[i];
        m3u << "#EXTINF:" << durations[i] << ",\n" << name << "\n";
    }
    m3u << "#EXT-X-ENDLIST\n";
    std::ofstream(folder / vod.playlist) << m3u.str();
    vod.slices = static_cast<int>(slices.size());
    return vod;
}

// ffmpeg's HLS of testsrc (size at 25 pictures a second, B-frames as x264
// makes them by default) with AAC sound, one slice a second; encrypted with
// key when it has 16 bytes. false when ffmpeg fails.
inline bool makeTsVod(const std::filesystem::path& folder, int seconds, const std::string& size,
                      const std::vector<uint8_t>& key, HlsVod* vod, const std::string& prefix = "seg",
                      const std::string& keyUri = "key.bin")
{
    std::filesystem::create_directories(folder / "src");
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                            ":rate=25 -f lavfi -i sine=frequency=440 -t " + std::to_string(seconds) +
                            " -pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -f hls -hls_time 1 -hls_list_size 0 "
                            "-hls_segment_filename '" + (folder / "src/s%03d.ts").string() + "' '" +
                            (folder / "src/index.m3u8").string() + "'";
    if (system(cmd.c_str()) != 0) return false;
    // ffmpeg's own playlist gives the slices and their durations.
    std::ifstream in(folder / "src/index.m3u8");
    std::string line;
    std::vector<double> durations;
    std::vector<std::vector<uint8_t>> slices;
    while (std::getline(in, line)) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            durations.push_back(std::atof(line.c_str() + 8));
        } else if (!line.empty() && line[0] != '#') {
            slices.push_back(readBytes(folder / "src" / line));
        }
    }
    if (slices.empty() || slices.size() != durations.size()) return false;
    *vod = writeHlsPlaylist(folder, slices, durations, prefix, ".ts", key, keyUri);
    std::filesystem::remove_all(folder / "src");
    return true;
}

}  // namespace testsupport

#endif
