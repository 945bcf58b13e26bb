/*
 * Splits the login file into tokens by position and writes the fields back one a line. Line breaks
 * are plain white space to the reader, so blank lines yield no token.
 */
#include "demo_settings/login_file.h"

#include <QList>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

QList<QByteArray> tokensOf(const QByteArray& bytes, int most)
{
    QList<QByteArray> out;
    int i = 0;
    const int n = bytes.size();
    while (out.size() < most) {
        while (i < n && isSpace(bytes[i])) {
            ++i;
        }
        // Without this break, trailing white space would add an empty token: "h\n80\nid\n\n" must
        // give three, or the empty fourth line would set secretInFile.
        if (i >= n) {
            break;
        }
        const int start = i;
        while (i < n && !isSpace(bytes[i])) {
            ++i;
        }
        out.append(bytes.mid(start, i - start));
    }
    return out;
}

}  // namespace

int portNumber(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // Overflow fails too: "99999999999" gives 0, like "80a" or empty text, so a typed "0" looks
    // the same as bad input.
    return ok ? value : 0;
}

LoginFileContent parseLoginFile(const QByteArray& bytes)
{
    LoginFileContent c;
    const QList<QByteArray> t = tokensOf(bytes, 4);
    c.tokens = static_cast<int>(t.size());
    if (t.size() > 0) {
        c.host = QString::fromLatin1(t[0]);
    }
    if (t.size() > 1) {
        bool ok = false;
        const int port = QString::fromLatin1(t[1]).toInt(&ok, 10);
        // Tells a written "0" from a token that is no number; port is 0 in both cases.
        c.hasPort = ok;
        c.port = ok ? port : 0;
    }
    if (t.size() > 2) {
        c.appId = QString::fromLatin1(t[2]);
    }
    if (t.size() > 3) {
        c.appSecret = QString::fromLatin1(t[3]);
        c.secretInFile = true;
    }
    return c;
}

QByteArray formatLoginFile(const QString& host, int port, const QString& appId, const QString& fourth)
{
    QByteArray out;
    out += host.toLatin1() + '\n';
    out += QByteArray::number(port) + '\n';
    out += appId.toLatin1() + '\n';
    out += fourth.toLatin1() + '\n';
    return out;
}

QString secretKey(const QString& appId) { return QStringLiteral("appSecret:") + appId; }
