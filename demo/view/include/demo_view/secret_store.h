// Where the demo keeps secrets between runs: the desktop's Secret Service
// (through QtKeychain), never a file. Tests install a double.
#pragma once

#include <QString>

class SecretStore {
public:
    enum class Result { Found, NotFound, NoStore };

    virtual ~SecretStore() = default;
    // Found fills *value; NotFound and NoStore leave it empty.
    virtual Result read(const QString& key, QString* value) = 0;
    // false when no store took it; the caller keeps the secret in memory.
    virtual bool write(const QString& key, const QString& value) = 0;

    // The store the pages use: the keychain unless a test installed another
    // (which stays the caller's). nullptr restores the keychain.
    static SecretStore* current();
    static void install(SecretStore* store);
};

// The Secret Service through QtKeychain, with no plain-file fallback. Each
// call waits for its job in a local event loop.
class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(const QString& service) : service_(service) {}
    Result read(const QString& key, QString* value) override;
    bool write(const QString& key, const QString& value) override;

private:
    QString service_;
};
