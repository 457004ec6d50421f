#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Answers the next modal colour picker from inside its own event loop, as a
// user would: it notes what the picker shows, optionally runs a step while
// the picker is open, then picks a colour (an invalid one cancels). A picker
// that has not appeared within the timeout is waited for no longer (any
// other modal window open then is closed), and `answered` stays false.
class ColorPickerAnswer : public QObject
{
    Q_OBJECT

public:
    ColorPickerAnswer(const QColor& choose, std::function<void()> while_open = {}, int timeout_ms = 10000);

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
};
