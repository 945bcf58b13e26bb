/*
 * Fetches access and user tokens and binds a user, each over a client made for that one login. A
 * call clears the caller's texts, makes its request and response objects, and lets exchange() send
 * and judge in order: transport, HTTP status, result code. The token calls then also demand a
 * token that is not empty. The result is 0 for success, -1 for missing input, objects or token,
 * -1000 for transport or HTTP trouble and -1001 when the server refuses.
 */
#include "demo_ctrl/token_ctrl.h"

#include <memory>

#include "api_objects.h"
#include "openapi/qzopenapi_kinds.h"
#include "openapiclient/qzopenapi_client_md.h"

using namespace QZOpenApi;

// Goes through UTF-8, so an account name outside Latin-1 keeps its characters.
char* apiText(const QString& text)
{
    return QZOpenApiClientmd::const_string_new(text.toUtf8().constData());
}

namespace {

// Lets the client be destroyed on each way out of exchange(), the early returns included.
struct ClientDeleter {
    void operator()(qzopenapi_client* c) const { qzopenapi_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<qzopenapi_client, ClientDeleter>;

// Outputs are optional, so null entries are skipped.
void clearOut(QString* a, QString* b, QString* c)
{
    for (QString* s : {a, b, c}) {
        if (s) {
            s->clear();
        }
    }
}

// A client for the login's endpoint signing with the login's identity. The
// identity belongs to this client alone, so two logins never mix.
ClientPtr makeClient(const LoginInfo& info)
{
    ClientPtr client(qzopenapi_client_create(info.host.toLocal8Bit().constData(), info.port));
    // A step that fails drops the client, and the next step tests for that. The caller therefore
    // gets null or a client with its identity set, never one half set up.
    if (client &&
        qzopenapi_client_set_identity(client.get(), info.appId.toUtf8().constData(),
                                      info.appSecret.toUtf8().constData()) != 0) {
        client.reset();
    }
    if (client && !info.caFile.isEmpty() &&
        qzopenapi_client_set_ca_file(client.get(), info.caFile.toLocal8Bit().constData()) != 0) {
        client.reset();
    }
    return client;
}

// Sends and judges; 0 when the reply is a success, else the result.
int exchange(const LoginInfo& info, qzopenapi_request* req, qzopenapi_response* resp, const char* function,
             QString* errCode, QString* errMsg, int* httpStatus)
{
    // Zero stays when no reply came, which lets a caller tell a failed send from a bad HTTP
    // status, as both return -1000.
    if (httpStatus) {
        *httpStatus = 0;
    }
    ClientPtr client = makeClient(info);
    if (!client || qzopenapi_client_request(client.get(), req, resp, TokenCtrl::kTimeoutSeconds) != 0) {
        DEMO_LOG(function, "request failed\n");
        return -1000;
    }
    if (httpStatus) {
        *httpStatus = static_cast<int>(resp->http_status);
    }
    // The status is judged before the code: a 503 that carries code E77 gives -1000 and leaves
    // errCode empty.
    if (resp->http_status != 200) {
        DEMO_LOG(function, "HTTP_ERR[%d]\n", static_cast<int>(resp->http_status));
        return -1000;
    }
    const QString code = replyCode(resp);
    if (code != QLatin1String("0")) {
        // A reply without a result envelope has no code: a failure, not a success.
        if (errCode) {
            *errCode = code;
        }
        if (errMsg && resp->msg) {
            *errMsg = QString::fromUtf8(resp->msg);
        }
        DEMO_LOG(function, "BUSINESS_ERR[%s]\n", code.toUtf8().constData());
        return -1001;
    }
    return 0;
}

// tokenMember is the address of the response field, not its value, because the field is filled
// only during the exchange. It is null when there is no response object, so ok() must be tested
// before it is read.
template <class Objects>
int tokenRequest(Objects& o, const LoginInfo* info, char* const* tokenMember, const char* function,
                 const char* missingLine, QString* token, QString* errCode, QString* errMsg, int* httpStatus)
{
    if (!o.ok()) {
        return -1;
    }
    const int rc = exchange(*info, &o.req->base, &o.resp->base, function, errCode, errMsg, httpStatus);
    if (rc != 0) {
        return rc;
    }
    // A success code without a token is still -1, so 0 means that a token really came.
    if (!*tokenMember || !**tokenMember) {
        DEMO_LOG(function, "%s", missingLine);
        return -1;
    }
    if (token) {
        *token = QString::fromUtf8(*tokenMember);
    }
    DEMO_LOG(function, "token received\n");
    return 0;
}

}  // namespace

int TokenCtrl::getAccessToken(const LoginInfo* info, QString* token, QString* errCode, QString* errMsg,
                              int* httpStatus)
{
    // Done before the null check, so even a call without a login leaves no old token behind.
    clearOut(token, errCode, errMsg);
    if (!info) {
        return -1;
    }
    QZ_API_OBJECTS(o, AccessToken);
    return tokenRequest(o, info, o.resp ? &o.resp->data.accessToken : nullptr, "TokenCtrl::getAccessToken",
                        "data.accessToken.cstr is null!!!\n", token, errCode, errMsg, httpStatus);
}

int TokenCtrl::getUserToken(const LoginInfo* info, QString* token, QString* errCode, QString* errMsg,
                            int* httpStatus)
{
    clearOut(token, errCode, errMsg);
    if (!info) {
        return -1;
    }
    QZ_API_OBJECTS(o, UserTokenByAccount);
    // A failure to make the objects is only stepped over here; tokenRequest() turns it into -1.
    if (o.ok()) {
        o.req->params.account = apiText(info->account);
    }
    return tokenRequest(o, info, o.resp ? &o.resp->data.userToken : nullptr, "TokenCtrl::getUserToken",
                        "data.userToken.cstr is null!!!\n", token, errCode, errMsg, httpStatus);
}

int TokenCtrl::userBind(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus)
{
    clearOut(errCode, errMsg, nullptr);
    if (!info) {
        return -1;
    }
    QZ_API_OBJECTS(o, UserBindNoVerify);
    if (!o.ok()) {
        return -1;
    }
    o.req->params.account = apiText(info->account);
    const int rc = exchange(*info, &o.req->base, &o.resp->base, "TokenCtrl::userBind", errCode, errMsg, httpStatus);
    if (rc == 0) {
        DEMO_LOG("TokenCtrl::userBind", "userBind success\n");
    }
    return rc;
}
