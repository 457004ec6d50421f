// How the log's document is laid out: paragraphs stacked, placed by a tree of
// sums of their heights.
#include "log_document_layout.h"

#include <QPainter>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QtMath>

#include <cmath>
#include <limits>

namespace {

qint64 to_units(qreal pixels)
{
    return qint64(std::floor(pixels * HeightSums::units_per_pixel));
}

// As wide as a line may be where the document has no width to wrap at.
constexpr qreal unbounded_width = std::numeric_limits<int>::max() / 256;

} // namespace

LogDocumentLayout::LogDocumentLayout(QTextDocument* document)
    : QAbstractTextDocumentLayout(document)
{
}

qreal LogDocumentLayout::margin() const
{
    return document()->documentMargin();
}

qreal LogDocumentLayout::text_width() const
{
    return document()->pageSize().width() - 2 * margin();
}

// The document tells the range of characters that changed: the paragraphs
// that hold them are laid out again, and those in between keep their
// layouts; the ones after them only move, which costs nothing here.
void LogDocumentLayout::documentChanged(int from, int /*removed*/, int added)
{
    const QTextDocument* log = document();
    const int count = log->blockCount();
    QTextBlock first = log->findBlock(from);
    if (!first.isValid())
        first = log->lastBlock();
    QTextBlock last = log->findBlock(qMax(from, from + added - 1));
    if (!last.isValid())
        last = log->lastBlock();
    int first_number = first.blockNumber();
    int changed = qMax(1, last.blockNumber() - first_number + 1);
    // The paragraphs the change replaced: as many as it left, less those it
    // added to the document.
    int replaced = changed - (count - heights.count());
    if (replaced < 0 || first_number + replaced > heights.count()) {
        first = log->begin();
        first_number = 0;
        changed = count;
        replaced = heights.count();
    }
    std::vector<Height> laid_out;
    laid_out.reserve(size_t(changed));
    QTextBlock paragraph = first;
    for (int number = 0; number < changed && paragraph.isValid(); ++number, paragraph = paragraph.next())
        laid_out.push_back(lay_out(paragraph));
    heights.replace(first_number, replaced, laid_out);
    // The changed paragraphs are placed now; those after them when they are
    // asked for or drawn.
    qint64 y = heights.before(first_number);
    paragraph = first;
    for (const Height height : laid_out) {
        if (height > 0)
            paragraph.layout()->setPosition(QPointF(margin(), margin() + HeightSums::to_pixels(y)));
        y += height;
        paragraph = paragraph.next();
    }
    const QSizeF size = documentSize();
    if (size != reported_size) {
        reported_size = size;
        emit documentSizeChanged(size);
    }
    emit update(QRectF(0, top(first_number), unbounded_width, unbounded_width));
}

// Lays a paragraph out at the document's width, as the toolkit's own layout
// does. A hidden one takes no room and keeps no layout.
LogDocumentLayout::Height LogDocumentLayout::lay_out(QTextBlock paragraph) const
{
    if (!paragraph.isVisible()) {
        paragraph.clearLayout();
        return 0;
    }
    QTextLayout* layout = paragraph.layout();
    const QTextBlockFormat format = paragraph.blockFormat();
    QTextOption option = document()->defaultTextOption();
    const Qt::LayoutDirection direction = paragraph.textDirection();
    option.setTextDirection(direction);
    option.setTabs(format.tabPositions());
    const Qt::Alignment alignment =
        format.hasProperty(QTextFormat::BlockAlignment) ? format.alignment() : option.alignment();
    option.setAlignment(QStyle::visualAlignment(direction, alignment));
    const qreal width = text_width();
    if (width <= 0 || format.nonBreakableLines())
        option.setWrapMode(QTextOption::ManualWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    // The next line starts a whole pixel's worth of its ascent, descent and
    // leading further down (a negative leading draws lines closer), and the
    // paragraph ends below its last line's full height.
    qint64 y = 0;
    qint64 bottom = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width > 0 ? width : unbounded_width);
        line.setPosition(QPointF(0, HeightSums::to_pixels(y)));
        bottom = y + to_units(line.height());
        y += to_units(qCeil(line.ascent() + line.descent() + line.leading()));
    }
    layout->endLayout();
    return Height(qMin<qint64>(qMax(y, bottom), std::numeric_limits<Height>::max()));
}

int LogDocumentLayout::shown_at(qint64 y) const
{
    if (heights.total() <= 0)
        return -1;
    if (y >= heights.total())
        return last_shown();
    y = qMax<qint64>(0, y);
    return heights.within(y).items;
}

int LogDocumentLayout::last_shown() const
{
    return heights.total() > 0 ? shown_at(heights.total() - 1) : -1;
}

qreal LogDocumentLayout::top(int paragraph) const
{
    return margin() + HeightSums::to_pixels(heights.before(paragraph));
}

// The paragraph by its number, its layout where it now is: the ones after
// a change move only when they are asked for.
QTextBlock LogDocumentLayout::placed(int paragraph) const
{
    const QTextBlock block = document()->findBlockByNumber(paragraph);
    if (block.isValid() && heights.height(paragraph) > 0)
        block.layout()->setPosition(QPointF(margin(), top(paragraph)));
    return block;
}

QRectF LogDocumentLayout::blockBoundingRect(const QTextBlock& block) const
{
    if (!block.isValid() || !block.isVisible())
        return QRectF();
    const int number = block.blockNumber();
    if (number >= heights.count() || heights.height(number) == 0)
        return QRectF();
    QTextLayout* layout = block.layout();
    layout->setPosition(QPointF(margin(), top(number)));
    return QRectF(layout->position(), QSizeF(layout->boundingRect().width(), HeightSums::to_pixels(heights.height(number))));
}

QSizeF LogDocumentLayout::documentSize() const
{
    return QSizeF(qMax<qreal>(0, document()->pageSize().width()), 2 * margin() + HeightSums::to_pixels(heights.total()));
}

QRectF LogDocumentLayout::frameBoundingRect(QTextFrame* frame) const
{
    if (frame != document()->rootFrame())
        return QRectF();
    return QRectF(QPointF(0, 0), documentSize());
}

int LogDocumentLayout::pageCount() const
{
    return 1;
}

// As the toolkit's own layout answers: a point on the line between two
// paragraphs is the end of the upper one, one above the text is at the start
// of the first shown paragraph, one below it at the document's end, and an
// exact hit must fall on a line's text.
int LogDocumentLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const
{
    const bool exact = accuracy == Qt::ExactHit;
    const int number = shown_at(to_units(point.y() - margin()) - 1);
    if (number < 0)
        return exact ? -1 : 0;
    const QTextBlock paragraph = placed(number);
    const QTextLayout* layout = paragraph.layout();
    const QPointF inside = point - layout->position();
    if (inside.y() < 0)
        return exact ? -1 : paragraph.position();
    if (inside.y() > HeightSums::to_pixels(heights.height(number)))
        return exact ? -1 : qMin(paragraph.position() + paragraph.length(), document()->characterCount() - 1);
    int offset = 0;
    bool on_text = false;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const QRectF rect = line.naturalTextRect();
        if (rect.top() > inside.y()) {
            offset = qMin(offset, line.textStart());
        } else if (rect.bottom() <= inside.y()) {
            offset = qMax(offset, line.textStart() + line.textLength());
        } else {
            on_text = rect.left() <= inside.x() && rect.right() >= inside.x();
            offset = line.xToCursor(inside.x(), exact ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters);
            break;
        }
    }
    if (exact && !on_text)
        return -1;
    return paragraph.position() + offset;
}

// Only the paragraphs the clip holds, each found in the tree: a run of
// hidden ones between them costs nothing.
void LogDocumentLayout::draw(QPainter* painter, const PaintContext& context)
{
    const QSizeF size = documentSize();
    // The text is kept off the side margins, as the toolkit's layout does.
    QRectF clip(margin(), 0, qMax<qreal>(0, size.width() - 2 * margin()), size.height());
    if (context.clip.isValid())
        clip &= context.clip;
    if (clip.isEmpty() && context.clip.isValid())
        return;
    const qreal from = context.clip.isValid() ? context.clip.top() : 0;
    const qreal to = context.clip.isValid() ? context.clip.bottom() : size.height();
    for (int number = shown_at(to_units(from - margin())); number >= 0;) {
        const qreal paragraph_top = top(number);
        if (paragraph_top >= to)
            break;
        if (paragraph_top + HeightSums::to_pixels(heights.height(number)) > from)
            draw_paragraph(painter, context, placed(number), clip);
        const qint64 next = heights.before(number) + heights.height(number);
        if (next >= heights.total())
            break;
        number = shown_at(next);
    }
}

// A paragraph with the selections over it and the cursor in it, as the
// toolkit's layout draws one.
void LogDocumentLayout::draw_paragraph(QPainter* painter, const PaintContext& context, const QTextBlock& paragraph,
                                       const QRectF& clip) const
{
    QTextLayout* layout = paragraph.layout();
    const int position = paragraph.position();
    const int length = paragraph.length();
    QVector<QTextLayout::FormatRange> selections;
    for (const Selection& range : context.selections) {
        const int start = range.cursor.selectionStart() - position;
        const int end = range.cursor.selectionEnd() - position;
        if (start < length && end > 0 && end > start) {
            QTextLayout::FormatRange selected;
            selected.start = start;
            selected.length = end - start;
            selected.format = range.format;
            selections.append(selected);
        } else if (!range.cursor.hasSelection() && range.format.hasProperty(QTextFormat::FullWidthSelection)
                   && paragraph.contains(range.cursor.position())) {
            // A full-width selection without a selection marks its line.
            const QTextLine line = layout->lineForTextPosition(range.cursor.position() - position);
            QTextLayout::FormatRange selected;
            selected.start = line.textStart();
            selected.length = line.textLength();
            if (selected.start + selected.length == length - 1)
                ++selected.length;
            selected.format = range.format;
            selections.append(selected);
        }
    }
    const QPen pen = painter->pen();
    painter->setPen(context.palette.color(QPalette::Text));
    layout->draw(painter, QPointF(), selections, clip);
    if (context.cursorPosition >= position && context.cursorPosition < position + length)
        layout->drawCursor(painter, QPointF(), context.cursorPosition - position, cursor);
    painter->setPen(pen);
}
