// Makes the demo's skin images from skins.txt: plain shapes in a colour per
// state, each marked with its own number, so that no two images are the
// same and a test can tell every state apart. Each image is round on a
// transparent ground, so masks taken from it have a shape.
//   skin_maker <skins.txt> <output folder>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include <cstdio>

namespace {

struct State {
    const char* suffix;
    QColor color;
};

// A rounded shape in the state's colour with the image's number as ten bars
// across its middle: no two images of one run are the same.
bool makeImage(const QString& path, QSize size, const QColor& color, int number)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const int r = qMin(size.width(), size.height()) / 4;
    p.drawRoundedRect(QRect(QPoint(0, 0), size), r, r);
    p.setBrush(color.lighter(170));
    const int x0 = qMax(0, (size.width() - 10) / 2);
    for (int bit = 0; bit < 10; ++bit) {
        if (number & (1 << bit)) {
            p.drawRect(x0 + bit, size.height() / 3, 1, qMax(1, size.height() / 3));
        }
    }
    p.end();
    QDir().mkpath(QFileInfo(path).path());
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: skin_maker <skins.txt> <output folder>\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "skin_maker: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    const State states[] = {{"_n.png", QColor(112, 114, 118)},
                            {"_p.png", QColor(5, 160, 255)},
                            {"_h.png", QColor(0, 84, 160)},
                            {"_d.png", QColor(60, 60, 62)},
                            {"_ing.png", QColor(220, 50, 47)}};
    QTextStream in(&list);
    int made = 0;
    while (!in.atEnd()) {
        QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        QSize size(24, 24);
        const int space = line.lastIndexOf(QLatin1Char(' '));
        if (space > 0) {
            const QStringList wh = line.mid(space + 1).split(QLatin1Char('x'));
            if (wh.size() == 2 && wh[0].toInt() > 0 && wh[1].toInt() > 0) {
                size = QSize(wh[0].toInt(), wh[1].toInt());
                line = line.left(space);
            }
        }
        if (line.endsWith(QLatin1String(".png"))) {
            if (!makeImage(out + QLatin1Char('/') + line, size, QColor(90, 92, 96), made)) {
                return 1;
            }
            ++made;
            continue;
        }
        for (const State& s : states) {
            if (!makeImage(out + QLatin1Char('/') + line + QLatin1String(s.suffix), size, s.color, made)) {
                return 1;
            }
            ++made;
        }
    }
    std::printf("skin_maker: %d images\n", made);
    return 0;
}
