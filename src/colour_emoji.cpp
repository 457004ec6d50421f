// Emoji that ask for colour, drawn in the colour emoji font.
#include "colour_emoji.h"
#include "layout_cost.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace {

// Finds the grapheme clusters that carry U+FE0F and gives them a format naming the colour emoji
// font. The font warm-up and the line edit helper both take their spans and format from the same
// two functions, so they agree on what is coloured. In the helper, a text change or the end of a
// composition queues a pass that recomputes all spans and sends them to the field in one input
// method event.
constexpr char16_t emoji_presentation = 0xFE0F;

// An exact "Noto Color Emoji" wins; otherwise the first family whose name contains either
// spelling, in any case. Empty when none matches, and format() then sets no family.
QString colour_emoji_family()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QStringList families = QFontDatabase::families();
#else
    const QStringList families = QFontDatabase().families();
#endif
    if (families.contains(QLatin1String("Noto Color Emoji")))
        return QStringLiteral("Noto Color Emoji");
    for (const QString& family : families) {
        if (family.contains(QLatin1String("Color Emoji"), Qt::CaseInsensitive)
            || family.contains(QLatin1String("Colour Emoji"), Qt::CaseInsensitive))
            return family;
    }
    return {};
}

} // namespace

QVector<TextSpan> ColourEmoji::presentation_spans(const QString& text)
{
    QVector<TextSpan> spans;
    int selector = text.indexOf(QChar(emoji_presentation));
    if (selector < 0)
        return spans;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    for (int end = clusters.toNextBoundary(); end != -1 && selector >= 0; end = clusters.toNextBoundary()) {
        // In "a❤️b" the selector is at 2 and clusters end at 1, 3 and 4: the first is passed over,
        // the second gives {1, 2}, and the search from 3 finds nothing, which ends the loop.
        if (selector < end) {
            const uint base = text.at(start).isHighSurrogate() && start + 1 < text.size()
                ? QChar::surrogateToUcs4(text.at(start), text.at(start + 1))
                : text.at(start).unicode();
            if (LayoutCost::may_start_emoji(base))
                spans.append({start, end - start});
            // Searching from the cluster's end keeps a second selector within it from adding the
            // same span twice.
            selector = text.indexOf(QChar(emoji_presentation), end);
        }
        start = end;
    }
    return spans;
}

QTextCharFormat ColourEmoji::format()
{
    // The font database is searched on the first call only; a font installed later is not noticed.
    static const QTextCharFormat format = [] {
        QTextCharFormat colour;
        const QString family = colour_emoji_family();
        if (!family.isEmpty())
            colour.setFontFamilies(QStringList{family});
        return colour;
    }();
    return format;
}

void ColourEmoji::load_font(const QFont& font)
{
    const QString emoji = QString::fromUtf8("\U0001F44D\U0001F642\u2764\uFE0F");
    QTextLayout layout(emoji, font);
    // The heart asks for colour, which the text font would not give it.
    QVector<QTextLayout::FormatRange> colour;
    for (const TextSpan& span : presentation_spans(emoji))
        colour.append({span.start, span.length, format()});
    layout.setFormats(colour);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    layout.draw(&painter, QPointF());
}

ColourEmojiField::ColourEmojiField(QLineEdit* field)
    : QObject(field)
    , field(field)
{
    field->installEventFilter(this);
    // Once the field has finished with the edit.
    connect(field, &QLineEdit::textChanged, this, [this] {
        QMetaObject::invokeMethod(this, &ColourEmojiField::apply_formats, Qt::QueuedConnection);
    });
}

bool ColourEmojiField::eventFilter(QObject* watched, QEvent* event)
{
    // The event sent by apply_formats() passes through here too, and must not be read as the input
    // method's.
    if (watched == field && event->type() == QEvent::InputMethod && !applying) {
        const bool was_composing = composing;
        composing = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        // The input method's formats replaced these.
        if (was_composing && !composing)
            QMetaObject::invokeMethod(this, &ColourEmojiField::apply_formats, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void ColourEmojiField::apply_formats()
{
    if (composing)
        return;
    const QVector<TextSpan> spans = ColourEmoji::presentation_spans(field->text());
    // With no spans left, one more event still goes out if formats were applied before, to clear
    // them.
    if (spans.isEmpty() && !formats_applied)
        return;
    // The field places a format from its caret.
    const int caret = field->cursorPosition();
    const QTextCharFormat colour = ColourEmoji::format();
    QList<QInputMethodEvent::Attribute> formats;
    // Starts are relative: with the caret at 5, a span at 1 is sent as -4.
    for (const TextSpan& span : spans)
        formats.append(QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, span.start - caret, span.length, colour));
    QInputMethodEvent event(QString(), formats);
    applying = true;
    QCoreApplication::sendEvent(field, &event);
    applying = false;
    formats_applied = !spans.isEmpty();
}
