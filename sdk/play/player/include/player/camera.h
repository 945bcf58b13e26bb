#ifndef PLAYER_CAMERA_H
#define PLAYER_CAMERA_H

#include <string>

// Where a player's stream comes from, read from a camera description (JSON
// text written by the SDK layer). Plain values; not guarded. A camera belongs
// to the player it was given to.
class CCamera {
public:
    enum {
        TYPE_FILE = 0,
        TYPE_RTSP = 1,
        TYPE_DIRECT_RT = 3,
        TYPE_DIRECT_PB = 4,
        TYPE_CLOUD = 7,
    };

    virtual ~CCamera() {}
    // The player's task-queue key and the obtainers' source text.
    virtual std::string getDescription() = 0;
    virtual int getType() = 0;

    bool useMiniMemory = false;
    bool isEnableLargePicAdjustment = false;
    std::string context;
    std::string streamSaveDirectory;
    // Filled by the direct cameras only; compared to match queued tasks of
    // one device channel.
    std::string keyText;
};

class CRTSPCamera : public CCamera {
public:
    std::string getDescription() override { return rtspURL; }
    int getType() override { return TYPE_RTSP; }

    std::string rtspURL;
    bool isPlayBack = false;
    bool isEncrypt = false;
    std::string psk;
    float startTime = 0.0f;
};

class CFileCamera : public CCamera {
public:
    std::string getDescription() override { return filePath; }
    int getType() override { return TYPE_FILE; }

    std::string filePath;
};

class CCloudCamera : public CCamera {
public:
    std::string getDescription() override { return m3uUrl; }
    int getType() override { return TYPE_CLOUD; }

    std::string m3uUrl;
    std::string slicePrefix;
    std::string decryptKey;
    bool needDecrypt = true;
    int startTime = 0;
    int timeout = 86400;
    // 0, 1, 4, 5: playback; other values: live. 1 and 3 take the play time
    // from the frames' time stamps.
    int iProtoType = 0;
    std::string extraInfo;
    std::string token;
};

class CDirectBaseCamera : public CCamera {
public:
    int channel = 0;
    int streamType = 0;
    int loginHandle = 0;
};

class CDirectRTCamera : public CDirectBaseCamera {
public:
    std::string getDescription() override;
    int getType() override { return TYPE_DIRECT_RT; }
};

class CDirectPBCamera : public CDirectBaseCamera {
public:
    std::string getDescription() override;
    int getType() override { return TYPE_DIRECT_PB; }

    int startTime = 0;
    int endTime = 0;
    int recordType = 0;
};

class CCameraFactory {
public:
    // A new camera owned by the caller, or null when the text is not JSON or
    // names no known class (one ERROR line each). Missing members read as
    // empty text, false or 0. Any thread.
    static CCamera* createCamera(const char* cameraJson);
    static CCamera* createCamera(const char* data, size_t length);
};

#endif
