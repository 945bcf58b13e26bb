// The media of a session description by their "control" values, for the
// requests that name one track of it.
#pragma once

#include <string>
#include <vector>

namespace Korvex {
namespace StreamApp {

// The control value of each media, in order; empty for a media without one.
std::vector<std::string> sdpMediaControls(const std::string& sdp);
// The first media whose control value occurs in the URL; -1 when none.
int mediaIndexInUrl(const std::vector<std::string>& controls, const std::string& url);

}  // namespace StreamApp
}  // namespace Korvex
