// qt-read OUTDIR FILE...: reads each FILE the two ways Qt programs do and
// prints one line of JSON per file and way:
//
//   "viewer": the way image viewers do it (Gwenview, qimgv): the MIME type
//             from QMimeDatabase (content and name), then a reader for the
//             formats Qt's plugins list for that type
//   "plain":  QImageReader on the file name alone (suffix, then content)
//
// with what the reader said (format, size, count, the plugin's "Status"
// text, the error) and, when it read a picture, the picture as
// OUTDIR/N-WAY.ppm (RGB). qt-read --write FORMAT FILE writes a picture.
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QMimeType>
#include <QTextStream>

#include <cstdio>

namespace {

QJsonObject Read(QImageReader &reader, const QString &out) {
    QJsonObject result;
    result["canRead"] = reader.canRead();
    result["format"] = QString::fromLatin1(reader.format());
    result["width"] = reader.size().width();
    result["height"] = reader.size().height();
    result["count"] = reader.imageCount();
    result["status"] = reader.text("Status");
    QImage image = reader.read();
    if (image.isNull()) {
        result["error"] = reader.errorString();
    } else {
        image = image.convertToFormat(QImage::Format_RGB888);
        image.save(out, "PPM");
        result["picture"] = out;
        result["pictureWidth"] = image.width();
        result["pictureHeight"] = image.height();
    }
    // A file of two pictures: the second, as a viewer's "next" reads it.
    if (reader.imageCount() > 1 && reader.jumpToNextImage()) {
        QImage second = reader.read();
        if (!second.isNull()) {
            QString file = out;
            file.replace(".ppm", "-second.ppm");
            second.convertToFormat(QImage::Format_RGB888).save(file, "PPM");
            result["second"] = file;
        }
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: qt-read OUTDIR FILE...\n");
        return 2;
    }
    // qt-read --write FORMAT FILE: writes a picture of four flat quarters
    // in FORMAT through QImageWriter (another format's plugin, for the
    // checks that the plugin leaves such files to it).
    if (args[1] == "--write" && args.size() == 4) {
        QImage image(96, 64, QImage::Format_RGB888);
        const QRgb quarters[] = {qRgb(200, 40, 40), qRgb(40, 170, 60), qRgb(40, 60, 200), qRgb(230, 210, 40)};
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, quarters[(y >= 32) * 2 + (x >= 48)]);
        return image.save(args[3], args[2].toLatin1()) ? 0 : 1;
    }
    QTextStream out(stdout);
    QMimeDatabase mimes;
    for (int i = 2; i < args.size(); ++i) {
        const QString &path = args[i];
        const QString stem = args[1] + "/" + QString::number(i - 2);

        const QMimeType type = mimes.mimeTypeForFile(path);
        const QList<QByteArray> formats = QImageReader::imageFormatsForMimeType(type.name().toLatin1());
        QImageReader viewer(path, formats.value(0));
        QJsonObject line = Read(viewer, stem + "-viewer.ppm");
        line["file"] = path;
        line["way"] = "viewer";
        line["mime"] = type.name();
        out << QJsonDocument(line).toJson(QJsonDocument::Compact) << "\n";

        QImageReader plain(path);
        line = Read(plain, stem + "-plain.ppm");
        line["file"] = path;
        line["way"] = "plain";
        out << QJsonDocument(line).toJson(QJsonDocument::Compact) << "\n";
        out.flush();
    }
    return 0;
}
