#include "read_loop.h"

#include "settings/shared_settings.h"

#include <optional>
#include <thread>

namespace duskel {

Status read_loop(const std::atomic<bool> &loopTest, const ReadingContext &context,
                 const SharedSettings &settings, const LoopTimings &timings)
{
    using Clock = std::chrono::steady_clock;
    const QString intervalText = settings.snapshot().dtVar;
    const auto minutes = intervalMinutes(intervalText);
    if (!minutes)
        return Failure{"the interval \"" + intervalText.toStdString() + "\" is not a number"};
    const std::chrono::duration<double> dt(60.0 * *minutes);

    std::optional<Clock::time_point> lastRequest; // none yet: the first reading is due at once
    while (loopTest.load()) {
        if (!lastRequest || Clock::now() - *lastRequest > dt) {
            const auto sent = read1(context, false);
            if (!sent)
                return Failure{sent.error()};
            lastRequest = sent->sentAt;
        }
        std::this_thread::sleep_for(timings.check);
    }
    return {};
}

} // namespace duskel
