// Reads a text fixture of this folder.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace Korvex {
namespace StreamApp {

inline std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/rtsp/tests/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace StreamApp
}  // namespace Korvex
