#pragma once

#include <QStringList>
#include <QTemporaryFile>

// Sends the process's standard error to a file while it lives, so a test can
// read the lines that the window wrote there.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines written so far that begin with the given prefix.
    QStringList lines_starting_with(const QString& prefix);

private:
    void restore();

    QTemporaryFile file;
    int saved_fd = -1;
};
