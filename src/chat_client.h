#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QSslError>
#include <QStringList>
#include <QTextCursor>

#include <functional>

#include "connection.h"

class QFocusFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRectF;
class QSizeF;
class QSlider;
class QTextBlock;
class QTextBlockFormat;
class QTextEdit;
class QTimer;

// The one window of the chat client: it owns the connection and the colour
// scheme, and turns every event into one entry of the chat log.
class ChatClient : public QMainWindow
{
    Q_OBJECT

public:
    explicit ChatClient(QWidget* parent = nullptr);
    ~ChatClient() override;

    // The most the message field holds, in layout cost (layout_cost.cpp): the
    // line edit lays out its whole text again on every key, so this keeps a
    // key press within a frame or two (100,000 Latin characters; fewer in
    // other scripts, 166 emoji; docs/design.md), and a sent line's entry
    // within what the log shows whole.
    static constexpr int max_message_cost = 100000;
    // The tallest the log may grow, in pixels, before its oldest entries are
    // removed: about 20,000 one-line entries. The text view relays out the
    // whole document on every change once it is about 21.4 million pixels
    // tall, so the log stays far under that (docs/design.md).
    static constexpr int max_log_height = 400000;
    // A trim removes entries until the log is at most this tall, so that
    // trims, whose cost grows with what is kept, stay rare.
    static constexpr int trimmed_log_height = max_log_height / 4 * 3;

    // Layout cost, in units of about what one Latin character costs to lay
    // out (layout_cost.cpp; the figures are in docs/design.md). A colour
    // glyph costs this many units, and every entry this many besides its
    // characters.
    static constexpr int colour_glyph_cost = 600;
    static constexpr int entry_cost = 50;
    // The most a character of any other script costs.
    static constexpr int heaviest_script_cost = 6;
    // What one turn of the event loop lays out of the log: about a frame's
    // work. An entry is never split, so a costlier one takes a turn alone.
    static constexpr int max_turn_cost = 40000;
    // An entry costlier than this, a few frames' work, is shown cut.
    static constexpr int max_entry_cost = 160000;
    // An entry on one line that scrolls is drawn whole on every paint, so it
    // is shown cut past this many characters.
    static constexpr int max_unwrapped_characters = 4096;
    // What laying out the whole log again may cost (after a resize, in
    // slices): the log keeps the newest entries within this too.
    static constexpr int max_log_cost = 6000000;
    static constexpr int trimmed_log_cost = max_log_cost / 4 * 3;

    // The screen reader hears at most one utterance in this interval; what
    // arrives meanwhile is gathered into the next. A reader queues what it is
    // given, so a shorter interval lets a steady stream build a backlog, and
    // a longer one makes a conversation lag.
    static constexpr int speech_interval_ms = 1500;
    // The longest utterance, in UTF-16 units; a longer entry is cut.
    static constexpr int max_spoken_characters = 300;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_connect();
    void on_connection_readable();
    void on_connection_state(Connection::State state);
    void on_send_message();
    void on_message_edited(const QString& text);
    void refuse_oversized_message();
    void on_bg_color();
    void on_text_color();
    void on_transparency_changed(int value);
    void on_log_scrolled(int value);
    void on_log_range_changed(int minimum, int maximum);
    void on_entry_turn();
    void on_speech_turn();
    void on_focus_changed(QWidget* old, QWidget* now);
    void show_focus_mark();

private:
    void make_accessible(QLabel* host_label, QLabel* port_label, QLabel* transparency_caption);
    // Appearance (appearance.cpp).
    void update_window_colors();
    void configure_focus_mark();
    QColor focus_mark_color() const;
    void place_on_screen();
    bool refuses_text_past_the_bound(QEvent* event);
    static bool takes_return_key(QObject* watched, const QKeyEvent* key);
    void report_refused_text();
    void take_received_lines();
    QStringList received_lines();
    void choose_color(QColor& color, const QString& title);

    // Spoken entries (spoken_entries.cpp).
    void configure_speech();
    void speak_entries(const QStringList& entries);
    void say(const QString& text);

    // The log (chat_log.cpp).
    void configure_log();
    void append_entry(const QString& text);
    void append_entries(const QStringList& texts);
    void run_log_turn();
    int add_queued_entries();
    void add_to_log(const QStringList& texts);
    QString shown_text(const QString& text, QTextBlockFormat& format, bool* cut, int* cost, int* colour_glyphs) const;
    void insert_entry(QTextCursor& cursor, const QString& text, const QTextBlockFormat& format, int cost,
                      int colour_glyphs);
    bool reveal_entries(int view_budget, int beyond_budget);
    bool reveal_newest(int view_budget, int beyond_budget);
    bool reveal_around_view(int view_budget, int beyond_budget);
    void show_entries(const QTextBlock& first, const QTextBlock& last);
    QTextBlock hidden_run_start(const QTextBlock& seed, int& budget, qreal height) const;
    QTextBlock hidden_run_end(const QTextBlock& seed, int& budget) const;
    int reveal_cost(const QTextBlock& last) const;
    static int cost_of(const QTextBlock& entry);
    qreal entry_height(const QTextBlock& entry, const QSizeF& character) const;
    QSizeF average_character() const;
    qreal estimated_height(const QTextBlock& entry, const QSizeF& character) const;
    void on_log_viewport_resized();
    void apply_log_width();
    void hide_entries_out_of_view();
    void scroll_log_to(int value);
    void keep_place_across(const std::function<void()>& change);
    void anchor_place_at(int value);
    void restore_place();
    QTextBlock entry_at(int y) const;
    QTextBlock view_top_entry() const;
    qreal place_of(const QTextBlock& entry) const;
    QRectF entry_rect(const QTextBlock& entry) const;
    bool log_over_bound() const;
    int first_removable_entry() const;
    int first_entry_kept() const;
    void trim_log();
    void remove_entries_before(int first_kept);

    // Layout cost (layout_cost.cpp).
    bool is_colour_glyph(uint code_point) const;
    int affordable_length(const QString& text, int budget, int* cost, int* colour_glyph_count = nullptr) const;
    int text_cost(const QString& text) const;

    QLineEdit* host_input;
    QLineEdit* port_input;
    QPushButton* connect_button;
    QTextEdit* chat_display;
    QLineEdit* message_input;
    QPushButton* send_button;
    QPushButton* bg_color_button;
    QPushButton* text_color_button;
    QSlider* transparency_slider;
    QLabel* transparency_label;
    Connection* connection;
    QTimer* entry_timer;
    QTimer* speech_timer;
    QFocusFrame* focus_mark;
    // Stands for the announcement a screen reader speaks (none on toolkits
    // that announce by themselves).
    QWidget* announcer = nullptr;
    QColor bg_color;
    QColor text_color;

    // Whether the view follows the end of the log: only the user changes it,
    // by scrolling away from the end or back to it.
    bool following_end = true;
    // Where a view scrolled up stands, set only when the user scrolls: the
    // entry at its top (the cursor moves with the document's own edits, onto
    // the notice if the entry is removed), how far into that entry, as a
    // share of its height, and whether the entry was the notice.
    QTextCursor view_top;
    qreal view_top_share = 0;
    bool view_top_was_notice = false;
    // Set while the client itself moves the view or changes the log's layout,
    // and while it lays the log out for a new width.
    bool moving_view = false;
    bool applying_width = false;
    // Entries waiting for their turn to be added, oldest first.
    QStringList queued_entries;
    // Which pictographs the log's font lacks, so a colour font draws them.
    mutable QHash<uint, bool> colour_glyphs;
    // Entries shown but not yet spoken, and the newest of them.
    int unspoken_entries = 0;
    QString latest_unspoken_entry;
};
