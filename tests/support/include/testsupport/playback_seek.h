// A record played over RTSP by the kit's playback player from a start time,
// or from its start and then seeked, as the play and seek tasks drive it;
// which of ffmpeg's pictures the window showed. Header only; link
// rtspplayer, player and kxplay.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/camera.h"
#include "player/player_factory.h"
#include "rtspplayer/rtsp_players.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/shown_pictures.h"
#include "testsupport/wait.h"

namespace testsupport {

struct PlaybackSeekCase {
    int start;  // the camera's start time, seconds
    int seek;   // seconds; -1: none
    int first;  // ffmpeg's frame number at the asked time
    int pace;   // frames a second
};

// Shows in order the frame numbers shown: from the start, or (with a seek)
// the pictures before it and then those from the seek on, until a second
// past the asked time was shown.
inline testing::AssertionResult playRtspRecord(const std::string& url, const PlaybackSeekCase& c,
                                               const FfmpegPictures& frames, std::vector<int>* shown)
{
    ShownPictures pictures;
    if (KxRenderSink_Register(pictures.sink()) != 1) return testing::AssertionFailure() << "no render sink";
    registerRtspPlayers();
    CRTSPCamera* camera = new CRTSPCamera;
    camera->rtspURL = url;
    camera->isPlayBack = true;
    camera->startTime = static_cast<float>(c.start);
    camera->context = "8";
    NullPlayerListener listener;
    RTSPPBPlayer* player = dynamic_cast<RTSPPBPlayer*>(PlayerFactory::createPlayer(camera, &listener, 200));
    testing::AssertionResult result = testing::AssertionSuccess();
    // Each picture is matched once: matching them all on every poll keeps a
    // core busy and starves the player on a loaded machine.
    size_t looked = 0;
    bool past = false;
    const auto reached = [&] {
        for (const std::vector<uint8_t>& y : pictures.lumaFrom(looked)) {
            ++looked;
            past = past || frames.indexOf(y) >= c.first + c.pace;
        }
        return past;
    };
    if (player == nullptr) {
        result = testing::AssertionFailure() << "no playback player";
    } else {
        player->attachWindow(pictures.sink());
        player->setState(PLAYER_STATE_PLAYING);
        if (player->play() != 0) {
            result = testing::AssertionFailure() << "play failed";
        } else if (!waitUntil([&] { return pictures.size() >= 1; })) {
            result = testing::AssertionFailure() << "nothing shown";
        } else {
            if (c.seek >= 0) {
                // As the seek task does around the player's seekByTime.
                player->setState(PLAYER_STATE_PREPARING);
                player->notifyStreamDataReStart();
                player->resetBuffers();
                if (player->seekByTime(c.seek) != 0) result = testing::AssertionFailure() << "seek failed";
                player->setState(PLAYER_STATE_SEEK_DONE);
            }
            if (result && !waitUntil(reached)) {
                result = testing::AssertionFailure() << "shown " << testing::PrintToString(frames.indexesOf(pictures.luma()));
            }
        }
        player->stop();
        delete player;
    }
    KxRenderSink_Unregister(pictures.sink());
    *shown = frames.indexesOf(pictures.luma());
    return result;
}

// A second of pictures from the asked time on, after (with a seek) a run of
// pictures from before keyBefore, the key frame that the server starts at.
// early: how many frames before the asked one the first may be (a server
// whose answer names a position it already played on from its key frame).
inline testing::AssertionResult firstShownIsTheAskedOne(const std::vector<int>& shown, const PlaybackSeekCase& c,
                                                         int keyBefore, int early = 0)
{
    size_t at = 0;
    if (c.seek >= 0) {
        while (at < shown.size() && shown[at] >= 0 && shown[at] < keyBefore) ++at;
        if (at == 0) return testing::AssertionFailure() << "nothing before the seek: " << testing::PrintToString(shown);
    }
    std::vector<int> after(shown.begin() + static_cast<long>(at), shown.end());
    if (after.size() < static_cast<size_t>(c.pace + 1)) {
        return testing::AssertionFailure() << "shown " << testing::PrintToString(shown);
    }
    after.resize(static_cast<size_t>(c.pace + 1));
    const int first = after[0] < c.first && after[0] >= c.first - early ? after[0] : c.first;
    std::vector<int> want;
    for (int i = first; i <= first + c.pace; ++i) want.push_back(i);
    if (after != want) {
        return testing::AssertionFailure() << "from " << testing::PrintToString(after) << " instead of "
                                           << testing::PrintToString(want) << "; shown "
                                           << testing::PrintToString(shown);
    }
    return testing::AssertionSuccess();
}

}  // namespace testsupport
