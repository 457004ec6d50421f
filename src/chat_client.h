#pragma once

#include <QColor>
#include <QMainWindow>
#include <QStringList>

#include "connection.h"

class ChatLog;
class QFocusFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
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
    // key press well within a frame (35,000 Latin characters; fewer in other
    // scripts, 58 emoji; docs/design.md), and a sent line's entry, with its
    // wrap points, within what the log shows whole (EntryText::max_entry_cost).
    static constexpr int max_message_cost = 35000;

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
    void on_connection_state(Connection::State state);
    void on_send_message();
    void on_message_edited(const QString& text);
    void refuse_oversized_message();
    void on_bg_color();
    void on_text_color();
    void on_transparency_changed(int value);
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
    void choose_color(QColor& color, const QString& title);

    // Spoken entries (spoken_entries.cpp).
    void configure_speech();
    void speak_entries(const QStringList& entries);
    void say(const QString& text);

    // The log (chat_log.h): the connection's entries go in through these.
    void append_entry(const QString& text);
    void append_entries(const QStringList& texts);

    QLineEdit* host_input;
    QLineEdit* port_input;
    QPushButton* connect_button;
    QTextEdit* chat_display;
    // The same view as the log it is: its entries, turns, place and keys.
    ChatLog* chat_log;
    QLineEdit* message_input;
    QPushButton* send_button;
    QPushButton* bg_color_button;
    QPushButton* text_color_button;
    QSlider* transparency_slider;
    QLabel* transparency_label;
    Connection* connection;
    QTimer* speech_timer;
    QFocusFrame* focus_mark;
    // Stands for the announcement a screen reader speaks (none on toolkits
    // that announce by themselves).
    QWidget* announcer = nullptr;
    QColor bg_color;
    QColor text_color;

    // Entries shown but not yet spoken, and the newest of them.
    int unspoken_entries = 0;
    QString latest_unspoken_entry;
};
