// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt_target.h"

#include <QUrl>

#include <mosquitto.h>

#include <cstring>

namespace duskel {
namespace {

constexpr std::size_t kLongestTopic = 65535; // the protocol's two-byte length
static_assert(sizeof kStatusSubtopic == sizeof kLatestSubtopic &&
              sizeof kStoredSubtopic == sizeof kLatestSubtopic);

} // namespace

Expected<MqttTarget> parseMqttUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    MqttTarget target;
    if (!parsed.isValid() || (parsed.scheme() != u"mqtt" && parsed.scheme() != u"mqtts"))
        return Failure{"\"" + url.toStdString() + "\" is no mqtt://HOST[:PORT]/TOPIC or mqtts:// URL"};
    if (!parsed.userInfo().isEmpty())
        return Failure{"credentials go in the INI file (mqtt_user, mqtt_password), not in the URL"};
    target.tls = parsed.scheme() == u"mqtts";
    target.host = parsed.host();
    target.port = parsed.port(target.tls ? 8883 : 1883);
    // The bytes as given: decoded to a QString, bytes that are no UTF-8 would become
    // U+FFFD, another topic than the one named.
    const QByteArray topic = QByteArray::fromPercentEncoding(parsed.path(QUrl::FullyEncoded).toLatin1()).mid(1);
    target.topic = QString::fromUtf8(topic);
    if (target.host.isEmpty())
        return Failure{"\"" + url.toStdString() + "\" names no broker"};
    if (target.topic.isEmpty() || target.topic.contains(u'+') || target.topic.contains(u'#') ||
        target.topic.endsWith(u'/') || parsed.hasQuery() || parsed.hasFragment())
        return Failure{"\"" + url.toStdString() +
                       "\" names no topic to publish to (mqtt://HOST/TOPIC, no + or #)"};
    // The library takes topics as C strings: a NUL would cut the topic short.
    if (target.topic.contains(QChar(0)))
        return Failure{"the topic of \"" + url.toStdString() + "\" holds a NUL character (%00)"};
    const std::size_t bytes = std::size_t(topic.size()) + std::strlen(kLatestSubtopic);
    if (bytes > kLongestTopic)
        return Failure{"the topic is " + std::to_string(topic.size()) + " bytes long; MQTT allows " +
                       std::to_string(kLongestTopic) + " with \"" + kLatestSubtopic + "\" added"};
    // The library refuses every publication to such a topic, and says so nowhere.
    if (mosquitto_validate_utf8(topic.constData(), int(topic.size())) != MOSQ_ERR_SUCCESS)
        return Failure{"the topic of \"" + url.toStdString() +
                       "\" is not UTF-8 or holds a control character (%01 to %1F, %7F to %C2%9F)"};
    return target;
}

QString mqttUrlText(const MqttTarget &target)
{
    const QString host = target.host.contains(u':') ? u'[' + target.host + u']' : target.host;
    return (target.tls ? QStringLiteral("mqtts://") : QStringLiteral("mqtt://")) + host + u':' +
           QString::number(target.port) + u'/' + target.topic;
}

} // namespace duskel
