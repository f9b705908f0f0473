// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_stream.h"

#include <algorithm>
#include <string>
#include <vector>

namespace duskel {
namespace {

std::string_view withoutCarriageReturn(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

// The device is read in blocks: a line that lies whole in a block is handed on where it
// lies, and only a line that runs across blocks is gathered, at most kMaxLineBytes of
// it, so input of any size (or an endless device) reads in flat memory.
Status streamLines(QIODevice &device, const std::function<Status(std::string_view line, bool cut)> &take)
{
    bool first = true;
    std::string carried; // the start of a line that runs on into the next block
    bool cut = false;
    char ending = 0;                  // '\r' or '\n' once the first line has ended
    bool afterCarriageReturn = false; // the first line ended in CR at the end of a block
    const auto lineEnded = [&](std::string_view line) -> Status {
        const Status status = take(ending == '\n' ? withoutCarriageReturn(line) : line, cut);
        first = false;
        carried.clear();
        cut = false;
        return status;
    };
    const auto keep = [&](std::string_view part) {
        const std::size_t room = kMaxLineBytes - std::min(carried.size(), kMaxLineBytes);
        if (part.size() > room)
            cut = true;
        carried.append(part.substr(0, std::min(part.size(), room)));
    };
    // A file's own size, up to a megabyte: a block that size for each of years of small
    // daily files was a fresh huge page to clear for each of them.
    constexpr qint64 kLargestBlock = 1024 * 1024, kSmallestBlock = 4096;
    const qint64 left = device.isSequential() ? kLargestBlock : device.size() - device.pos() + 1;
    std::vector<char> block(std::size_t(std::clamp(left, kSmallestBlock, kLargestBlock)));
    for (;;) {
        const qint64 got = device.read(block.data(), qint64(block.size()));
        if (got < 0)
            return Failure{"cannot read: " + device.errorString().toStdString()};
        if (got == 0)
            break;
        std::string_view data(block.data(), std::size_t(got));
        if (afterCarriageReturn) {
            ending = data.front() == '\n' ? '\n' : '\r';
            if (ending == '\n')
                data.remove_prefix(1);
            afterCarriageReturn = false;
        }
        while (!data.empty()) {
            const std::size_t end = ending ? data.find(ending) : data.find_first_of("\n\r");
            if (end == std::string_view::npos) {
                keep(data);
                break;
            }
            Status status;
            if (carried.empty() && !cut) {
                std::string_view line = data.substr(0, end);
                if (line.size() > kMaxLineBytes) {
                    cut = true;
                    line = line.substr(0, kMaxLineBytes);
                }
                status = lineEnded(line);
            } else {
                keep(data.substr(0, end));
                status = lineEnded(carried);
            }
            if (!status)
                return Failure{status.error()};
            std::size_t endingSize = 1;
            if (!ending && data[end] == '\r') {
                if (end + 1 == data.size())
                    afterCarriageReturn = true;
                else if (data[end + 1] == '\n')
                    ++endingSize;
                ending = end + 1 < data.size() && data[end + 1] == '\n' ? '\n' : '\r';
            } else if (!ending) {
                ending = '\n';
            }
            data.remove_prefix(end + endingSize);
        }
        // A first line longer than any header settles it at once.
        if (first && cut) {
            if (const Status status = lineEnded(carried); !status)
                return Failure{status.error()};
        }
    }
    if (!carried.empty() || cut) {
        if (const Status status = lineEnded(carried); !status)
            return Failure{status.error()};
    }
    return {};
}

} // namespace duskel
