/*
 * Turns JSON descriptions into camera objects through the factory and checks the members, the type
 * number, the description and the key text that come out. A text goes through make, which owns the
 * result, and the tests that need a kind's own members reach them by dynamic_cast. Two outcomes
 * are kept apart: a text that cannot be parsed or names no known class gives a null pointer, while
 * a known class with missing or mistyped members gives a camera holding empty, zero or false
 * values. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "player/camera.h"

namespace {

// Takes ownership of the factory's raw pointer; a refused description becomes an empty unique_ptr,
// which tests compare with nullptr.
std::unique_ptr<CCamera> make(const std::string& json)
{
    return std::unique_ptr<CCamera>(CCameraFactory::createCamera(json.c_str()));
}

// The form of %p depends on the C library, so the expected text is made the same way instead of
// being written out. Going through intptr_t widens or narrows the number to pointer size before
// the cast.
std::string pointerText(long long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", reinterpret_cast<void*>(static_cast<intptr_t>(value)));
    return text;
}

TEST(CameraTest, FileCameraTakesPathAsDescriptionAndContext)
{
    auto camera = make(R"({"className":"FileCamera","fileCamera":{"filePath":"a.kav"},"context":"7"})");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getType(), 0);
    EXPECT_EQ(camera->getDescription(), "a.kav");
    EXPECT_EQ(camera->context, "7");
    // The JSON has no such key, nor streamSaveDirectory, so both read as false and empty.
    EXPECT_FALSE(camera->useMiniMemory);
    EXPECT_EQ(camera->streamSaveDirectory, "");
}

TEST(CameraTest, RtspCameraReadsEveryMemberAndCommonKeys)
{
    auto camera = make(R"({
        // comments are allowed
        "className": "RTSPCamera",
        "rtspCamera": {"rtspURL": "rtsp://127.0.0.1:554/live", "isPlayBack": true, "isEncrypt": true,
                       "psk": "k", "startTime": 12.5},
        "useMiniMemory": true, "isEnableLargePicAdjustment": true, "context": "ctx",
        "streamSaveDirectory": "/tmp/dump"})");
    ASSERT_NE(camera, nullptr);
    auto* rtsp = dynamic_cast<CRTSPCamera*>(camera.get());
    ASSERT_NE(rtsp, nullptr);
    EXPECT_EQ(rtsp->getType(), 1);
    EXPECT_EQ(rtsp->getDescription(), "rtsp://127.0.0.1:554/live");
    EXPECT_TRUE(rtsp->isPlayBack);
    EXPECT_TRUE(rtsp->isEncrypt);
    EXPECT_EQ(rtsp->psk, "k");
    // 12.5 has an exact binary form, so nothing is lost on the way from JSON number to float.
    EXPECT_FLOAT_EQ(rtsp->startTime, 12.5f);
    EXPECT_TRUE(rtsp->useMiniMemory);
    EXPECT_TRUE(rtsp->isEnableLargePicAdjustment);
    EXPECT_EQ(rtsp->context, "ctx");
    EXPECT_EQ(rtsp->streamSaveDirectory, "/tmp/dump");
    // An RTSP camera leaves keyText empty; the direct cameras below fill it.
    EXPECT_EQ(rtsp->keyText, "");
}

TEST(CameraTest, CloudCameraMissingKeysReadAsZeroAndFalse)
{
    // The constructor's 86400 and true do not survive reading.
    auto camera = make(R"({"className":"CloudCamera","cloudCamera":{"m3uUrl":"http://127.0.0.1/a.m3u8"}})");
    ASSERT_NE(camera, nullptr);
    auto* cloud = dynamic_cast<CCloudCamera*>(camera.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getType(), 7);
    EXPECT_EQ(cloud->getDescription(), "http://127.0.0.1/a.m3u8");
    EXPECT_EQ(cloud->timeout, 0);
    EXPECT_FALSE(cloud->needDecrypt);
    EXPECT_EQ(cloud->iProtoType, 0);
    EXPECT_EQ(cloud->token, "");
    // Fresh objects still hold the constructor's values, which shows that the 0 and false above
    // came from reading the JSON.
    EXPECT_EQ(CCloudCamera().timeout, 86400);
    EXPECT_TRUE(CCloudCamera().needDecrypt);
}

// The values differ from what a missing key gives, and the timeout of 60 also from the
// constructor's 86400, so a member that was not read would show.
TEST(CameraTest, CloudCameraReadsEveryMember)
{
    auto camera = make(R"({"className":"CloudCamera","cloudCamera":{"m3uUrl":"u","slicePrefix":"p",
        "decryptKey":"d","needDecrypt":true,"startTime":30,"timeout":60,"iProtoType":3,"extraInfo":"e",
        "token":"t"}})");
    auto* cloud = dynamic_cast<CCloudCamera*>(camera.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->slicePrefix, "p");
    EXPECT_EQ(cloud->decryptKey, "d");
    EXPECT_TRUE(cloud->needDecrypt);
    EXPECT_EQ(cloud->startTime, 30);
    EXPECT_EQ(cloud->timeout, 60);
    EXPECT_EQ(cloud->iProtoType, 3);
    EXPECT_EQ(cloud->extraInfo, "e");
    EXPECT_EQ(cloud->token, "t");
}

TEST(CameraTest, DirectLiveCameraKeepsHandleTextInKey)
{
    auto camera =
        make(R"({"className":"DirectRTCamera","directRTCamera":{"loginHandle":"123","channel":2,"streamType":1}})");
    auto* direct = dynamic_cast<CDirectRTCamera*>(camera.get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->getType(), 3);
    EXPECT_EQ(direct->loginHandle, 123);
    // The key is the class name and then each value in brackets, with the handle as it was
    // written: "123", 2 and 1 give [123][2][1].
    EXPECT_EQ(direct->keyText, "[DirectRTCamera][123][2][1]");
    // The description prints the handle as a pointer and joins the parts without separators; there
    // is a colon after channel and none after streamType.
    EXPECT_EQ(direct->getDescription(), "loginHandle" + pointerText(123) + "channel:2streamType1");
}

TEST(CameraTest, DirectPlaybackDescriptionHasColonOnlyAfterBeginTime)
{
    auto camera = make(R"({"className":"DirectPBCamera","directPBCamera":{"loginHandle":"0042","channel":1,
        "streamType":0,"startTime":1000,"endTime":2000,"recordType":5}})");
    auto* direct = dynamic_cast<CDirectPBCamera*>(camera.get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->getType(), 4);
    EXPECT_EQ(direct->loginHandle, 42);
    // The key keeps the leading zeros of "0042" although the number read from it is 42, so handles
    // written differently give different keys.
    EXPECT_EQ(direct->keyText, "[DirectPBCamera][0042][1][0][1000][2000][5]");
    EXPECT_EQ(direct->getDescription(),
              "loginHandle" + pointerText(42) + "channel:1beginTime:1000endTime2000recordType5");
}

// Leading blanks are skipped, reading stops at the first character that is no digit, and text
// without digits gives 0. 4294967297 is 2^32 + 1, whose low 32 bits are 1. The longest case passes
// the 64-bit maximum and stops there; the low 32 bits of that maximum are all ones, which is -1.
TEST(CameraTest, LoginHandleFollowsAtoiRules)
{
    struct Case {
        const char* text;
        int handle;
    } cases[] = {
        {"  -17xyz", -17},
        {"abc", 0},
        {"", 0},
        {"4294967297", 1},             // a 64-bit handle cut to 32 bits
        {"99999999999999999999", -1},  // saturates, then cut
    };
    for (const Case& c : cases) {
        // The case text goes into the JSON unescaped, so a new case must not contain quotes or
        // backslashes.
        std::string json = std::string(R"({"className":"DirectRTCamera","directRTCamera":{"loginHandle":")") +
                           c.text + R"("}})";
        auto camera = make(json);
        auto* direct = dynamic_cast<CDirectRTCamera*>(camera.get());
        ASSERT_NE(direct, nullptr) << c.text;
        EXPECT_EQ(direct->loginHandle, c.handle) << c.text;
        // The key holds the text itself even where the number was cut or is 0. Channel and stream
        // type are absent and read as 0.
        EXPECT_EQ(direct->keyText, std::string("[DirectRTCamera][") + c.text + "][0][0]");
    }
}

TEST(CameraTest, KeyTextIsCutTo1023Characters)
{
    std::string handle(3000, '7');
    auto camera = make(R"({"className":"DirectRTCamera","directRTCamera":{"loginHandle":")" + handle + R"("}})");
    ASSERT_NE(camera, nullptr);
    // The prefix [DirectRTCamera][ takes 17 characters, so 1006 of the 3000 sevens remain, and the
    // closing bracket, channel and stream type are cut off.
    EXPECT_EQ(camera->keyText.size(), 1023u);
    EXPECT_EQ(camera->keyText.compare(0, 18, "[DirectRTCamera][7"), 0);
}

TEST(CameraTest, OnlyTheNamedClassMemberIsRead)
{
    // The rtspCamera member belongs to another class and filecamera differs in case, so neither is
    // used. The result is a camera with an empty path, not a refusal.
    auto camera = make(R"({"className":"FileCamera","rtspCamera":{"rtspURL":"x"},"filecamera":{"filePath":"y"}})");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getDescription(), "");
}

// The class name must be a string that matches a known name exactly, case included, and the whole
// text must parse as an object; otherwise the factory gives nullptr.
TEST(CameraTest, RefusedDescriptions)
{
    const char* cases[] = {
        R"({"className":"rtspCamera"})",  // wrong case
        R"({"className":"Camera"})",
        R"({"fileCamera":{"filePath":"a"}})",  // no class
        R"({"className":["FileCamera"]})",
        "not json",
        "",
        "[1,2,3]",
        R"("FileCamera")",
        R"({"className":"FileCamera")",  // cut short
    };
    for (const char* text : cases) {
        EXPECT_EQ(make(text), nullptr) << text;
    }
    EXPECT_EQ(CCameraFactory::createCamera(nullptr), nullptr);
    // A length given along with a null text must not lead to a read.
    EXPECT_EQ(CCameraFactory::createCamera(nullptr, 5), nullptr);
}

// Conversion goes one way. The text "60" does not become a number and 1e300 does not fit the
// integer, so both read as 0, while the number 17 does become the text "17".
TEST(CameraTest, MembersOfTheWrongTypeReadAsEmpty)
{
    // Values that the JSON library's accessors would throw on read as missing.
    auto camera = make(R"({"className":"CloudCamera","cloudCamera":{"m3uUrl":{"a":1},"timeout":"60",
        "startTime":1e300,"needDecrypt":"yes","iProtoType":[3]},"context":{"x":1},"useMiniMemory":"true"})");
    auto* cloud = dynamic_cast<CCloudCamera*>(camera.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->m3uUrl, "");
    EXPECT_EQ(cloud->timeout, 0);
    EXPECT_EQ(cloud->startTime, 0);
    EXPECT_FALSE(cloud->needDecrypt);
    EXPECT_EQ(cloud->iProtoType, 0);
    EXPECT_EQ(cloud->context, "");
    EXPECT_FALSE(cloud->useMiniMemory);

    // Numbers and flags given where text is expected read as their text.
    auto file = make(R"({"className":"FileCamera","fileCamera":{"filePath":17},"context":true})");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getDescription(), "17");
    EXPECT_EQ(file->context, "true");
}

TEST(CameraTest, DeepNestingIsRefusedWithoutCrashing)
{
    // The brackets balance, so the text is refused for its depth and not for its syntax, although
    // nothing reads the key x. A parser that recursed without a limit could run out of stack here.
    std::string deep = R"({"className":"FileCamera","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(make(deep), nullptr);
}

TEST(CameraTest, EmbeddedNulEndsNothingEarly)
{
    std::string text = std::string(R"({"className":"FileCamera","fileCamera":{"filePath":"a\u0000b"}})");
    auto camera = make(text);
    ASSERT_NE(camera, nullptr);
    // The length 3 is given because a string made from the bare literal would end after the a.
    EXPECT_EQ(camera->getDescription(), std::string("a\0b", 3));
}

}  // namespace
