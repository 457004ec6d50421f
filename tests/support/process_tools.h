#pragma once

#include <QString>
#include <QStringList>

// What the tests and benchmarks ask of other programs and of this process.

struct ToolRun {
    bool ok = false;  // started, finished in time and exited with 0
    QString output;   // standard output and error, merged
};

// Runs a program to its end (at most timeout_ms), in `folder` if one is given.
ToolRun run_tool(const QString& program, const QStringList& arguments, const QString& folder = QString(),
                 int timeout_ms = 30000);

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), or -1.
qint64 process_status_bytes(const char* field);
// Starts a new peak of resident memory (VmHWM) from the current size.
bool reset_peak_resident();
