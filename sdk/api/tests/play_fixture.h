// Helpers of the play object tests: player doubles behind the real player
// manager facade (registered through its factory table), a recording
// listener of the application's kind, the camera descriptions handed over,
// and waits with wide deadlines.
#ifndef API_TESTS_PLAY_FIXTURE_H
#define API_TESTS_PLAY_FIXTURE_H

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qzopensdk_class.h"
#include "testsupport/fake_player.h"
#include "testsupport/wait.h"
#include "player/camera.h"
#include "player/player_factory.h"
#include "release_thread.h"
#include "video_play_inside.h"

namespace playtest {

using testsupport::waitUntil;

// Every worker has ended and been reaped.
inline bool workersDone(int seconds = 60)
{
    return waitUntil([] { return ReleaseThread::instance()->getThreadCount() == 0; },
                     std::chrono::seconds(seconds));
}

// What the player doubles did, across players.
struct PlayerLog {
    std::mutex mutex;
    std::vector<std::string> played;  // descriptions (URLs) whose play ran
    std::atomic<int> tunnelResult{0};  // play() result for a local tunnel address
    std::atomic<int> otherResult{0};   // ... for any other source
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        played.clear();
        tunnelResult = 0;
        otherResult = 0;
    }
    std::vector<std::string> playedCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return played;
    }
};
inline PlayerLog& playerLog()
{
    static PlayerLog log;
    return log;
}

// A player double whose play answers by the address it plays.
class ScriptedPlayer : public testsupport::FakePlayer {
public:
    int play() override
    {
        testsupport::FakePlayer::play();
        CCamera* camera = getCamera();
        const std::string source = camera != nullptr ? camera->getDescription() : std::string();
        {
            std::lock_guard<std::mutex> lock(playerLog().mutex);
            playerLog().played.push_back(source);
        }
        return source.find("@127.0.0.1:") != std::string::npos ? playerLog().tunnelResult.load()
                                                                 : playerLog().otherResult.load();
    }
};

inline IPlayer* makeScriptedPlayer()
{
    return new ScriptedPlayer;
}

inline void installPlayerDoubles()
{
    for (int kind = 0; kind < PLAYER_KIND_COUNT; ++kind) {
        PlayerFactory::setPlayerCreator(static_cast<PlayerKind>(kind), &makeScriptedPlayer);
    }
}

// The camera descriptions handed to the player component.
struct Descriptions {
    std::mutex mutex;
    std::vector<std::string> texts;
};
inline Descriptions& descriptions()
{
    static Descriptions d;
    return d;
}
inline void observeDescription(const std::string& text)
{
    std::lock_guard<std::mutex> lock(descriptions().mutex);
    descriptions().texts.push_back(text);
}
inline void startObservingDescriptions()
{
    {
        std::lock_guard<std::mutex> lock(descriptions().mutex);
        descriptions().texts.clear();
    }
    QZOpenSDK_VideoPlay_Inside::setDescriptionObserver(&observeDescription);
}
inline std::vector<Json::Value> descriptionValues()
{
    std::vector<Json::Value> values;
    std::lock_guard<std::mutex> lock(descriptions().mutex);
    for (const std::string& text : descriptions().texts) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) {
            v = Json::Value("unparsable: " + text);
        }
        values.push_back(v);
    }
    return values;
}
inline Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// The application's listener: each call as text.
class AppListener : public QZOpenSDK_PlayerListener {
public:
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    void onPlayerResult(int index, const char* code, int source) override
    {
        add("result|" + std::to_string(index) + "|" + code + "|" + std::to_string(source));
    }
    void onResolutionChanged(int index, int w, int h) override
    {
        add("resolution|" + std::to_string(index) + "|" + std::to_string(w) + "|" + std::to_string(h));
    }
    void onPlayBegan(int index) override { add("began|" + std::to_string(index)); }
    void onReceiveData(int index, int n) override { add("data|" + std::to_string(index) + "|" + std::to_string(n)); }
    void onStreamCallback(int index, const unsigned char* d, int n) override
    {
        add("stream|" + std::to_string(index) + "|" + std::string(reinterpret_cast<const char*>(d), n));
    }
    void onPlayFinished(int index) override { add("finished|" + std::to_string(index)); }
    void onPlayerTime(int index, long t) override { add("time|" + std::to_string(index) + "|" + std::to_string(t)); }

private:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace playtest

#endif
