// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a station publishes: mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC
// (TLS), with credentials and a CA file from the INI file only.

#include "core/failure.h"

#include <QString>

namespace duskel {

struct MqttTarget {
    QString host;
    int port = 1883;
    QString topic;
    bool tls = false;
    QString user;     // from the INI file only; never reported
    QString password; // likewise
    QString caFile;   // for mqtts://; empty: the system's CA certificates
};

// Where the station's state, its newest reading and the collector's stored mark for it
// go, below the topic; equally long, so any of them bounds the topic.
inline constexpr char kStatusSubtopic[] = "/status";
inline constexpr char kLatestSubtopic[] = "/latest";
inline constexpr char kStoredSubtopic[] = "/stored";

// The URL's host, port and topic; a topic is one or more levels of UTF-8 without
// wildcards or control characters, short enough for MQTT's 65,535 bytes with either subtopic added.
Expected<MqttTarget> parseMqttUrl(const QString &url);

// The URL without credentials, for reports.
QString mqttUrlText(const MqttTarget &target);

} // namespace duskel
