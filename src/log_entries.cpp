// The log's entries as paragraphs of its document.
#include "log_entries.h"
#include "colour_emoji.h"
#include "entry_places.h"
#include "entry_text.h"
#include "log_layout.h"

#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace {

// Every entry starts with its Latin category, so the view would find each
// one left to right; saying so spares it a copy and scan of the entry's text
// on every layout pass. Made once: every entry is given it.
const QTextBlockFormat& plain_paragraph_format()
{
    static const QTextBlockFormat format = [] {
        QTextBlockFormat left_to_right;
        left_to_right.setLayoutDirection(Qt::LeftToRight);
        return left_to_right;
    }();
    return format;
}

const QString trimmed_entry = QStringLiteral("[System] Older entries were removed to keep the log responsive");
// Where entries newer than a scrolled-up reader's were removed, to keep both
// the reader's place and the newest entries.
const QString removed_here_entry = QStringLiteral("[System] Entries were removed here to keep the log responsive");
// The block state of the notices of removed entries.
constexpr int notice_state = -2;

} // namespace

bool LogEntries::is_notice(const QTextBlock& entry)
{
    return entry.userState() == notice_state;
}

bool LogEntries::is_notice(int entry) const
{
    return is_notice(log->findBlockByNumber(entry));
}

QStringList LogEntries::add(const QStringList& texts)
{
    QTextCursor cursor(log);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    QStringList added;
    for (const QString& text : texts) {
        const EntryText::Shown shown = entry_text.shown(text);
        insert(cursor, shown);
        added << (shown.wrap_points.isEmpty() ? shown.text
                                              : EntryText::without_wrap_points(shown.text, shown.wrap_points));
        if (!shown.notice.isEmpty()) {
            insert(cursor, entry_text.shown(shown.notice));
            added << shown.notice;
        }
    }
    cursor.endEditBlock();
    return added;
}

void LogEntries::insert(QTextCursor& cursor, const EntryText::Shown& shown)
{
    // Given, not looked up at the cursor: every entry has the document's
    // plain character format.
    const QTextCharFormat plain;
    // Before the first entry, the document holds an empty paragraph that
    // becomes it.
    if (places.count() == 0)
        cursor.setBlockFormat(plain_paragraph_format());
    else
        cursor.insertBlock(plain_paragraph_format(), plain);
    if (shown.colour_emoji.isEmpty()) {
        cursor.insertText(shown.text, plain);
    } else {
        const QTextCharFormat colour = ColourEmoji::format();
        int from = 0;
        for (const TextSpan& emoji : shown.colour_emoji) {
            cursor.insertText(shown.text.mid(from, emoji.start - from), plain);
            cursor.insertText(shown.text.mid(emoji.start, emoji.length), colour);
            from = emoji.start + emoji.length;
        }
        cursor.insertText(shown.text.mid(from), plain);
    }
    QTextBlock entry = cursor.block();
    entry.setVisible(false);
    if (!shown.wrap_points.isEmpty())
        entry.setUserData(new EntryWrapPoints(shown.wrap_points));
    // A shaped colour glyph is shaped again on every paint unless its layout
    // keeps it: a view full of emoji would take over 100 ms to draw.
    if (shown.colour_glyphs > 0)
        entry.layout()->setCacheEnabled(true);
    places.append(int(shown.text.size()), shown.cost);
}

void LogEntries::remove(const LogBound::Removal& removal)
{
    const QString& notice = removal.notice == LogBound::Notice::older_removed ? trimmed_entry : removed_here_entry;
    // The selection ends before the separator that starts the entry after
    // the run, so that entry keeps its own paragraph format.
    const QTextBlock end = log->findBlockByNumber(removal.last);
    QTextCursor cursor(log);
    cursor.beginEditBlock();
    if (removal.notice_before) {
        const QTextBlock before = log->findBlockByNumber(removal.first - 1);
        cursor.setPosition(before.position() + before.length() - 1);
        cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else {
        cursor.setPosition(log->findBlockByNumber(removal.first).position());
        cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
        cursor.insertText(notice, QTextCharFormat());
    }
    // The notice's paragraph ends where the last removed entry's did, and
    // would have that entry's state, format, wrap points and visibility.
    cursor.setBlockFormat(plain_paragraph_format());
    cursor.block().setUserState(notice_state);
    cursor.block().setUserData(nullptr);
    cursor.block().setVisible(true);
    cursor.endEditBlock();
    places.remove(removal.first, removal.last - removal.first + 1);
    if (!removal.notice_before) {
        places.insert(removal.first, int(notice.size()), entry_text.shown(notice).cost);
        layout.show(removal.first, removal.first);
    }
}
