#pragma once

#include "entry_text.h"
#include "log_bound.h"

#include <QStringList>

class EntryPlaces;
class LogLayout;
class QTextBlock;
class QTextCursor;
class QTextDocument;

// The log's entries as paragraphs of its document: every edit of the
// document goes through here, and the picture of where entries are follows
// each one. An entry is plain text in a paragraph of its own, added hidden:
// nothing in it is taken as markup, and no resource is ever loaded for it.
class LogEntries
{
public:
    LogEntries(QTextDocument* log, EntryPlaces& places, const EntryText& entry_text, LogLayout& layout)
        : log(log), places(places), entry_text(entry_text), layout(layout)
    {
    }

    // Adds the lines, hidden, and returns the entries as shown (a cut one
    // followed by its notice), without the log's wrap points.
    QStringList add(const QStringList& texts);
    // Removes a run of entries, leaving its notice where they were.
    void remove(const LogBound::Removal& removal);
    // The notices of removed entries, told from every other entry.
    static bool is_notice(const QTextBlock& entry);
    bool is_notice(int entry) const;

private:
    void insert(QTextCursor& cursor, const EntryText::Shown& shown);

    QTextDocument* const log;
    EntryPlaces& places;
    const EntryText& entry_text;
    LogLayout& layout;
};
