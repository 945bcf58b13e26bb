/*
 * Keeps secrets in the platform's keychain through QtKeychain, turning its asynchronous jobs into
 * blocking calls. Callers go through current(), which prefers an installed store to the keychain
 * one.
 */
#include "demo_view/secret_store.h"

#include <QEventLoop>
#include <QPointer>

#include <qt6keychain/keychain.h>

namespace {

SecretStore* g_installed = nullptr;

template <class Job>
void runJob(Job& job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    // The job lives on the caller's stack, so it must not delete itself; its error and data are
    // read after the loop ends.
    job.setAutoDelete(false);
    // Never the plain settings file: without a store the secret stays in memory.
    job.setInsecureFallback(false);
    job.start();
    // User input waits, but timers and other events still run in this loop.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

SecretStore* SecretStore::current()
{
    if (g_installed) {
        return g_installed;
    }
    static KeychainSecretStore keychain(QStringLiteral("qzopensdk-sdkdemo"));
    return &keychain;
}

// Ownership stays with the caller, and null brings the keychain store back.
void SecretStore::install(SecretStore* store) { g_installed = store; }

SecretStore::Result KeychainSecretStore::read(const QString& key, QString* value)
{
    // Cleared first, so a failed read never leaves an old value behind.
    if (value) {
        value->clear();
    }
    QKeychain::ReadPasswordJob job(service_);
    job.setKey(key);
    runJob(job);
    switch (job.error()) {
    case QKeychain::NoError:
        if (value) {
            *value = job.textData();
        }
        return Result::Found;
    case QKeychain::EntryNotFound: return Result::NotFound;
    default:
        qWarning("sdkdemo: no secret store (%s); the app secret is kept in memory only",
                 qPrintable(job.errorString()));
        return Result::NoStore;
    }
}

bool KeychainSecretStore::write(const QString& key, const QString& value)
{
    QKeychain::WritePasswordJob job(service_);
    job.setKey(key);
    job.setTextData(value);
    runJob(job);
    if (job.error() != QKeychain::NoError) {
        qWarning("sdkdemo: the app secret could not be stored (%s); it is kept in memory only",
                 qPrintable(job.errorString()));
        return false;
    }
    return true;
}
