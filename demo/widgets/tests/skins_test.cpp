// Every skin path the demo's sources name exists (a missing image means an
// invisible zero-size button), and no two skin images are the same.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>

namespace {

// Checks the skin images from two sides: the paths quoted in the demo's code and the entries of
// skins.txt. The first test scans all .cpp and .h files below the demo folder for quoted Skin/
// paths and loads what they name; the second expands the list into image files, loads each and
// compares hashes of the pixels. Sources and list are found through QZ_SOURCE_DIR, but the images
// are relative paths, so the working directory must hold Skin.
QStringList sourceFiles()
{
    QStringList files;
    QDirIterator it(QStringLiteral(QZ_SOURCE_DIR "/demo"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << it.next();
    }
    return files;
}

}  // namespace

TEST(Skins, EveryPathTheSourcesNameExists)
{
    // Matches a quoted literal from Skin/ up to the next quote, and captures it without the
    // quotes. A path put together at run time from several pieces is not recognised as a whole.
    const QRegularExpression literal(QStringLiteral("\"(Skin/[^\"]+)\""));
    int named = 0;
    for (const QString& file : sourceFiles()) {
        // Tests name missing images on purpose, such as Skin/no_such_icon, and would fail here.
        if (file.contains(QLatin1String("/tests/"))) {
            continue;
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QString text = QString::fromUtf8(f.readAll());
        auto it = literal.globalMatch(text);
        while (it.hasNext()) {
            const QString path = it.next().captured(1);
            ++named;
            // A base names its state images; its normal image always exists.
            const QString image = path.endsWith(QLatin1String(".png")) ? path : path + QStringLiteral("_n.png");
            EXPECT_FALSE(QImage(image).isNull()) << file.toStdString() << " names " << path.toStdString();
        }
    }
    // Keeps the test from passing on nothing, for instance when the folder is wrong and no file is
    // scanned.
    EXPECT_GE(named, 8);  // the widgets' own skins at least
}

TEST(Skins, EveryListedImageExistsAndNoTwoAreAlike)
{
    QFile list(QStringLiteral(QZ_SOURCE_DIR "/demo/widgets/skins/skins.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList files;
    for (QString line : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        // Drops a trailing size, so "Skin/a b 24x24" becomes "Skin/a b". Only the last field goes,
        // as folder names contain spaces themselves.
        const auto sized = QRegularExpression(QStringLiteral("^(.*) \\d+x\\d+$")).match(line);
        if (sized.hasMatch()) {
            line = sized.captured(1);
        }
        if (line.endsWith(QLatin1String(".png"))) {
            files << line;
        } else {
            // An entry without .png is a base and promises all five state images, so each of them
            // must exist.
            for (const char* s : {"_n.png", "_p.png", "_h.png", "_d.png", "_ing.png"}) {
                files << line + QLatin1String(s);
            }
        }
    }
    // Two known results, one with a space in its folder, show that the parsing worked.
    EXPECT_TRUE(files.contains(QStringLiteral("Skin/real-time vedio/PTZ/up_n.png")));
    EXPECT_TRUE(files.contains(QStringLiteral("Skin/conmmon_icon_huanyuan_h.png")));
    QSet<QByteArray> seen;
    for (const QString& file : files) {
        const QImage image(file);
        ASSERT_FALSE(image.isNull()) << file.toStdString();
        // One common format makes the hash depend on the pixels and not on how the file stores
        // them. At four bytes a pixel the rows have no padding that could differ.
        const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
        const QByteArray hash = QCryptographicHash::hash(
            QByteArray(reinterpret_cast<const char*>(pixels.constBits()), pixels.sizeInBytes()),
            QCryptographicHash::Sha256);
        // Width and height are not part of the hash, and an image listed twice is reported as
        // well.
        EXPECT_FALSE(seen.contains(hash)) << file.toStdString() << " looks like another image";
        seen.insert(hash);
    }
}
