// SPDX-License-Identifier: GPL-3.0-or-later
#include "row_layout.h"

#include "core/local_time.h"
#include "core/number_text.h"

namespace duskel {
namespace {

// The fixed identification fields of every CSV row, whatever meter is attached.
constexpr const char *kCsvSerialNo = "00000001";
constexpr const char *kCsvProtocol = "00000004";
constexpr const char *kCsvModel = "00000003";
constexpr const char *kCsvFeature = "00000028";

std::string brightness(double value) { return fixedText(value, 2, 5); }  // "%5.2f"
std::string temperature(double value) { return fixedText(value, 1, 4); } // "%4.1f"

} // namespace

// Every layout other than Csv gets ".dat".
const char *extension(LogLayout layout) { return layout == LogLayout::Csv ? ".csv" : ".dat"; }

std::string headerLine(LogLayout layout)
{
    // The CSV header names the eight fields that row writes for Csv, in the same order.
    return layout == LogLayout::Csv ? "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)"
                                    : "Date Time MPSAS NELM Temp(C)";
}

std::string row(LogLayout layout, const Reading &reading)
{
    if (layout == LogLayout::Csv) {
        // The CSV time is day first with dots, "09.03.2024 22:15:04"; the four fixed
        // identification fields come between NELM and the temperature.
        return localTimeText(reading.t0, "%d.%m.%Y %H:%M:%S") + "," + brightness(reading.mpsas) + "," +
               brightness(reading.nelm) + "," + kCsvSerialNo + "," + kCsvProtocol + "," + kCsvModel + "," +
               kCsvFeature + "," + temperature(reading.temp);
    }
    // Single blanks separate the fields, and the padded widths keep the columns in line: a NELM of
    // 6.47 is written " 6.47".
    return localTimeText(reading.t0, kReadingTimeFormat) + " " + brightness(reading.mpsas) + " " +
           brightness(reading.nelm) + " " + temperature(reading.temp);
}

} // namespace duskel
