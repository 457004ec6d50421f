#pragma once

#include <QRect>

class QScrollBar;
class QTextDocument;
class QTextEdit;

// What the tests and benchmarks read off a log view as its reader would.

// Whether every entry of the log is laid out.
bool all_entries_shown(const QTextDocument* log);
// The vertical scroll bar the reader sees beside the log, or null while none
// is shown.
QScrollBar* reader_scroll_bar(const QTextEdit* log);
// Where the bar's thumb is drawn, in the bar's coordinates.
QRect thumb_of(const QScrollBar* bar);
