/*
 * Drives a real window through its colour pickers, opacity slider and message field, then judges
 * it by its style sheet text and by the pixels of grabs. One shared fixture is prepared once,
 * opened before each data row and closed after it, and the saved desktop palette is put back in
 * between. Rows that need a dark desktop reopen the window under that palette before they pick
 * colours. The object that answers a picker is built before the click or key press that opens the
 * picker, and is checked straight after. Grabs hold device pixels while widgets count in points,
 * so positions are scaled before a pixel is read.
 */
#include "color_picker_answer.h"
#include "event_wait.h"
#include "served_window.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QColorDialog>
#include <QScrollBar>
#include <QTextBlock>
#include <QEvent>
#include <QFocusFrame>
#include <QImage>
#include <QInputMethodEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Compared as a whole string with the window's style sheet, so the order and spacing of the rules
// count as much as the colours. Labels and the slider get a text colour only.
const QString style_template = QStringLiteral(
    "QTextEdit { background-color: %1; color: %2; }"
    "QLineEdit { background-color: %1; color: %2; }"
    "QPushButton { background-color: %1; color: %2; border: 1px solid gray; padding: 4px; }"
    "QLabel { color: %2; }"
    "QSlider { color: %2; }");

QString style_for(const QString& background, const QString& text)
{
    // Works on a copy, since replace() edits its string in place and the template is const. It
    // changes every occurrence, which the template needs because both placeholders appear in
    // several rules.
    return QString(style_template).replace("%1", background).replace("%2", text);
}

// Counts how often the window's style sheet is applied.
class StyleChangeCounter : public QObject
{
public:
    // Counts events of the filtered object alone: the filter sits on the window, so the style
    // changes of its child widgets add nothing here.
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        // False passes the event on, so the window still restyles itself while it is being
        // watched.
        return false;
    }
};

// Relative luminance, from 0 for black to 1 for white; the three weights add up to 1. Pure green
// gives 0.7152 and pure blue only 0.0722, so equally strong channels do not look equally bright.
double luminance(const QColor& color)
{
    const auto linear = [](double channel) {
        // Undoes the sRGB encoding before the channels are weighted: a short straight piece near
        // black, a power curve above it. A channel of 0.5 becomes about 0.214, not 0.5.
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// The contrast ratio of WCAG 2, from 1 to 21.
double contrast(const QColor& a, const QColor& b)
{
    // Sorted first, so callers may pass the two colours in either order and the ratio does not
    // fall below 1.
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    // The 0.05 keeps the division defined when the darker colour is black. White on black gives
    // 1.05 / 0.05 = 21, and two equal colours give 1.
    return (lighter + 0.05) / (darker + 0.05);
}

// The desktop palette of a dark scheme, as qt5ct's darker one sets it.
QPalette dark_desktop_palette()
{
    // setColor() without a colour group sets the active, inactive and disabled groups alike. Roles
    // not named here keep what a default-constructed palette holds.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor("#222020"));
    dark.setColor(QPalette::WindowText, QColor("#d3d0c8"));
    dark.setColor(QPalette::Base, QColor("#2e2c2c"));
    dark.setColor(QPalette::Text, QColor("#d3d0c8"));
    dark.setColor(QPalette::Button, QColor("#302e2e"));
    dark.setColor(QPalette::ButtonText, QColor("#d3d0c8"));
    dark.setColor(QPalette::Highlight, QColor("#12608a"));
    return dark;
}

// A window grab with its device pixels addressed by the widgets' points.
struct WindowPicture {
    // The grab is taken once, here, so a picture keeps the state of that moment and two pictures
    // can be compared across a focus change. The window is only pointed to and has to outlive the
    // picture.
    explicit WindowPicture(QWidget* shown) : window(shown), image(shown->grab().toImage()) {}
    QPoint at(QWidget* widget, QPoint point) const
    {
        // The widget's position is looked up now, not when the grab was made, so the layout must
        // not move in between. The point may lie outside the widget: with the widget at (10,20)
        // and a ratio of 2, the point (-1,5) is (9,25) in the window and pixel (18,50).
        const QPoint in_window = widget->mapTo(window, point);
        const qreal ratio = image.devicePixelRatio();
        return QPoint(qRound(in_window.x() * ratio), qRound(in_window.y() * ratio));
    }
    QColor pixel(QWidget* widget, QPoint point) const { return image.pixelColor(at(widget, point)); }
    // The highest contrast between any two pixels of the widget's area.
    double widest_contrast(QWidget* widget) const
    {
        // A QRect built from two corners includes both of them, hence the width and height less
        // one here and the <= in the loops.
        const QRect area(at(widget, QPoint(0, 0)), at(widget, QPoint(widget->width() - 1, widget->height() - 1)));
        // Start at the opposite extremes so that the pixels themselves decide both ends. An area
        // of a single colour ends with both equal and a contrast of 1.
        QColor darkest = Qt::white, lightest = Qt::black;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (luminance(c) < luminance(darkest))
                    darkest = c;
                if (luminance(c) > luminance(lightest))
                    lightest = c;
            }
        }
        // The ratio grows with the distance in luminance, so the darkest and the lightest pixel
        // give the highest value without comparing every pair.
        return contrast(darkest, lightest);
    }

    QWidget* window;
    QImage image;
};

// One pixel within 39 of the colour on each channel is enough, because smoothed glyph edges rarely
// carry the exact text colour. For #ffee00, which is (255,238,0), a pixel of (220,200,30) counts:
// it is off by 35, 38 and 30. The area is in the image's device pixels.
bool has_pixel_near(const QImage& image, const QRect& area, const QColor& color)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - color.red()) < 40 && qAbs(pixel.green() - color.green()) < 40
                && qAbs(pixel.blue() - color.blue()) < 40)
                return true;
        }
    }
    return false;
}

// Whether the window's focus mark is shown and drawn all around the control.
bool focus_mark_is_around(QWidget* window, QWidget* control)
{
    const QFocusFrame* mark = window->findChild<QFocusFrame*>();
    // A mark that is still attached to the control focused before, or not yet shown, counts as
    // absent, so callers poll this function instead of asking once.
    if (!mark || !mark->isVisible() || mark->widget() != control)
        return false;
    const QRect mark_area(mark->mapTo(window, QPoint(0, 0)), mark->size());
    const QRect control_area(control->mapTo(window, QPoint(0, 0)), control->size());
    // The control is grown by one point on each side and must still fit inside the mark. A 100 by
    // 20 control at (10,10) needs a mark that covers 102 by 22 from (9,9).
    return mark_area.contains(control_area.adjusted(-1, -1, 1, 1));
}

// The mark is measured where it is drawn, just outside the control, against
// the same place without focus and against the control's own background.
void check_focus_mark(const QString& name, QWidget* focused, const WindowPicture& with,
                      const WindowPicture& without)
{
    // Clear of captions, carets and the slider's groove; a slider has no
    // background of its own but the window's.
    const bool has_own_background = !qobject_cast<QSlider*>(focused);
    // Six points in from the right edge at half height; for a slider this colour appears in the
    // failure text but is not checked.
    const QPoint own_background(focused->width() - 6, focused->height() / 2);
    // The middle of each side, one point beyond the edge. The last column is width() - 1, so x =
    // width() is already outside, just as x = -1 is on the left.
    const QList<QPoint> around = {QPoint(-1, focused->height() / 2), QPoint(focused->width(), focused->height() / 2),
                                  QPoint(focused->width() / 2, -1), QPoint(focused->width() / 2, focused->height())};
    for (const QPoint& point : around) {
        const QColor mark = with.pixel(focused, point);
        const QString where = QStringLiteral("at (%1,%2) of %3: mark %4, unfocused %5, inside %6")
                                  .arg(point.x()).arg(point.y()).arg(name, mark.name(),
                                       without.pixel(focused, point).name(), with.pixel(focused, own_background).name());
        // Both pictures are read at the same place, so the control must not have moved between the
        // two grabs. A mark in the colour of what lay there before would give 1 and fail.
        QVERIFY2(contrast(mark, without.pixel(focused, point)) >= 3.0, qPrintable(where));
        if (has_own_background)
            QVERIFY2(contrast(mark, with.pixel(focused, own_background)) >= 3.0, qPrintable(where));
    }
}

// Whether a grab of a widget holds a pixel of a vivid colour: neither the
// text's black, the background's white nor the grey between them.
bool has_vivid_pixel(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Both limits are needed. Greys have saturation 0, but a nearly black pixel such as
            // (10,0,0) has full saturation and is turned away by its value of 10. A pixel of
            // (200,40,40), with saturation 204 and value 200, passes.
            if (pixel.hsvSaturation() > 120 && pixel.value() > 100)
                return true;
        }
    }
    return false;
}

} // namespace

// The colour scheme and the window's opacity, as the user picks them.
class TestAppearance : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this one once before the tests, and init() and cleanup() around every data
    // row, not just around every test function.
    void initTestCase();
    void init();
    void cleanup();

    void fresh_window_has_initial_style_sheet();
    void pickers_set_the_scheme_data();
    void pickers_set_the_scheme();
    void chosen_colours_are_what_the_user_sees();
    void lines_arrive_while_a_picker_is_open();
    void focus_mark_stands_out_in_every_scheme_data();
    void focus_mark_stands_out_in_every_scheme();
    void focus_mark_stays_on_the_button_that_chose_the_colour_data();
    void focus_mark_stays_on_the_button_that_chose_the_colour();
    void focus_mark_stays_through_a_new_desktop_style();
    void captions_read_on_any_desktop_data();
    void captions_read_on_any_desktop();
    void slider_sets_label_and_opacity_data();
    void slider_sets_label_and_opacity();
    void emoji_that_ask_for_colour_are_drawn_in_colour_data();
    void emoji_that_ask_for_colour_are_drawn_in_colour();

private:
    void choose_scheme(const QString& background, const QString& text);
    void open_under_palette(const QPalette& desktop);

    // Shared by all tests. The window and its driver are replaced when it is opened again, so
    // pointers to widgets must be fetched after the last open().
    ServedWindow fixture;
    // The palette as it was before a test changed it; cleanup() restores it.
    QPalette desktop_palette;
};

void TestAppearance::initTestCase()
{
    QString error;
    // A failure here keeps Qt Test from running the tests at all, and the message carries the
    // reason.
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
    desktop_palette = QApplication::palette();
}

void TestAppearance::init()
{
    QVERIFY(fixture.open());
}

void TestAppearance::cleanup()
{
    fixture.close();
    // Restored after the window is closed and before init() opens the next one, so a row with a
    // dark palette does not affect the row after it.
    QApplication::setPalette(desktop_palette);
}

// Picks the colours as the user does, leaving out what stays as it is.
void TestAppearance::choose_scheme(const QString& background, const QString& text)
{
    // An empty string opens no picker, so two empty strings leave the scheme untouched and only
    // the waits at the end run.
    if (!background.isEmpty()) {
        ColorPickerAnswer answer{QColor(background)};
        fixture.driver->click(fixture.driver->bg_button);
        QVERIFY(answer.answered);
    }
    if (!text.isEmpty()) {
        ColorPickerAnswer answer{QColor(text)};
        fixture.driver->click(fixture.driver->text_button);
        QVERIFY(answer.answered);
    }
    // Focus comes back to the window once the picker has gone, and the
    // picker, with its own captions, is deleted soon after.
    QVERIFY(give_keyboard_to(fixture.window.get()));
    // A picker still alive would add its own labels to those the captions test collects from below
    // the window.
    QVERIFY(wait_until([this] { return !fixture.window->findChild<QColorDialog*>(); }));
}

// A window opened anew on a desktop with this palette.
void TestAppearance::open_under_palette(const QPalette& desktop)
{
    fixture.close();
    // Set between close and open, so the new window meets this palette as it is built rather than
    // as a later change.
    QApplication::setPalette(desktop);
    QVERIFY(fixture.open());
}

void TestAppearance::fresh_window_has_initial_style_sheet()
{
    // White and black are also what the first opening of either picker must start at in the rows
    // below.
    QCOMPARE(fixture.window->styleSheet(), style_for("#ffffff", "#000000"));
}

void TestAppearance::pickers_set_the_scheme_data()
{
    // Each step: which picker, the colour it must start at, the colour
    // chosen ("cancel" rejects it).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");
    // One change for each accepted step and none for a cancelled one.
    QTest::addColumn<int>("style_changes");
    QTest::newRow("red background, text cancelled")
        << QStringList{"bg #ffffff #ff0000", "text #000000 cancel"} << "#ff0000" << "#000000" << 1;
    QTest::newRow("background cancelled") << QStringList{"bg #ffffff cancel"} << "#ffffff"
                                          << "#000000" << 0;
    QTest::newRow("text cancelled") << QStringList{"text #000000 cancel"} << "#ffffff" << "#000000"
                                    << 0;
    // Accepting the colour already in use still counts as one style change: the sheet is applied
    // again rather than skipped.
    QTest::newRow("unchanged colour accepted is applied again")
        << QStringList{"bg #ffffff #ffffff"} << "#ffffff" << "#000000" << 1;
    QTest::newRow("same colour for background and text")
        << QStringList{"bg #ffffff #2050a0", "text #000000 #2050a0"} << "#2050a0" << "#2050a0" << 2;
    // The background goes to green, and the cancelled second opening starts at green and leaves
    // it. The text goes to #123456 and from there to #abcdef. Three of the four steps are
    // accepted, hence 3.
    QTest::newRow("second opening starts at the last accepted colour")
        << QStringList{"bg #ffffff #00ff00", "bg #00ff00 cancel", "text #000000 #123456",
                       "text #123456 #abcdef"}
        << "#00ff00" << "#abcdef" << 3;
}

void TestAppearance::pickers_set_the_scheme()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, background);
    QFETCH(QString, text);
    QFETCH(int, style_changes);
    StyleChangeCounter counter;
    // Installed once the window is open, so the sheet it got while being set up is not counted.
    fixture.window->installEventFilter(&counter);

    for (const QString& step : steps) {
        const QStringList parts = step.split(' ');
        const bool for_background = parts.at(0) == QLatin1String("bg");
        // An invalid colour stands for rejecting the picker. The three parts of "bg #ffffff
        // #ff0000" are the picker, the colour it starts at and the answer.
        ColorPickerAnswer answer(parts.at(2) == QLatin1String("cancel") ? QColor() : QColor(parts.at(2)));
        fixture.driver->click(for_background ? fixture.driver->bg_button : fixture.driver->text_button);
        QVERIFY(answer.answered);
        QCOMPARE(answer.title, for_background ? QStringLiteral("Select Background Color")
                                              : QStringLiteral("Select Text Color"));
        // name() gives lower-case #rrggbb, so the steps must be written that way too.
        QCOMPARE(answer.initial.name(), parts.at(1));
    }
    fixture.window->removeEventFilter(&counter);
    QCOMPARE(fixture.window->styleSheet(), style_for(background, text));
    QCOMPARE(counter.count, style_changes);
}

void TestAppearance::chosen_colours_are_what_the_user_sees()
{
    const QColor background("#3366cc");
    const QColor text("#ffee00");
    choose_scheme(background.name(), text.name());
    // grab() returns device pixels: a point of the window is ratio pixels on.
    const QImage image = fixture.window->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const auto inside = [this, ratio](QWidget* widget, QPoint at) {
        const QPoint point = widget->mapTo(fixture.window.get(), at);
        return QPoint(qRound(point.x() * ratio), qRound(point.y() * ratio));
    };
    const auto area = [ratio, &inside](QWidget* widget) {
        // The top left corner is mapped and the size scaled by the same ratio, which gives an area
        // in the image's own pixels.
        return QRect(inside(widget, QPoint(0, 0)), widget->size() * ratio);
    };

    // Backgrounds are flat fills and are compared exactly; text is smoothed, so further down it is
    // only looked for within a tolerance.
    QCOMPARE(image.pixelColor(inside(fixture.driver->log, fixture.driver->log->rect().center())), background);
    for (QLineEdit* edit : {fixture.driver->host, fixture.driver->port, fixture.driver->message}) {
        const QPoint right_end(edit->width() - 6, edit->height() / 2);
        QCOMPARE(image.pixelColor(inside(edit, right_end)), background);
    }
    for (QPushButton* button : {fixture.driver->connect_button, fixture.driver->send_button, fixture.driver->bg_button,
                                fixture.driver->text_button}) {
        // The sheet gives buttons a 1px border and 4px of padding, so x = 3 lies past the border
        // and before the caption.
        QCOMPARE(image.pixelColor(inside(button, QPoint(3, button->height() / 2))), background);
        QVERIFY(has_pixel_near(image, area(button), text));
    }
    QVERIFY(has_pixel_near(image, area(fixture.driver->percent), text));
}

void TestAppearance::lines_arrive_while_a_picker_is_open()
{
    // The server can send only once the window has connected to it.
    QVERIFY(fixture.connect_window());

    bool seen_while_open = false;
    // The callback runs while the picker is up and waits there for the line, which shows that the
    // window goes on handling its socket under a modal dialog. The invalid colour then cancels the
    // picker.
    ColorPickerAnswer answer(QColor(), [&] {
        fixture.server->send("while you pick\n");
        seen_while_open = fixture.driver->wait_for_entry(QStringLiteral("[Server] while you pick"));
    });
    fixture.driver->click(fixture.driver->bg_button);
    QVERIFY(answer.answered);
    QVERIFY(seen_while_open);
    // The line must also still be the last entry after the picker has gone.
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[Server] while you pick"));
}

void TestAppearance::focus_mark_stands_out_in_every_scheme_data()
{
    QTest::addColumn<bool>("dark_desktop");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("control");
    // Empty colours leave the window's own scheme in place. With the same colour for both, a mark
    // drawn in the text colour would vanish against the controls.
    const struct {
        const char* name;
        bool dark_desktop;
        QString background, text;
    } schemes[] = {
        {"default", false, {}, {}},
        {"black on white", false, "#ffffff", "#000000"},
        {"white on black", false, "#000000", "#ffffff"},
        {"same colour for both", false, "#2050a0", "#2050a0"},
        {"dark desktop palette at start", true, {}, {}},
    };
    // Matched against the accessible name of a widget or, for a button without one, its caption,
    // so renaming a control means changing it here too.
    const char* controls[] = {"Host", "Port", "Connect", "Chat log", "Message", "Send", "BG Color", "Text Color",
                              "Transparency"};
    // Five schemes by nine controls make 45 rows, each with a newly opened window.
    for (const auto& scheme : schemes) {
        for (const char* control : controls)
            QTest::addRow("%s, %s", scheme.name, control)
                << scheme.dark_desktop << scheme.background << scheme.text << QString::fromLatin1(control);
    }
}

void TestAppearance::focus_mark_stands_out_in_every_scheme()
{
    QFETCH(bool, dark_desktop);
    QFETCH(QString, background);
    QFETCH(QString, text);
    QFETCH(QString, control);
    // Comes before the search for the control, because it replaces the window and everything in
    // it.
    if (dark_desktop)
        open_under_palette(dark_desktop_palette());
    choose_scheme(background, text);
    QWidget* focused = nullptr;
    for (QWidget* widget : fixture.window->findChildren<QWidget*>()) {
        // The caption counts only when there is no accessible name; a button that has one is found
        // by that name alone.
        if (widget->accessibleName() == control || (widget->accessibleName().isEmpty() && qobject_cast<QPushButton*>(widget)
                                                    && static_cast<QPushButton*>(widget)->text() == control))
            focused = widget;
    }
    QVERIFY2(focused, qPrintable(control));
    // Focus is first parked on another control so that the picture without the mark can be taken.
    // The message field is the usual place, and the host field stands in when the message field is
    // itself under test.
    fixture.driver->message->setFocus(Qt::TabFocusReason);
    if (focused == fixture.driver->message)
        fixture.driver->host->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!focused->hasFocus());
    const WindowPicture without(fixture.window.get());
    focused->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(focused->hasFocus());
    // Having focus is not enough: the picture must wait until the mark has been placed around the
    // control.
    QVERIFY(wait_until([&] { return focus_mark_is_around(fixture.window.get(), focused); }));
    check_focus_mark(control, focused, WindowPicture(fixture.window.get()), without);
}

void TestAppearance::focus_mark_stays_on_the_button_that_chose_the_colour_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QColor>("chosen");
    QTest::addColumn<bool>("picker_takes_focus");
    QTest::newRow("Return on BG Color, dark background")
        << "BG Color" << int(Qt::Key_Return) << QColor("#202040") << false;
    QTest::newRow("Enter on Text Color, red text") << "Text Color" << int(Qt::Key_Enter) << QColor("#c00000") << false;
    // White is already the background, so the colour does not change, yet the sheet is applied
    // again, and the mark has to survive that.
    QTest::newRow("Space on BG Color, the same white again")
        << "BG Color" << int(Qt::Key_Space) << QColor("#ffffff") << false;
    QTest::newRow("Return on Text Color, cancelled") << "Text Color" << int(Qt::Key_Return) << QColor() << false;
    QTest::newRow("Return on BG Color, the picker takes focus meanwhile")
        << "BG Color" << int(Qt::Key_Return) << QColor("#202040") << true;
}

// The user's path: focus a colour button, press a key, pick a colour. The
// button keeps focus, and its mark must still be drawn around it. Whether
// the picker takes the keyboard is the desktop's choice (without a window
// manager X hands it over when the picker is mapped; a desktop may keep it
// in the window): either way the mark comes back once the window has the
// keyboard again.
void TestAppearance::focus_mark_stays_on_the_button_that_chose_the_colour()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QColor, chosen);
    QFETCH(bool, picker_takes_focus);
    QPushButton* pressed = button == QLatin1String("BG Color") ? fixture.driver->bg_button : fixture.driver->text_button;
    QVERIFY(give_keyboard_to(fixture.window.get()));
    pressed->setFocus(Qt::TabFocusReason);
    // Kept in a variable and checked after the picker has closed, since a QVERIFY inside the
    // callback would only leave the callback.
    bool focus_as_wanted = false;
    {
        // Where the picker takes the keyboard, it is answered once it has
        // it; where the desktop keeps it in the window, it is moved back
        // before the answer.
        ColorPickerAnswer answer(
            chosen,
            [&] {
                // Where the picker should have the keyboard this only checks that it does;
                // otherwise it moves the keyboard back to the window and reports whether that
                // worked.
                focus_as_wanted = picker_takes_focus
                                      ? QGuiApplication::focusWindow() == QApplication::activeModalWidget()->windowHandle()
                                      : give_keyboard_to(fixture.window.get());
            },
            10000,
            picker_takes_focus ? ColorPickerAnswer::Wait::for_keyboard : ColorPickerAnswer::Wait::not_for_keyboard);
        QTest::keyClick(pressed, Qt::Key(key));
        QVERIFY(answer.answered);
    }
    QVERIFY(focus_as_wanted);
    QVERIFY(give_keyboard_to(fixture.window.get()));
    QVERIFY(wait_until([pressed] { return QApplication::focusWidget() == pressed; }));
    QVERIFY(wait_until([this, pressed] { return focus_mark_is_around(fixture.window.get(), pressed); }));

    // Taken before focus is moved on purpose: giving the button focus again could redraw the mark
    // and hide that the picker had removed it. The picture without the mark therefore comes
    // second.
    const WindowPicture with(fixture.window.get());
    fixture.driver->message->setFocus(Qt::TabFocusReason);
    QVERIFY(wait_until([this] { return fixture.driver->message->hasFocus(); }));
    check_focus_mark(button, pressed, with, WindowPicture(fixture.window.get()));
}

// A desktop whose theme changes while the program runs gives it a new
// style: the focused control keeps its mark.
void TestAppearance::focus_mark_stays_through_a_new_desktop_style()
{
    QLineEdit* focused = fixture.driver->message;
    QVERIFY(give_keyboard_to(fixture.window.get()));
    focused->setFocus(Qt::TabFocusReason);
    QVERIFY(wait_until([&] { return focus_mark_is_around(fixture.window.get(), focused); }));
    // A new instance of the style already in use, found by its name: the look stays the same, but
    // the widgets still go through a change of style. The application takes ownership of it.
    QApplication::setStyle(QStyleFactory::create(QApplication::style()->objectName()));
    QVERIFY(wait_until([&] { return focus_mark_is_around(fixture.window.get(), focused); }));
}

void TestAppearance::captions_read_on_any_desktop_data()
{
    QTest::addColumn<bool>("dark_desktop");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("window_background");
    // The palette is dark but the background expected behind the captions is white, so the scheme
    // must win over the desktop.
    QTest::newRow("dark desktop palette at start") << true << QString() << QString() << QColor(Qt::white);
    QTest::newRow("dark background chosen") << false << "#101030" << "#f0f0a0" << QColor("#101030");
    QTest::newRow("dark background chosen on a dark desktop") << true << "#000000" << "#ffffff" << QColor(Qt::black);
}

void TestAppearance::captions_read_on_any_desktop()
{
    QFETCH(bool, dark_desktop);
    QFETCH(QString, background);
    QFETCH(QString, text);
    QFETCH(QColor, window_background);
    if (dark_desktop)
        open_under_palette(dark_desktop_palette());
    choose_scheme(background, text);
    const WindowPicture picture(fixture.window.get());
    const QList<QLabel*> captions = fixture.window->findChildren<QLabel*>();
    // Keeps the loop from passing merely because it found few labels or none.
    QVERIFY(captions.size() >= 4);
    for (QLabel* caption : captions) {
        // The corner of a label is taken as clear of its text, so it shows the background that the
        // caption is read against.
        QCOMPARE(picture.pixel(caption, QPoint(0, 0)), window_background);
        QVERIFY2(picture.widest_contrast(caption) >= 4.5,
                 qPrintable(QStringLiteral("'%1': %2:1").arg(caption->text()).arg(picture.widest_contrast(caption))));
    }
}

void TestAppearance::slider_sets_label_and_opacity_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("opacity");
    QTest::newRow("0") << QList<int>{Qt::Key_Home} << "0%" << 0.0;
    // Home goes to 0 and each Right adds one, so 55 presses give 55%. QVector can repeat a value
    // in its constructor, which QList cannot before Qt 6.
    QTest::newRow("55") << (QList<int>{Qt::Key_Home} + QVector<int>(55, Qt::Key_Right).toList())
                        << "55%" << 0.55;
    QTest::newRow("back to 100") << QList<int>{Qt::Key_Home, Qt::Key_End} << "100%" << 1.0;
    // Starts without Home: a single Left giving 99% shows that a fresh window stands at 100%.
    QTest::newRow("one step down") << QList<int>{Qt::Key_Left} << "99%" << 0.99;
}

void TestAppearance::slider_sets_label_and_opacity()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, label);
    QFETCH(double, opacity);
    for (int key : keys)
        QTest::keyClick(fixture.driver->slider, Qt::Key(key));
    QCOMPARE(fixture.driver->percent->text(), label);
    // The widget keeps its opacity in 1/255 steps; the window gets the exact value.
    QCOMPARE(fixture.window->windowHandle()->opacity(), opacity);
    // For 55%, 0.55 * 255 = 140.25 is kept as 140, which reads back as about 0.549; that is off by
    // 0.001, within the 0.0039 allowed.
    QVERIFY(qAbs(fixture.window->windowOpacity() - opacity) <= 1.0 / 255);
    // Matters most for the 0% row: fully transparent must not mean hidden.
    QVERIFY(fixture.window->isVisible());
}

void TestAppearance::emoji_that_ask_for_colour_are_drawn_in_colour_data()
{
    QTest::addColumn<QString>("emoji");
    QTest::addColumn<bool>("colour");
    // The text font has a plain glyph for these.
    QTest::newRow("a heart asking for colour") << QString::fromUtf8("\u2764\uFE0F") << true;
    QTest::newRow("a sun asking for colour") << QString::fromUtf8("\u2600\uFE0F") << true;
    // The same heart without the selector must stay plain, which also shows that the search for
    // vivid pixels does not succeed on ordinary text.
    QTest::newRow("a heart as text") << QString::fromUtf8("\u2764") << false;
}

// An emoji with its presentation selector is drawn in colour in the log and
// in the message field, and its text is what was received, or typed.
void TestAppearance::emoji_that_ask_for_colour_are_drawn_in_colour()
{
    QFETCH(QString, emoji);
    QFETCH(bool, colour);
    QVERIFY(fixture.connect_window());
    const QString line = QStringLiteral("look ") + emoji + QStringLiteral(" here");
    fixture.server->send(line.toUtf8() + '\n');
    // Waits for a mark sent after the line, and then for the log to show everything, so that the
    // entry exists before it is searched for.
    QVERIFY(fixture.receive_end_mark());
    QVERIFY(fixture.driver->wait_until_all_shown());
    QTextEdit* log = fixture.driver->log;
    QTextBlock entry = log->document()->lastBlock();
    // Walks back from the end, since other entries may follow the line.
    while (entry.isValid() && entry.text() != server_entry(line))
        entry = entry.previous();
    QVERIFY(entry.isValid());
    // The layout answers in document coordinates, while the grab needs those of the viewport. A
    // block at y = 300 with the log scrolled by 250 lies at y = 50.
    const QRect area = log->document()->documentLayout()->blockBoundingRect(entry).toAlignedRect().translated(
        -log->horizontalScrollBar()->value(), -log->verticalScrollBar()->value());
    // An entry scrolled partly out of view could hide its emoji from the grab.
    QVERIFY(log->viewport()->rect().contains(area));
    QCOMPARE(has_vivid_pixel(log->viewport()->grab(area).toImage()), colour);

    QLineEdit* message = fixture.driver->message;
    message->setFocus();
    QTest::keyClicks(message, QStringLiteral("a "));
    // As an emoji picker types it: an input method's commit.
    QInputMethodEvent picked;
    picked.setCommitString(emoji);
    QCoreApplication::sendEvent(message, &picked);
    QTest::keyClicks(message, QStringLiteral(" b"));
    QCOMPARE(message->text(), QStringLiteral("a ") + emoji + QStringLiteral(" b"));
    // Inside the frame, which the style draws in its highlight colour while
    // the field has focus.
    const QRect text_area = message->rect().adjusted(4, 4, -4, -4);
    // The field's formats follow its edit in a later pass.
    if (colour)
        QTRY_VERIFY(has_vivid_pixel(message->grab(text_area).toImage()));
    // Gives a late formatting pass time to run, so the plain heart is also checked after colour
    // could have appeared.
    QTest::qWait(50);
    QCOMPARE(has_vivid_pixel(message->grab(text_area).toImage()), colour);
    // Checked again because the formatting that brings the colour must leave the text itself
    // alone.
    QCOMPARE(message->text(), QStringLiteral("a ") + emoji + QStringLiteral(" b"));
}

// These tests need widgets, so this main function creates a QApplication.
QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
