/*
 * Reads the identity with stat, which follows links: a character device's major and minor numbers,
 * otherwise its file system and inode.
 */
#include "fileidentity.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/sysmacros.h>

QString FileIdentity::of(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    // Keyed by st_rdev, not the inode, so separate nodes of one terminal match.
    if (S_ISCHR(info.st_mode))
        return QStringLiteral("char %1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev));
    return QStringLiteral("file %1:%2").arg(info.st_dev).arg(info.st_ino);
}
