// Every reply kind of the Open API client (the engine's and the kit's
// client's), chosen by the input's first byte, read from a whole HTTP reply:
// the header and reason split, then the kind's parse into its record, with
// 64-bit members; then the record is freed.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "openapi/qzopenapi.h"
#include "openapi/qzopenapi_kinds.h"
#include "openapiclient/qzopenapi_api.h"

using namespace QZOpenApi;

namespace {

typedef qzopenapi_response* (*MakeReply)();

template <typename T, T* (*Make)()>
qzopenapi_response* make()
{
    T* reply = Make();
    return reply != nullptr ? &reply->base : nullptr;
}

#define QZ_REPLY(K) make<qzopenapi_##K##Response, qzopenapi_api_init_##K##Response>,
const MakeReply kReplies[] = {
    QZ_REPLY(AccessToken)
    QZ_REPLY(UserBind)
    QZ_REPLY(UserBindNoVerify)
    QZ_REPLY(userBindSms)
    QZ_REPLY(UserToken)
    QZ_REPLY(UserTokenByAccount)
    QZ_REPLY(DeviceInfo)
    QZ_REPLY(TransferStream)
    QZ_REPLY(GenerateRecordUrlById)
    QZ_REPLY(QueryCloudRecordDomain)
    QZ_REPLY(GetServerConfig)
    QZ_REPLY(GetAlarmServerConfig)
    QZ_REPLY(QueryLocalRecords)
    QZ_REPLY(QueryLocalRecordNum)
    QZ_REPLY(ControlPTZ)
    QZ_REPLY(ModifyDevicePwd)
    QZ_REPLY(ModifyDeviceAlarmStatus)
    QZ_REPLY(UpgradeDevice)
    QZ_REPLY(DeviceList)
    QZ_REPLY(ShareDeviceList)
    QZ_REPLY(BeAuthDeviceList)
    QZ_REPLY(BindDeviceInfo)
    QZ_REPLY(CheckDeviceBindOrNot)
    QZ_REPLY(DeviceOnline)
    QZ_REPLY(UnBindDeviceInfo)
    QZ_REPLY(BindDevice)
    QZ_REPLY(UnBindDevice)
    QZ_REPLY(SetStorageStrategy)
    QZ_REPLY(GetStorageStrategy)
    QZ_REPLY(DeviceVersionList)
    QZ_REPLY(QueryCloudRecordNum)
    QZ_REPLY(QueryCloudRecords)
    QZ_REPLY(GetAlarmMessage)
    QZ_REPLY(DeleteAlarmMessage)
};
#undef QZ_REPLY

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1 << 20)) {
        return 0;
    }
    const size_t kinds = sizeof(kReplies) / sizeof(kReplies[0]);
    const MakeReply makeReply = kReplies[data[0] % kinds];
    // An even second byte ends the headers after their blank line (as libcurl
    // counts them); an odd one places the end anywhere in the rest.
    const char* reply = reinterpret_cast<const char*>(data + 2);
    const int length = static_cast<int>(size - 2);
    long headerSize = static_cast<long>(data[1]) * length / 255;
    if (data[1] % 2 == 0) {
        const std::string text(reply, static_cast<size_t>(length));
        const size_t blank = text.find("\r\n\r\n");
        if (blank != std::string::npos) headerSize = static_cast<long>(blank + 4);
    }
    qzopenapi_response* resp = makeReply();
    if (resp == nullptr) {
        return 0;
    }
    qzopenapi_response_take(resp, reply, length, headerSize, 200);
    resp->op_free(resp);
    return 0;
}
