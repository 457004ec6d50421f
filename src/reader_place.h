#pragma once

#include <QTextBlock>
#include <QTextCursor>

class QTextDocument;

// Where the reader is in the log: following its end, or scrolled up on an
// entry. A place is the entry at the top of the view and how far into it, as
// a share of its height, so that it holds across new entries, trims and new
// widths; the entry is held by a cursor, which the document moves with its
// own edits (onto the notice that takes its place if it is removed). The
// place the screen last showed is kept too: the keys and the wheel move
// from it, while the log itself may have moved the view on since.
class ReaderPlace
{
public:
    struct Anchor {
        QTextCursor entry;
        qreal share = 0;
        bool was_notice = false;
        bool is_set() const { return !entry.isNull(); }
    };

    // `is_notice` tells the notices of removed entries from `log`'s other
    // entries.
    ReaderPlace(const QTextDocument* log, bool (*is_notice)(const QTextBlock&)) : log(log), is_notice(is_notice) {}

    bool following() const { return following_end; }
    void follow();
    // At `share` of `entry`'s height (below 0: in the margin above the first).
    void anchor_at(const QTextBlock& entry, qreal share);
    void anchor_at(const Anchor& anchor);
    // The entry at the top of a view scrolled up; when it was removed, the
    // first entry kept after the notice that stands for it. It may still be
    // hidden, until a turn shows it.
    QTextBlock top_entry() const;
    qreal share() const { return place.share; }
    // Where in the laid-out document a view scrolled up has its top: the
    // same entry at its top, as far into it as before in proportion to its
    // height, or, if it was removed, the first entry kept.
    int top_in_document();

    // The shown entry at height `y` of the laid-out document, or the first
    // shown one after it.
    QTextBlock entry_at(qreal y) const;
    // The place of a view whose top is at height `y` of the document. Above
    // the first entry is the document's margin: a view at the very top
    // stands before its entry, and stays there.
    Anchor anchor_at_height(qreal y) const;

    // What the screen last showed, and whether it is still what it shows.
    void note_painted(const Anchor& shown) { painted = shown; }
    void forget_painted() { painted = Anchor(); }
    const Anchor& last_painted() const { return painted; }
    Anchor anchor_for(const QTextBlock& entry, qreal share) const;

private:
    void settle();
    QRectF rect_of(const QTextBlock& entry) const;
    qreal start_of(const QTextBlock& entry) const;

    const QTextDocument* const log;
    bool (*const is_notice)(const QTextBlock&);
    // Only the user changes it, by scrolling away from the end or back to it.
    bool following_end = true;
    Anchor place;
    Anchor painted;
};
