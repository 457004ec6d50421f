#pragma once

#include "entry_text.h"

#include <QStringList>
#include <QTextEdit>

#include <functional>
#include <memory>

class QMimeData;

// The chat log: a read-only text view of entries, one paragraph each, that
// stays responsive whatever arrives. It takes entries and owns all that
// showing them needs: their queue and the turns of the event loop that add
// and lay them out within a budget of layout cost, the bound on what it keeps
// and its notices, the user's place in it (following the end, or scrolled up
// on an entry), new widths, the reader's keys and caret, and copying.
class ChatLog : public QTextEdit
{
    Q_OBJECT

public:
    explicit ChatLog(QWidget* parent = nullptr);
    ~ChatLog() override;

    // The tallest the log may grow, in pixels, before its oldest entries are
    // removed: about 20,000 one-line entries. The text view relays out the
    // whole document on every change once it is about 21.4 million pixels
    // tall, so the log stays far under that (docs/design.md).
    static constexpr int max_log_height = 400000;
    // A trim removes entries until the log is at most this tall, so that
    // trims, whose cost grows with what is kept, stay rare.
    static constexpr int trimmed_log_height = max_log_height / 4 * 3;
    // Layout cost (layout_cost.h): every entry costs this many units besides
    // its characters.
    static constexpr int entry_cost = EntryText::entry_cost;
    // What one turn of the event loop lays out of the log: about a frame's
    // work. An entry is never split, so a costlier one takes a turn alone.
    static constexpr int max_turn_cost = 40000;
    // An entry costlier than this is shown cut (entry_text.h).
    static constexpr int max_entry_cost = EntryText::max_entry_cost;
    // What laying out the whole log again may cost (after a resize, in
    // slices): the log keeps the newest entries within this too.
    static constexpr int max_log_cost = 6000000;
    static constexpr int trimmed_log_cost = max_log_cost / 4 * 3;

    // Adds entries in the order they come, a turn's worth at a time; entries
    // with none waiting before them are added at once.
    void append_entries(const QStringList& texts);
    // Where else entries come from: a source that announces what it holds
    // only once (a socket's readyRead) is taken from at a turn that has none
    // queued, and while `holds_more` says so, the turns go on.
    void set_entry_source(std::function<QStringList()> take, std::function<bool()> holds_more);
    // What `text` costs to lay out in the log's font (layout_cost.h).
    int text_cost(const QString& text) const;

public slots:
    // The source has entries: they are taken now, unless entries wait for
    // their turn or a turn is due, which takes them (taking them now would
    // bring turn after turn into one pass of the event loop).
    void take_from_source();

signals:
    // The entries a turn added, as the log shows them (a cut entry, and the
    // notice that follows it).
    void entries_added(const QStringList& entries);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    class Private;
    const std::unique_ptr<Private> d;
};
