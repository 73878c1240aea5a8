#pragma once

// A value that an operator, or a test on a busy machine, may give the server
// in its environment in place of a fixed one.
class EnvironmentSetting
{
public:
    // The positive number of milliseconds that the variable name holds;
    // fallback when it is unset, and also when it holds anything else, which
    // *invalid (when given) then says.
    static int milliseconds(const char *name, int fallback, bool *invalid = nullptr);
};
