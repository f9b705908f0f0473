// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The INI file of an unattended program (duskel_logger's, duskel_collector's): how it is
// opened, how each value is read from it, which of its keys the program does not know,
// and how what it holds goes into a failure's line.

#include "core/failure.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace duskel {

// QSettings takes in the whole file; a program's file is a few kilobytes.
inline constexpr qint64 kIniFileBytes = 64 * 1024;

// A value quoted from the INI file may hold a line break (QSettings reads "\n" in a
// quoted value); the failure must stay one line, so control characters show as '?'.
Failure oneLineFailure(const QString &text);

class IniFile {
public:
    // The file named by --config, read: a failure when it is no readable file, is longer
    // than kIniFileBytes (tooLongNote, if any, follows that failure's "longer than N
    // bytes"), is no INI file, or holds a quote that is not closed on its line, after
    // which QSettings would read the lines below as part of that value.
    static Expected<IniFile> open(const QString &file, const QString &tooLongNote = {});

    // The file's name as --config gave it, which every failure about it starts with.
    const QString &name() const { return name_; }

    // key is "group/key".
    bool contains(const QString &key) const { return settings_->contains(key); }

    // The value of key as its line writes it, empty when it is not there. Quotes, `;`
    // and backslash escapes are QSettings' own; but where QSettings makes a list of a
    // value at each comma outside quotes, the commas stay in the text, with the spaces
    // around them, so that "x,y" is x,y. The failure, "NAME: KEY: ...", is a backslash
    // before a character that is no escape, which QSettings would drop with it, or a
    // value that is not UTF-8, whose bytes QSettings would replace.
    Expected<QString> text(const QString &key) const;

    // One line for each key of the file that is not in known ("group/key"), so that a
    // misspelt key or group does not go unnoticed; past the first ten, which a file of
    // some other kind gives by the thousand, one line counts the rest. A key that starts
    // with '#' is one its author meant commented out, and is passed over.
    std::vector<std::string> unknownKeys(const std::set<QString> &known) const;

private:
    IniFile(QString name, std::unique_ptr<QSettings> settings, std::map<QString, QByteArray> written);

    QString name_;
    std::unique_ptr<QSettings> settings_;
    std::map<QString, QByteArray> written_; // each key's value as its (last) line has it
};

// A whole number of milliseconds from low to high.
std::optional<std::chrono::milliseconds> millisecondsOf(const QString &text, qint64 low, qint64 high);

} // namespace duskel
