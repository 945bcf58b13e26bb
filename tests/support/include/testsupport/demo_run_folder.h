// For the demo's Qt tests: a temporary working folder that holds the skins
// of the build (a link to <build>/bin/Skin), entered for the object's life.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

class DemoRunFolder {
public:
    // false when the folder, the link or the change of folder failed.
    bool enter(const QString& runDir)
    {
        old_ = QDir::currentPath();
        return dir_.isValid() && QFile::link(runDir + QStringLiteral("/Skin"), dir_.filePath(QStringLiteral("Skin"))) &&
               QDir::setCurrent(dir_.path());
    }
    ~DemoRunFolder()
    {
        if (!old_.isEmpty()) {
            QDir::setCurrent(old_);
        }
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QString old_;
};
