// "LoginInfo.cfg": host, port and app id, one a line, and an empty fourth
// line. The app secret lives in the secret store under secretKey(appId). A
// file of the older form holds the secret as its fourth token; it is still
// read.
#pragma once

#include <QByteArray>
#include <QString>

struct LoginFileContent {
    QString host;
    bool hasPort = false;  // the second token was a decimal number
    int port = 0;
    QString appId;
    QString appSecret;  // the fourth token of an older file, else empty
    bool secretInFile = false;
    int tokens = 0;  // how many of the four tokens were there
};

// Reads four tokens separated by white space (Latin-1); a value holding white
// space is cut at it. Never fails: missing tokens stay empty.
LoginFileContent parseLoginFile(const QByteArray& bytes);
// host, port, app id, each with a line end, then the fourth line: the given
// secret text (empty in the normal form) and a line end.
QByteArray formatLoginFile(const QString& host, int port, const QString& appId, const QString& fourth = QString());

QString secretKey(const QString& appId);
// The PORT field's text as a decimal number; 0 when it is not one.
int portNumber(const QString& text);
