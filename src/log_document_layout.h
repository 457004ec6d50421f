#pragma once

#include "height_sums.h"

#include <QAbstractTextDocumentLayout>

#include <vector>

class QTextBlock;
class QTextDocument;

// How the log's document is laid out in its view: its paragraphs one under
// another at the document's width, a hidden one taking no room. The
// toolkit's own document layout, after any change, moves every paragraph
// from the last of its checkpoints (one every 2,000 pixels of shown text)
// to the end, and finds and draws from such a checkpoint too; in a log whose
// entries are nearly all hidden that is the whole document on every edit,
// hit and paint (2.4 ms each with 20,000 hidden entries). Here a change lays
// out only the paragraphs it touches, and where a paragraph is comes from a
// tree of sums of their heights: placing, finding and drawing cost a
// logarithm. The log's document holds plain paragraphs only: no frames,
// tables, lists, floats or paragraph margins.
class LogDocumentLayout : public QAbstractTextDocumentLayout
{
    Q_OBJECT
    // The text cursor's width, which the text view sets and reads by name.
    Q_PROPERTY(int cursorWidth READ cursor_width WRITE set_cursor_width)

public:
    explicit LogDocumentLayout(QTextDocument* document);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override;
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

    int cursor_width() const { return cursor; }
    void set_cursor_width(int width) { cursor = width; }

protected:
    void documentChanged(int from, int removed, int added) override;

private:
    // A paragraph's height in the layout's unit, 1/64 px, so that sums are
    // exact; 0 while it is hidden.
    using Height = HeightSums::Height;

    qreal margin() const;
    qreal text_width() const;
    Height lay_out(QTextBlock paragraph) const;
    // The paragraph with height that holds `y` (from the first paragraph's
    // top), or, past the end, the last one with height; -1 if none has any.
    int shown_at(qint64 y) const;
    int last_shown() const;
    qreal top(int paragraph) const;
    QTextBlock placed(int paragraph) const;
    void draw_paragraph(QPainter* painter, const PaintContext& context, const QTextBlock& paragraph,
                        const QRectF& clip) const;

    HeightSums heights;
    QSizeF reported_size;
    int cursor = 1;
};
