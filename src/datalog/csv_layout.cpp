// SPDX-License-Identifier: GPL-3.0-or-later
#include "csv_layout.h"

#include "core/local_time.h"
#include "datalog/line_layout.h"
#include "datalog/row_fields.h"

namespace duskel {
namespace {

// The fixed identification fields of every CSV row, whatever meter is attached.
constexpr const char *kCsvSerialNo = "00000001";
constexpr const char *kCsvProtocol = "00000004";
constexpr const char *kCsvModel = "00000003";
constexpr const char *kCsvFeature = "00000028";

} // namespace

// The columns are in the order csvRow writes them.
std::string csvHeaderLine() { return "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)"; }

std::string csvRow(const Reading &reading)
{
    // The date is local time, day first, e.g. "09.03.2024 22:15:04".
    return localTimeText(reading.t0, "%d.%m.%Y %H:%M:%S") + "," + brightnessText(reading.mpsas) + "," +
           brightnessText(reading.nelm) + "," + kCsvSerialNo + "," + kCsvProtocol + "," + kCsvModel + "," +
           kCsvFeature + "," + temperatureText(reading.temp);
}

// "DD.MM.YYYY HH:MM:SS,mpsas,nelm,serial,protocol,model,feature,temp".
bool readCsvRow(std::string_view line, Reading &reading)
{
    // Fixed positions: day at 0, month at 3, year at 6 to 9, hour at 11, minute at 14, second at
    // 17, with the first comma at 19.
    int y, mo, d, h, mi, s;
    if (line.size() < 20 || line[2] != '.' || line[5] != '.' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ',' || !digitsAt(line, 0, 2, d) || !digitsAt(line, 3, 2, mo) ||
        !digitsAt(line, 6, 4, y) || !digitsAt(line, 11, 2, h) || !digitsAt(line, 14, 2, mi) ||
        !digitsAt(line, 17, 2, s))
        return false;
    std::string_view fields[7];
    std::string_view rest = line.substr(20);
    // Exactly seven fields follow the time: the first six must end in a comma and the seventh must
    // not; "21.34, 6.47,00000001,00000004,00000003,00000028,12.5" gives mpsas 21.34 from field 0
    // and temp 12.5 from field 6.
    for (int i = 0; i < 7; ++i) {
        const std::size_t comma = rest.find(',');
        if ((comma == std::string_view::npos) != (i == 6))
            return false;
        fields[i] = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // The four identification fields are not checked; clockSeconds refuses a date that does not
    // exist.
    return decimalField(fields[0], reading.mpsas) && decimalField(fields[1], reading.nelm) &&
           decimalField(fields[6], reading.temp) && clockSeconds(y, mo, d, h, mi, s, reading.t0);
}

} // namespace duskel
