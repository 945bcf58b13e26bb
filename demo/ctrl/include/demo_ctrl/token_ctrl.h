// Access and user tokens and the user binding, through the demo's own Open
// API client (not the kit). Synchronous; each call blocks up to 10 s.
//
// Results: 0 success; -1 bad input or a reply without the token; -1000 the
// exchange failed or the HTTP status is not 200; -1001 the result code is not
// "0", or a status-200 reply carried no result code at all (error code then
// empty). Only -1001 fills the error code and message. httpStatus, when
// given, gets the reply's HTTP status, or 0 when no reply came. No token and
// no secret is ever logged.
#pragma once

#include <QObject>
#include <QString>

#include "demo_ctrl/demo_records.h"

class TokenCtrl : public QObject {
public:
    static int getAccessToken(const LoginInfo* info, QString* token, QString* errCode, QString* errMsg,
                              int* httpStatus = nullptr);
    static int getUserToken(const LoginInfo* info, QString* token, QString* errCode, QString* errMsg,
                            int* httpStatus = nullptr);
    static int userBind(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus = nullptr);

    static constexpr int kTimeoutSeconds = 10;
};
