// A Qt image-format plugin for the two picture kinds of VESKA32 (Gwenview,
// and any program that reads pictures through QImageReader).
//
// The handler reads the whole file, lets libveska32 read and convert it, and
// hands the JPEG stream the library returns to Qt's own JPEG reader. Size,
// picture count and what the library says of the file come from the
// library's facts. Qt 5 gives a handler no way to set QImageReader's error
// string: a refused file's reason (the library's text) goes to the warning
// channel, and is the "Status" text of the reader (QImageReader::text).
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QSize>
#include <QVariant>
#include <QtGlobal>

#include <climits>
#include <cstring>

#include <veska32.h>

namespace {

// The most a file's kind needs of its first bytes: "VOK94A", or "BM" with
// "JPEG" at 30 to 33.
constexpr int KIND_BYTES = 34;

bool IsKnownKind(QIODevice *device) {
    if (device == nullptr || !device->isReadable())
        return false;
    const QByteArray head = device->peek(KIND_BYTES);
    return IsKnownJpegImage(head.constData(), head.size()) == 1;
}

class VeskaHandler : public QImageIOHandler {
public:
    bool canRead() const override {
        if (!IsKnownKind(device()))
            return false;
        const QByteArray head = device()->peek(KIND_BYTES);
        const_cast<VeskaHandler *>(this)->setFormat(IsVOKImage(head.constData(), head.size()) ? "vok" : "veska-pic");
        return true;
    }

    bool read(QImage *image) override {
        if (!ReadFacts())
            return false;
        if (facts_.status < 0) {
            qWarning("%s", facts_.text);
            return false;
        }
        int size = 0, flags = 0;
        VESKA_HGLOBAL block = ConvertKnownJpegImage(file_.constData(), file_.size(), &size, &flags, current_);
        if (block == nullptr) {
            qWarning("Not enough memory to convert the picture");
            return false;
        }
        QImage picture;
        if (const char *stream = static_cast<const char *>(GlobalLock(block))) {
            QByteArray bytes = QByteArray::fromRawData(stream, size);
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader jpeg(&buffer, "jpeg");
            // The outer reader applies the turn, when its host asks for it.
            jpeg.setAutoTransform(false);
            if (scaledSize_.isValid())
                jpeg.setScaledSize(scaledSize_);
            // Qt's JPEG reader shows a cut-short or damaged stream as far as
            // it goes and says so on the warning channel.
            picture = jpeg.read();
            transformation_ = jpeg.transformation();
            if (picture.isNull())
                qWarning("%s", qPrintable(jpeg.errorString()));
            GlobalUnlock(block);
        }
        GlobalFree(block);
        if (picture.isNull())
            return false;
        *image = picture;
        return true;
    }

    int imageCount() const override {
        const_cast<VeskaHandler *>(this)->ReadFacts();
        return facts_.pictures > 0 ? facts_.pictures : 1;
    }
    int currentImageNumber() const override { return current_; }
    bool jumpToImage(int number) override {
        if (number < 0 || number >= imageCount())
            return false;
        if (number != current_) {
            current_ = number;
            haveFacts_ = false;
        }
        return true;
    }
    bool jumpToNextImage() override { return jumpToImage(current_ + 1); }

    bool supportsOption(ImageOption option) const override {
        return option == Size || option == Description || option == ScaledSize ||
               option == ImageTransformation;
    }
    QVariant option(ImageOption option) const override {
        auto *self = const_cast<VeskaHandler *>(this);
        switch (option) {
        case Size:
            if (!self->ReadFacts() || facts_.status < 0)
                return {};
            return QSize(facts_.width, facts_.height);
        case Description:
            if (!self->ReadFacts())
                return {};
            return QStringLiteral("Status: ") + QString::fromUtf8(facts_.text);
        case ScaledSize:
            return scaledSize_;
        case ImageTransformation:
            return int(transformation_);
        default:
            return {};
        }
    }
    void setOption(ImageOption option, const QVariant &value) override {
        if (option == ScaledSize)
            scaledSize_ = value.toSize();
    }

private:
    // The whole file once, and the library's facts of the current picture.
    bool ReadFacts() {
        if (haveFacts_)
            return true;
        if (!haveFile_) {
            if (device() == nullptr)
                return false;
            file_ = device()->readAll();
            haveFile_ = true;
        }
        std::memset(&facts_, 0, sizeof facts_);
        facts_.structSize = sizeof facts_;
        if (file_.size() > INT_MAX)
            return false;
        ReadKnownJpegHeader(file_.constData(), file_.size(), current_, &facts_);
        haveFacts_ = true;
        return true;
    }

    QByteArray file_;
    bool haveFile_ = false;
    bool haveFacts_ = false;
    VESKA_JPEG_FACTS facts_{};
    int current_ = 0;
    QSize scaledSize_;
    QImageIOHandler::Transformations transformation_ = QImageIOHandler::TransformationNone;
};

}  // namespace

class VeskaImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "veska32.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override {
        // The bitmap-wrapped kind's format is "veska-pic", not "pic": that is
        // the Softimage format's (KDE's image plugins), and Qt asks only the
        // first plugin of a format's name, so a plugin of "pic" that cannot
        // write would leave Qt programs unable to write Softimage pictures.
        if (format == "vok" || format == "veska-pic")
            return device == nullptr || IsKnownKind(device) ? CanRead : Capabilities();
        // A bitmap-wrapped file begins as a bitmap does: Qt's MIME database
        // calls it image/bmp, and a .bmp name sends it to Qt's BMP reader,
        // which cannot read it. Qt asks the plugins of a format before its
        // own reader, so this one takes such a file when it is one of its
        // kinds and leaves every other bitmap (and every write) to Qt.
        if (format == "bmp")
            return IsKnownKind(device) ? CanRead : Capabilities();
        if (!format.isEmpty())
            return {};
        return IsKnownKind(device) ? CanRead : Capabilities();
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override {
        auto *handler = new VeskaHandler;
        handler->setDevice(device);
        // The kind the content has, whatever name it was asked for by.
        if (!handler->canRead())
            handler->setFormat(format);
        return handler;
    }
};

#include "veska32-imageformat.moc"
