// The reader's place in the log.
#include "reader_place.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QtMath>

void ReaderPlace::follow()
{
    following_end = true;
}

ReaderPlace::Anchor ReaderPlace::anchor_for(const QTextBlock& entry, qreal share) const
{
    return {QTextCursor(entry), share, is_notice(entry)};
}

void ReaderPlace::anchor_at(const QTextBlock& entry, qreal share)
{
    anchor_at(anchor_for(entry, share));
}

void ReaderPlace::anchor_at(const Anchor& anchor)
{
    following_end = false;
    place = anchor;
}

QTextBlock ReaderPlace::top_entry() const
{
    QTextBlock top = place.entry.block();
    if (is_notice(top) && !place.was_notice && top.next().isValid())
        top = top.next();
    return top;
}

// The entry the view's top settled on, once it is known to be another.
void ReaderPlace::settle()
{
    const QTextBlock top = top_entry();
    if (top == place.entry.block())
        return;
    place = anchor_for(top, 0);
}

int ReaderPlace::top_in_document()
{
    settle();
    const QTextBlock top = top_entry();
    const qreal height = top.isVisible() ? rect_of(top).height() : 0;
    const qreal into = qMin(place.share * height, qMax<qreal>(0, height - 1));
    return qRound(start_of(top) + into);
}

QRectF ReaderPlace::rect_of(const QTextBlock& entry) const
{
    return log->documentLayout()->blockBoundingRect(entry);
}

// Where an entry starts in the laid-out log, or, while it is hidden, where
// it will: below the shown entry before it.
qreal ReaderPlace::start_of(const QTextBlock& entry) const
{
    if (entry.isVisible())
        return rect_of(entry).top();
    for (QTextBlock before = entry.previous(); before.isValid(); before = before.previous()) {
        if (before.isVisible())
            return rect_of(before).bottom();
    }
    return log->documentMargin();
}

QTextBlock ReaderPlace::entry_at(qreal y) const
{
    const int position = log->documentLayout()->hitTest(QPointF(0, y), Qt::FuzzyHit);
    QTextBlock entry = log->findBlock(qMax(0, position));
    if (!entry.isValid())
        entry = log->lastBlock();
    // A hit may land on a hidden entry, which has no place.
    while (entry.previous().isValid() && (!entry.isVisible() || rect_of(entry).top() > y))
        entry = entry.previous();
    while (entry.next().isValid() && (!entry.isVisible() || rect_of(entry).bottom() <= y))
        entry = entry.next();
    return entry;
}

ReaderPlace::Anchor ReaderPlace::anchor_at_height(qreal y) const
{
    const QTextBlock top = entry_at(y);
    const QRectF rect = rect_of(top);
    const qreal margin = log->documentMargin();
    const qreal share = rect.height() > 0 ? qBound<qreal>(-margin / rect.height(), (y - rect.top()) / rect.height(), 1) : 0;
    return anchor_for(top, share);
}
