/*
 * Splits an SDP into lines to collect one control value per media, then finds the media a request
 * URL names by looking for those values in it. The index returned is a position in the collected
 * list, which follows the order of the m= lines.
 */
#include "sdp_controls.h"

namespace Korvex {
namespace StreamApp {

std::vector<std::string> sdpMediaControls(const std::string& sdp)
{
    std::vector<std::string> controls;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        if (end == std::string::npos) {
            end = sdp.size();
        }
        std::string line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A control line ahead of the first m= is skipped because the list is still empty, and the
        // first non-empty value of a media wins.
        if (line.compare(0, 2, "m=") == 0) {
            controls.emplace_back();
        } else if (!controls.empty() && controls.back().empty() && line.compare(0, 10, "a=control:") == 0) {
            controls.back() = line.substr(10);
        }
        at = end + 1;
    }
    return controls;
}

int mediaIndexInUrl(const std::vector<std::string>& controls, const std::string& url)
{
    for (size_t i = 0; i < controls.size(); ++i) {
        // "*" names the aggregate, not one media.
        const std::string& control = controls[i];
        if (!control.empty() && control != "*" && url.find(control) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
