// The home page offscreen: the settings file and the secret store, the
// identity checks and the international mode. Each test runs in a working
// folder of its own that holds the skins.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "demo_ctrl/demo_records.h"
#include "demo_settings/login_file.h"
#include "demo_view/login_select_view.h"
#include "demo_widgets/text_buttons.h"
#include "demo_view/memory_secret_store.h"
#include "testsupport/demo_run_folder.h"

namespace {

// A relative name, so it is looked up in the current folder; writeFile() and readFile() reach the
// page's own file only after SetUp() has entered the test's folder.
const char kFile[] = "LoginInfo.cfg";

// open() and close() stand for a program start and exit. The folder and the store outlive the
// page, so a second open() within a test sees what the first page left behind.
class HomePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        SecretStore::install(&store_);
        // The flag is a global shared by the whole process. Resetting it before and after a test
        // keeps international mode from leaking into the next one, even when an assertion ends a
        // test early.
        g_isInternational = false;
    }
    void TearDown() override
    {
        // Destroying the page writes the settings file and may hand over the secret, so it has to
        // happen while the store is still installed.
        page_.reset();
        SecretStore::install(nullptr);
        g_isInternational = false;
    }
    // The fixture keeps ownership, so the returned pointer is good only until close(). Call
    // close() before opening again: the assignment builds the new page before it destroys the old
    // one, which would then save too late to be read.
    LoginSelectView* open()
    {
        page_ = std::make_unique<LoginSelectView>(nullptr);
        EXPECT_EQ(0, page_->init());
        page_->show();
        return page_.get();
    }
    void close() { page_.reset(); }
    // A failed ASSERT here returns from this helper only, and the calling test goes on. The file
    // is closed when f leaves scope, so the bytes are on disk before a page is opened.
    static void writeFile(const QByteArray& bytes)
    {
        QFile f{QString::fromLatin1(kFile)};
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QByteArray readFile()
    {
        QFile f{QString::fromLatin1(kFile)};
        // The marker tells a missing file from an empty one, which would give an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    // Members are destroyed in reverse order, so the page would still go before the store and the
    // folder it depends on.
    DemoRunFolder folder_;
    MemorySecretStore store_;
    std::unique_ptr<LoginSelectView> page_;
};

TEST_F(HomePage, FirstStartShowsDefaultsAndAnExitSavesWithoutTheSecret)
{
    LoginSelectView* p = open();
    EXPECT_EQ(QStringLiteral("openapi.example.com"), p->getHost());
    EXPECT_EQ(QStringLiteral("443"), p->portField()->text());
    EXPECT_TRUE(p->getAppId().isEmpty());
    EXPECT_TRUE(p->getAppSecret().isEmpty());
    EXPECT_EQ(QLineEdit::Password, p->appSecretField()->echoMode());

    p->hostField()->setText(QStringLiteral("127.0.0.1"));
    p->portField()->setText(QStringLiteral("8443"));
    p->appIdField()->setText(QStringLiteral("app-1"));
    p->appSecretField()->setText(QStringLiteral("s3cret"));
    close();
    // The lines are host, port, app id and secret. The fourth stays in place but empty, because
    // the secret went to the store.
    EXPECT_EQ(QByteArray("127.0.0.1\n8443\napp-1\n\n"), readFile());
    EXPECT_EQ(QStringLiteral("s3cret"), store_.secrets.value(secretKey(QStringLiteral("app-1"))));

    p = open();
    EXPECT_EQ(QStringLiteral("127.0.0.1"), p->getHost());
    EXPECT_EQ(8443, p->getPort());
    EXPECT_EQ(QStringLiteral("app-1"), p->getAppId());
    EXPECT_EQ(QStringLiteral("s3cret"), p->getAppSecret());
}

TEST_F(HomePage, AnOlderFileIsReadAndItsSecretMovesIntoTheStore)
{
    // Here the fourth line still carries a secret, unlike the files the page writes when a store
    // is available.
    writeFile("h.example\n443\napp-2\nold-secret\n");
    LoginSelectView* p = open();
    EXPECT_EQ(QStringLiteral("old-secret"), p->getAppSecret());
    // Rewritten at once, before the program could be killed with the secret in the clear.
    EXPECT_EQ(QByteArray("h.example\n443\napp-2\n\n"), readFile());
    EXPECT_EQ(QStringLiteral("old-secret"), store_.secrets.value(secretKey(QStringLiteral("app-2"))));
    close();
    EXPECT_EQ(QByteArray("h.example\n443\napp-2\n\n"), readFile());
}

TEST_F(HomePage, WithoutAStoreTheSecretStaysInMemoryAndNothingStoredIsLost)
{
    // Set before open(), so the page finds no usable store from its start.
    store_.available = false;
    LoginSelectView* p = open();
    p->appIdField()->setText(QStringLiteral("app-3"));
    p->appSecretField()->setText(QStringLiteral("typed-secret"));
    close();
    EXPECT_EQ(QByteArray("openapi.example.com\n443\napp-3\n\n"), readFile());
    EXPECT_TRUE(store_.secrets.isEmpty());

    // An older file keeps its own secret while no store can take it...
    writeFile("h\n443\napp-4\nfile-secret\n");
    p = open();
    EXPECT_EQ(QStringLiteral("file-secret"), p->getAppSecret());
    EXPECT_EQ(QByteArray("h\n443\napp-4\nfile-secret\n"), readFile());
    close();
    EXPECT_EQ(QByteArray("h\n443\napp-4\nfile-secret\n"), readFile());
    // ...but a secret typed in its place never goes into the file.
    p = open();
    // The typed text differs from the file's secret, so the save blanks the fourth line and
    // "file-secret" leaves the file as well.
    p->appSecretField()->setText(QStringLiteral("another"));
    close();
    EXPECT_EQ(QByteArray("h\n443\napp-4\n\n"), readFile());
}

TEST_F(HomePage, PortThatIsNoNumber)
{
    writeFile("h\nabc\napp\n\n");
    LoginSelectView* p = open();
    // Loading and saving treat bad ports differently: "abc" in the file is shown as 443, while
    // "letters" in the field reads as 0 and is saved as 0.
    EXPECT_EQ(QStringLiteral("443"), p->portField()->text());
    EXPECT_EQ(QStringLiteral("app"), p->getAppId());
    p->portField()->setText(QStringLiteral("letters"));
    EXPECT_EQ(0, p->getPort());
    close();
    EXPECT_EQ(QByteArray("h\n0\napp\n\n"), readFile());
}

TEST_F(HomePage, MissingIdentityIsReportedWithTheFocusOnTheEmptyField)
{
    const QString message = QStringLiteral(
        "The appId or appSecret isn't configured correctly, please login open platform website, create application "
        "and you will get the appId and appSecret.");
    struct Case {
        const char* appId;
        const char* secret;
        bool admin;
        bool focusOnId;
    };
    // Both buttons are tried with each field missing. With both fields empty the focus goes to the
    // app id, so that field takes precedence.
    const Case cases[] = {{"", "s", true, true}, {"", "", false, true}, {"id", "", true, false}, {"id", "", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.appId << "/" << c.secret << (c.admin ? " admin" : " user"));
        LoginSelectView* p = open();
        QSignalSpy devices(p, &LoginSelectView::sgnShowDevicesList);
        QSignalSpy user(p, &LoginSelectView::sgnShowUserLogin);
        p->appIdField()->setText(QLatin1String(c.appId));
        p->appSecretField()->setText(QLatin1String(c.secret));
        // The cast gives both branches of the conditional one common type.
        QTest::mouseClick(c.admin ? static_cast<QWidget*>(p->admin()) : p->user(), Qt::LeftButton);
        EXPECT_TRUE(p->message()->isVisible());
        EXPECT_TRUE(p->prompt()->isVisible());
        EXPECT_EQ(message, p->message()->text());
        // focusWidget() names the child that last received setFocus() even if the window is not
        // active, so the check does not depend on window activation offscreen.
        EXPECT_EQ(c.focusOnId ? p->appIdField() : p->appSecretField(), p->focusWidget());
        EXPECT_FALSE(p->admin()->isVisible());
        EXPECT_FALSE(p->user()->isVisible());
        EXPECT_TRUE(p->back()->isVisible());
        EXPECT_EQ(0, devices.count());
        EXPECT_EQ(0, user.count());
        EXPECT_TRUE(p->isVisible());

        QTest::mouseClick(p->back(), Qt::LeftButton);
        EXPECT_FALSE(p->message()->isVisible());
        EXPECT_FALSE(p->back()->isVisible());
        EXPECT_TRUE(p->admin()->isVisible());
        EXPECT_TRUE(p->user()->isVisible());
        EXPECT_EQ(QLatin1String(c.appId), p->getAppId());
        // Saves this round's id, which the next open() reads back; that is why every round sets
        // both fields itself.
        close();
    }
}

TEST_F(HomePage, UserModelLeavesWithoutTheNetwork)
{
    LoginSelectView* p = open();
    p->appIdField()->setText(QStringLiteral("id"));
    p->appSecretField()->setText(QStringLiteral("s"));
    QSignalSpy user(p, &LoginSelectView::sgnShowUserLogin);
    QTest::mouseClick(p->user(), Qt::LeftButton);
    // The count is read straight after the click with no event loop turn between, so the signal
    // has to be emitted within the click, and exactly once.
    EXPECT_EQ(1, user.count());
    EXPECT_FALSE(p->isVisible());
    EXPECT_FALSE(p->busy());
}

TEST_F(HomePage, InternationalModeHasOneButtonAndEnglishSkins)
{
    g_isInternational = true;
    LoginSelectView* p = open();
    EXPECT_EQ(nullptr, p->user());
    EXPECT_EQ(QStringLiteral("openapi.example.net"), p->getHost());
    // Lets pending events, such as posted layout work, run before the width is measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(646, p->admin()->width());
    const QPixmap en(QStringLiteral("Skin/home_logo_en.png"));
    const QPixmap zh(QStringLiteral("Skin/home_logo.png"));
    ASSERT_FALSE(en.isNull());
    const QLabel* logo = nullptr;
    for (QLabel* l : p->findChildren<QLabel*>()) {
        // The logo is found by its position and by having a picture; if several labels matched,
        // the last would be taken.
        if (l->y() == 54 && !l->pixmap().isNull()) {
            logo = l;
        }
    }
    ASSERT_NE(nullptr, logo);
    // Compared as images because that compares pixels. The second check also fails if both skins
    // hold the same picture, which would make the first one meaningless.
    EXPECT_EQ(en.toImage(), logo->pixmap().toImage());
    EXPECT_NE(zh.toImage(), logo->pixmap().toImage());
    // The prompt state skips the missing button.
    QTest::mouseClick(p->admin(), Qt::LeftButton);
    // Nothing was typed on this first start, so the click ends in the missing-identity prompt.
    EXPECT_TRUE(p->message()->isVisible());
    QTest::mouseClick(p->back(), Qt::LeftButton);
    EXPECT_TRUE(p->admin()->isVisible());
}

}  // namespace
