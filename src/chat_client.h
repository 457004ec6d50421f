#pragma once

#include <QColor>
#include <QMainWindow>
#include <QStringList>

#include "connection.h"
#include "message_bound.h"
#include "spoken_entries.h"

class ChatLog;
class FocusRing;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

// The one window of the chat client: it builds the controls and the
// components that hold their state (the log, the connection, speech, the
// message's bound, Return on the controls, the focus ring), wires them,
// owns the colour scheme, and turns every event into one entry of the log.
class ChatClient : public QMainWindow
{
    Q_OBJECT

public:
    explicit ChatClient(QWidget* parent = nullptr);
    ~ChatClient() override;

    // The components' own bounds (message_bound.h, spoken_entries.h).
    static constexpr int max_message_cost = MessageBound::max_message_cost;
    static constexpr int speech_interval_ms = SpokenEntries::speech_interval_ms;
    static constexpr int max_spoken_characters = SpokenEntries::max_spoken_characters;

private slots:
    void on_connect();
    void on_connection_state(Connection::State state);
    void on_send_message();
    void on_bg_color();
    void on_text_color();
    void on_transparency_changed(int value);

private:
    void make_accessible(QLabel* host_label, QLabel* port_label, QLabel* transparency_caption);
    // Appearance (appearance.cpp).
    void update_window_colors();
    void place_on_screen();
    void choose_color(QColor& color, const QString& title);

    // The log (chat_log.h): the connection's entries go in through these.
    void append_entry(const QString& text);
    void append_entries(const QStringList& texts);

    QLineEdit* host_input;
    QLineEdit* port_input;
    QPushButton* connect_button;
    // The log's view, its entries, turns, place and keys.
    ChatLog* chat_log;
    QLineEdit* message_input;
    QPushButton* send_button;
    QPushButton* bg_color_button;
    QPushButton* text_color_button;
    QSlider* transparency_slider;
    QLabel* transparency_label;
    Connection* connection;
    FocusRing* focus_ring;
    QColor bg_color;
    QColor text_color;
};
