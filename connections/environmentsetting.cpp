/*
 * Reads a positive millisecond count from the environment, with a fallback for unset or unusable
 * values.
 */
#include "environmentsetting.h"

#include <QtGlobal>

int EnvironmentSetting::milliseconds(const char *name, int fallback, bool *invalid)
{
    if (invalid)
        *invalid = false;
    if (!qEnvironmentVariableIsSet(name))
        return fallback;
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    // Zero, a negative number or text that does not parse, such as "abc", falls back and sets
    // *invalid.
    if (ok && value > 0)
        return value;
    if (invalid)
        *invalid = true;
    return fallback;
}
