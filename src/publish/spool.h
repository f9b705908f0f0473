// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The readings a broker has not acknowledged yet, kept in a file in the data folder so
// that none is lost while the broker is away, or across a restart. Each reading is
// appended as one line in one write; a second small file counts the lines at the
// front that are done with (acknowledged, or dropped when the spool was full), so that
// acknowledging is cheap. The file is emptied once everything in it is done.

#include "core/failure.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace duskel {

class Spool {
public:
    // Loads what an earlier run left in folder. limit bounds the readings kept.
    Spool(const QString &folder, std::size_t limit);

    // Appends a reading; when the spool is full the oldest is dropped first, and the
    // result then says how many were dropped since the last report (0 otherwise).
    Expected<std::size_t> add(const QByteArray &line);

    // Readings are numbered in the order they came, across runs' lifetimes of this
    // object: first() is the oldest kept, end() one past the newest.
    std::size_t first() const;
    std::size_t end() const;
    // The reading numbered sequence, when it is still kept.
    std::optional<QByteArray> at(std::size_t sequence) const;

    // Every reading numbered below sequence is done with.
    Status doneBefore(std::size_t sequence);

    QString fileName() const { return file_; }

private:
    Status writeDone();
    Status compact();

    mutable std::mutex mutex_;
    QString file_, doneFile_;
    std::size_t limit_;
    std::deque<QByteArray> lines_; // the readings not done with, oldest first
    std::size_t first_ = 0;        // the number of lines_.front()
    std::size_t done_ = 0;         // lines at the front of the file done with
    std::size_t doneOnDisk_ = 0;   // what the count file says
    std::size_t dropped_ = 0;      // since the last report
};

} // namespace duskel
