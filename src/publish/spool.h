// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The readings a broker has not acknowledged yet, kept in a file in the data folder so
// that none is lost while the broker is away, or across a restart. Each reading is
// appended as one line in one write; a second small file counts the lines at the
// front that are done with (acknowledged, or dropped when the spool was full), so that
// acknowledging is cheap. The file is written anew without the lines done with once
// everything in it is done, or once those lines are as many as the spool's bound (or
// 50,000), so the file stays within about twice its bound even when no broker ever
// acknowledges.
//
// Memory holds only where each kept reading lies in the file; a reading is read back
// from the file when it is published. A line that is no JSON object (a damaged file)
// is skipped, and so is a last line without its line ending (a write cut short).

#include "core/failure.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace duskel {

// What the spool found in its file at the start, for the station to report.
struct SpoolLoad {
    std::size_t skippedLines = 0;      // neither a reading nor done with: damage, a cut last line
    std::size_t overBound = 0;         // the oldest readings dropped to keep within the bound
    std::vector<std::string> failures; // the file could not be read or tidied
};

struct SpoolAdd {
    bool kept = false;      // the reading is in the spool
    bool firstDrop = false; // the oldest was dropped, for the first time since the spool was last not full
    std::string failure;    // why it is not kept, or what else failed (the count, the rewrite)
};

class Spool {
public:
    // Longer lines are no reading of this program's.
    static constexpr std::size_t kLongestLine = 16 * 1024;

    // Loads what an earlier run left in folder. limit bounds the readings kept.
    Spool(const QString &folder, std::size_t limit);
    // Writes the count down if it lags behind: a clean stop sends nothing twice.
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    const SpoolLoad &load() const { return load_; }

    // Appends a reading (one line of JSON); when the spool is then over its bound the
    // oldest is dropped.
    SpoolAdd add(const QByteArray &line);

    // Readings are numbered in the order they came, across the lifetime of this
    // object: first() is the oldest kept, end() one past the newest.
    std::size_t first() const;
    std::size_t end() const;
    // How many readings are kept, end() - first() as of one moment: the two asked apart
    // may straddle an add and a done with, and give less than none.
    std::size_t kept() const;
    // The reading numbered sequence, read back from the file; empty when it is no
    // longer kept, a failure when the file cannot be read just now (it stays kept), or
    // when something else has written over the file (then every reading kept is
    // forgotten, and the failure says how many were lost).
    Expected<QByteArray> at(std::size_t sequence);

    // Every reading numbered below sequence is done with.
    Status doneBefore(std::size_t sequence);
    // The count file says all that is done with (it may lag behind by design).
    bool countWritten() const;

    QString fileName() const { return file_; }

private:
    struct Entry {
        std::uint64_t offset; // of the line in the file
        std::uint64_t line;   // its number in the file, from 0
        std::uint32_t size;   // without the line ending
    };

    void readFile(std::size_t doneLines);
    std::size_t doneLines() const; // at the front of the file
    Status tidy();                 // writes the count, or the file anew, when due
    Status writeDone(std::size_t lines);
    Status compact();
    Status openReader() const;
    // Forgets every reading kept, the file being no longer the one they were written to;
    // what to tell, or nothing when none was kept.
    std::string forgetReadings(std::uint64_t fileSize, std::pair<std::uint64_t, std::uint64_t> identity);

    mutable std::mutex mutex_;
    QString file_, doneFile_;
    std::size_t limit_;
    std::size_t compactAt_; // done lines at the front that make the file be written anew
    SpoolLoad load_;

    std::deque<Entry> entries_;                        // the readings not done with, oldest first
    std::size_t first_ = 0;                            // the number of entries_.front()
    std::uint64_t lines_ = 0;                          // whole lines in the file
    std::uint64_t fileEnd_ = 0;                        // its size as this object left it
    std::pair<std::uint64_t, std::uint64_t> identity_; // its device and inode
    bool raggedEnd_ = false;                           // the file ends in a cut line that could not be taken off
    std::size_t doneOnDisk_ = 0;                       // what the count file says
    bool dropping_ = false;                            // the spool has been full since the last report
    mutable QFile reader_;                             // the spool, for reading readings back
};

} // namespace duskel
