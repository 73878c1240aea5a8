#pragma once

#include <QString>

// What one file is, whichever path leads to it, links followed: a text that
// two paths share exactly when they reach the same file. One implementation
// per platform, chosen by the build.
class FileIdentity
{
public:
    // For a character device its device number, so that two nodes of one
    // terminal are one; for any other file the file system and file it is.
    // Null when the path leads to no file.
    static QString of(const QString &path);
};
