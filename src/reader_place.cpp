// The reader's place in the log.
#include "reader_place.h"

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

void ReaderPlace::settle()
{
    const QTextBlock top = top_entry();
    if (top == place.entry.block())
        return;
    place = anchor_for(top, 0);
}
