/*
 * Sizes the text form from the kept lengths, or runs EmitText into a counter or a bounded span.
 */
#include "presenter/text.h"

namespace veska::presenter {

// One entry for a.jpg without pairs measures 19 + 25 = 44.
std::uint64_t MeasureText(const PresenterRecord &record) {
    std::uint64_t size = kPresenterBlock.size();
    for (const MediaEntry *media = record.media; media != nullptr; media = media->next)
        size += media->textLength;
    return size;
}

std::uint64_t CountText(const PresenterRecord &record) {
    TextMeasure measure;
    EmitText(record, measure);
    return measure.size();
}

std::int64_t WriteText(const PresenterRecord &record, std::span<std::uint8_t> out) {
    TextAppender appender(out);
    EmitText(record, appender);
    return appender.overflowed() ? -1 : static_cast<std::int64_t>(appender.size());
}

}  // namespace veska::presenter
