#pragma once

#include "entry_text.h"
#include "log_bound.h"
#include "log_layout.h"

#include <QStringList>
#include <QTextEdit>

#include <functional>
#include <memory>

class QMimeData;
class QScrollBar;

// The chat log: a read-only text view of entries, one paragraph each, that
// stays responsive whatever arrives. It takes entries and owns all that
// showing them needs, in parts of its own: the text an entry is shown as
// (EntryText), the turns of the event loop and their queue (LogTurns), which
// entries are laid out (LogLayout), the picture of where every entry is
// (EntryPlaces), the bound and its trims (LogBound), the reader's place
// (ReaderPlace), the view kept at that place with the reader's bar, which
// stands for the whole log (ViewPlacement), and the reader's keys
// (ReaderKeys). The log wires them and keeps the view's own behaviour: its
// key and wheel events, new widths and copying.
class ChatLog : public QTextEdit
{
    Q_OBJECT

public:
    explicit ChatLog(QWidget* parent = nullptr);
    ~ChatLog() override;

    static constexpr int max_log_height = LogBound::max_height;
    static constexpr int trimmed_log_height = LogBound::trimmed_height;
    static constexpr int max_log_cost = LogBound::max_cost;
    static constexpr int trimmed_log_cost = LogBound::trimmed_cost;
    static constexpr int entry_cost = EntryText::entry_cost;
    static constexpr int max_turn_cost = LogLayout::max_turn_cost;
    static constexpr int max_entry_cost = EntryText::max_entry_cost;

    // Adds entries in the order they come, a turn's worth at a time; entries
    // with none waiting before them are added at once.
    void append_entries(const QStringList& texts);
    // Where else entries come from: a source that announces what it holds
    // only once (a socket's readyRead) is taken from at a turn that has none
    // queued, at most the number of entries `take` is given, and while
    // `holds_more` says so, the turns go on.
    void set_entry_source(std::function<QStringList(int)> take, std::function<bool()> holds_more);
    // What `text` costs to lay out in the log's font (layout_cost.h).
    int text_cost(const QString& text) const;
    // The scroll bar the reader sees and drags: it stands for every entry of
    // the log, laid out or not. verticalScrollBar() is the view's own, hidden,
    // which places the laid-out part in the view.
    QScrollBar* log_scroll_bar() const;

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
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    class Private;
    const std::unique_ptr<Private> d;
};
