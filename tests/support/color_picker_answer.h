#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Answers the next modal colour picker from inside its own event loop, as a
// user would: once the picker has the keyboard (a person answers a window
// in front of them, and the window system hands the keyboard over a moment
// after the picker is mapped), it notes what the picker shows, optionally
// runs a step while the picker is open, then picks a colour (an invalid one
// cancels). A picker that has not appeared, or not got the keyboard, within
// the timeout is waited for no longer (any other modal window open then is
// closed), and `answered` stays false.
class ColorPickerAnswer : public QObject
{
    Q_OBJECT

public:
    // Whether the picker is answered only once it has the keyboard. A desktop
    // may keep the keyboard in the window that opened the picker: a test
    // that stages one answers at once and moves the keyboard itself.
    enum class Wait { for_keyboard, not_for_keyboard };

    ColorPickerAnswer(const QColor& choose, std::function<void()> while_open = {}, int timeout_ms = 10000,
                      Wait wait = Wait::for_keyboard);

    bool answered = false;
    QString title;
    QColor initial;

private:
    void poll();

    QColor choose;
    std::function<void()> while_open;
    QTimer timer;
    QElapsedTimer waited;
    int timeout_ms;
    Wait wait;
};
