#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Writes every log message, whatever its level or category, as one line
// "[HH:mm:ss.zzz] text" on standard output.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
